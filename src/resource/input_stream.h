// The base of every input stream: a window of buffered bytes that readers copy from directly, advancing the cursor
// themselves, and that the implementation refills. Only when the window runs dry does a reader pay for a virtual
// call (refill). Position = buffer position + (cursor - buffer start); available = buffer start + valid - cursor.
// A stream is used by one thread at a time and travels in a SharedRef<InputStream>. refill may deliver fewer bytes
// than asked for, none at all at the end of the data: readers check available() afterwards (StreamReader turns a
// shortfall into its error flag).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class InputStream {
public:
    virtual ~InputStream() = default;
    // The next read starts at position.
    virtual void seek(u64 position) { (void)position; }
    // Size of the chunks read ahead in the background; 0 stops reading ahead.
    virtual void set_read_ahead(u32 bytes) { (void)bytes; }
    // Drops the consumed bytes and makes at least minimum bytes available when the stream still has them.
    virtual void refill(u32 minimum) = 0;
    // Whether background work on the buffer is over.
    virtual bool ready() = 0;

    // The number of bytes the stream delivers in all.
    u64 size() const { return m_size; }
    u64 position() const { return m_buffer_position + u64(m_cursor - m_buffer_start); }
    u32 available() const { return u32(m_buffer_start + m_valid - m_cursor); }
    const u8 *cursor() const { return m_cursor; }
    // Consumes n of the available bytes.
    void advance(u32 n) { m_cursor += n; }
    u64 buffer_position() const { return m_buffer_position; }
    u32 valid() const { return m_valid; }

protected:
    u64 m_size = 0;
    u64 m_buffer_position = 0;
    const u8 *m_buffer_start = nullptr;
    const u8 *m_cursor = nullptr;
    u32 m_valid = 0;
};

} // namespace ironfern
