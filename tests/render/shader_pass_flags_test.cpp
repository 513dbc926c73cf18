// The shader pass flag registry: bits by position, bit 63 for unknown names, and what a configuration list adds.
#include "foundation/id_string.h"
#include "render/shader_pass_flags.h"
#include "render_config_blob.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern {
namespace shader_pass_flags_test {

u32 id(const char *name) { return IdString32(name).id; }

TEST(ShaderPassFlags, MasksByPosition)
{
    test::TestAllocator allocator;
    ShaderPassFlags flags(allocator);
    const test::RenderConfigBlob config(R"(flags = ["A" "B"])");
    // Positions follow the order of the list, so A takes bit 0 and B bit 1. The masks 1 and 2
    // checked below come from that.
    flags.append_names(config["flags"]);
    EXPECT_TRUE(flags.contains(id("B")));
    EXPECT_FALSE(flags.contains(id("C")));
    EXPECT_EQ(flags.mask_of(id("A")), 1u);
    EXPECT_EQ(flags.mask_of(id("B")), 2u);
    // C was never appended, yet its mask is bit 63 and not 0. Setting an unknown name therefore
    // changes the word, as the next check shows with 0 going in and bit 63 coming out.
    EXPECT_EQ(flags.mask_of(id("C")), 0x8000000000000000ull);
    EXPECT_EQ(flags.set_shader_pass_flag(0, id("C"), true), 0x8000000000000000ull);
    // Clearing touches one bit: all ones without A's bit 0 is ~1. Setting B in 4 gives 4 | 2 = 6,
    // so the bit already there stays.
    EXPECT_EQ(flags.set_shader_pass_flag(~0ull, id("A"), false), ~1ull);
    EXPECT_EQ(flags.set_shader_pass_flag(4, id("B"), true), 6u);

    flags.clear();
    for (const char *name : {"A", "B", "C"})
        EXPECT_EQ(flags.mask_of(id(name)), 0x8000000000000000ull) << name;

    // Positions past 63 wrap: the 65th flag shares bit 0 with the first.
    std::string list = "flags = [";
    for (u32 i = 0; i < 65; ++i)
        list += "\"f" + std::to_string(i) + "\" ";
    const test::RenderConfigBlob many(list + "]");
    // The clear above matters here: f0 has to start at position 0 again for f64 to land on
    // position 64, which is bit 0.
    flags.append_names(many["flags"]);
    EXPECT_EQ(flags.mask_of(id("f64")), 1u);
    // The last regular position has the same mask as an unknown name, so a mask of bit 63 alone
    // does not tell the two apart; contains() does.
    EXPECT_EQ(flags.mask_of(id("f63")), 0x8000000000000000ull);
    EXPECT_EQ(flags.set_shader_pass_flag(0, id("f64"), true), flags.mask_of(id("f0")));
}

TEST(ShaderPassFlags, AppendsOnlyNames)
{
    struct Case {
        const char *what;
        const char *config;
        u32 added;
        u32 warnings;
    };
    const Case cases[] = {
        {"a list of names", R"(flags = ["a" "b"])", 2, 0},
        {"absent", R"(other = 1)", 0, 0},
        {"a list of numbers", R"(flags = [1 2])", 0, 1},
        {"one name, not a list", R"(flags = "a")", 0, 1},
        {"an object", R"(flags = {a = 1})", 0, 1},
    };
    for (const Case &c : cases) {
        test::TestAllocator allocator;
        ShaderPassFlags flags(allocator);
        test::LogLines log;
        const test::RenderConfigBlob config(c.config);
        // A missing key is passed on like the other values and stays silent, while a key that is
        // present with the wrong shape costs one warning.
        flags.append_names(config["flags"]);
        EXPECT_EQ(flags.names().size(), c.added) << c.what;
        // This has to stop the test on a mismatch, because warnings[0] is read next.
        ASSERT_EQ(log.warnings.size(), c.warnings) << c.what;
        if (c.warnings) {
            EXPECT_NE(log.warnings[0].find("shader_pass_flags"), std::string::npos) << log.warnings[0];
        }
    }
}

} // namespace shader_pass_flags_test
} // namespace ironfern
