#include "foundation/generic_allocator.h"

#include "foundation/array.h"
#include "foundation/heap_allocator.h"
#include "foundation/page_allocator.h"

namespace ironfern {

namespace generic_allocator_detail {
// The proxies are reached only from inside this allocator's own operations, which are already serialised (by the
// lock, or by the one-thread rule of an unlocked instance); a lock of their own would be taken on every request
// without ever being contended. Their counters are read unlocked anyway.
constexpr i32 PROXY_LOCKED = 0;
} // namespace generic_allocator_detail

GenericAllocator::GenericAllocator(const char *name, PageAllocator &page_allocator, HeapAllocator &heap_allocator,
                                   Allocator &slot_allocator, i32 locked)
    : Allocator(name), m_lock(locked), m_page_blocks(heap_allocator), m_page_allocator(&page_allocator),
      m_page_proxy("generic_page", page_allocator, generic_allocator_detail::PROXY_LOCKED),
      m_heap_allocator(&heap_allocator),
      m_heap_proxy("generic_heap", heap_allocator, generic_allocator_detail::PROXY_LOCKED),
      m_slot_allocator(&slot_allocator),
      m_slot_proxy("generic_slot", slot_allocator, generic_allocator_detail::PROXY_LOCKED)
{}

GenericAllocator::~GenericAllocator() = default;

ProxyAllocator &GenericAllocator::source_for(u64 size)
{
    if (size < SLOT_LIMIT)
        return m_slot_proxy;
    // Whole pages pay off when rounding up to the page unit wastes less than a tenth of the request.
    u64 unit = m_page_allocator->page_unit();
    if (size > ~u64(0) - unit)
        return m_heap_proxy;
    u64 waste = (size + unit - 1) / unit * unit - size;
    return waste < size / 10 ? m_page_proxy : m_heap_proxy;
}

ProxyAllocator &GenericAllocator::owner_of(void *pointer)
{
    if (m_heap_allocator->owns(pointer))
        return m_heap_proxy;
    if (m_page_blocks.has(reinterpret_cast<u64>(pointer)))
        return m_page_proxy;
    return m_slot_proxy;
}

MemoryBlock GenericAllocator::allocate(u64 size, u32 alignment)
{
    ScopedAllocatorLock guard(m_lock);
    ProxyAllocator &source = source_for(size);
    MemoryBlock block = source.allocate(size, alignment);
    if (!block.pointer)
        return block;
    if (&source == &m_page_proxy)
        m_page_blocks.insert(reinterpret_cast<u64>(block.pointer));
    m_bytes_in_use += block.size;
    return block;
}

u64 GenericAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    ProxyAllocator &owner = owner_of(pointer);
    u64 freed = owner.deallocate(pointer);
    m_bytes_in_use -= freed;
    if (&owner == &m_page_proxy)
        m_page_blocks.remove(reinterpret_cast<u64>(pointer));
    return freed;
}

u64 GenericAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    return owner_of(pointer).allocated_size(pointer);
}

void GenericAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    out_backing.push_back(&m_slot_proxy);
    out_backing.push_back(&m_heap_proxy);
    out_backing.push_back(&m_page_proxy);
}

} // namespace ironfern
