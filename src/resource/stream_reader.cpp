/*
 * Reads bytes, counted arrays and text from a window of a shared stream. The reader keeps its own
 * position within the window and moves the stream there before it copies. A read past the end
 * fills the missing part with zeros and sets a failure flag that stays set, so a caller can do
 * several reads and check once. Counted reads compare the count with the bytes left before they
 * size the output.
 */
#include "resource/stream_reader.h"

#include "foundation/log.h"

#include <cstring>

namespace ironfern {

StreamReader::StreamReader(Allocator &allocator) : m_objects(allocator) {}

StreamReader::StreamReader(Allocator &allocator, const SharedRef<InputStream> &stream)
    : m_stream(stream), m_size(stream ? stream->size() : 0), m_objects(allocator)
{}

StreamReader::StreamReader(Allocator &allocator, const SharedRef<InputStream> &stream, u64 offset, u64 size)
    : m_stream(stream), m_offset(offset), m_size(size), m_objects(allocator)
{}

StreamReader::StreamReader(const StreamReader &other)
    : m_stream(other.m_stream), m_offset(other.m_offset), m_size(other.m_size), m_position(other.m_position),
      m_objects(other.m_objects.allocator()), m_failed(other.m_failed)
{
    m_objects.assign(other.m_objects);
}

StreamReader &StreamReader::operator=(const StreamReader &other)
{
    if (this != &other) {
        m_stream = other.m_stream;
        m_offset = other.m_offset;
        m_size = other.m_size;
        m_position = other.m_position;
        m_objects.assign(other.m_objects);
        m_failed = other.m_failed;
    }
    return *this;
}

u64 StreamReader::remaining() const
{
    // With offset 100, size 50, position 10 and a stream of 120 bytes, the window ends at 150 but
    // the stream at 120, so 10 bytes remain.
    if (!m_stream)
        return 0;
    // Window and stream ends, guarded against offsets and sizes near the top of the range.
    u64 window_end = m_offset + m_size < m_offset ? ~0ull : m_offset + m_size;
    u64 end = window_end < m_stream->size() ? window_end : m_stream->size();
    u64 at = m_offset + m_position < m_offset ? ~0ull : m_offset + m_position;
    return at < end ? end - at : 0;
}

// Whoever else holds the stream may have moved it since the last read; the seek is skipped when it
// already stands in the right place.
void StreamReader::sync_position()
{
    if (m_stream && m_stream->position() != m_offset + m_position)
        m_stream->seek(m_offset + m_position);
}

void StreamReader::fail_read(u64 n)
{
    if (!m_failed)
        log_error("StreamReader",
                  format_message("Read of %llu bytes at %llu passes the end of the data (%llu bytes from %llu)",
                                 (unsigned long long)n, (unsigned long long)(m_offset + m_position),
                                 (unsigned long long)m_size, (unsigned long long)m_offset));
    m_failed = true;
}

// With 3 bytes left and n = 8, copies 3, zeroes 5 and marks the failure. The position still moves
// by 8, so later non-empty reads fail too.
void StreamReader::read_bytes(void *destination, u32 n)
{
    if (n == 0)
        return;
    u8 *out = static_cast<u8 *>(destination);
    u64 left = remaining();
    u32 want = left < n ? u32(left) : n;
    u32 copied = 0;
    if (want > 0) {
        sync_position();
        InputStream &stream = *m_stream;
        while (copied < want) {
            if (stream.available() == 0) {
                stream.refill(1);
                // The stream ended before its size said it would (a file cut short after it was opened).
                if (stream.available() == 0)
                    break;
            }
            u32 k = stream.available();
            if (k > want - copied)
                k = want - copied;
            std::memcpy(out + copied, stream.cursor(), k);
            stream.advance(k);
            copied += k;
        }
    }
    if (copied < n) {
        std::memset(out + copied, 0, n - copied);
        fail_read(n);
    }
    m_position += n;
}

bool StreamReader::count_fits(u32 count, u32 width)
{
    // Multiplied in 64 bits: a count of 0x40000001 with width 4 would wrap to 4 in 32 bits and
    // pass the check.
    u64 bytes = u64(count) * width;
    if (bytes <= remaining() && bytes <= 0xffffffffull)
        return true;
    fail_read(bytes);
    // Skips to the window's end, so that what follows a bad count is not read as data.
    m_position = m_size;
    return false;
}

void StreamReader::read_byte_array(Array<u8> &out)
{
    u32 count = read_u32();
    if (!count_fits(count, 1)) {
        out.clear();
        return;
    }
    out.resize(count);
    read_bytes(out.data(), count);
}

void StreamReader::read_u32_array(Array<u32> &out)
{
    u32 count = read_u32();
    if (!count_fits(count, 4)) {
        out.clear();
        return;
    }
    out.resize(count);
    // The bytes are copied as they lie in the stream, with no byte order conversion.
    read_bytes(out.data(), count * 4);
}

void StreamReader::read_string(DynamicString &out)
{
    u32 length = read_u32();
    if (!count_fits(length, 1)) {
        out.assign("");
        return;
    }
    out.resize(length);
    read_bytes(out.data(), length);
}

void StreamReader::read_remaining_text(DynamicString &out)
{
    u64 left = remaining();
    if (left >= 0xffffffffull) {
        fail_read(left);
        out.assign("");
        return;
    }
    out.resize(u32(left));
    read_bytes(out.data(), u32(left));
}

// Index 0 is reserved for null, so the first object gets index 1; object_at answers null for 0 and
// for an index not yet handed out.
u32 StreamReader::add_object(void *object)
{
    if (m_objects.empty())
        m_objects.push_back(nullptr);
    m_objects.push_back(object);
    return m_objects.size() - 1;
}

void *StreamReader::object_at(u32 index)
{
    if (m_objects.empty())
        m_objects.push_back(nullptr);
    return index < m_objects.size() ? m_objects[index] : nullptr;
}

} // namespace ironfern
