#include "resource/file_input_stream.h"

#include "resource/file_queue.h"

#include <cstdint>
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
    m_buffer_start = m_cursor = m_buffer.data() + m_window;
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
        moved = queue->wait_and_release(m_request);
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

u32 FileInputStream::make_room(u32 room, u32 n)
{
    bool move = held_bytes() == 0; // nothing to copy: the held bytes can start anywhere for free
    if (m_buffer.capacity() < room) {
        // Only the held bytes go into the new block, not the dropped ones before them.
        move_window(0);
        m_buffer.set_capacity(room);
        move = true;
    }
    if (move || m_window + held_bytes() + n > m_buffer.capacity())
        return front_offset();
    return m_window;
}

void FileInputStream::move_window(u32 offset)
{
    const u32 held = held_bytes();
    if (held > 0 && offset != m_window)
        std::memmove(m_buffer.data() + offset, m_buffer.data() + m_window, held);
    m_window = offset;
    m_buffer.resize(offset + held);
}

void FileInputStream::fill(bool caller_waits)
{
    using namespace file_input_stream_detail;
    const u32 held = held_bytes();
    // The window starts at the held bytes whenever fill runs, so they follow buffer position.
    const u64 end = m_buffer_position + held;
    const bool ahead = m_read_ahead && !m_ahead_stopped;
    m_logical_capacity = fill_capacity();
    const u32 n = fill_size(held);
    if (n == 0) {
        reset_window(held);
        return;
    }
    // Room for several chunks lets the window slide forward: the held bytes move to the front only when the next
    // chunk would not fit after them, about once per length of the array instead of at every refill.
    u64 room = ahead ? u64(WINDOW_CHUNKS) * m_chunk : 0;
    room = room < WINDOW_ROOM_LIMIT ? room : WINDOW_ROOM_LIMIT;
    const u32 window = make_room((room > m_logical_capacity ? u32(room) : m_logical_capacity) + WINDOW_ALIGNMENT, n);
    const u32 start = window + held;
    // When the new chunk's place lies wholly before the held bytes, the read starts first and the held bytes
    // move while it runs: the move is off the path the reader waits on, and the worker is not left idle for it.
    const bool move_behind_read = ahead && held > 0 && window != m_window && start + n <= m_window;
    if (!move_behind_read)
        move_window(window);
    // Shrinking leaves the bytes past the new end untouched, so the held bytes can still be moved from there.
    m_buffer.resize(start + n);
    if (ahead) {
        // Without a file queue the read waits, unstarted, until this thread needs its bytes.
        FileQueue *queue = file_queue();
        // The worker reads straight into the array: it never moves while the read is outstanding, no byte of the
        // read's range is touched before completion, and a cancel does not return while the worker writes there.
        // A read the caller is about to wait for is done on this thread when the queue is idle: there is nothing
        // to overlap it with, and the bytes land in this core's cache, where they are read next.
        if (!queue)
            m_request = DEFERRED_READ;
        else if (caller_waits)
            m_request = queue->read_in_place_now_or_queue(m_file, end, m_buffer.data() + start, n);
        else
            m_request = queue->read_async_in_place(m_file, end, m_buffer.data() + start, n);
        if (move_behind_read) {
            std::memmove(m_buffer.data() + window, m_buffer.data() + m_window, held);
            m_window = window;
        }
        m_pending_offset = end;
        m_pending_size = n;
        reset_window(held);
        return;
    }
    u32 got = read_sync(m_file, end, m_buffer.data() + start, n);
    m_buffer.resize(start + got);
    reset_window(held + got);
}

void FileInputStream::place_pending_at_front()
{
    using namespace file_input_stream_detail;
    if (m_request == NO_REQUEST)
        return;
    // What the fill after this refill will ask for.
    const u32 held = held_bytes();
    const u32 unread = held - m_pending_size;
    const u32 n = fill_size(held);
    if (n == 0 || m_window + held + n <= m_buffer.capacity())
        return; // nothing more to read, or it fits after the held bytes: they will not move
    const u32 front = front_offset();
    if (front + unread > m_window)
        return; // the unread bytes' place at the front overlaps where they are
    // The unread bytes are copied first, to room no read uses; only if the read has not begun by then does it
    // follow them. Otherwise nothing has changed, and fill moves everything as usual.
    std::memmove(m_buffer.data() + front, m_buffer.data() + m_window, unread);
    if (m_request != DEFERRED_READ) {
        FileQueue *queue = file_queue();
        if (!queue || !queue->retarget_in_place(m_request, m_buffer.data() + front + unread))
            return;
    }
    m_window = front;
    m_buffer.resize(front + held);
}

u32 FileInputStream::fill_capacity() const
{
    // How much is read is decided on the logical capacity alone; the array's spare room only spares moves.
    const u32 want = m_read_ahead && !m_ahead_stopped ? 2 * m_chunk : m_chunk;
    return m_logical_capacity > want ? m_logical_capacity : want;
}

u32 FileInputStream::fill_size(u32 held) const
{
    const u64 end = m_buffer_position + held;
    const u64 remaining = end < m_size ? m_size - end : 0;
    const u32 capacity = fill_capacity();
    return capacity > held ? file_input_stream_detail::smallest(capacity - held, m_chunk, remaining) : 0;
}

u32 FileInputStream::front_offset() const
{
    return u32((m_buffer_position - reinterpret_cast<uintptr_t>(m_buffer.data())) & (WINDOW_ALIGNMENT - 1));
}

void FileInputStream::refill(u32 minimum)
{
    // The consumed bytes drop first: the started read's bytes are the tail of the array whatever the window does.
    const u32 consumed = u32(m_cursor - m_buffer_start);
    m_window += consumed;
    m_buffer_position += consumed;
    place_pending_at_front();
    complete_pending();
    reset_window(held_bytes());
    fill(held_bytes() < minimum);
    if (m_valid >= minimum)
        return;
    complete_pending();
    reset_window(held_bytes());
}

void FileInputStream::seek(u64 position)
{
    complete_pending();
    const u32 held = held_bytes();
    if (position >= m_buffer_position && position < m_buffer_position + held) {
        m_window += u32(position - m_buffer_position);
    } else {
        m_buffer.clear();
        m_window = 0;
    }
    m_buffer_position = position;
    reset_window(held_bytes());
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
