#include "foundation/memory.h"

#include "foundation/allocator_registry.h"
#include "foundation/generic_allocator.h"
#include "foundation/heap_allocator.h"
#include "foundation/low_address_page_allocator.h"
#include "foundation/page_allocator.h"
#include "foundation/slot_allocator.h"
#include "foundation/static_allocator.h"
#include "foundation/system_allocator.h"
#include "foundation/temp_memory_pool.h"

#include "foundation/log.h"

#include <cstdio>
#include <new>
#include <utility>

namespace ironfern {

namespace memory_globals {

// Static storage: the bootstrap heap exists before any operating-system allocation, and its objects do not depend
// on one another's order of destruction.
alignas(16) unsigned char g_bootstrap_buffer[BOOTSTRAP_HEAP_SIZE];
alignas(HeapAllocator) unsigned char g_bootstrap_storage[sizeof(HeapAllocator)];

HeapAllocator *g_bootstrap_heap = nullptr;
AllocatorRegistry *g_registry = nullptr;
PageAllocator *g_page_allocator = nullptr;
SystemAllocator *g_system_allocator = nullptr;
SlotAllocator *g_slot_allocator = nullptr;
HeapAllocator *g_heap_allocator = nullptr;
StaticAllocator *g_application_static_allocator = nullptr;
GenericAllocator *g_generic_allocator = nullptr;
Allocator *g_default_allocator = nullptr;
LowAddressPageAllocator *g_low_address_page_allocator = nullptr;

// Builds a global in memory from source. A global left null would only fail later, far from the cause (every
// system's first allocation), so a refusal ends start-up here with a message naming the global.
void *allocate_global(Allocator &source, u64 size, const char *what, u32 alignment = 8)
{
    MemoryBlock block = source.allocate(size, alignment);
    if (!block.pointer) {
        char text[160];
        std::snprintf(text, sizeof text, "Start-up could not allocate %llu bytes for \"%s\"",
                      (unsigned long long)size, what);
        log_error("Memory", text);
        fatal_exit();
    }
    return block.pointer;
}

// A named global allocator: its name is the first constructor argument. Each starts on a cache line of its own:
// the globals lie side by side in the bootstrap heap, and one's lock or counters sharing a line with the fields
// another reads on every call would make threads that never meet contend for that line.
template <class T, class... Args> T *build_global(Allocator &source, const char *name, Args &&...args)
{
    constexpr u32 alignment = alignof(T) > 64 ? u32(alignof(T)) : 64;
    return new (allocate_global(source, sizeof(T), name, alignment)) T(name, std::forward<Args>(args)...);
}

template <class T> void destroy_global(Allocator &source, T *&global)
{
    if (!global)
        return;
    global->~T();
    source.deallocate(global);
    global = nullptr;
}

} // namespace memory_globals

void memory_startup() { memory_startup_with_bootstrap_size(BOOTSTRAP_HEAP_SIZE); }

void memory_startup_with_bootstrap_size(u64 bootstrap_size)
{
    using namespace memory_globals;
    if (g_bootstrap_heap)
        return;
    if (bootstrap_size > BOOTSTRAP_HEAP_SIZE)
        bootstrap_size = BOOTSTRAP_HEAP_SIZE;
    HeapAllocatorSettings bootstrap_settings;
    bootstrap_settings.backing = nullptr;
    bootstrap_settings.can_grow = false;
    bootstrap_settings.locked = 1;
    bootstrap_settings.buffer = {g_bootstrap_buffer, bootstrap_size};
    g_bootstrap_heap = new (g_bootstrap_storage) HeapAllocator(nullptr, bootstrap_settings);
    HeapAllocator &bootstrap = *g_bootstrap_heap;

    g_registry = new (allocate_global(bootstrap, sizeof(AllocatorRegistry), "allocator registry")) AllocatorRegistry();
    set_allocator_registry(g_registry);
    g_page_allocator = build_global<PageAllocator>(bootstrap, "page_allocator", 1);
    g_system_allocator = build_global<SystemAllocator>(bootstrap, "system_allocator");
    g_slot_allocator = build_global<SlotAllocator>(bootstrap, "slot_allocator", *g_page_allocator, 1);
    HeapAllocatorSettings heap_settings;
    heap_settings.backing = g_page_allocator;
    heap_settings.first_region_size = 0x200000;
    heap_settings.can_grow = true;
    heap_settings.locked = 1;
    g_heap_allocator = build_global<HeapAllocator>(bootstrap, "heap_allocator", heap_settings);
    g_application_static_allocator =
        build_global<StaticAllocator>(bootstrap, "application_static_allocator", *g_page_allocator, u64(0x20000), 1);
    g_generic_allocator = build_global<GenericAllocator>(bootstrap, "generic_allocator", *g_page_allocator,
                                                         *g_heap_allocator, *g_slot_allocator, 1);
    g_default_allocator = g_generic_allocator;
    g_low_address_page_allocator =
        build_global<LowAddressPageAllocator>(*g_generic_allocator, "low_address_page_allocator");

    u64 page_unit = g_page_allocator->page_unit();
    set_thread_temp_memory_sources(g_page_allocator, page_unit > 4096 ? page_unit : 4096, g_default_allocator);
}

void memory_shutdown()
{
    using namespace memory_globals;
    if (!g_bootstrap_heap)
        return;
    HeapAllocator &bootstrap = *g_bootstrap_heap;
    destroy_global(*g_generic_allocator, g_low_address_page_allocator);
    destroy_thread_temp_memory_pools();
    g_default_allocator = nullptr;
    destroy_global(bootstrap, g_generic_allocator);
    destroy_global(bootstrap, g_application_static_allocator);
    destroy_global(bootstrap, g_heap_allocator);
    destroy_global(bootstrap, g_slot_allocator);
    destroy_global(bootstrap, g_system_allocator);
    destroy_global(bootstrap, g_page_allocator);
    set_allocator_registry(nullptr);
    destroy_global(bootstrap, g_registry);
    g_bootstrap_heap->~HeapAllocator();
    g_bootstrap_heap = nullptr;
}

GenericAllocator *generic_allocator() { return memory_globals::g_generic_allocator; }
PageAllocator *page_allocator() { return memory_globals::g_page_allocator; }
SystemAllocator *system_allocator() { return memory_globals::g_system_allocator; }
SlotAllocator *slot_allocator() { return memory_globals::g_slot_allocator; }
HeapAllocator *heap_allocator() { return memory_globals::g_heap_allocator; }
StaticAllocator *application_static_allocator() { return memory_globals::g_application_static_allocator; }
LowAddressPageAllocator *low_address_page_allocator() { return memory_globals::g_low_address_page_allocator; }
HeapAllocator *bootstrap_heap() { return memory_globals::g_bootstrap_heap; }

} // namespace ironfern
