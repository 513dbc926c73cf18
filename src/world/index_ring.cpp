#include "world/index_ring.h"

#include "foundation/assert.h"

namespace ironfern {

u32 IndexRing::position(i64 logical) const
{
    i64 size = m_storage.size();
    i64 p = logical % size;
    return u32(p < 0 ? p + size : p);
}

void IndexRing::push(u32 value)
{
    if (m_count == m_storage.size()) {
        u32 old_size = m_storage.size();
        u32 new_size = old_size * 2 < 16 ? 16 : old_size * 2;
        m_storage.resize(new_size);
        // The values that had wrapped to the front move behind the old end, so they follow on from head again.
        if (old_size)
            for (i64 i = i64(m_count) - m_head; i < i64(m_count); ++i)
                m_storage[u32((i + m_head) % new_size)] = m_storage[u32((i + m_head) % old_size)];
    }
    m_storage[position(i64(m_head) + m_count)] = value;
    ++m_count;
}

u32 IndexRing::pop()
{
    IRONFERN_ASSERT(m_count != 0, "IndexRing", "pop from an empty ring");
    if (m_count == 0)
        return 0;
    u32 p = position(m_head);
    u32 value = m_storage[p];
    m_head = i32((p + 1) % m_storage.size());
    --m_count;
    return value;
}

} // namespace ironfern
