// Typed reads from a window {offset, size} of a shared input stream, for every resource loader. Readers sharing a
// stream each keep their own position (relative to offset) and move the stream there before reading. Values are
// native (little-endian) and unpadded; arrays and strings are a u32 count, then the elements. The object table
// lets loaders refer back to objects built earlier in the same read (index 0 means none; the first object is 1).
// Failure: bytes past the window or the stream's end are never read: the destination gets zeros, failed() turns
// true and the first such read is logged as "StreamReader"; a count that passes the data gives an empty result
// and moves the position to the end. Loaders test failed() after reading. One thread at a time.
//   StreamReader reader(allocator, stream);  u32 version = reader.read_u32();  ...  if (reader.failed()) ...
#pragma once

#include "foundation/dynamic_string.h"
#include "resource/input_stream.h"
#include "resource/shared_ref.h"

namespace ironfern {

class StreamReader {
public:
    // A reader with no stream: every read fails. allocator holds the object table.
    explicit StreamReader(Allocator &allocator);
    // The whole stream: offset 0, size = the stream's size.
    StreamReader(Allocator &allocator, const SharedRef<InputStream> &stream);
    StreamReader(Allocator &allocator, const SharedRef<InputStream> &stream, u64 offset, u64 size);
    // Copies share the stream (one more reference) and copy the window, the position, the error flag and the
    // object table (on the other reader's allocator).
    StreamReader(const StreamReader &other);
    StreamReader &operator=(const StreamReader &other);

    // Moves the stream to offset + position when it is elsewhere.
    void sync_position();
    // Copies the next n bytes; position grows by n.
    void read_bytes(void *destination, u32 n);

    template <class T> T read_value()
    {
        T value;
        read_bytes(&value, sizeof(T));
        return value;
    }
    u8 read_u8() { return read_value<u8>(); }
    u16 read_u16() { return read_value<u16>(); }
    u32 read_u32() { return read_value<u32>(); }
    u64 read_u64() { return read_value<u64>(); }
    i32 read_i32() { return read_value<i32>(); }
    i64 read_i64() { return read_value<i64>(); }
    f32 read_f32() { return read_value<f32>(); }
    f64 read_f64() { return read_value<f64>(); }

    // A u32 count, then that many elements; the array is resized to the count.
    void read_byte_array(Array<u8> &out);
    void read_u32_array(Array<u32> &out);
    // A u32 length without the terminator, then the characters.
    void read_string(DynamicString &out);
    // Every byte from the position to the end of the window, as text.
    void read_remaining_text(DynamicString &out);

    // Appends object and answers its index (the first object gets 1).
    u32 add_object(void *object);
    // The object at index; nullptr for 0 and for an index past the table.
    void *object_at(u32 index);

    // Points the reader at a window of stream from its start: position 0, error flag clear, object table empty.
    void reset(const SharedRef<InputStream> &stream, u64 offset, u64 size)
    {
        m_stream = stream;
        m_offset = offset;
        m_size = size;
        m_position = 0;
        m_objects.clear();
        m_failed = false;
    }
    // For a reader whose data could not be had at all: reads fail as usual, and failed() answers true at once.
    void mark_failed() { m_failed = true; }

    void set_position(u64 position) { m_position = position; }
    u64 position() const { return m_position; }
    u64 offset() const { return m_offset; }
    u64 size() const { return m_size; }
    // Bytes that can still be read: to the end of the window or of the stream, whichever comes first.
    u64 remaining() const;
    bool failed() const { return m_failed; }
    InputStream *stream() const { return m_stream.get(); }
    const SharedRef<InputStream> &shared_stream() const { return m_stream; }

private:
    // Sets the error flag for a read of n bytes that the data cannot serve (logged once per reader).
    void fail_read(u64 n);
    // A count read ahead of elements of width bytes; false (and the reader failed, at its end) when they
    // cannot all be there.
    bool count_fits(u32 count, u32 width);

    SharedRef<InputStream> m_stream;
    u64 m_offset = 0;
    u64 m_size = 0;
    u64 m_position = 0;
    Array<void *> m_objects;
    bool m_failed = false;
};

} // namespace ironfern
