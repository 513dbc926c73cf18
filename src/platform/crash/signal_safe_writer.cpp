/*
 * Builds crash output by hand in the writer's buffer and drains it to a descriptor, with helpers
 * that open, close and copy without the heap. The formatting methods all end in bytes(), which
 * flushes whenever the buffer is full, and the destructor flushes the rest. The writer does not
 * close its descriptor, so it must be flushed or destroyed before the caller closes it.
 */
#include "platform/crash/signal_safe_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ironfern {

SignalSafeWriter &SignalSafeWriter::bytes(const char *data, u64 count)
{
    for (u64 i = 0; i < count; ++i) {
        if (m_used == sizeof m_buffer)
            flush();
        m_buffer[m_used++] = data[i];
    }
    return *this;
}

SignalSafeWriter &SignalSafeWriter::text(const char *text)
{
    if (!text)
        return *this;
    u64 length = 0;
    while (text[length])
        ++length;
    return bytes(text, length);
}

SignalSafeWriter &SignalSafeWriter::decimal(u64 value)
{
    // 20 digits fit the largest u64. They are filled from the back: 407 puts 7, 4 and the 0
    // between them at indexes 19, 17 and 18, and the three bytes from 17 are sent.
    char digits[20];
    u32 count = 0;
    do {
        digits[sizeof digits - 1 - count++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    return bytes(digits + sizeof digits - count, count);
}

SignalSafeWriter &SignalSafeWriter::signed_decimal(i64 value)
{
    if (value < 0) {
        bytes("-", 1);
        // Through u64 so the most negative value does not overflow.
        return decimal(0 - u64(value));
    }
    return decimal(u64(value));
}

SignalSafeWriter &SignalSafeWriter::hex(u64 value, u32 digits)
{
    if (digits < 1)
        digits = 1;
    if (digits > 16)
        digits = 16;
    // Digits above the requested count are cut off: 0x1a2b with 2 digits gives 0x2b.
    char out[18] = {'0', 'x'};
    for (u32 i = 0; i < digits; ++i)
        out[2 + digits - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
    return bytes(out, 2 + digits);
}

void SignalSafeWriter::flush()
{
    u32 done = 0;
    while (done < m_used) {
        ssize_t written = ::write(m_fd, m_buffer + done, m_used - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also counts as failure, or the loop could spin forever.
        if (written <= 0) {
            m_failed = true;
            break;
        }
        done += u32(written);
    }
    // Emptied even after a failure, because bytes() stores right after flushing and needs the
    // room.
    m_used = 0;
}

int open_output_file_signal_safe(const char *path)
{
    char directory[1024];
    const u32 length = signal_safe_copy(directory, sizeof directory, path);
    // The copy stops early on a long path, so path[length] is not the terminator then; a path of
    // 1024 bytes or more is refused.
    if (!path || path[length] != '\0' || length == 0)
        return -1;
    // Each prefix that ends before a '/' is a directory that may be missing; mkdir of an existing one fails harmlessly.
    for (u32 i = 1; i < length; ++i) {
        if (directory[i] != '/')
            continue;
        // For "logs/a/crash.txt" this makes "logs", then "logs/a"; the slash is put back so the
        // next prefix is whole.
        directory[i] = '\0';
        mkdir(directory, 0755);
        directory[i] = '/';
    }
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void close_file_signal_safe(int fd)
{
    if (fd >= 0)
        close(fd);
}

u32 signal_safe_copy(char *destination, u32 capacity, const char *source)
{
    if (capacity == 0)
        return 0;
    u32 length = 0;
    // Leaves one byte for the terminator; a null source gives an empty string.
    while (source && source[length] && length + 1 < capacity) {
        destination[length] = source[length];
        ++length;
    }
    destination[length] = '\0';
    return length;
}

} // namespace ironfern
