/*
 * Hands out handle indices from a last-in, first-out list of returned ones, and counts m_next up
 * only when that list is empty.
 */
#include "render/render_handle_pool.h"

#include "foundation/log.h"

namespace ironfern {

RenderHandlePool::RenderHandlePool(Allocator &allocator) : m_free(allocator) {}

u32 RenderHandlePool::allocate_index(u32 type)
{
    u32 index = NO_INDEX;
    {
        ScopedCriticalSection lock(m_lock);
        if (!m_free.empty()) {
            index = m_free.back();
            m_free.pop_back();
        } else if (m_next < NO_INDEX) {
            index = m_next++;
        }
    }
    // Logged after the lock is released, so other threads don't wait on the log.
    if (index == NO_INDEX)
        log_error("RenderDevice",
                  format_message("render resource handles exhausted: no index left for a resource of type %u", type));
    // Type 3 with index 5 gives 0x03000005.
    return type << 24 | (index & NO_INDEX);
}

void RenderHandlePool::free_index(u32 index)
{
    // Drops the type bits, so a whole handle can be passed.
    index &= NO_INDEX;
    if (index == NO_INDEX)
        return;
    ScopedCriticalSection lock(m_lock);
    m_free.push_back(index);
}

u32 RenderHandlePool::free_count()
{
    ScopedCriticalSection lock(m_lock);
    return m_free.size();
}

u32 RenderHandlePool::next_fresh()
{
    ScopedCriticalSection lock(m_lock);
    return m_next;
}

} // namespace ironfern
