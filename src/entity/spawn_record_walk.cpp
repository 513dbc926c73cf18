/*
 * Steps through variable-length records, reading a record's count only once its head fits.
 */
#include "entity/spawn_record_walk.h"

#include "foundation/unaligned_read.h"

namespace ironfern {

SpawnRecordWalk::SpawnRecordWalk(const void *data, u32 data_size, u32 head_size, u32 count_offset, u32 item_size)
    : m_at(static_cast<const u8 *>(data)), m_left(data ? data_size : 0), m_head_size(head_size),
      m_count_offset(count_offset), m_item_size(item_size)
{
}

const u8 *SpawnRecordWalk::next(u64 &items)
{
    items = m_left >= m_head_size ? read_u32(m_at + m_count_offset) : 0;
    // In 64 bits a huge count cannot wrap: head 8, item 4 and count 3 give 20 bytes. A refused
    // record may leave its count in items.
    const u64 record_size = m_head_size + items * m_item_size;
    if (m_left < m_head_size || record_size > m_left) {
        m_left = 0;
        return nullptr;
    }
    const u8 *record = m_at;
    m_at += record_size;
    m_left -= record_size;
    return record;
}

} // namespace ironfern
