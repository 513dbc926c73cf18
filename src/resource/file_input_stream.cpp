#include "resource/file_input_stream.h"

#include <cstring>

namespace ironfern {

namespace file_input_stream_detail {

constexpr i32 NO_REQUEST = -1;
constexpr i32 DEFERRED_READ = -2;

inline u32 smallest(u64 a, u64 b, u64 c)
{
    u64 m = a < b ? a : b;
    return u32(m < c ? m : c);
}

} // namespace file_input_stream_detail

FileInputStream::FileInputStream(Allocator &allocator, const FileRecord &file, bool read_ahead)
    : m_file(file), m_read_ahead(read_ahead), m_buffer(allocator)
{
    m_size = file.size;
    m_buffer_position = file_position(file);
}

FileInputStream::~FileInputStream()
{
    cancel_pending();
    close_file(m_file);
}

void FileInputStream::reset_window(u32 valid)
{
    m_buffer_start = m_cursor = m_buffer.data();
    m_valid = valid;
}

void FileInputStream::complete_pending()
{
    using namespace file_input_stream_detail;
    if (m_request == NO_REQUEST)
        return;
    // The pending bytes are always the tail of the array: every path that consumes or moves bytes completes or
    // cancels the read first.
    u32 start = m_buffer.size() - m_pending_size;
    u32 got = read_file_at(m_file, m_pending_offset, m_buffer.data() + start, m_pending_size);
    m_buffer.resize(start + got);
    m_request = NO_REQUEST;
    m_pending_size = 0;
}

void FileInputStream::cancel_pending()
{
    using namespace file_input_stream_detail;
    if (m_request == NO_REQUEST)
        return;
    m_buffer.resize(m_buffer.size() - m_pending_size);
    m_request = NO_REQUEST;
    m_pending_size = 0;
}

void FileInputStream::fill()
{
    using namespace file_input_stream_detail;
    const u32 held = m_buffer.size();
    // The window starts at the array's first byte whenever fill runs, so the held bytes follow buffer position.
    const u64 end = m_buffer_position + held;
    const u64 remaining = end < m_size ? m_size - end : 0;
    const bool ahead = m_read_ahead && !m_ahead_stopped;
    const u32 want = ahead ? 2 * m_chunk : m_chunk;
    if (m_buffer.capacity() < want)
        m_buffer.set_capacity(want);
    const u32 n = smallest(m_buffer.capacity() - held, m_chunk, remaining);
    if (n == 0) {
        reset_window(held);
        return;
    }
    m_buffer.resize(held + n);
    if (ahead) {
        m_request = DEFERRED_READ;
        m_pending_offset = end;
        m_pending_size = n;
        reset_window(held);
        return;
    }
    u32 got = read_file_at(m_file, end, m_buffer.data() + held, n);
    m_buffer.resize(held + got);
    reset_window(held + got);
}

void FileInputStream::refill(u32 minimum)
{
    complete_pending();
    const u32 consumed = u32(m_cursor - m_buffer_start);
    const u32 kept = m_buffer.size() - consumed;
    if (consumed > 0 && kept > 0)
        std::memmove(m_buffer.data(), m_buffer.data() + consumed, kept);
    m_buffer.resize(kept);
    m_buffer_position += consumed;
    reset_window(kept);
    fill();
    if (m_valid >= minimum)
        return;
    complete_pending();
    reset_window(m_buffer.size());
}

void FileInputStream::seek(u64 position)
{
    complete_pending();
    const u32 held = m_buffer.size();
    if (position >= m_buffer_position && position < m_buffer_position + held) {
        const u32 drop = u32(position - m_buffer_position);
        if (drop > 0)
            std::memmove(m_buffer.data(), m_buffer.data() + drop, held - drop);
        m_buffer.resize(held - drop);
    } else {
        m_buffer.clear();
    }
    m_buffer_position = position;
    reset_window(m_buffer.size());
}

void FileInputStream::set_read_ahead(u32 bytes)
{
    if (bytes == 0) {
        // A chunk of 0 would make every later fill read nothing, and the reader would wait forever.
        cancel_pending();
        m_chunk = DEFAULT_CHUNK_SIZE;
        m_ahead_stopped = true;
        return;
    }
    m_chunk = bytes < MAX_CHUNK_SIZE ? bytes : MAX_CHUNK_SIZE;
    m_ahead_stopped = false;
}

bool FileInputStream::ready()
{
    // Without a file queue nothing runs in the background: polling finishes the read here.
    complete_pending();
    return true;
}

} // namespace ironfern
