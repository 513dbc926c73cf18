/*
 * Staged bytes lie between m_buffer_start and m_cursor, and store copies them into the array at
 * m_flushed. Writes, seeks, copies and size queries flush first, so staged bytes land at the old
 * position before anything else happens.
 */
#include "resource/array_output_stream.h"

#include <cstring>

namespace ironfern {

ArrayOutputStream::ArrayOutputStream(Allocator &allocator) : m_bytes(allocator)
{
    m_buffer_start = m_cursor = m_staging;
    m_capacity = STAGING_SIZE;
}

ArrayOutputStream::~ArrayOutputStream()
{
    flush();
}

void ArrayOutputStream::store(const void *data, u32 n)
{
    if (n == 0)
        return;
    u64 end = m_flushed + n;
    if (end > 0xffffffffull) {
        m_failed = true;
        return;
    }
    u32 old_size = m_bytes.size();
    if (end > old_size) {
        m_bytes.resize(u32(end));
        // Only the gap left by a seek is cleared: with 10 bytes held, writing 4 at position 16
        // resizes to 20 and zeroes bytes 10 to 15.
        if (m_flushed > old_size)
            std::memset(m_bytes.data() + old_size, 0, m_flushed - old_size);
    }
    std::memcpy(m_bytes.data() + m_flushed, data, n);
    m_flushed = end;
}

void ArrayOutputStream::write(const void *data, u32 n)
{
    flush();
    store(data, n);
}

void ArrayOutputStream::seek(u64 position)
{
    flush();
    m_flushed = position;
}

void ArrayOutputStream::flush()
{
    store(m_buffer_start, u32(m_cursor - m_buffer_start));
    m_cursor = m_buffer_start;
}

void ArrayOutputStream::copy_data(void *destination)
{
    flush();
    if (m_bytes.size())
        std::memcpy(destination, m_bytes.data(), m_bytes.size());
}

u32 ArrayOutputStream::data_size()
{
    flush();
    return m_bytes.size();
}

} // namespace ironfern
