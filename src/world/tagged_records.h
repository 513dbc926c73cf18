// Reading a buffer of tagged records {u32 payload size, u32 tag, payload of that size}, each record right after the
// previous payload: the framing shared by the animation, physics and particle event buffers. next() hands out whole
// records only and stops for good at the first record whose header or payload runs past the buffer. Reads are
// bytewise (records need not be aligned); the reader never writes. Any thread, one reader per walk.
//
//     TaggedRecordReader reader(data, size);  TaggedRecord record;  while (reader.next(record)) { ... }
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace ironfern {

struct TaggedRecord {
    u32 tag;
    u32 size;
    const u8 *payload;

    // A field of the payload; the caller has checked that offset + sizeof(T) <= size.
    template <class T> T read(u32 offset) const
    {
        T value;
        std::memcpy(&value, payload + offset, sizeof(T));
        return value;
    }
};

class TaggedRecordReader {
public:
    static constexpr u32 HEADER_SIZE = 8;

    TaggedRecordReader(const u8 *data, u32 size) : m_data(data), m_size(data ? size : 0) {}

    bool next(TaggedRecord &out)
    {
        if (u64(m_offset) + HEADER_SIZE > m_size) {
            m_offset = m_size;
            return false;
        }
        u32 header[2];
        std::memcpy(header, m_data + m_offset, sizeof(header));
        const u64 end = u64(m_offset) + HEADER_SIZE + header[0];
        if (end > m_size) {
            m_offset = m_size;
            return false;
        }
        out.size = header[0];
        out.tag = header[1];
        out.payload = m_data + m_offset + HEADER_SIZE;
        m_offset = u32(end);
        return true;
    }
    // Ends the walk: a record was too short for its fields.
    void stop() { m_offset = m_size; }

private:
    const u8 *m_data;
    u32 m_size;
    u32 m_offset = 0;
};

} // namespace ironfern
