/*
 * Reads from a borrowed buffer through a cursor, and appends written bytes to an owned vector.
 */
#include "platform/physx/px_stream.h"

#include <cstring>

namespace ironfern {

PxDefaultMemoryInputData::PxDefaultMemoryInputData(const void *data, PxU32 length)
    : m_data(static_cast<const PxU8 *>(data)), m_length(data ? length : 0)
{}

PxU32 PxDefaultMemoryInputData::read(void *dest, PxU32 count)
{
    // Cannot wrap, since the cursor never passes the length. At 8 of 10 bytes, asking for 4 copies
    // 2.
    const PxU32 left = m_length - m_cursor;
    const PxU32 n = count < left ? count : left;
    if (n > 0) {
        std::memcpy(dest, m_data + m_cursor, n);
    }
    m_cursor += n;
    return n;
}

PxU32 PxDefaultMemoryOutputStream::write(const void *src, PxU32 count)
{
    const PxU8 *bytes = static_cast<const PxU8 *>(src);
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
    return count;
}

} // namespace ironfern
