// An input stream over a block of memory that its creator owns and keeps alive: the whole block is the buffer, so
// reads never refill and seeking only moves the cursor. Used for data already in memory (embedded resources,
// blobs). One thread at a time; nothing fails (a seek past the end stops at the end).
#pragma once

#include "resource/input_stream.h"

namespace ironfern {

class MemoryInputStream : public InputStream {
public:
    // Blocks of 4 GiB and more are seen up to their first 0xffffffff bytes.
    MemoryInputStream(const void *data, u64 size)
    {
        m_size = size > 0xffffffffull ? 0xffffffffull : size;
        m_buffer_start = m_cursor = static_cast<const u8 *>(data);
        m_valid = u32(m_size);
    }

    void seek(u64 position) override
    {
        m_buffer_position = 0;
        m_cursor = m_buffer_start + (position < m_size ? position : m_size);
        m_valid = u32(m_size);
    }
    void refill(u32) override {}
    bool ready() override { return true; }
};

} // namespace ironfern
