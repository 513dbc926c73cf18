#include "script_modules/utf8_module.h"

#include "script_modules/script_module_fixture.h"
#include "script_modules/utf8_case_table.h"

namespace ironfern {
namespace utf8_module_test {

struct Utf8ModuleTest : test::ScriptModuleTest {
    Utf8ModuleTest() { register_modules(register_utf8_module); }
};

TEST(Utf8CaseTable, HoldsTheSimpleMappingsOfUnicode61SortedByCodePoint)
{
    struct Table {
        const Utf8CasePair *pairs;
        u32 count;
        Utf8CasePair first, last;
    };
    const Table tables[] = {
        {UTF8_UPPER_CASE_PAIRS, UTF8_UPPER_CASE_PAIR_COUNT, {0x61, 0x41}, {0x1044F, 0x10427}},
        {UTF8_LOWER_CASE_PAIRS, UTF8_LOWER_CASE_PAIR_COUNT, {0x41, 0x61}, {0x10427, 0x1044F}},
    };
    EXPECT_EQ(UTF8_UPPER_CASE_PAIR_COUNT, 1051u);
    EXPECT_EQ(UTF8_LOWER_CASE_PAIR_COUNT, 1043u);
    for (const Table &t : tables) {
        EXPECT_EQ(t.pairs[0].from, t.first.from);
        EXPECT_EQ(t.pairs[0].to, t.first.to);
        EXPECT_EQ(t.pairs[t.count - 1].from, t.last.from);
        EXPECT_EQ(t.pairs[t.count - 1].to, t.last.to);
        for (u32 i = 1; i < t.count; ++i)
            ASSERT_LT(t.pairs[i - 1].from, t.pairs[i].from) << i;
    }
}

TEST_F(Utf8ModuleTest, ConvertsCaseByTheTables)
{
    const test::ScriptCase cases[] = {
        // The sharp s has no simple upper case; the dotted capital I lowers to a plain i.
        {"return Utf8.upper('stra\\195\\159e'), Utf8.lower('\\196\\176')", "STRA\xc3\x9f"
                                                                           "E; i"},
        // ASCII, Cyrillic and Deseret (4-byte) letters; digits and CJK pass unchanged.
        {"return Utf8.upper('ab\\208\\182\\240\\144\\144\\168 12\\228\\184\\173')",
         "AB\xd0\x96\xf0\x90\x90\x80 12\xe4\xb8\xad"},
        {"return Utf8.lower('AB\\208\\150\\240\\144\\144\\128')", "ab\xd0\xb6\xf0\x90\x90\xa8"},
        // Ypogegrammeni letters go to their titlecase forms.
        {"return Utf8.upper('\\225\\190\\128')", "\xe1\xbe\x88"},
        // Mappings added after 6.1 are absent: Cherokee small letters, capital yot, Georgian Mtavruli.
        {"return Utf8.upper('\\234\\173\\176') == '\\234\\173\\176', Utf8.upper('\\207\\179') == '\\207\\179',"
         " Utf8.lower('\\225\\178\\144') == '\\225\\178\\144'",
         "true; true; true"},
        // A four-byte sequence above U+10FFFF is dropped; an overlong zero ends the result.
        {"return Utf8.upper('a\\247\\191\\191\\191b'), Utf8.upper('a\\192\\128b')", "AB; A"},
        // Bytes that start no complete character are copied as they are, and the text after them converts.
        {"return Utf8.upper('a\\128b\\255c\\195') == 'A\\128B\\255C\\195', Utf8.lower('\\195A\\226\\130Z')"
         " == '\\195a\\226\\130z'",
         "true; true"},
        {"return Utf8.upper(''), Utf8.upper(nil), Utf8.upper(12)", "; ; 12"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(Utf8ModuleTest, ValidityAndLocations)
{
    const test::ScriptCase cases[] = {
        // Well-formed structure, including forms only the structure rule accepts.
        {"return Utf8.valid(''), Utf8.valid('a\\195\\169'), Utf8.valid('\\192\\128'), "
         "Utf8.valid('\\247\\191\\191\\191')",
         "true; true; true; true"},
        // A lone continuation byte, a lead byte at the end, 0xFF, a lead byte followed by ASCII.
        {"return Utf8.valid('\\128'), Utf8.valid('a\\195'), Utf8.valid('\\255'), Utf8.valid('\\226\\130a')",
         "false; false; false; false"},
        // 61 C3 A9: index 1 is the a, indices 2 and 3 the e with acute accent.
        {"local t = 'a\\195\\169' local a, b = Utf8.location(t, 1) local c, d = Utf8.location(t, 2)"
         " return a, b, c, d, Utf8.location(t, 3)",
         "1; 2; 2; 4; 2; 4"},
        // Just after the last byte: the terminating zero counts as a one-byte character.
        {"return Utf8.location('a\\195\\169', 4)", "4; 5"},
        // A stray continuation byte at the start is never stepped over; its length is 1.
        {"return Utf8.location('\\169a', 1)", "1; 2"},
        // Outside 1 .. length + 1 there is nothing to locate.
        {"return Utf8.location('abc', 0), Utf8.location('abc', 5), Utf8.location('abc', -3)", "nil; nil; nil"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace utf8_module_test
} // namespace ironfern
