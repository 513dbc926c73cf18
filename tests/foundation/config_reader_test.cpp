#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace ironfern {
namespace config_reader_test {

using test::config_dump;
using test::config_parse_exact;

const std::string BOM = "\xef\xbb\xbf";

std::string error_text(const char *message, int line, const std::string &excerpt)
{
    return std::string("Parse error `") + message + "` at line " + std::to_string(line) + ":\n\n" + excerpt;
}

struct ReadCase {
    std::string text;
    // The tree on success, in config_dump form; empty when the parse must fail.
    std::string tree;
    // The whole error message when the parse must fail.
    std::string error;
};

void run_read_cases(const ReadCase *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const ReadCase &c = cases[i];
        test::TestAllocator a;
        ConfigValue v(a);
        std::string error = config_parse_exact(c.text, v);
        EXPECT_EQ(error, c.error) << "case " << i << ": " << c.text;
        if (c.error.empty()) {
            EXPECT_EQ(config_dump(v), c.tree) << "case " << i << ": " << c.text;
        }
    }
}

TEST(ConfigReader, Grammar)
{
    const ReadCase cases[] = {
        // The three equal forms of one object.
        {"a = 1 b = 2", "{a:1,b:2}", ""},
        {"a: 1, b: 2", "{a:1,b:2}", ""},
        {"{a=1,b=2}", "{a:1,b:2}", ""},
        // Comments of both kinds; "/*/" is a whole comment; an open block comment runs to the end.
        {"// c\na = 1 /* b = 2 */ c = 3 // d", "{a:1,c:3}", ""},
        {"/*/ a = 1", "{a:1}", ""},
        {"a = 1 /* b = 2", "{a:1}", ""},
        // Whitespace, commas and comments between a separator and its value, after the written forms too.
        {"a = /*c*/ 1 b: // d\n 2 c = ,3 d:  4 e:\t5 f = \n6 g=7", "{a:1,b:2,c:3,d:4,e:5,f:6,g:7}", ""},
        // Bare keys run to whitespace, ':' or '='; commas, quotes and '#' are part of them.
        {"x,y = 1 a\"b = 2 #c: 3", "{#c:3,a\"b:2,x,y:1}", ""},
        // A quoted key may hold anything, escapes included.
        {"\"a b\" = 1 \"c\\\"d\" = 2", "{a b:1,c\"d:2}", ""},
        // A key position that starts with the separator gives the empty key.
        {"= 1", "{:1}", ""},
        // Scalars; the letters of true/false/null are not followed by a word boundary test.
        {"t = true f = false n = null", "{f:false,n:null,t:true}", ""},
        {"t = truex = 1", "{t:true,x:1}", ""},
        // Strings without escapes are taken as they stand, raw line feeds included.
        {"s = \"a\nb\tc\"", "{s:\"a\\x0ab\\x09c\"}", ""},
        // Escapes; \u as UTF-8 of one, two and three bytes; \u0000 adds nothing.
        {"s = \"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "{s:\"\\x22 \\x5c / \\x08 \\x0c \\x0a \\x0d \\x09\"}", ""},
        {"s = \"\\u0041\\u00e9\\u20ac\\u0000!\"", "{s:\"A\\xc3\\xa9\\xe2\\x82\\xac!\"}", ""},
        // A quoted key or value whose escapes produce nothing is empty.
        {"\"\\u0000\" = \"\\u0000\"", "{:\"\"}", ""},
        // \u takes the leading hexadecimal digits of its four characters, and consumes all four.
        {"s = \"\\u41zzB\"", "{s:\"AB\"}", ""},
        // An escaped surrogate pair is one character beyond U+FFFF, four bytes of UTF-8 (U+1F600 here).
        {"s = \"\\ud83d\\uDE00!\"", "{s:\"\\xf0\\x9f\\x98\\x80!\"}", ""},
        {"s = \"\\uDBFF\\uDFFF\"", "{s:\"\\xf4\\x8f\\xbf\\xbf\"}", ""},
        // Lone halves keep their three bytes: a high one at the end, before another escape or before a character,
        // a low one alone, and a high one before a low one written with fewer than four digits.
        {"s = \"\\ud83d\"", "{s:\"\\xed\\xa0\\xbd\"}", ""},
        {"s = \"\\ud83d\\n\\ude00\"", "{s:\"\\xed\\xa0\\xbd\\x0a\\xed\\xb8\\x80\"}", ""},
        {"s = \"\\ud83dx\"", "{s:\"\\xed\\xa0\\xbdx\"}", ""},
        {"s = \"\\ud83d\\ud83d\\ude00\"", "{s:\"\\xed\\xa0\\xbd\\xf0\\x9f\\x98\\x80\"}", ""},
        {"s = \"\\udc00\"", "{s:\"\\xed\\xb0\\x80\"}", ""},
        {"s = \"\\ud83d\\ude0z\"", "{s:\"\\xed\\xa0\\xbd\\xe0\\xb7\\xa0\"}", ""},
        // Triple quotes keep backslashes and line breaks; quotes before the delimiter belong to the content.
        {"s = \"\"\"a\\n\"b\nc\"\"\"\"", "{s:\"a\\x5cn\\x22b\\x0ac\\x22\"}", ""},
        {"s = \"\"\"\"\"\"", "{s:\"\"}", ""},
        // Arrays, nested, with and without commas; empty containers.
        {"a = [1, [2 3] {b = []} {}]", "{a:[1,[2,3],{b:[]},{}]}", ""},
        // Root array and root object; the text after the closing brace is not read.
        {"[1 2]", "[1,2]", ""},
        {"{a=1} b c d ]]] @@", "{a:1}", ""},
        // After "01" the 1 starts the next key.
        {"x = 01 = 2", "{1:2,x:0}", ""},
        // A byte-order mark is skipped.
        {BOM + "a = 1", "{a:1}", ""},
    };
    run_read_cases(cases, std::size(cases));
}

TEST(ConfigReader, EmptyTextLeavesTheValueAlone)
{
    const char *texts[] = {"", "   \n\t,,", "// only a comment", "/* block */ // and line"};
    for (const char *text : texts) {
        test::TestAllocator a;
        ConfigValue v(a);
        v.set_number(7);
        EXPECT_EQ(config_parse_exact(text, v), "") << text;
        EXPECT_EQ(config_dump(v), "7") << text;
    }
}

// Whitespace after a value that leaves more than any number's first word readable.
const std::string PADDING = "\n" + std::string(24, ' ');

TEST(ConfigReader, Numbers)
{
    struct Case {
        const char *text;
        f64 expected;
    };
    const Case cases[] = {
        // Correctly rounded: each reads as the double nearest to its decimal text.
        {"0.3", 0.3},
        {"0.007", 0.007},
        {"0.1", 0.1},
        {"1e-300", 1e-300},
        {"123456789012345678", 123456789012345678.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"5e-324", 5e-324},
        // Exponent forms.
        {"2.5e+3", 2500},
        {"1E2", 100},
        {"-1.5e-2", -0.015},
        {"1e308", 1e308},
        // Below the smallest double: zero; above the largest with an exponent of at most 308: infinity.
        {"1e-400", 0},
        {"9e308", HUGE_VAL},
        {"-9e308", -HUGE_VAL},
        {"0", 0},
        {"7", 7},
    };
    // Each at the end of the text and with room after it, where short numbers are read a word at a time.
    for (const std::string &after : {std::string(), PADDING}) {
        for (const Case &c : cases) {
            test::TestAllocator a;
            ConfigValue v(a);
            ASSERT_EQ(config_parse_exact(std::string("x = ") + c.text + after, v), "") << c.text;
            EXPECT_EQ(v.find_member("x")->number(), c.expected) << c.text;
        }
        // The sign stays on zero.
        test::TestAllocator a;
        ConfigValue v(a);
        ASSERT_EQ(config_parse_exact("x = -0 y = -1e-400 z = -0.0" + after, v), "");
        EXPECT_TRUE(std::signbit(v.find_member("x")->number()));
        EXPECT_TRUE(std::signbit(v.find_member("y")->number()));
        EXPECT_TRUE(std::signbit(v.find_member("z")->number()));
    }
}

TEST(ConfigReader, NumbersAgreeWithTheCLibrary)
{
    // strtod in the "C" locale is an independent, correctly rounded oracle. Mantissas of 1 to 20 digits and
    // exponents from -330 to 308 reach both the exact fast path and the general conversion.
    std::mt19937_64 random(99);
    test::TestAllocator a;
    for (int i = 0; i < 20000; ++i) {
        std::string digits = std::to_string(random());
        digits = digits.substr(0, 1 + random() % digits.size());
        size_t point = random() % (digits.size() + 1);
        std::string text = digits.substr(0, point == 0 ? 1 : point);
        if (text.size() > 1 && text[0] == '0')
            text = text.substr(0, 1); // the grammar allows no leading zeros
        if (point < digits.size() && point > 0)
            text += "." + digits.substr(point);
        if (random() % 2)
            text += "e" + std::to_string(int(random() % 639) - 330);
        if (random() % 2)
            text = "-" + text;
        f64 expected = std::strtod(text.c_str(), nullptr);
        for (const std::string &after : {std::string(), PADDING}) {
            ConfigValue v(a);
            ASSERT_EQ(config_parse_exact("x = " + text + after, v), "") << text;
            f64 got = v.find_member("x")->number();
            EXPECT_EQ(std::memcmp(&got, &expected, 8), 0) << text << " read " << got << " expected " << expected;
        }
    }
}

TEST(ConfigReader, DigitRunsOfEveryLengthEndWhereTheTextSays)
{
    // Runs of 1 to 20 digits in the integer part and 0 to 12 in the fraction, followed by each byte that can end
    // them (the ones next to '0' and '9' among them, and bytes above 0xf9), in the middle of the text and at its
    // end. The element kept is strtod's value of the digits, whatever follows.
    struct Follower {
        const char *text;
        bool parses;
    };
    const Follower followers[] = {{"]", true},   {" 1]", true}, {",1]", true},    {"\t]", true},
                                  {"\n]", true}, {"e2]", true}, {"E-2]", true},   {"/*c*/]", true},
                                  {"/", false},  {":]", false}, {"\xff]", false}, {"\xfa\xfa\xfa]", false},
                                  {"x]", false}, {"", false}};
    std::mt19937 random(5);
    test::TestAllocator a;
    for (int integer = 1; integer <= 20; ++integer) {
        for (int fraction = 0; fraction <= 12; ++fraction) {
            std::string number(1, char('1' + random() % 9));
            for (int i = 1; i < integer; ++i)
                number += char('0' + random() % 10);
            if (fraction) {
                number += '.';
                for (int i = 0; i < fraction; ++i)
                    number += char('0' + random() % 10);
            }
            // Negative in every other length.
            if ((integer + fraction) % 2)
                number = "-" + number;
            for (const std::string &after : {std::string(), PADDING}) {
                for (const Follower &f : followers) {
                    std::string text = "[" + number + f.text + after;
                    ConfigValue v(a);
                    std::string error = config_parse_exact(text, v);
                    EXPECT_EQ(error.empty(), f.parses) << text << ": " << error;
                    std::string read = number;
                    if (f.text[0] == 'e' || f.text[0] == 'E')
                        read += std::string(f.text).substr(0, std::strlen(f.text) - 1);
                    f64 expected = std::strtod(read.c_str(), nullptr);
                    f64 got = v.element(0).number();
                    EXPECT_EQ(std::memcmp(&got, &expected, 8), 0)
                        << text << " read " << got << " expected " << expected;
                }
                // A 0 before the digits is a number of its own.
                ConfigValue v(a);
                std::string digits = number.substr(number[0] == '-');
                std::string zero_first = "[0" + digits + "]" + after;
                ASSERT_EQ(config_parse_exact(zero_first, v), "") << zero_first;
                ASSERT_EQ(v.array_size(), 2u) << zero_first;
                EXPECT_EQ(v.element(0).number(), 0) << zero_first;
                EXPECT_EQ(v.element(1).number(), std::strtod(digits.c_str(), nullptr)) << zero_first;
            }
        }
    }
}

TEST(ConfigReader, Errors)
{
    std::string long_line(100, 'z');
    const ReadCase cases[] = {
        {"a = 1 a = 2", "", error_text("Object already has key `a`.", 1, "a = 1 a = 2")},
        // Duplicates inside nested objects too, reported on the key's own line.
        {"o = {\n k = 1\n k = 2\n}", "", error_text("Object already has key `k`.", 3, " k = 2")},
        {"x = 1e309", "", error_text("Exponent too large, double overflow", 1, "x = 1e309")},
        {"x = 0e400", "", error_text("Exponent too large, double overflow", 1, "x = 0e400")},
        // The error's line counts from the first byte; the excerpt is that line's first 80 characters.
        {"a = 1\nb = 2\nc = @" + long_line + "\nd = 4", "",
         error_text("Unexpected character", 3, ("c = @" + long_line).substr(0, 80))},
        {BOM + "a = 1\nb", "", error_text("Reached end of string while parsing", 2, "b")},
        {"x = 01", "", error_text("Reached end of string while parsing", 1, "x = 01")},
        {"x = tru", "", error_text("Reached end while looking for character e", 1, "x = tru")},
        {"x = trux", "", error_text("Character x did not match expectation e", 1, "x = trux")},
        {"x = nil", "", error_text("Character i did not match expectation u", 1, "x = nil")},
        {"x 1", "", error_text("Character 1 did not match expectation =", 1, "x 1")},
        {"x ", "", error_text("Reached end while looking for character =", 1, "x ")},
        {"x = -", "", error_text("Reached end of string while parsing", 1, "x = -")},
        {"x = -a", "", error_text("Expected number between 1 and 9", 1, "x = -a")},
        {"x = 1.", "", error_text("Expected number between 1 and 9", 1, "x = 1.")},
        {"x = 1.e5", "", error_text("Expected number between 1 and 9", 1, "x = 1.e5")},
        {"x = 1e+", "", error_text("Expected number between 1 and 9", 1, "x = 1e+")},
        {"x = \"a\\qb\"", "", error_text("Unknown escape character", 1, "x = \"a\\qb\"")},
        {"x = \"abc", "", error_text("Reached end of string while parsing", 1, "x = \"abc")},
        {"x = \"a\\", "", error_text("Reached end of string while parsing", 1, "x = \"a\\")},
        {"x = \"\"\"abc\"\"", "", error_text("Reached end of data while parsing", 1, "x = \"\"\"abc\"\"")},
        {"x = @", "", error_text("Unexpected character", 1, "x = @")},
        {"a = 1 / b", "", error_text("Bad comment", 1, "a = 1 / b")},
        {"a = 1 /", "", error_text("Bad comment", 1, "a = 1 /")},
        // A text that ends inside an array fails at its next value, inside an object at its next key.
        {"x = [1 2", "", error_text("Unexpected character", 1, "x = [1 2")},
        {"x = {a = 1", "", error_text("Reached end of string while parsing", 1, "x = {a = 1")},
        // \u with fewer than four characters before the end of an unterminated buffer.
        {"x = \"\\u00", "", error_text("Reached end of string while parsing", 1, "x = \"\\u00")},
        {"x = \"\\u", "", error_text("Reached end of string while parsing", 1, "x = \"\\u")},
        // A string that never closes is reported on the line where it opens, not at the end of the text.
        {"a = 1\nb = \"open\nc = 2\nd = 3\n", "", error_text("Reached end of string while parsing", 2, "b = \"open")},
        {"a = 1\nb = \"op\\\"en\nc = 2\n", "", error_text("Reached end of string while parsing", 2, "b = \"op\\\"en")},
        {"a = [\n\"x\" \"y\n\n\n", "", error_text("Reached end of string while parsing", 2, "\"x\" \"y")},
    };
    run_read_cases(cases, std::size(cases));
}

TEST(ConfigReader, ErrorKeepsWhatWasBuilt)
{
    test::TestAllocator a;
    ConfigValue v(a);
    EXPECT_NE(config_parse_exact("a = 1 b = [2 3 c = @", v), "");
    EXPECT_EQ(config_dump(*v.find_member("a")), "1");
    EXPECT_TRUE(v.find_member("b")->is_array());
}

// The reader places members itself; the table it builds must be the one member() builds from the same keys in
// the same order, through every growth of the table, so that the writer prints the same order.
TEST(ConfigReader, MembersTakeTheSlotsMemberInsertionGives)
{
    test::TestAllocator a;
    std::string text;
    ConfigValue expected(a);
    expected.set_object(0);
    for (int i = 0; i < 300; ++i) {
        std::string key = "k" + std::to_string(i * 7919 % 1000);
        text += (i % 2 ? "\"" + key + "\"" : key) + " = " + std::to_string(i) + "\n";
        expected.member(key.c_str()).set_number(i);
    }
    ConfigValue v(a);
    ASSERT_EQ(config_parse_exact(text, v), "");
    const ConfigObject &got = *v.object();
    const ConfigObject &want = *expected.object();
    ASSERT_EQ(got.size(), 300u);
    ASSERT_EQ(got.slot_count(), want.slot_count());
    EXPECT_EQ(got.bucket_count(), want.bucket_count());
    EXPECT_EQ(got.spare(), want.spare());
    for (u32 slot = 0; slot < got.slot_count(); ++slot) {
        ASSERT_EQ(got.slot_in_use(slot), want.slot_in_use(slot)) << slot;
        if (got.slot_in_use(slot)) {
            EXPECT_STREQ(got.entry(slot).key.c_str(), want.entry(slot).key.c_str()) << slot;
            EXPECT_EQ(got.entry(slot).key.length(), want.entry(slot).key.length()) << slot;
        }
    }
    // A repeated key is still found once the table has grown.
    ConfigValue again(a);
    EXPECT_EQ(config_parse_exact(text + "k0 = 1", again), error_text("Object already has key `k0`.", 301, "k0 = 1"));
    // A key ends at a NUL byte, as a NUL-terminated lookup would see it.
    ConfigValue with_nul(a);
    EXPECT_EQ(config_parse_exact(std::string("a\0b = 1 \"c\0d\" = 2", 17), with_nul), "");
    EXPECT_EQ(config_dump(with_nul), "{a:1,c:2}");
    EXPECT_EQ(config_parse_exact(std::string("a\0b = 1 a = 2", 13), with_nul),
              error_text("Object already has key `a`.", 1, "a"));
}

// got and want hold the same keys in the same slots, and would grow alike.
void expect_same_slots(const ConfigObject &got, const ConfigObject &want, const std::string &context)
{
    ASSERT_EQ(got.size(), want.size()) << context;
    ASSERT_EQ(got.slot_count(), want.slot_count()) << context;
    EXPECT_EQ(got.bucket_count(), want.bucket_count()) << context;
    EXPECT_EQ(got.spare(), want.spare()) << context;
    for (u32 slot = 0; slot < got.slot_count(); ++slot) {
        ASSERT_EQ(got.slot_in_use(slot), want.slot_in_use(slot)) << context << " slot " << slot;
        if (got.slot_in_use(slot)) {
            EXPECT_EQ(std::string(got.entry(slot).key.c_str(), got.entry(slot).key.length()),
                      std::string(want.entry(slot).key.c_str(), want.entry(slot).key.length()))
                << context << " slot " << slot;
        }
    }
}

// Objects of one nesting level mostly repeat the keys of the one before. Whatever the next one repeats, drops,
// adds, swaps or writes differently, it takes the slots member() gives its own keys in its own order; and a key
// given twice is still refused.
TEST(ConfigReader, SiblingObjectsTakeTheSlotsMemberInsertionGives)
{
    // Keys as lookups see them; the written forms vary below. Long ones do not fit a key's inline text, the spaced
    // one is only written quoted.
    std::vector<std::string> pool = {"name", "size", "scale", "a", "b", "member_10", "member_1", "member_11"};
    for (const char *key : {"key_of_19_chars_xy", "key_of_twenty_chars_", "with space"})
        pool.push_back(key);
    for (int i = 0; i < 10; ++i)
        pool.push_back("k" + std::to_string(i));
    std::mt19937 random(38);
    for (int round = 0; round < 60; ++round) {
        std::vector<std::vector<std::string>> objects;
        std::vector<std::string> keys;
        const int count = 2 + int(random() % 12);
        for (int i = 0; i < count; ++i) {
            switch (random() % 7) {
            case 0: keys.clear(); break;
            case 1: keys.resize(random() % (keys.size() + 1)); break;
            case 2:
                if (!keys.empty())
                    std::swap(keys[random() % keys.size()], keys[random() % keys.size()]);
                break;
            case 3:
                if (!keys.empty())
                    keys.erase(keys.begin() + long(random() % keys.size()));
                break;
            case 4:
                // A key that begins with another, in its place: only where the key ends tells them apart.
                if (!keys.empty()) {
                    std::string &key = keys[random() % keys.size()];
                    std::string other = random() % 2 || key.size() < 2 ? key + "0" : key.substr(0, key.size() - 1);
                    if (std::find(keys.begin(), keys.end(), other) == keys.end())
                        key = other;
                }
                break;
            default: break; // the same keys again
            }
            // Fresh keys after the kept ones; an object of a round may pass the table's first growths.
            for (int extra = int(random() % (i == 0 ? 40 : 4)); extra > 0; --extra) {
                const std::string &key =
                    random() % 4 ? pool[random() % pool.size()] : "n" + std::to_string(random() % 300);
                if (std::find(keys.begin(), keys.end(), key) == keys.end())
                    keys.push_back(key);
            }
            objects.push_back(keys);
        }
        // Every object as a member of the root and, in another text, as an element of an array, with a nested
        // object of its own keys reversed now and then (a level below, between members of this one).
        std::string members_text;
        std::string elements_text = "list = [";
        test::TestAllocator expected_allocator;
        ConfigValue expected(expected_allocator);
        for (size_t o = 0; o < objects.size(); ++o) {
            std::string body;
            ConfigValue &want = expected.member(("g" + std::to_string(o)).c_str());
            want.set_object(0);
            for (size_t k = 0; k < objects[o].size(); ++k) {
                const std::string &key = objects[o][k];
                u32 form = random() % 5;
                if (key.find(' ') != std::string::npos && form >= 2)
                    form = 0;
                // Quoted, quoted with an escape for the first letter, bare with ':', bare with '='.
                std::string written = form == 0   ? "\"" + key + "\""
                                      : form == 1 ? "\"\\u00" + std::string(1, "0123456789abcdef"[u8(key[0]) >> 4]) +
                                                        "0123456789abcdef"[u8(key[0]) & 15] + key.substr(1) + "\""
                                      : form == 2 ? key + ":"
                                                  : key + " =";
                if (form < 2)
                    written += random() % 2 ? " = " : ": ";
                if (k == 1 && o % 3 == 1) {
                    body += written + " {";
                    ConfigValue &inner = want.member(key.c_str());
                    inner.set_object(0);
                    for (size_t r = objects[o].size(); r-- > 0;) {
                        body += " " + objects[o][r].substr(0, objects[o][r].find(' ')) + " = 1";
                        inner.member(objects[o][r].substr(0, objects[o][r].find(' ')).c_str()).set_number(1);
                    }
                    body += " }\n";
                } else {
                    body += written + " " + std::to_string(k) + "\n";
                    want.member(key.c_str()).set_number(f64(k));
                }
            }
            members_text += "g" + std::to_string(o) + " = {" + body + "}\n";
            elements_text += " {" + body + "}";
        }
        elements_text += " ]";
        test::TestAllocator a;
        ConfigValue by_member(a);
        ASSERT_EQ(config_parse_exact(members_text, by_member), "") << members_text;
        ConfigValue by_element(a);
        ASSERT_EQ(config_parse_exact(elements_text, by_element), "") << elements_text;
        for (size_t o = 0; o < objects.size(); ++o) {
            std::string name = "g" + std::to_string(o);
            const ConfigValue &want = *expected.find_member(name.c_str());
            const ConfigValue *got[] = {by_member.find_member(name.c_str()),
                                        &by_element.find_member("list")->array()->data()[o]};
            for (const ConfigValue *g : got) {
                ASSERT_TRUE(g && g->is_object()) << members_text;
                expect_same_slots(*g->object(), *want.object(), members_text + " object " + name);
                for (const auto &entry : *want.object())
                    if (entry.value.is_object())
                        expect_same_slots(*g->find_member(entry.key.c_str())->object(), *entry.value.object(),
                                          members_text + " inside " + name);
            }
        }
        // The last object again with one of its keys repeated: refused, wherever the repeat falls.
        if (!objects.back().empty()) {
            const std::vector<std::string> &last = objects.back();
            std::string text = members_text + "again = {";
            for (size_t k = 0; k < last.size(); ++k)
                text += "\"" + last[k] + "\" = 1 ";
            std::string repeated = last[random() % last.size()];
            text += "\"" + repeated + "\" = 2 }";
            ConfigValue twice(a);
            std::string error = config_parse_exact(text, twice);
            EXPECT_NE(error.find("Object already has key `" + repeated + "`."), std::string::npos) << text;
        }
    }
}

// A parse that fails inside an object which has so far repeated the keys of the one before keeps its members, and
// they are found by lookup.
TEST(ConfigReader, ErrorInsideARepeatedObjectKeepsItsMembers)
{
    const ReadCase cases[] = {
        {"a = {x = 1 y = 2 z = 3} b = {x = 4 y = @", "",
         error_text("Unexpected character", 1, "a = {x = 1 y = 2 z = 3} b = {x = 4 y = @")},
        {"a = {x = 1 y = 2} b = {x = 3 x = 4}", "",
         error_text("Object already has key `x`.", 1, "a = {x = 1 y = 2} b = {x = 3 x = 4}")},
        {"a = {x = 1 y = 2} b = {x = 3 y = 4 x = 5}", "",
         error_text("Object already has key `x`.", 1, "a = {x = 1 y = 2} b = {x = 3 y = 4 x = 5}")},
    };
    run_read_cases(cases, std::size(cases));
    test::TestAllocator a;
    ConfigValue v(a);
    EXPECT_NE(config_parse_exact("a = {x = 1 y = 2 z = 3} b = {x = 4 y = @", v), "");
    EXPECT_EQ(config_dump(*v.find_member("b")), "{x:4,y:null}");
}

TEST(ConfigReader, KeysOfEveryLengthAreFoundByLookup)
{
    // Each key is hashed as it is read and looked up later by its NUL-terminated text: both must agree for every
    // length (the tail of 0-3 bytes included), whether the key is bare, quoted, or rebuilt from escapes.
    for (u32 length = 0; length <= 25; ++length) {
        std::string key;
        for (u32 i = 0; i < length; ++i)
            key += char('a' + (i * 7 + length) % 26);
        std::string escaped = key.empty() ? "\\u0041" : "\\u0041" + key.substr(1);
        std::string rebuilt = key.empty() ? "A" : "A" + key.substr(1);
        // A member in three written forms, with the key a lookup must find.
        std::vector<std::pair<std::string, std::string>> members = {{"\"" + key + "\":1", key},
                                                                    {"\"" + escaped + "\"=2", rebuilt}};
        if (length)
            members.push_back({key + "=3", key});
        for (const auto &[member, lookup] : members) {
            const std::pair<std::string, std::string> texts[] = {
                {member, member + " " + member},
                {"x=0 " + member + " y=4", "x=0 " + member + " y=4 " + member},
                {"{" + member + "}", "{" + member + " " + member + "}"}};
            for (const auto &[text, repeated] : texts) {
                test::TestAllocator a;
                ConfigValue v(a);
                ASSERT_EQ(config_parse_exact(text, v), "") << text;
                const ConfigValue *found = v.find_member(lookup.c_str());
                ASSERT_NE(found, nullptr) << text;
                EXPECT_TRUE(found->is_number()) << text;
                ConfigValue twice(a);
                EXPECT_NE(config_parse_exact(repeated, twice).find("Object already has key"), std::string::npos)
                    << repeated;
            }
        }
    }
}

TEST(ConfigReader, NestingIsBounded)
{
    struct Case {
        std::string text;
        bool ok;
    };
    const u32 max = CONFIG_MAX_DEPTH;
    const Case cases[] = {
        // The root container counts as the first level.
        {std::string(max, '[') + std::string(max, ']'), true},
        {std::string(max + 1, '[') + std::string(max + 1, ']'), false},
        // The implicit root object counts too.
        {"a = " + std::string(max - 1, '[') + std::string(max - 1, ']'), true},
        {"a = " + std::string(max, '[') + std::string(max, ']'), false},
        // Far too deep for any stack, objects and arrays mixed.
        {std::string(200000, '['), false},
        {[] {
             std::string s;
             for (int i = 0; i < 100000; ++i)
                 s += "{a=[";
             return s;
         }(),
         false},
    };
    for (const Case &c : cases) {
        test::TestAllocator a;
        ConfigValue v(a);
        std::string error = config_parse_exact(c.text, v);
        if (c.ok) {
            EXPECT_EQ(error, "") << c.text.size();
        } else {
            EXPECT_NE(error.find("Nesting deeper than " + std::to_string(max) + " levels"), std::string::npos)
                << error.substr(0, 100);
        }
    }
}

const char REPRESENTATIVE_TEXT[] = "// Settings of a game\n"
                                   "boot_package = \"boot\"\n"
                                   "INCLUDE = [\"core/common\" \"platform\"]\n"
                                   "win32 = {\n"
                                   "\trenderer = { vsync = true, fullscreen: false adapter_index = 0 }\n"
                                   "\tuser_settings = \"%APPDATA%/game/user_settings.config\"\n"
                                   "}\n"
                                   "physx = { step_frequency = 60 win32 = { step_frequency = 120 } }\n"
                                   "/* layers */ layers = [ { name = \"a b\" scale = 0.5 } { name = \"\\u00e9\" } ]\n"
                                   "notes = \"\"\"free \"text\" \\ here\"\"\"\n"
                                   "\"quoted key\" = -1.25e-3\n";

TEST(ConfigReader, HostileInputNeverReadsPastTheEnd)
{
    // Every prefix of a representative text, each in a block of exactly its length: a parse may fail but never
    // reads past the end (AddressSanitizer watches) or crashes.
    std::string text = REPRESENTATIVE_TEXT;
    for (size_t n = 0; n <= text.size(); ++n) {
        test::TestAllocator a;
        ConfigValue v(a);
        config_parse_exact(text.substr(0, n), v);
    }
    // Random bytes drawn mostly from the grammar's own characters, fixed seed.
    const char alphabet[] = "{}[]\"\\/*=:, \n\tu0123456789.eE+-truefalsenullab#\xef\xbb\xbf";
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i)
            s += alphabet[random() % (sizeof alphabet - 1)];
        test::TestAllocator a;
        ConfigValue v(a);
        config_parse_exact(s, v);
    }
    // A quoted key whose escape gives no text at all (found by fuzzing the data tool's strings sources).
    const char empty_key[] = "\"\\u0\0\0\0\"\\u0\0\0\0\xff\x0c\\u0\0\0\0";
    test::TestAllocator a;
    ConfigValue v(a);
    config_parse_exact(std::string(empty_key, sizeof empty_key - 1), v);
}

TEST(ConfigReader, RepresentativeSettings)
{
    test::TestAllocator a;
    ConfigValue v(a);
    ASSERT_EQ(config_parse_exact(REPRESENTATIVE_TEXT, v), "");
    EXPECT_EQ(config_dump(v), "{INCLUDE:[\"core/common\",\"platform\"],boot_package:\"boot\","
                              "layers:[{name:\"a b\",scale:0.5},{name:\"\\xc3\\xa9\"}],"
                              "notes:\"free \\x22text\\x22 \\x5c here\","
                              "physx:{step_frequency:60,win32:{step_frequency:120}},quoted key:-0.00125,"
                              "win32:{renderer:{adapter_index:0,fullscreen:false,vsync:true},"
                              "user_settings:\"%APPDATA%/game/user_settings.config\"}}");
}

TEST(ConfigReader, ParsesOnSeveralThreadsKeepTheirOwnErrors)
{
    // Each thread parses a text that fails with its own error on its own line. A parse state shared between
    // threads would give one thread another's message, or mix one thread's message with another's line or excerpt.
    struct Job {
        std::string text;
        std::string expected;
    };
    std::vector<Job> jobs;
    const char *bad_values[] = {"@", "1 / x", "\"\\q\"", "1e999"};
    const char *messages[] = {"Unexpected character", "Bad comment", "Unknown escape character",
                              "Exponent too large, double overflow"};
    for (int id = 0; id < 4; ++id) {
        Job job;
        for (int i = 0; i < id * 3; ++i)
            job.text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
        std::string last = "bad" + std::to_string(id) + " = " + bad_values[id];
        job.text += last;
        job.expected = error_text(messages[id], id * 3 + 1, last);
        jobs.push_back(job);
    }
    // Parses overlap; the messages are copied in a separate phase, four ring buffers per round, so the shared ring
    // never comes round while a text is copied.
    std::atomic<int> own{0};
    std::atomic<int> mixed{0};
    std::barrier phase(4);
    auto worker = [&](int id) {
        const std::string &text = jobs[id].text;
        std::unique_ptr<char[]> exact(new char[text.size()]);
        std::memcpy(exact.get(), text.data(), text.size());
        for (int round = 0; round < 200; ++round) {
            test::TestAllocator a;
            ConfigValue v(a);
            const char *error = config_text_parse(exact.get(), u32(text.size()), v);
            phase.arrive_and_wait();
            std::string got = error ? error : "";
            phase.arrive_and_wait();
            if (got == jobs[id].expected)
                ++own;
            else if (std::none_of(jobs.begin(), jobs.end(), [&](const Job &j) { return j.expected == got; }))
                ++mixed;
        }
    };
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = std::thread(worker, i);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(own.load(), 800);
}

} // namespace config_reader_test
} // namespace ironfern
