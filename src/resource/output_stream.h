// The base of every output stream: a staging buffer that writers fill directly (cursor, space, advance) and that
// the implementation hands on with flush when it is full. Position = flushed + (cursor - buffer start).
// Failure: a stream that could not hand bytes on keeps an error flag (failed()); the stream logs the first error
// with its cause and what it writes to, later bytes are dropped, and close() answers false. Bytes are complete only
// after close() or destruction (which closes). One thread at a time; streams travel in a SharedRef<OutputStream>.
//   SharedRef<OutputStream> out = ...;  out->write(data, n);  if (!out->close()) { /* nothing is saved */ }
#pragma once

#include "foundation/types.h"

namespace ironfern {

class OutputStream {
public:
    static constexpr u32 STAGING_SIZE = 0x8000;

    // Derived classes flush what is staged (close).
    virtual ~OutputStream() = default;
    // Appends n bytes through the staging buffer.
    virtual void write(const void *data, u32 n);
    // Later bytes are written at position.
    virtual void seek(u64 position) { (void)position; }
    // Hands the staged bytes on and empties the buffer.
    virtual void flush() = 0;
    // Hands everything on and lets go of the destination; false when any byte failed to arrive. Further calls
    // only answer the same again.
    virtual bool close();

    u64 position() const { return m_flushed + u64(m_cursor - m_buffer_start); }
    u32 space() const { return u32(m_buffer_start + m_capacity - m_cursor); }
    u8 *cursor() const { return m_cursor; }
    void advance(u32 n) { m_cursor += n; }
    u64 size_limit() const { return m_size_limit; }
    bool failed() const { return m_failed; }

protected:
    u64 m_size_limit = 0x7fffffffffffffffull;
    u64 m_flushed = 0;
    u8 *m_buffer_start = nullptr;
    u8 *m_cursor = nullptr;
    u32 m_capacity = 0;
    bool m_failed = false;
};

} // namespace ironfern
