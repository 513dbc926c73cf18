#include "foundation/utf8.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace utf8_test {

// Decodes bytes that sit at the very end of a heap block of exactly their size (terminator included), so a read
// past the terminator is caught by AddressSanitizer.
std::vector<char16_t> decode_at_block_end(const std::string &bytes)
{
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    std::memcpy(text.get(), bytes.c_str(), bytes.size() + 1);
    u32 units = utf8_wide_length(text.get());
    std::vector<char16_t> out(units + 1, u'#');
    utf8_decode(text.get(), out.data());
    EXPECT_EQ(out[units], u'#') << "decoder wrote more units than the length walk counted";
    out.resize(units);
    return out;
}

TEST(Utf8, DecodingCases)
{
    const char16_t R = UTF8_REPLACEMENT_UNIT;
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<char16_t> units; // terminator included
    };
    const Case cases[] = {
        {"empty text", "", {0}},
        {"ASCII", "Az", {u'A', u'z', 0}},
        {"two bytes", "\xc3\xa9", {0x00e9, 0}},
        {"three bytes", "\xe2\x82\xac", {0x20ac, 0}},
        {"four bytes keep the low 16 bits", "\xf0\x9f\x98\x80", {0xf600, 0}},
        {"stray continuation byte",
         "a\x80"
         "b",
         {u'a', R, u'b', 0}},
        {"byte 11111xxx", "\xf8x", {R, u'x', 0}},
        {"two-byte cut by the terminator", "a\xc3", {u'a', R, 0}},
        {"three-byte cut after two bytes", "\xe2\x82", {R, 0}},
        {"four-byte cut after three bytes", "\xf0\x9f\x98", {R, 0}},
        {"continuation bytes are not checked",
         "\xc3"
         "A",
         {char16_t(0xc0 | 0x01), 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode_at_block_end(c.bytes), c.units) << c.what;
}

TEST(Utf8, ToWideSizesTheArrayIncludingTheTerminator)
{
    test::TestAllocator allocator;
    Array<char16_t> wide(allocator);
    utf8_to_wide("", wide);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0], 0);
    utf8_to_wide("h\xc3\xa9llo \xe2\x82\xac", wide);
    ASSERT_EQ(wide.size(), 8u);
    EXPECT_EQ(std::u16string(wide.data()), u"h\u00e9llo \u20ac");
}

TEST(Utf8, EncodingCases)
{
    struct Case {
        u32 code_point;
        std::string bytes;
    };
    const Case cases[] = {
        {0x00, std::string(1, '\0')},   // NUL is one byte like any code point below 0x80
        {0x7f, "\x7f"},                 // last one-byte value
        {0x80, "\xc2\x80"},             // first two-byte value
        {0x7ff, "\xdf\xbf"},            // last two-byte value
        {0x800, "\xe0\xa0\x80"},        // first three-byte value
        {0xd800, "\xed\xa0\x80"},       // a surrogate is encoded like any three-byte value
        {0xffff, "\xef\xbf\xbf"},       // last three-byte value
        {0x10000, "\xf0\x90\x80\x80"},  // first four-byte value
        {0x1f600, "\xf0\x9f\x98\x80"},  // an emoji
        {0x10ffff, "\xf4\x8f\xbf\xbf"}, // the last code point
        {0x110000, ""},                 // past Unicode: nothing written
        {0xffffffff, ""},               // likewise
    };
    for (const Case &c : cases) {
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        char *end = utf8_encode(c.code_point, buffer);
        EXPECT_EQ(std::string(buffer, end - buffer), c.bytes) << std::hex << c.code_point;
        EXPECT_EQ(buffer[c.bytes.size()], '#') << std::hex << c.code_point;
    }
}

TEST(Utf8, EveryBasicPlaneCodePointSurvivesEncodeAndDecode)
{
    for (u32 cp = 1; cp <= 0xffff; ++cp) {
        char text[5] = {};
        utf8_encode(cp, text);
        char16_t units[3] = {u'#', u'#', u'#'};
        ASSERT_EQ(utf8_wide_length(text), 2u) << std::hex << cp;
        utf8_decode(text, units);
        ASSERT_EQ(units[0], char16_t(cp)) << std::hex << cp;
        ASSERT_EQ(units[1], 0) << std::hex << cp;
    }
}

} // namespace utf8_test
} // namespace ironfern
