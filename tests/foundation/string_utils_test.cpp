/*
 * Checks the bounded copies, searches, transformations, splitting, joining, replacing and
 * formatting helpers for strings. Small adapters turn a helper's result into a std::string, often
 * with a count in front, so that one table can compare very different functions with plain
 * equality. The adapters for bounded copies also surround the buffer with marker characters, which
 * turns a write out of bounds into an ordinary mismatch. Separate tests cover what such a text
 * cannot show: a source that lies inside the string being changed, exact block sizes, refused
 * allocations and returned pointers. The fixture gives each test its own allocator and keeps the
 * log quiet while it runs.
 */
#include "foundation/dynamic_string.h"
#include "foundation/log.h"
#include "foundation/platform_names.h"
#include "foundation/string_utils.h"
#include "foundation/text_format.h"
#include "support/test_allocator.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace string_utils_test {

// A stray write is noticed only when it lands within this many bytes of the buffer and changes
// their value.
constexpr u32 GUARD_BYTES = 8;
// Must not occur in the copied texts, since an overrun that writes this same character would go
// unseen.
constexpr char GUARD = '#';

// Runs a bounded copy into a buffer of n bytes that starts out full of 'x' and is fenced by guard bytes on both
// sides; answers the text the buffer then holds, or "<overrun>" when a guard byte changed.
std::string bounded(const char *initial, u32 n, const std::function<void(char *, u32)> &copy)
{
    // For n = 4 this is 20 bytes: guards at 0..7, the buffer at 8..11, guards at 12..19. With n =
    // 0 the two fences touch, so a single byte written through the buffer pointer shows.
    std::vector<char> storage(n + 2 * GUARD_BYTES, GUARD);
    char *buffer = storage.data() + GUARD_BYTES;
    // The filler makes a missing terminator visible: without a NUL the text read back would run on
    // into 'x' characters.
    std::memset(buffer, 'x', n);
    // The initial text and its NUL must fit in n bytes, or this setup copy would itself damage the
    // guard. "abcd" with n = 5 just fits and leaves no room to append.
    if (initial)
        std::memcpy(buffer, initial, std::strlen(initial) + 1);
    copy(buffer, n);
    for (u32 i = 0; i < GUARD_BYTES; ++i)
        if (storage[i] != GUARD || storage[GUARD_BYTES + n + i] != GUARD)
            return "<overrun>";
    // strnlen keeps the read inside the n bytes even if the copy left no terminator. A buffer of
    // no bytes holds no text, so the empty string stands for it and the guard check above is the
    // real test.
    return n ? std::string(buffer, strnlen(buffer, n)) : std::string();
}

// The buffer holds no text beforehand, only filler, so the copy has to write its own terminator
// even when the result is empty.
std::string copy_truncated(const char *source, u32 n)
{
    return bounded(nullptr, n, [&](char *b, u32 size) { copy_string_truncated(b, source, size); });
}

// Here n is the size of the whole buffer, not the room left after the initial text: "ab" plus
// "cdef" with n = 5 gives "abcd" and a NUL.
std::string append_truncated(const char *initial, const char *source, u32 n)
{
    return bounded(initial, n, [&](char *b, u32 size) { append_string_truncated(b, source, size); });
}

// Wide texts in these cases are ASCII, so they read back as narrow text.
std::string narrow(const char16_t *text)
{
    std::string s;
    for (; *text; ++text)
        s.push_back(char(*text));
    return s;
}

// The char16_t counterpart of the guarded copy, with one guard unit on each side. Here n counts
// units, not bytes: with n = 4 at most three characters and the terminator fit.
std::string wide_copy(const char16_t *initial, const char16_t *source, u32 n, bool append)
{
    std::vector<char16_t> storage(n + 2, u'#');
    char16_t *buffer = storage.data() + 1;
    for (u32 i = 0; i < n; ++i)
        buffer[i] = u'x';
    // memcpy counts bytes, hence the factor: "ab" is two units and a terminator, 6 bytes in all.
    if (initial)
        std::memcpy(buffer, initial, (wide_string_length(initial) + 1) * sizeof(char16_t));
    if (append)
        append_wide_string_truncated(buffer, source, n);
    else
        copy_wide_string_truncated(buffer, source, n);
    if (storage[0] != u'#' || storage[n + 1] != u'#')
        return "<overrun>";
    // Testing i < n before reading the unit stops at the buffer's end when no terminator was
    // written, rather than reading into the guard.
    std::string s;
    for (u32 i = 0; i < n && buffer[i]; ++i)
        s.push_back(char(buffer[i]));
    return s;
}

// Parts joined with '|' so empty parts show.
std::string split(const char *text, const char *separator, bool keep_empty, Allocator &a)
{
    Array<DynamicString> parts(a);
    split_string(text, separator, parts, keep_empty);
    // The count tells apart results that would join to the same text: no parts give "0:", while
    // one empty part would give "1:".
    std::string s = std::to_string(parts.size()) + ":";
    // The std::string on the right makes this a concatenation; two plain char pointers could not
    // be added.
    for (u32 i = 0; i < parts.size(); ++i)
        s += (i ? "|" : "") + std::string(parts[i].c_str());
    return s;
}

// The count in front shows how many rounds were made, which the final text alone may hide. For
// "aab" with "ab" to "b", the first round leaves "ab" and the second "b", so the result is "2:b".
std::string replace_all(const char *text, const char *pattern, const char *replacement, Allocator &a)
{
    DynamicString s(a, text);
    u32 count = s.replace_all(pattern, replacement);
    return std::to_string(count) + ":" + s.c_str();
}

std::string join(std::vector<const char *> strings, const char *separator, bool keep_empty, Allocator &a)
{
    Array<DynamicString> parts(a);
    for (const char *text : strings)
        parts.push_back(DynamicString(a, text));
    // Starting with text already in the output shows that joining appends to it instead of
    // replacing it.
    DynamicString out(a, "<");
    join_strings(parts.data(), parts.size(), separator, out, keep_empty);
    return out.c_str();
}

// The parameter owns the string until the return value has been built, so a temporary result can
// be passed straight in.
std::string text(DynamicString s)
{
    return s.c_str();
}
// The signed parameter keeps a search's "not found" answer readable as "-1".
std::string number(i64 value)
{
    return std::to_string(value);
}
std::string truth(bool value)
{
    return value ? "true" : "false";
}

// The change works on the std::string's own characters, and the string's size stays as it was. A
// function that shortened the text would leave the NUL and the old tail inside the result, and the
// comparison would fail.
std::string in_place(const char *initial, void (*change)(char *))
{
    std::string s = initial;
    change(s.data());
    return s;
}

// A full line of two bytes has four spaces before its text column. Three bytes at four per line
// have seven, the extra three standing where the missing byte would be, so the text columns line
// up.
std::string dump(const void *data, u32 size, u32 per_line, Allocator &a)
{
    Array<char> out(a);
    hex_dump(out, data, size, per_line);
    // The length comes from the array, as its contents are not taken to be NUL-terminated. An
    // array without storage may answer a null pointer, for which the empty literal is used.
    return std::string(out.data() ? out.data() : "", out.size());
}

// The text in before is placed first because the column is measured from the start of its line:
// after "x", column 2 needs one space. In that case the source's common indent of 4 becomes 2, so
// "b", indented by 6, ends up at 4, and the four lines include the empty first one.
std::string reindented(const char *before, u32 column, const char *source, Allocator &a)
{
    Array<char> out(a);
    out.append_cstring(before);
    u32 lines = append_reindented(out, column, source);
    return std::to_string(lines) + ":" + std::string(out.data(), out.size());
}

class StringHelpers : public ::testing::Test {
protected:
    // The silencing outlives the fixture object, so TearDown has to undo it. GoogleTest runs
    // TearDown even when an ASSERT ends the test early.
    void SetUp() override { set_log_silenced(true); }
    void TearDown() override { set_log_silenced(false); }
    test::TestAllocator m_allocator;
};

TEST_F(StringHelpers, CaseTable)
{
    Allocator &a = m_allocator;
    // The call is stored rather than its result, so each case runs in the loop below. Lambdas that
    // need the allocator capture it by reference, which is sound because the table does not
    // outlive this function.
    struct Case {
        const char *what;
        std::function<std::string()> run;
        std::string expected;
    };
    const Case cases[] = {
        // Bounded copies: at most n - 1 bytes, and a cut UTF-8 character goes whole.
        {"5 ASCII bytes into 4", [] { return copy_truncated("abcde", 4); }, "abc"},
        {"fits with room to spare", [] { return copy_truncated("ab", 4); }, "ab"},
        {"exactly n - 1 bytes fit", [] { return copy_truncated("abc", 4); }, "abc"},
        {"2-byte character at bytes 2..3 cut", [] { return copy_truncated("ab\xc3\xa9z", 4); }, "ab"},
        {"2-byte character ends at n - 2", [] { return copy_truncated("a\xc3\xa9z", 4); }, "a\xc3\xa9"},
        {"3-byte character cut after its lead", [] { return copy_truncated("ab\xe2\x82\xac", 3); }, "ab"},
        {"4-byte character cut inside", [] { return copy_truncated("a\xf0\x9f\x98\x80", 4); }, "a"},
        {"whole UTF-8 text fits", [] { return copy_truncated("\xe2\x82\xac", 4); }, "\xe2\x82\xac"},
        {"n = 1 leaves the empty text", [] { return copy_truncated("abc", 1); }, ""},
        {"n = 0 writes nothing", [] { return copy_truncated("abc", 0); }, ""},
        // Invalid input: only continuation bytes must not walk back before the buffer.
        {"only continuation bytes", [] { return copy_truncated("\x80\x80\x80\x80\x80\x80", 4); }, ""},
        {"append after existing text", [] { return append_truncated("ab", "cdef", 5); }, "abcd"},
        {"append cuts a UTF-8 character", [] { return append_truncated("ab", "c\xc3\xa9", 5); }, "abc"},
        {"append to a full buffer", [] { return append_truncated("abcd", "e", 5); }, "abcd"},
        {"append continuation bytes only", [] { return append_truncated("ab", "\x80\x80\x80", 4); }, "ab"},
        {"wide copy fits", [] { return wide_copy(nullptr, u"abc", 4, false); }, "abc"},
        {"wide copy cut", [] { return wide_copy(nullptr, u"abcdef", 4, false); }, "abc"},
        {"wide append cut", [] { return wide_copy(u"ab", u"cdef", 4, true); }, "abc"},
        // Searches answer -1 for anything outside the text.
        {"find in the middle", [] { return number(string_find("hello world", "o w")); }, "4"},
        {"find from a start after the first hit", [] { return number(string_find_from("abcabc", "bc", 2)); }, "4"},
        {"find from start past the end", [] { return number(string_find_from("abc", "a", 10)); }, "-1"},
        {"find empty pattern from past the end", [] { return number(string_find_from("abc", "", 4)); }, "-1"},
        {"find empty pattern at the end", [] { return number(string_find_from("abc", "", 3)); }, "3"},
        {"pattern longer than the text", [] { return number(string_find("ab", "abc")); }, "-1"},
        {"find last", [] { return number(string_find_last("abcabc", "bc")); }, "4"},
        {"find last absent", [] { return number(string_find_last("abc", "x")); }, "-1"},
        {"find char NUL gives the length", [] { return number(string_find_char("abc", '\0')); }, "3"},
        {"find last char", [] { return number(string_find_last_char("a/b/c", '/')); }, "3"},
        {"find last char NUL", [] { return number(string_find_last_char("abc", '\0')); }, "-1"},
        // Tests.
        {"ends with longer suffix", [] { return truth(string_ends_with("c", "abc")); }, "false"},
        {"ends with no case", [] { return truth(string_ends_with_nocase("File.TXT", ".txt")); }, "true"},
        {"wide ends with", [] { return truth(wide_string_ends_with(u"a.dll", u".dll")); }, "true"},
        {"starts with no case", [] { return truth(string_starts_with_nocase("HTTP://x", "http://")); }, "true"},
        {"starts with prefix longer", [] { return truth(string_starts_with_nocase("ht", "http")); }, "false"},
        {"equal no case, different lengths", [] { return truth(string_equal_nocase("abc", "ABCD")); }, "false"},
        {"equal no case", [] { return truth(string_equal_nocase("Save_01", "sAVE_01")); }, "true"},
        {"only allowed characters", [] { return truth(string_has_only_chars("save-1_a", "abes_-1v")); }, "true"},
        {"a character not allowed", [] { return truth(string_has_only_chars("save.1", "aesv1")); }, "false"},
        {"empty text has only allowed characters", [] { return truth(string_has_only_chars("", "a")); }, "true"},
        {"no upper-case", [] { return truth(string_has_no_upper("abc_1")); }, "true"},
        // Transformations.
        {"camel MyName", [&] { return text(camel_to_snake_case("MyName", a)); }, "my_name"},
        {"camel ABCName", [&] { return text(camel_to_snake_case("ABCName", a)); }, "abc_name"},
        {"trim spaces only", [&] { return text(trimmed_string("   ", a)); }, ""},
        {"trim all kinds", [&] { return text(trimmed_string(" \t\r\nab c\n ", a)); }, "ab c"},
        {"substring clamped", [&] { return text(substring("abcdef", 4, 10, a)); }, "ef"},
        {"substring start past the end", [&] { return text(substring("abc", 7, 2, a)); }, ""},
        {"without char", [&] { return text(string_without_char("a,b,,c,", ',', a)); }, "abc"},
        {"to lower in place", [] { return in_place("MiXeD", string_to_lower); }, "mixed"},
        {"to upper in place", [] { return in_place("MiXeD", string_to_upper); }, "MIXED"},
        // Split: empty parts only with keep_empty, and never a final one.
        {"split without empty parts", [&] { return split("a,,b", ",", false, a); }, "2:a|b"},
        {"split keeping empty parts", [&] { return split("a,,b", ",", true, a); }, "3:a||b"},
        {"split trailing separator", [&] { return split("a,", ",", true, a); }, "1:a"},
        {"split leading separator kept", [&] { return split(",a", ",", true, a); }, "2:|a"},
        {"split leading separator dropped", [&] { return split(",a", ",", false, a); }, "1:a"},
        {"split multi-character separator", [&] { return split("a::b::c", "::", false, a); }, "3:a|b|c"},
        {"split empty text", [&] { return split("", ",", true, a); }, "0:"},
        {"split null text", [&] { return split(nullptr, ",", true, a); }, "0:"},
        {"split on an empty separator", [&] { return split("abc", "", true, a); }, "1:abc"},
        {"join skipping empties",
         [&] {
             // The empty middle string brings no separator with it, so one ", " remains between
             // the two others.
             return join({"a", "", "b"}, ", ", false, a);
         },
         "<a, b"},
        {"join keeping empties",
         [&] {
             // All three strings count here, which puts two separators next to each other around
             // the empty one.
             return join({"a", "", "b"}, ",", true, a);
         },
         "<a,,b"},
        // Replace-all restarts from the beginning, except where that could never end.
        {"replace restarts at the start", [&] { return replace_all("aab", "ab", "b", a); }, "2:b"},
        {"replace growing", [&] { return replace_all("x%D%y%D%", "%D%", "date", a); }, "2:xdateydate"},
        {"replacement contains the pattern", [&] { return replace_all("a%H%b%H%", "%H%", "<%H%>", a); },
         "2:a<%H%>b<%H%>"},
        {"replacement equals the pattern", [&] { return replace_all("aXa", "a", "a", a); }, "2:aXa"},
        {"empty pattern replaces nothing", [&] { return replace_all("abc", "", "x", a); }, "0:abc"},
        {"pattern absent", [&] { return replace_all("abc", "d", "x", a); }, "0:abc"},
        // Byte sizes: strict comparisons, single precision.
        {"bytes 0", [] { return std::string(format_byte_size(0)); }, "0 B"},
        {"bytes 1024 stays in bytes", [] { return std::string(format_byte_size(1024)); }, "1024 B"},
        {"bytes 1536", [] { return std::string(format_byte_size(1536)); }, "1.50 KB"},
        {"bytes 1 MiB stays in KB", [] { return std::string(format_byte_size(1048576)); }, "1024.00 KB"},
        {"bytes 3 GiB", [] { return std::string(format_byte_size(3ull << 30)); }, "3.00 GB"},
        {"bytes 5 PiB", [] { return std::string(format_byte_size(5ull << 50)); }, "5.00 PB"},
        // Reports.
        {"hex dump partial line", [&] { return dump("AB\x01", 3, 4, a); }, "41 42 01       AB.\n"},
        {"hex dump two lines", [&] { return dump("abc\x80", 4, 2, a); }, "61 62    ab\n63 80    c.\n"},
        {"reindent", [&] { return reindented("x", 2, "\n    a\n      b\n    c", a); }, "4:x \n  a\n    b\n  c"},
        {"reindent keeps blank lines and CRLF", [&] { return reindented("", 0, "  a\r\n\r\n  b", a); }, "3:a\r\n\r\nb"},
        {"platform 7", [] { return std::string(platform_name(7)); }, "linux"},
        {"platform 9 is null", [] { return truth(platform_name(9) == nullptr); }, "true"},
        {"is platform name", [] { return truth(is_platform_name("win32") && !is_platform_name("Win32")); }, "true"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label names
    // the one that failed.
    for (const Case &c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST_F(StringHelpers, ReplaceRangeWithTextFromTheSameString)
{
    // The replacement points into the buffer being edited, so the method must not move, overwrite
    // or free those characters before it has used them.
    DynamicString s(m_allocator, "0123456789");
    s.replace_range(2, 3, s.c_str() + 5); // the tail of the string itself, longer than the range
    // "01", then the inserted "56789", then the old tail "56789". The length is 10 - 3 + 5 = 12.
    EXPECT_STREQ(s.c_str(), "0156789"
                            "56789");
    EXPECT_EQ(s.length(), 12u);
    // A count beyond the end is cut to what is there, so this empties the string.
    s.replace_range(0, 100, "");
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.length(), 0u);
}

TEST_F(StringHelpers, DuplicateAndPrintfTakeExactBlocksOrAnswerNull)
{
    char *copy = string_duplicate("hello", m_allocator);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    // Five characters and the terminator, with nothing to spare.
    EXPECT_EQ(m_allocator.allocated_size(copy), 6u);
    // The caller owns the returned block and hands it back to the same allocator.
    m_allocator.deallocate(copy);

    char *text = printf_to_allocator(m_allocator, "%s=%d", "level", 42);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "level=42");
    // "level=42" has eight characters, and the terminator makes nine.
    EXPECT_EQ(m_allocator.allocated_size(text), 9u);
    EXPECT_EQ(m_allocator.last_alignment(), 4u);
    m_allocator.deallocate(text);

    // Both earlier blocks are already returned. From here a refused request has to come back as
    // null, without a write through the missing block.
    m_allocator.fail_all();
    EXPECT_EQ(string_duplicate("hello", m_allocator), nullptr);
    EXPECT_EQ(printf_to_allocator(m_allocator, "%d", 1), nullptr);
}

TEST_F(StringHelpers, FormatIntoStaysInsideTheBuffer)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // The stated size is 5 although the array has 8 bytes, so a write past the limit lands in
    // memory the test can inspect. The returned pointer is the buffer itself, which allows the
    // call to be used as an argument.
    EXPECT_EQ(format_into(buffer, 5, "%s", "abcdefgh"), buffer);
    EXPECT_STREQ(buffer, "abcd");
    // Four characters and the NUL fill indexes 0 to 4, so index 5 is the first byte that must keep
    // its filler.
    EXPECT_EQ(buffer[5], '#');
    // "abc-12" counts as 6: the terminator is not included, so a buffer for it needs one byte
    // more.
    EXPECT_EQ(formatted_length("%s-%u", "abc", 12u), 6);
}

} // namespace string_utils_test
} // namespace ironfern
