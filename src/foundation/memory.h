// The process-wide allocators. memory_startup() builds them once, on the main thread, before anything else
// allocates: the bootstrap heap (over a static buffer), the allocator registry, "page_allocator",
// "system_allocator", "slot_allocator", "heap_allocator", "application_static_allocator", "generic_allocator" (the
// default allocator, over which every system's ProxyAllocator is built) and "low_address_page_allocator".
// memory_shutdown() takes them down in reverse order once the application is gone; blocks still in use are not
// reported. Between the two the globals do not change and every one of them may be used from any thread.
// Failure: a global that cannot be built ends the process with a fatal error naming it; no global is ever left null.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class AllocatorRegistry;
class GenericAllocator;
class HeapAllocator;
class LowAddressPageAllocator;
class PageAllocator;
class SlotAllocator;
class StaticAllocator;
class SystemAllocator;

// The size of the static buffer that holds every global allocator object (the bootstrap heap's whole memory).
inline constexpr u64 BOOTSTRAP_HEAP_SIZE = 130936;

void memory_startup();
void memory_shutdown();
// memory_startup() with only the first bootstrap_size bytes of the static buffer, so tests can reach the path where
// the bootstrap heap runs out.
void memory_startup_with_bootstrap_size(u64 bootstrap_size);

namespace memory_globals {
extern Allocator *g_default_allocator;
}

// Each answers nullptr before start-up and after shutdown. The default allocator's accessor is inline: it sits in
// front of nearly every allocation.
inline Allocator *default_allocator() { return memory_globals::g_default_allocator; }
GenericAllocator *generic_allocator();
PageAllocator *page_allocator();
SystemAllocator *system_allocator();
SlotAllocator *slot_allocator();
HeapAllocator *heap_allocator();
StaticAllocator *application_static_allocator();
LowAddressPageAllocator *low_address_page_allocator();
HeapAllocator *bootstrap_heap();

} // namespace ironfern
