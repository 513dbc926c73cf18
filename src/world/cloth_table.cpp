#include "world/cloth_table.h"

#include "foundation/unaligned_read.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

ClothTable::ClothTable(const u8 *data, u32 size) : m_data(data), m_size(size)
{
    if (!data || size < HEADER_SIZE)
        return;
    // Only entries the bytes hold are believed; a name must also end inside them.
    m_count = u32(std::min<u64>(read_u32(data), (size - HEADER_SIZE) / ENTRY_SIZE));
    m_strings = read_u32(data + 4);
}

const char *ClothTable::name(u32 i) const
{
    if (i >= m_count)
        return nullptr;
    const u64 at = u64(m_strings) + read_u32(m_data + HEADER_SIZE + u64(i) * ENTRY_SIZE);
    if (at >= m_size)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(m_data + at);
    return std::memchr(text, 0, m_size - at) ? text : nullptr;
}

} // namespace ironfern
