#include "foundation/id_string.h"
#include "foundation/murmur_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ironfern {
namespace {

TEST(IdString, ResourceTypeIdsAreReproducedFromTheirNames)
{
    // Type ids as they appear in compiled data; the engine registers them as IdString64 of the type name.
    struct Case {
        const char *name;
        u64 id;
    };
    const Case cases[] = {
        {"lua", 0xa14e8dfa2cd117e2ull},                         // 3 bytes: tail only
        {"package", 0xad9c6d9ed1e5e77aull},                     // 7 bytes: the longest tail
        {"flow", 0x92d3ee038eeb610dull},                        // 4 bytes
        {"mod", 0x3fcdd69156a46417ull},                         // the mod description type
        {"config", 0x82645835e6b73232ull},                      // 6 bytes
        {"material", 0xeac0b497876adedfull},                    // exactly one block, no tail
        {"texture", 0xcd4238c6a0c69e32ull},                     // 7 bytes
        {"unit", 0xe0a48d0be9a7453full},                        // 4 bytes
        {"strings", 0x0d972bab10b40fd3ull},                     // leading zero digit in print
        {"state_machine", 0xa486d4045106165cull},               // block + 5-byte tail
        {"render_config_extension", 0xa59326f837e99332ull},     // two blocks + 7-byte tail
        {"shading_environment_mapping", 0x250e0a11ac8e26f8ull}, // three blocks + 3-byte tail
        {"physics_properties", 0xbf21403a3ab0bbb1ull},          // two blocks + 2-byte tail
        {"ies", 0x8f7d5a2c0f967655ull},                         // last registered type
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IdString64(c.name).id, c.id) << c.name;
        EXPECT_EQ(IdString64::from_data(u32(std::strlen(c.name)), c.name).id, c.id) << c.name;
        EXPECT_EQ(IdString32(c.name).id, u32(c.id >> 32)) << c.name;
        EXPECT_EQ(IdString32::from_data(u32(std::strlen(c.name)), c.name).id, u32(c.id >> 32)) << c.name;
    }
}

TEST(IdString, EmptyAndNullNamesHashTheEmptyText)
{
    EXPECT_EQ(IdString64("").id, murmur_hash_64("", 0, 0));
    EXPECT_EQ(IdString64(nullptr).id, IdString64("").id);
    EXPECT_EQ(IdString64::from_data(0, nullptr).id, IdString64("").id);
    // The bytes past the given length do not count; embedded NULs do.
    EXPECT_EQ(IdString64::from_data(3, "luaXYZ").id, IdString64("lua").id);
    EXPECT_NE(IdString64::from_data(4, "lua\0").id, IdString64("lua").id);
}

TEST(IdString, PrintedForms)
{
    struct Case {
        u64 value;
        const char *text64;
        const char *text32; // the value's low 32 bits as an IdString32
    };
    const Case cases[] = {
        {1, "#ID[0000000000000001]", "#ID[00000001]"},                     // zero padding
        {0, "#ID[0000000000000000]", "#ID[00000000]"},                     // all zeros
        {0xa14e8dfa2cd117e2ull, "#ID[a14e8dfa2cd117e2]", "#ID[2cd117e2]"}, // lower-case hex
        {0xffffffffffffffffull, "#ID[ffffffffffffffff]", "#ID[ffffffff]"}, // all bits
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(format_id64(IdString64::from_id(c.value)), c.text64);
        EXPECT_STREQ(format_id32(IdString32::from_id(u32(c.value))), c.text32);
    }
}

// Prints until a text lands back at the ring's start, whatever ran before; returns that text.
template <class Print> const char *sync_to_ring_start(Print print)
{
    const char *previous = print(0);
    for (;;) {
        const char *text = print(0);
        if (text < previous)
            return text;
        previous = text;
    }
}

TEST(IdString, PrintRingsComeRoundAfterEightAndThirteenTexts)
{
    struct Case {
        const char *(*print)(u64);
        int texts_per_round; // texts that fit before the cursor returns to the start
        std::ptrdiff_t stride;
    };
    const Case cases[] = {
        {[](u64 v) { return format_id64(IdString64::from_id(v)); }, 8, 22},       // 22 of 200 bytes, wrap < 27
        {[](u64 v) { return format_id32(IdString32::from_id(u32(v))); }, 13, 14}, // 14 of 200 bytes, wrap < 19
    };
    for (const Case &c : cases) {
        const char *first = sync_to_ring_start(c.print); // the first text of a round, at the ring's start
        std::string first_text = first;
        const char *text = first;
        for (int i = 1; i < c.texts_per_round; ++i) {
            const char *next = c.print(100 + u64(i));
            EXPECT_EQ(next - text, c.stride);
            text = next;
        }
        // Everything printed in this round is still intact.
        EXPECT_EQ(std::string(first), first_text);
        const char *wrapped = c.print(999);
        EXPECT_EQ(wrapped, first) << "the next text goes back to the start";
        EXPECT_NE(std::string(first), first_text) << "and overwrites the oldest one";
    }
}

TEST(IdString, KeyStringsHashBackToTheirIdentifier)
{
    const u64 ids[] = {0, 1, 0xa14e8dfa2cd117e2ull, 0xffffffffffffffffull, 0x0000000100000000ull};
    for (u64 id : ids) {
        IdKeyString key = id64_key_string(IdString64::from_id(id));
        EXPECT_EQ(std::strncmp(key.text, "#IDPRE_", 7), 0);
        EXPECT_GE(key.text[7], '!');
        EXPECT_LE(key.text[7], '~');
        EXPECT_EQ(std::strlen(key.text), 16u);
        for (int i = 16; i < 24; ++i)
            EXPECT_EQ(key.text[i], 0);
        EXPECT_EQ(IdString64(key.text).id, id) << std::hex << id;
    }
    const u32 short_ids[] = {0, 1, 0x2cd117e2u, 0xffffffffu};
    for (u32 id : short_ids) {
        IdKeyString key = id32_key_string(IdString32::from_id(id));
        EXPECT_EQ(std::strlen(key.text), 16u);
        EXPECT_EQ(IdString64(key.text).id, u64(id) << 32);
        EXPECT_EQ(IdString32(key.text).id, id);
    }
}

TEST(IdString, KeyStringSkipsCharactersWhoseHashHasAZeroByte)
{
    // About 3% of identifiers get a zero byte with '!'; find some and check the search moved on, and only as far
    // as the first character that works.
    const u64 prefix = 0x5f455250444923ull; // "#IDPRE_"
    auto has_zero_byte = [](u64 k) {
        for (int i = 0; i < 8; ++i)
            if (((k >> (8 * i)) & 0xff) == 0)
                return true;
        return false;
    };
    int found = 0;
    for (u64 id = 0; id < 2000 && found < 5; ++id) {
        IdKeyString key = id64_key_string(IdString64::from_id(id));
        if (key.text[7] == '!')
            continue;
        ++found;
        for (u64 c = '!'; c < u64(u8(key.text[7])); ++c)
            EXPECT_TRUE(has_zero_byte(hash_combine_64(id, prefix | c << 56))) << id << " " << char(c);
        EXPECT_EQ(std::strlen(key.text), 16u);
        EXPECT_EQ(IdString64(key.text).id, id);
    }
    EXPECT_EQ(found, 5);
}

} // namespace
} // namespace ironfern
