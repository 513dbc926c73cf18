// Text output that is safe inside a signal handler: a fixed buffer in the object, drained to a file descriptor with
// write(2) only. It never allocates, never formats through the C library and never takes a lock, so a crash handler
// can use it after the heap or stdio may be corrupt. One writer per thread at a time (it lives on the caller's
// stack). Failure: a write that fails is dropped and remembered (failed()); later output is still attempted.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class SignalSafeWriter {
public:
    explicit SignalSafeWriter(int fd) : m_fd(fd) {}
    ~SignalSafeWriter() { flush(); }
    SignalSafeWriter(const SignalSafeWriter &) = delete;
    SignalSafeWriter &operator=(const SignalSafeWriter &) = delete;

    SignalSafeWriter &text(const char *text);
    SignalSafeWriter &bytes(const char *data, u64 count);
    SignalSafeWriter &decimal(u64 value);
    SignalSafeWriter &signed_decimal(i64 value);
    // "0x" and exactly digits hexadecimal digits (lower case), 1 to 16.
    SignalSafeWriter &hex(u64 value, u32 digits = 16);
    void flush();
    bool failed() const { return m_failed; }

private:
    int m_fd;
    bool m_failed = false;
    u32 m_used = 0;
    char m_buffer[512];
};

// Creates (or truncates) the file at path for writing, after creating its missing parent directories; a relative
// path is taken from the working directory. Answers the descriptor, -1 on failure. Signal-safe.
int open_output_file_signal_safe(const char *path);
void close_file_signal_safe(int fd);

// Copies at most capacity - 1 bytes of source into destination and terminates it; answers the copied length.
// Signal-safe (no library call).
u32 signal_safe_copy(char *destination, u32 capacity, const char *source);

} // namespace ironfern
