// Baked lighting sources: units by level name or id compile to what the writers write; a faulty value fails the build
// naming the file, the line and the key.
#include "baked_lighting_source.h"

#include "foundation/id_string.h"
#include "writers/baked_lighting_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace baked_lighting_source_test {

std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }
u32 id32(const char *name) { return IdString32(name).id; }

const char *const YARD = "units = [\n"
                         "  { unit = \"yard_crate\"\n"
                         "    meshes = { lid = { value = 9 vectors = { scale = [1, 2] } }\n"
                         "               body = { value = 7 textures = { light_map = \"maps/a\" }\n"
                         "                        vectors = { scale = [0.5, 2] offset = [0, 1] } } } }\n"
                         "  { id = \"00000000000004d2\" meshes = {} }\n"
                         "]\n";

TEST(BakedLightingSource, UnitsByNameOrIdCompileToTheWritersBytes)
{
    // The vector goes in holding the source text and comes back holding the compiled data.
    std::vector<u8> bytes = bytes_of(YARD);
    ASSERT_TRUE(compile_baked_lighting_source("yard.baked_lighting", bytes));
    // Meshes and entries in name order.
    const std::vector<test::BakedUnitDesc> expected = {
        {IdString64("yard_crate").id,
         {{id32("body"), 7, {{id32("light_map"), 0, IdString64("maps/a").id}},
           {{id32("offset"), 0, 1}, {id32("scale"), 0.5f, 2}}},
          {id32("lid"), 9, {}, {{id32("scale"), 1, 2}}}}},
        {0x4d2, {}},
    };
    // Comparing every byte also pins how ids are read: "00000000000004d2" must come out as the
    // number 0x4d2, while yard_crate goes through IdString64.
    EXPECT_EQ(bytes, test::write_baked_lighting(expected));
}

TEST(BakedLightingSource, AFaultyValueFailsTheBuildNamingFileLineAndKey)
{
    struct Case {
        const char *what;
        std::string from, to;
        const char *message;
    };
    const Case cases[] = {
        {"a unit named twice", "{ unit = \"yard_crate\"\n    meshes = { lid", "{ unit = \"yard_crate\" id = \"1\"\n    meshes = { lid",
         "yard.baked_lighting:2: units[0]: a unit names itself with \"unit\""},
        {"a short id", "\"00000000000004d2\"", "\"4d2\"", "yard.baked_lighting:6: units[1].id: not 16 hexadecimal digits"},
        {"id 0", "\"00000000000004d2\"", "\"0000000000000000\"", "units[1].id: id 0 is the id of units no level placed"},
        {"a value that is not whole", "value = 7", "value = 7.5",
         "yard.baked_lighting:4: units[0].meshes.body.value: not a whole number from 0 to 4294967295"},
        {"a texture that is not a name", "\"maps/a\"", "3",
         "yard.baked_lighting:4: units[0].meshes.body.textures.light_map: not a texture's resource name"},
        {"a vector of three", "scale = [1, 2]", "scale = [1, 2, 3]", "yard.baked_lighting:3: units[0].meshes.lid.vectors.scale"},
        {"an unknown key", "value = 9", "valu = 9", "yard.baked_lighting:3: units[0].meshes.lid.valu"},
    };
    for (const Case &c : cases) {
        std::string text = YARD;
        const size_t at = text.find(c.from);
        // A row whose from text is no longer in YARD must end the test here, as replace throws
        // std::out_of_range when given npos as its position.
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        std::vector<u8> bytes = bytes_of(text);
        // Googletest holds one stderr capture at a time, so each pass must fetch its text before
        // the next begins; EXPECT instead of ASSERT in between keeps that pairing when a check
        // fails.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_baked_lighting_source("yard.baked_lighting", bytes)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    std::string twice = YARD;
    twice.replace(twice.find("{ id = \"00000000000004d2\""), 26, "{ unit = \"yard_crate\"");
    std::vector<u8> bytes = bytes_of(twice);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(compile_baked_lighting_source("yard.baked_lighting", bytes));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("yard.baked_lighting:6: units[1]: lists a unit listed before"),
              std::string::npos);
}

} // namespace baked_lighting_source_test
} // namespace ironfern::data_tool
