// Text-buffer operations of Array<char>: formatted pieces appended without a terminator.
#include "foundation/array.h"

#include <cstdio>

namespace ironfern {

// The source bytes must lie outside this array, since grow may give the old block back before the
// copy reads them.
template <> Array<char> &Array<char>::append(const void *bytes, u32 n)
{
    // Returning here keeps a null source or a still unallocated buffer away from memcpy.
    if (n == 0)
        return *this;
    grow(m_size + n);
    std::memcpy(m_data + m_size, bytes, n);
    m_size += n;
    return *this;
}

template <> Array<char> &Array<char>::append_cstring(const char *text)
{
    if (text && *text)
        append(text, u32(std::strlen(text)));
    return *this;
}

template <> Array<char> &Array<char>::append_u32(u32 value) { return append_format("%u", value); }
template <> Array<char> &Array<char>::append_int(i32 value) { return append_format("%i", value); }
// Nine significant digits let a float be read back exactly; a double needs seventeen.
template <> Array<char> &Array<char>::append_float(f32 value) { return append_format("%.9g", double(value)); }
template <> Array<char> &Array<char>::append_double(f64 value) { return append_format("%.17g", value); }

template <> Array<char> &Array<char>::append_format_v(const char *format, va_list args)
{
    // Short pieces (the rule) format once into the stack and copy once; longer ones are measured first and
    // formatted straight into the buffer.
    char small[128];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    // An empty result or a formatting error (negative length) appends nothing.
    if (length > 0) {
        // The length leaves out the terminator: 127 characters still fit, 128 take the long path.
        if (length < int(sizeof small)) {
            append(small, u32(length));
        } else {
            u32 at = m_size;
            // The extra byte holds the terminator vsnprintf writes; size stops before it, so the
            // next append overwrites it.
            grow(m_size + u32(length) + 1);
            std::vsnprintf(m_data + at, u64(length) + 1, format, again);
            m_size = at + u32(length);
        }
    }
    va_end(again);
    return *this;
}

template <> __attribute__((format(printf, 2, 3))) Array<char> &Array<char>::append_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    append_format_v(format, args);
    va_end(args);
    return *this;
}

template <> Array<char> &Array<char>::append_spaces(u32 n)
{
    for (u32 i = 0; i < n; ++i)
        push_back(' ');
    return *this;
}

template <> Array<char> &Array<char>::pad_to_column(u32 column)
{
    u32 line_start = m_size;
    // With "ab\ncd" the scan stops at 3, the length is 2, and column 6 adds four spaces.
    while (line_start > 0 && m_data[line_start - 1] != '\n' && m_data[line_start - 1] != '\r')
        --line_start;
    u32 length = m_size - line_start;
    if (length < column)
        append_spaces(column - length);
    return *this;
}

template <> Array<char> &Array<char>::pad_to_multiple(u32 n)
{
    // Zero n adds nothing and avoids a division by zero; size 5 with n 4 gains three zero bytes.
    while (n && m_size % n != 0)
        push_back('\0');
    return *this;
}

// The caller fills the n new bytes, which are left uninitialised; the pointer holds only until the
// buffer next reallocates.
template <> char *Array<char>::extend(u32 n)
{
    u32 at = m_size;
    grow(m_size + n);
    m_size += n;
    return m_data + at;
}

} // namespace ironfern
