#include "script/lua_allocator.h"

#include "foundation/heap_allocator.h"

#include <cstring>

namespace ironfern {

namespace lua_allocator_detail {

HeapAllocator *make_lua_heap(Allocator &records, Allocator &regions, u64 first_region_size)
{
    // Unlocked, like the proxy over it: only the thread that runs the state calls it, and a lock taken on every
    // allocation and free of a script would cost that thread for nothing.
    return records.make_new<HeapAllocator>(
        "lua_heap", HeapAllocatorSettings{.backing = &regions, .first_region_size = first_region_size, .locked = 0});
}

} // namespace lua_allocator_detail

LuaAllocator::LuaAllocator(Allocator &records, Allocator &regions, u64 first_region_size)
    : LuaAllocator(records, lua_allocator_detail::make_lua_heap(records, regions, first_region_size))
{
}

LuaAllocator::LuaAllocator(Allocator &records, HeapAllocator *heap)
    : ProxyAllocator("lua", *heap), m_records(&records), m_heap(heap)
{
}

LuaAllocator::~LuaAllocator()
{
    m_records->make_delete(m_heap);
}

void *lua_allocate(void *user_data, void *block, size_t old_size, size_t new_size)
{
    LuaAllocator &allocator = *static_cast<LuaAllocator *>(user_data);
    if (!block)
        old_size = 0;
    if (block && old_size == new_size)
        return block;
    if (new_size == 0) {
        allocator.deallocate(block);
        return nullptr;
    }
    MemoryBlock fresh = allocator.allocate(new_size, 8);
    if (!fresh.pointer)
        return new_size < old_size ? block : nullptr;
    if (block) {
        std::memcpy(fresh.pointer, block, old_size < new_size ? old_size : new_size);
        allocator.deallocate(block);
    }
    return fresh.pointer;
}

} // namespace ironfern
