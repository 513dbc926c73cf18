#include "resource/file_input_stream.h"

#include "resource/file_queue.h"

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
    // Waits for nothing: a read still outstanding is released, and the queue drops its bytes. The close is queued
    // behind it, so the handle stays open while the worker may still read from it.
    cancel_pending();
    close_file_async(m_file);
}

void FileInputStream::reset_window(u32 valid)
{
    m_buffer_start = m_cursor = m_buffer.data();
    m_valid = valid;
}

void FileInputStream::finish_pending(u32 moved)
{
    // The pending bytes are always the tail of the array: every path that consumes or moves bytes completes or
    // cancels the read first. Bytes the read did not deliver (the file ended early) leave the array.
    const u32 start = m_buffer.size() - m_pending_size;
    m_buffer.resize(start + (moved < m_pending_size ? moved : m_pending_size));
    m_request = file_input_stream_detail::NO_REQUEST;
    m_pending_size = 0;
}

void FileInputStream::complete_pending()
{
    using namespace file_input_stream_detail;
    if (m_request == NO_REQUEST)
        return;
    u32 moved = 0;
    if (m_request == DEFERRED_READ) {
        const u32 start = m_buffer.size() - m_pending_size;
        moved = read_file_at(m_file, m_pending_offset, m_buffer.data() + start, m_pending_size);
    } else if (FileQueue *queue = file_queue()) {
        moved = queue->wait(m_request);
        queue->release(m_request);
    }
    // A queued read whose queue is gone was dropped at shutdown: none of its bytes arrived.
    finish_pending(moved);
}

void FileInputStream::cancel_pending()
{
    using namespace file_input_stream_detail;
    if (m_request == NO_REQUEST)
        return;
    if (m_request != DEFERRED_READ)
        if (FileQueue *queue = file_queue())
            queue->release(m_request);
    finish_pending(0);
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
        // Without a file queue the read waits, unstarted, until this thread needs its bytes.
        FileQueue *queue = file_queue();
        // The worker reads straight into the array: it never moves while the read is outstanding, no byte of the
        // read's range is touched before completion, and a cancel does not return while the worker writes there.
        m_request = queue ? queue->read_async_in_place(m_file, end, m_buffer.data() + held, n) : DEFERRED_READ;
        m_pending_offset = end;
        m_pending_size = n;
        reset_window(held);
        return;
    }
    u32 got = read_sync(m_file, end, m_buffer.data() + held, n);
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
    using namespace file_input_stream_detail;
    if (m_request >= 0) {
        FileQueue *queue = file_queue();
        u32 moved = 0;
        if (queue && !queue->is_done(m_request, &moved))
            return false;
        if (queue)
            queue->release(m_request);
        finish_pending(moved);
        return true;
    }
    // Nothing runs in the background without a file queue: polling finishes a deferred read here.
    complete_pending();
    return true;
}

} // namespace ironfern
