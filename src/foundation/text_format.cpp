/*
 * Formats printf-style text into an allocator's block or a caller's buffer, and builds byte
 * counts, hex dumps and re-indented lines for reports. The variadic functions only gather their
 * arguments and pass them to the _v forms, which do the work. Allocated text takes two passes over
 * the same arguments, one to measure and one to write. The dump and re-indent helpers append to
 * the caller's array and leave what it already holds.
 */
#include "foundation/text_format.h"

#include "foundation/log.h"

#include <cstdio>

namespace ironfern {

namespace text_format_detail {

bool is_indent(char c)
{
    return c == ' ' || c == '\t';
}
bool is_line_break(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace text_format_detail

char *printf_to_allocator_v(Allocator &allocator, const char *format, va_list args)
{
    va_list measure;
    // Measuring consumes the va_list it is given, so it runs on a copy and args is still unread
    // for the writing pass.
    va_copy(measure, args);
    i32 length = formatted_length_v(format, measure);
    va_end(measure);
    if (length < 0) {
        log_error("Format", format_message("Could not format the text \"%s\"", format));
        return nullptr;
    }
    // The extra byte is for the terminator: "abc" measures 3 and takes 4 bytes.
    MemoryBlock block = allocator.allocate(u64(length) + 1, 4);
    if (!block.pointer) {
        log_error("Memory",
                  format_message("Allocator \"%s\" refused %llu bytes for a formatted text",
                                 allocator.name() ? allocator.name() : "(unnamed)", (unsigned long long)length + 1));
        return nullptr;
    }
    std::vsnprintf(static_cast<char *>(block.pointer), u64(length) + 1, format, args);
    return static_cast<char *>(block.pointer);
}

char *printf_to_allocator(Allocator &allocator, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = printf_to_allocator_v(allocator, format, args);
    va_end(args);
    return text;
}

i32 formatted_length_v(const char *format, va_list args)
{
    int length = std::vsnprintf(nullptr, 0, format, args);
    return length < 0 ? -1 : i32(length);
}

i32 formatted_length(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    i32 length = formatted_length_v(format, args);
    va_end(args);
    return length;
}

char *format_into_v(char *buffer, u32 n, const char *format, va_list args)
{
    // With n 0 the buffer is not touched. Text that is too long is cut to n - 1 characters and
    // kept; only a failed conversion empties the buffer.
    if (n > 0 && std::vsnprintf(buffer, n, format, args) < 0)
        buffer[0] = '\0';
    return buffer;
}

char *format_into(char *buffer, u32 n, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    format_into_v(buffer, n, format, args);
    va_end(args);
    return buffer;
}

const char *format_byte_size(u64 bytes)
{
    struct Unit {
        f32 scale;
        const char *format;
    };
    // Scales are exact powers of two, so the single-precision quotients round only once, in the conversion.
    static const Unit units[] = {
        {1.0f / 1125899906842624.0f, "%.2f PB"},
        {1.0f / 1099511627776.0f, "%.2f TB"},
        {1.0f / 1073741824.0f, "%.2f GB"},
        {1.0f / 1048576.0f, "%.2f MB"},
        {1.0f / 1024.0f, "%.2f KB"},
    };
    const f32 x = f32(bytes);
    // Largest unit first, and the first quotient above 1 wins. 1073741825 becomes 1073741824 as
    // f32, so its GB quotient is exactly 1 and the answer is "1024.00 MB".
    for (const Unit &unit : units) {
        f32 quotient = x * unit.scale;
        if (quotient > 1.0f)
            return format_message(unit.format, f64(quotient));
    }
    return format_message("%llu B", (unsigned long long)bytes);
}

Array<char> &hex_dump(Array<char> &out, const void *data, u32 size, u32 per_line)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (per_line == 0)
        per_line = size;
    for (u32 line = 0; line < size; line += per_line) {
        u32 count = size - line < per_line ? size - line : per_line;
        // Runs to per_line even on a short last line, so the character column stays aligned: 5
        // bytes at 4 per line leave three blank cells on the second line.
        for (u32 i = 0; i < per_line; ++i) {
            if (i < count)
                out.append_format("%02x ", bytes[line + i]);
            else
                out.append("   ", 3);
        }
        out.append("   ", 3);
        for (u32 i = 0; i < count; ++i) {
            unsigned char b = bytes[line + i];
            out.push_back(b < 0x20 || b >= 0x80 ? '.' : char(b));
        }
        out.push_back('\n');
    }
    return out;
}

u32 append_reindented(Array<char> &out, u32 column, const char *text)
{
    // The indentation of the first line with content; blank lines before it reset the count.
    u32 base = 0;
    for (const char *p = text; text_format_detail::is_indent(*p) || text_format_detail::is_line_break(*p); ++p)
        base = text_format_detail::is_indent(*p) ? base + 1 : 0;

    u32 lines = 0;
    const char *p = text;
    while (*p) {
        // Takes off at most base columns: with base 4, a line indented by 6 keeps 2, and one
        // indented by 2 loses just those.
        for (u32 i = 0; i < base && text_format_detail::is_indent(*p); ++i)
            ++p;
        const char *start = p;
        while (*p && !text_format_detail::is_line_break(*p))
            ++p;
        // "\r\n" and "\n\r" are one break; "\n\n" is two, so blank lines inside the text are kept.
        if (*p) {
            char first = *p++;
            if (text_format_detail::is_line_break(*p) && *p != first)
                ++p;
        }
        out.pad_to_column(column);
        // The range includes the line break, so the next line is padded from a fresh line; a last
        // line without a break gets none.
        out.append(start, u32(p - start));
        ++lines;
    }
    return lines;
}

} // namespace ironfern
