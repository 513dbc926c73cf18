/*
 * Searches, compares, copies and rebuilds NUL-terminated texts, with no state kept between calls.
 * The bounded appends measure the text already in the destination and hand the room that is left
 * to the matching bounded copy. Forward substring searches end in string_find_from, which both
 * split functions reach through string_find. The functions that return a DynamicString start from
 * an empty one and grow it through append_bytes. Lengths and indices count bytes or 16-bit units,
 * not characters, and only copy_string_truncated looks at UTF-8 boundaries.
 */
#include "foundation/string_utils.h"

#include "foundation/log.h"

#include <cctype>
#include <cstring>

namespace ironfern {

namespace string_utils_detail {

// Continuation bytes have the top bits 10: A9 masks to 80 and matches, while the lead byte C3
// masks to C0 and ASCII to 00 or 40.
bool is_utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The cast matters: where char is signed, a byte of 80 or above would reach tolower as a negative
// value, which the C library does not allow.
int lower(char c)
{
    return std::tolower(static_cast<unsigned char>(c));
}

bool is_upper(char c)
{
    return std::isupper(static_cast<unsigned char>(c)) != 0;
}

bool is_trim_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Length of a text that may not be terminated within limit bytes; limit when it is not.
u32 bounded_length(const char *text, u32 limit)
{
    return u32(strnlen(text, limit));
}

// The limit is tested before the unit is read, so nothing at or past text[limit] is touched.
u32 bounded_wide_length(const char16_t *text, u32 limit)
{
    u32 n = 0;
    while (n < limit && text[n])
        ++n;
    return n;
}

// Appends n bytes to a DynamicString, keeping its terminator.
void append_bytes(DynamicString &s, const char *bytes, u32 n)
{
    if (n == 0)
        return;
    u32 at = s.length();
    // bytes is read only after this resize, so it must stay valid across it; do not pass a pointer
    // into s itself.
    s.resize(at + n);
    std::memcpy(s.data() + at, bytes, n);
}

// Empties s before reading bytes, so bytes must not come from s.
void set_bytes(DynamicString &s, const char *bytes, u32 n)
{
    s.assign("");
    append_bytes(s, bytes, n);
}

} // namespace string_utils_detail

void copy_string_truncated(char *destination, const char *source, u32 n)
{
    if (n == 0)
        return;
    // strncpy writes exactly n bytes: a shorter source is padded with zeros, so the walk below
    // stops at once, but a source of n bytes or more leaves no terminator.
    std::strncpy(destination, source, n);
    // Drop a character cut at the end whole: clear its continuation bytes, then end the text on its lead byte.
    // Index 0 bounds the walk, so a source made only of continuation bytes cannot send it before the buffer.
    u32 i = n - 1;
    // With the bytes 61 C3 A9 and n = 3, A9 at index 2 is cleared, then C3 at index 1 becomes the
    // terminator and "a" remains. With n = 4 the last byte is already zero and the character stays
    // whole.
    while (i > 0 && string_utils_detail::is_utf8_continuation(destination[i]))
        destination[i--] = '\0';
    destination[i] = '\0';
}

void append_string_truncated(char *destination, const char *source, u32 n)
{
    u32 length = string_utils_detail::bounded_length(destination, n);
    // A length equal to n means no terminator was found within n bytes; going on would write
    // outside the destination.
    if (length >= n)
        return;
    copy_string_truncated(destination + length, source, n - length);
}

void copy_wide_string_truncated(char16_t *destination, const char16_t *source, u32 n)
{
    if (n == 0)
        return;
    for (u32 i = 0; i < n; ++i) {
        destination[i] = source[i];
        if (source[i] == 0)
            return;
    }
    // Reached only when the first n units of source are all non-zero; the last one copied gives
    // way to the terminator.
    destination[n - 1] = 0;
}

void append_wide_string_truncated(char16_t *destination, const char16_t *source, u32 n)
{
    u32 length = string_utils_detail::bounded_wide_length(destination, n);
    if (length >= n)
        return;
    copy_wide_string_truncated(destination + length, source, n - length);
}

char *string_duplicate(const char *text, Allocator &allocator)
{
    // The terminator is counted in size, so the single memcpy below also ends the copy.
    u64 size = u64(std::strlen(text)) + 1;
    MemoryBlock block = allocator.allocate(size, 4);
    if (!block.pointer) {
        log_error("Memory",
                  format_message("Allocator \"%s\" refused %llu bytes for a copy of a text",
                                 allocator.name() ? allocator.name() : "(unnamed)", (unsigned long long)size));
        return nullptr;
    }
    std::memcpy(block.pointer, text, size);
    return static_cast<char *>(block.pointer);
}

bool string_starts_with(const char *text, const char *prefix)
{
    // strncmp stops at the end of a text shorter than the prefix and reports a difference, so the
    // text needs no measuring.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool string_starts_with_nocase(const char *text, const char *prefix)
{
    for (; *prefix; ++text, ++prefix)
        if (!*text || string_utils_detail::lower(*text) != string_utils_detail::lower(*prefix))
            return false;
    return true;
}

bool string_ends_with(const char *text, const char *suffix)
{
    u64 length = std::strlen(text), suffix_length = std::strlen(suffix);
    // The length test must come first: with a longer suffix the subtraction would wrap and memcmp
    // would read outside the text.
    return suffix_length <= length && std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

bool string_ends_with_nocase(const char *text, const char *suffix)
{
    u64 length = std::strlen(text), suffix_length = std::strlen(suffix);
    if (suffix_length > length)
        return false;
    return string_equal_nocase(text + length - suffix_length, suffix);
}

bool wide_string_ends_with(const char16_t *text, const char16_t *suffix)
{
    u32 length = wide_string_length(text), suffix_length = wide_string_length(suffix);
    if (suffix_length > length)
        return false;
    // memcmp counts bytes, hence the factor; only equality is asked, so the byte order within a
    // unit does not matter.
    return std::memcmp(text + length - suffix_length, suffix, u64(suffix_length) * sizeof(char16_t)) == 0;
}

bool string_equal_nocase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (*a != *b && string_utils_detail::lower(*a) != string_utils_detail::lower(*b))
            return false;
    // At least one text has ended here; they are equal only if both have.
    return *a == *b;
}

bool string_has_only_chars(const char *text, const char *allowed)
{
    for (; *text; ++text)
        if (!std::strchr(allowed, *text))
            return false;
    return true;
}

bool string_contains_char(const char *text, char c)
{
    // strchr also finds the terminator, so without the first test c = '\0' would count as
    // contained in every text.
    return c && std::strchr(text, c);
}

bool string_has_no_upper(const char *text)
{
    for (; *text; ++text)
        if (string_utils_detail::is_upper(*text))
            return false;
    return true;
}

i32 string_find_from(const char *text, const char *pattern, u32 start)
{
    u64 length = std::strlen(text), pattern_length = std::strlen(pattern);
    // A start past the terminator would scan memory after the text.
    if (start > length || pattern_length > length - start)
        return -1;
    for (u64 i = start; i + pattern_length <= length; ++i)
        if (std::memcmp(text + i, pattern, pattern_length) == 0)
            return i32(i);
    return -1;
}

i32 string_find(const char *text, const char *pattern)
{
    return string_find_from(text, pattern, 0);
}

i32 string_find_last(const char *text, const char *pattern)
{
    u64 length = std::strlen(text), pattern_length = std::strlen(pattern);
    if (pattern_length > length)
        return -1;
    // The decrement happens inside the test, so the unsigned index still reaches 0 and then stops.
    // For "abab" and "ab", i starts at 3, the first comparison is at 2 and the answer is 2.
    for (u64 i = length - pattern_length + 1; i-- > 0;)
        if (std::memcmp(text + i, pattern, pattern_length) == 0)
            return i32(i);
    return -1;
}

i32 string_find_char(const char *text, char c)
{
    const char *at = std::strchr(text, c);
    return at ? i32(at - text) : -1;
}

i32 string_find_last_char(const char *text, char c)
{
    // strrchr would find the terminator and answer the length.
    if (!c)
        return -1;
    const char *at = std::strrchr(text, c);
    return at ? i32(at - text) : -1;
}

u32 wide_string_length(const char16_t *text)
{
    u32 n = 0;
    while (text[n])
        ++n;
    return n;
}

void string_to_lower(char *text)
{
    for (; *text; ++text)
        *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

void string_to_upper(char *text)
{
    for (; *text; ++text)
        *text = char(std::toupper(static_cast<unsigned char>(*text)));
}

DynamicString camel_to_snake_case(const char *text, Allocator &allocator)
{
    DynamicString out(allocator);
    for (u32 i = 0; text[i]; ++i) {
        // In "ABCName" only N at index 3 qualifies, as a lower-case character follows it. Reading
        // i + 1 is within bounds because the terminator is there at worst; it is not upper-case,
        // so a final capital is also split off: "AB" gives "a_b".
        if (i > 0 && string_utils_detail::is_upper(text[i]) && !string_utils_detail::is_upper(text[i + 1]))
            string_utils_detail::append_bytes(out, "_", 1);
        char c = char(string_utils_detail::lower(text[i]));
        string_utils_detail::append_bytes(out, &c, 1);
    }
    return out;
}

DynamicString trimmed_string(const char *text, Allocator &allocator)
{
    DynamicString out(allocator);
    while (string_utils_detail::is_trim_space(*text))
        ++text;
    u32 length = u32(std::strlen(text));
    while (length > 0 && string_utils_detail::is_trim_space(text[length - 1]))
        --length;
    string_utils_detail::append_bytes(out, text, length);
    return out;
}

DynamicString substring(const char *text, u32 start, u32 count, Allocator &allocator)
{
    DynamicString out(allocator);
    u32 length = u32(std::strlen(text));
    if (start > length)
        start = length;
    // start is clamped first so that this subtraction cannot wrap. "hello" with start 3 and count
    // 10 gives count 2 and "lo".
    if (count > length - start)
        count = length - start;
    string_utils_detail::append_bytes(out, text + start, count);
    return out;
}

DynamicString string_without_char(const char *text, char c, Allocator &allocator)
{
    DynamicString out(allocator);
    while (*text) {
        u32 run = 0;
        // Copies whole runs between occurrences of c. For "a--b" without '-', the runs are "a", an
        // empty one and "b".
        while (text[run] && text[run] != c)
            ++run;
        string_utils_detail::append_bytes(out, text, run);
        text += run;
        if (*text)
            ++text;
    }
    return out;
}

void split_string(const char *text, const char *separator, Array<DynamicString> &out, bool keep_empty)
{
    if (!text || !*text)
        return;
    u32 separator_length = u32(std::strlen(separator));
    const char *rest = text;
    while (*rest) {
        // An empty separator would be found at 0 forever without consuming anything.
        i32 at = separator_length ? string_find(rest, separator) : -1;
        u32 part_length = at < 0 ? u32(std::strlen(rest)) : u32(at);
        if (keep_empty || part_length > 0) {
            // The new element is created inside out and then filled in place, so no temporary
            // string is built.
            out.resize(out.size() + 1);
            string_utils_detail::append_bytes(out.back(), rest, part_length);
        }
        // Steps over the part and its separator. "a,,b," gives "a", "", "b" with keep_empty; after
        // the last comma rest is at the terminator and the loop ends.
        rest += at < 0 ? part_length : part_length + separator_length;
    }
}

void split_at_first(const char *text, const char *pattern, DynamicString &out_before, DynamicString &out_after)
{
    i32 at = string_find(text, pattern);
    if (at < 0) {
        out_before.assign(text);
        out_after.assign("");
        return;
    }
    // text is read again for out_after once out_before has been overwritten.
    string_utils_detail::set_bytes(out_before, text, u32(at));
    out_after.assign(text + at + std::strlen(pattern));
}

void join_strings(const DynamicString *strings, u32 count, const char *separator, DynamicString &out, bool keep_empty)
{
    u32 separator_length = u32(std::strlen(separator));
    // Tracks what this call has appended, not the index: a skipped leading string leaves no stray
    // separator, and none is put after text already in out. "a", "", "b" joined with "," gives
    // "a,b", or "a,,b" with keep_empty.
    bool first = true;
    for (u32 i = 0; i < count; ++i) {
        const DynamicString &s = strings[i];
        if (s.length() == 0 && !keep_empty)
            continue;
        if (!first)
            string_utils_detail::append_bytes(out, separator, separator_length);
        string_utils_detail::append_bytes(out, s.c_str(), s.length());
        first = false;
    }
}

} // namespace ironfern
