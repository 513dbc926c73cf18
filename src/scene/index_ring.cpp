#include "scene/index_ring.h"

#include "foundation/assert.h"

namespace ironfern {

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
    // head < size and count < size here, so one subtraction wraps the slot: no division on the hot path.
    u32 slot = u32(m_head) + m_count;
    if (slot >= m_storage.size())
        slot -= m_storage.size();
    m_storage[slot] = value;
    ++m_count;
}

u32 IndexRing::pop()
{
    IRONFERN_ASSERT(m_count != 0, "IndexRing", "pop from an empty ring");
    if (m_count == 0)
        return 0;
    // The head always stays inside the storage.
    const u32 p = u32(m_head);
    u32 value = m_storage[p];
    m_head = p + 1 == m_storage.size() ? 0 : i32(p + 1);
    --m_count;
    return value;
}

} // namespace ironfern
