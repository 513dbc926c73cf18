#include "script_modules/id_string_module.h"

#include "script_modules/script_module_fixture.h"

namespace ironfern {
namespace id_string_module_test {

struct IdStringModuleTest : test::ScriptModuleTest {
    IdStringModuleTest() { register_modules(register_id_string_modules); }
};

TEST_F(IdStringModuleTest, HashesParsesPrintsAndCompares)
{
    const test::ScriptCase cases[] = {
        // The reference hash of "unit", both widths, and the same id read back from hexadecimal text.
        {"return IdString64.to_hex('unit'), IdString32.to_hex('unit')", "e0a48d0be9a7453f; e0a48d0b"},
        {"return IdString64.equal(IdString64('unit'), IdString64.from_hex('e0a48d0be9a7453f'))", "true"},
        {"return IdString64.to_hex(IdString64(IdString64('unit')))", "e0a48d0be9a7453f"},
        // The empty name hashes to zero.
        {"return IdString64.to_hex(''), IdString32.to_hex(IdString32(''))", "0000000000000000; 00000000"},
        // The length comes from Lua: an embedded zero byte is hashed, so "a\0b" is not "a".
        {"return IdString64.equal('a\\0b', 'a'), IdString64.equal('a\\0b', 'a\\0b')", "false; true"},
        // IdString32 takes the upper half of an IdString64 wherever it takes an id.
        {"return IdString32.equal(IdString64('unit'), 'unit'), IdString32.to_hex(IdString32(IdString64('unit')))",
         "true; e0a48d0b"},
        // from_hex: prefix, either case, leading space; digits stop at the first non-hex character.
        {"return IdString64.equal(IdString64.from_hex('0x1F'), IdString64.from_hex('1f'))", "true"},
        {"return IdString64.to_hex(IdString64.from_hex('  12abXYZ')), IdString32.to_hex(IdString32.from_hex('FFg'))",
         "00000000000012ab; 000000ff"},
        // A number is turned into text first; more than 8 digits keep the low 32 bits, as the C library's "%x".
        {"return IdString64.to_hex(IdString64.from_hex(10)), IdString32.to_hex(IdString32.from_hex('123456789'))",
         "0000000000000010; 23456789"},
        // No hexadecimal digit: nothing to read, nil rather than a made-up id.
        {"return IdString64.from_hex('xyz'), IdString32.from_hex(''), IdString64.from_hex(nil)", "nil; nil; nil"},
        // Debug text: the printed form and the hexadecimal id.
        {"return IdString64.to_string('unit')", "[IdString64 \"#ID[e0a48d0be9a7453f]\" 0xe0a48d0be9a7453f]"},
        {"return IdString32.to_string(IdString32('unit'))", "[IdString32 \"#ID[e0a48d0b]\" 0xe0a48d0b]"},
        // Boxes: made from either id kind, overwritten in place by store, unboxed into temporaries.
        {"return IdString32.to_hex(IdString32Box(IdString64('unit')):unbox())", "e0a48d0b"},
        {"local b = IdString64Box('x') local c = b c:store('unit') return IdString64.to_hex(b:unbox())",
         "e0a48d0be9a7453f"},
        // A wrong kind of value reads as id 0 and never through a bad address.
        {"return IdString64.to_hex({}), IdString32.to_hex(IdString32Box('unit'))", "0000000000000000; 00000000"},
        // store and unbox need their own box.
        {"return pcall(IdString64Box.unbox, IdString32Box('a'))",
         "false; bad argument #1 to 'IdString64Box' (IdString64Box expected, got IdString32Box)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(IdStringModuleTest, BoxesKeepTheirIdsWhenTemporariesGoStale)
{
    ASSERT_EQ(run("box64 = IdString64Box('unit') box32 = IdString32Box('unit')"
                  "temp64 = IdString64('unit') temp32 = IdString32('unit')"),
              "");
    stale_temporaries();
    EXPECT_EQ(run("return IdString64.to_hex(box64:unbox()), IdString32.to_hex(box32:unbox())"),
              "e0a48d0be9a7453f; e0a48d0b");
    // The temporaries made at the same time read as stale, with the poisoned ids.
    EXPECT_EQ(run("return temp64, temp32, IdString64.to_hex(temp64), IdString32.to_hex(temp32)"),
              "Stale IdString64; Stale IdString32; ffffffffffffffff; ffffffff");
}

} // namespace id_string_module_test
} // namespace ironfern
