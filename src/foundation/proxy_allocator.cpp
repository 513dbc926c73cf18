#include "foundation/proxy_allocator.h"

#include "foundation/array.h"

namespace ironfern {

namespace {
// Takes the proxy's lock only for proxies built locked.
class MaybeLocked {
public:
    MaybeLocked(CriticalSection &cs, bool locked) : m_cs(locked ? &cs : nullptr)
    {
        if (m_cs)
            m_cs->enter();
    }
    ~MaybeLocked()
    {
        if (m_cs)
            m_cs->leave();
    }

private:
    CriticalSection *m_cs;
};
} // namespace

ProxyAllocator::ProxyAllocator(const char *name, Allocator &backing, i32 locked)
    : Allocator(name), m_backing(&backing), m_locked(locked)
{
}

MemoryBlock ProxyAllocator::allocate(u64 size, u32 alignment)
{
    if (size == 0)
        return {};
    MaybeLocked guard(m_lock, m_locked == 1);
    MemoryBlock block = m_backing->allocate(size, alignment);
    // A refused request is no block: counting it would leave the proxy reporting memory it never held.
    if (!block.pointer)
        return block;
    m_live_blocks += 1;
    m_bytes_in_use += block.size;
    if (m_live_blocks > m_peak_blocks)
        m_peak_blocks = m_live_blocks;
    if (m_bytes_in_use > m_peak_bytes)
        m_peak_bytes = m_bytes_in_use;
    return block;
}

u64 ProxyAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    MaybeLocked guard(m_lock, m_locked == 1);
    m_live_blocks -= 1;
    u64 freed = m_backing->deallocate(pointer);
    m_bytes_in_use -= freed;
    return freed;
}

u64 ProxyAllocator::allocated_size(void *pointer) { return m_backing->allocated_size(pointer); }

void ProxyAllocator::collect_backing(Array<Allocator *> &out_backing) { out_backing.push_back(m_backing); }

} // namespace ironfern
