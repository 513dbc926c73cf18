// printf-style formatting into memory of exactly the needed size, and the small text reports built on it: a
// human-readable byte count, a hex dump and re-indentation of a block of lines.
// Formats are the caller's literals; a text from outside the engine is an argument to "%s", never the format.
// A block from printf_to_allocator belongs to the caller, who frees it through the same allocator. Any thread; the
// text of format_byte_size lives in a format_message buffer (see log.h).
#pragma once

#include "foundation/array.h"

#include <cstdarg>

namespace ironfern {

// Measures the output, takes length + 1 bytes (alignment 4) from allocator and formats into them. nullptr (logged)
// when formatting fails or the allocator refuses.
char *printf_to_allocator(Allocator &allocator, const char *format, ...) __attribute__((format(printf, 2, 3)));
char *printf_to_allocator_v(Allocator &allocator, const char *format, va_list args);
// The length the output would have, or -1 when formatting fails.
i32 formatted_length(const char *format, ...) __attribute__((format(printf, 1, 2)));
i32 formatted_length_v(const char *format, va_list args);
// Bounded formatting into a caller's buffer of n bytes (terminated when n > 0); answers buffer.
char *format_into(char *buffer, u32 n, const char *format, ...) __attribute__((format(printf, 3, 4)));
char *format_into_v(char *buffer, u32 n, const char *format, va_list args);

// "%.2f PB/TB/GB/MB/KB" of the count scaled in single precision when the quotient exceeds 1, else "%llu B":
// 1536 -> "1.50 KB", 1024 -> "1024 B".
const char *format_byte_size(u64 bytes);

// Per line of per_line bytes: "%02x " for each byte (three spaces past the end), three spaces, then the bytes as
// characters ('.' for bytes below 0x20 or from 0x80), then a line feed. per_line 0 puts every byte on one line.
Array<char> &hex_dump(Array<char> &out, const void *data, u32 size, u32 per_line);

// Appends the lines of text, each after padding out's last line to column, with the indentation of text's first
// non-blank line taken off every line (spaces and tabs, one column each). A line break is "\n", "\r", "\r\n" or
// "\n\r". Answers the number of lines appended.
u32 append_reindented(Array<char> &out, u32 column, const char *text);

// Adds value to sum when flag is set; memory reports total their counts with it.
inline void add_if(u64 value, bool flag, u64 &sum)
{
    if (flag)
        sum += value;
}

} // namespace ironfern
