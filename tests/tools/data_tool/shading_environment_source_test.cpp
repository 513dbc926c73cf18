// Shading environment and mapping sources: they compile to what the writers write, read back by the engine; a faulty
// value fails the build naming the file, the line and the key.
#include "shading_environment_source.h"

#include "foundation/id_string.h"
#include "render/shader_variable_block.h"
#include "render/shading_environment_mapping.h"
#include "render/shading_environment_resource.h"
#include "writers/shading_environment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace shading_environment_source_test {

// Copies the text without a terminating null. The compile calls take a mutable vector and leave
// their output in it, so each compile needs a fresh vector made from the source text.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}
u32 id32(const char *name)
{
    return IdString32(name).id;
}

const char *const DAY =
    "material = \"env/materials\"\n"
    "variables = {\n"
    "  fog = { type = \"scalar\" default = 0.5 shader = \"fog_density\" materials = { sky = \"fog\" } }\n"
    "  sky = { type = \"texture\" default = \"textures/sky\" shader = \"sky_map\" }\n"
    "  sun = { type = \"vector3\" default = [1, 0.5, 0.25] }\n"
    "}\n"
    "settings = { night = { fog = 0.9 sky = \"\" } }\n";

// Overwrites sizeof(T) bytes at a byte offset; the caller must have sized the vector already. The
// argument's type picks the width, so a float literal needs its f suffix. memcpy is used because
// offsets such as 4 and 20 need not be aligned for T.
template <class T> void put(std::vector<u8> &out, u32 at, T value)
{
    std::memcpy(out.data() + at, &value, sizeof value);
}

TEST(ShadingEnvironmentSource, VariablesSetsAndBindingsCompileToTheWritersBytes)
{
    std::vector<u8> bytes = bytes_of(DAY);
    ASSERT_TRUE(compile_shading_environment_source("env/day.shading_environment", bytes));
    // Variables in name order: fog at 0, sky at 4, sun at 20.
    std::vector<u8> defaults(32, 0);
    // The block is packed without padding: a scalar takes 4 bytes, a texture 16 and a vector3 12,
    // so the offsets run 0, 4, 20 and the total is 32.
    put(defaults, 0, 0.5f);
    put(defaults, 4, IdString64("textures/sky").id);
    // A texture slot opens with its 64-bit name id at 4 to 11, and this marker starts its second
    // half at 12.
    put(defaults, 12, SHADING_TEXTURE_NONE);
    put(defaults, 20, 1.0f);
    put(defaults, 24, 0.5f);
    put(defaults, 28, 0.25f);
    // A named set starts as a copy of the defaults, so sun, which night doesn't mention, keeps 1,
    // 0.5, 0.25 at offset 20.
    std::vector<u8> night = defaults;
    put(night, 0, 0.9f);
    // The cast makes put write eight bytes, clearing the whole name id at 4 to 11 while leaving
    // the marker at 12 as it was.
    put(night, 4, u64(0));
    test::ShadingEnvironmentDesc expected;
    expected.material = IdString64("env/materials").id;
    // Each entry holds the type, the count (1 for a single value), the hashed name and the byte
    // offset into a set's block.
    expected.variables = {{SHADING_SCALAR, 1, id32("fog"), 0},
                          {SHADING_TEXTURE, 1, id32("sky"), 4},
                          {SHADING_VECTOR3, 1, id32("sun"), 20}};
    // The last list has one flag per variable, in variable order. The default set has all three
    // raised; night gives fog and sky but not sun, hence 1, 1, 0.
    expected.sets = {{SHADING_DEFAULT_SET, defaults, {1, 1, 1}}, {id32("night"), night, {1, 1, 0}}};
    // Sets are ordered by hashed name, not by spelling or source order. Sorting here avoids
    // hard-coding which of the two hashes is smaller.
    std::sort(expected.sets.begin(), expected.sets.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    // In materials = { sky = "fog" } the key comes first, then the value, then the index of the
    // variable that owns the entry. This sky is a key under materials, not the texture variable of
    // the same name.
    expected.material_bindings = {{id32("sky"), id32("fog"), 0}};
    // The first number is the variable's index: 0 for fog, 1 for sky. With no shader key, sun gets
    // no entry.
    expected.shader_bindings = {{0, 0, id32("fog_density")}, {1, 0, id32("sky_map")}};
    EXPECT_EQ(bytes, test::write_shading_environment(expected));
}

TEST(ShadingEnvironmentSource, AFaultyValueFailsTheBuildNamingFileLineAndKey)
{
    struct Case {
        const char *what;
        std::string from, to;
        const char *message;
    };
    // None of the replacements contains a line break, so a fault is reported on the line it has in
    // DAY. Some messages stop early, as in "not a", because they are matched as substrings.
    const Case cases[] = {
        {"a vector3 of four numbers", "[1, 0.5, 0.25]", "[1, 0.5, 0.25, 1]",
         "env/day.shading_environment:5: variables.sun.default: holds 3 numbers, not 4"},
        {"an unknown type", "\"vector3\"", "\"vector5\"", "env/day.shading_environment:5: variables.sun.type: not a"},
        {"a count on a single value", "type = \"vector3\"", "type = \"vector3\" count = 2",
         "env/day.shading_environment:5: variables.sun.count: only the _array types take a count"},
        {"a set naming no variable", "fog = 0.9", "fogg = 0.9",
         "env/day.shading_environment:7: settings.night.fogg: names no variable"},
        {"a texture bound to a material", "shader = \"sky_map\"", "materials = { sky = \"t\" }",
         "env/day.shading_environment:4: variables.sky.materials.sky: only scalar and vector"},
        {"a texture that is a number", "sky = \"\"", "sky = 3",
         "env/day.shading_environment:7: settings.night.sky: not a texture's resource name"},
        {"an unknown key", "default = 0.5", "defualt = 0.5", "env/day.shading_environment:3: variables.fog.defualt"},
    };
    for (const Case &c : cases) {
        // Starting again from DAY for each case keeps one fault in the text at a time.
        std::string text = DAY;
        const size_t at = text.find(c.from);
        // If DAY is reworded and a case no longer matches, this stops the test with the case's
        // label; replace would otherwise throw on npos.
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        std::vector<u8> bytes = bytes_of(text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_shading_environment_source("env/day.shading_environment", bytes)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

const char *const SUN = "variables = { sun = { type = \"vector3\" } splits = { type = \"vector2_array\" count = 4 } }\n"
                        "textures = [\"sky_map\"]\n"
                        "rows = [\n"
                        "  { kind = \"scaled_color\" target = \"sun\" properties = [\"color\", \"intensity\"] }\n"
                        "  { kind = \"texture\" target = \"sky_map\" properties = [\"sky\"] }\n"
                        "  { kind = \"cascade_splits\" target = \"splits\" properties = [\"far\", \"blend\"] }\n"
                        "]\n";

TEST(ShadingEnvironmentMappingSource, RowsCompileToTheWritersBytesAndFaultsNameTheirKey)
{
    std::vector<u8> bytes = bytes_of(SUN);
    ASSERT_TRUE(compile_shading_environment_mapping_source("maps/sun.shading_environment_mapping", bytes));
    test::ShadingMappingDesc expected;
    // Variables in name order.
    expected.variables = {{SHADER_VARIABLE_VECTOR2_ARRAY, 4, id32("splits")},
                          {SHADER_VARIABLE_VECTOR3, 1, id32("sun")}};
    expected.resources = {id32("sky_map")};
    // The number after the kind is the target's index, and the kind decides which list it points
    // into. Sorting puts splits at 0 and sun at 1, so scaled_color gets 1 and cascade_splits 0,
    // while the texture row's 0 is sky_map's place among the resources. Unused property slots are
    // zero, up to four.
    expected.entries = {{SHADING_MAPPING_SCALED_COLOR, 1, {id32("color"), id32("intensity"), 0, 0}},
                        {SHADING_MAPPING_TEXTURE, 0, {id32("sky"), 0, 0, 0}},
                        {SHADING_MAPPING_CASCADE_SPLITS, 0, {id32("far"), id32("blend"), 0, 0}}};
    EXPECT_EQ(bytes, test::write_shading_environment_mapping(expected));

    struct Case {
        std::string from, to;
        const char *message;
    };
    // Retargeting the texture row to sun uses a name that exists, but as a variable, so it shows
    // that texture rows look only among the textures. The five properties are one more than an
    // entry's four slots.
    const Case cases[] = {
        {"\"scaled_color\"", "\"scaled\"", "sun.shading_environment_mapping:4: rows[0].kind: not a row kind"},
        {"target = \"sky_map\"", "target = \"sun\"", ":5: rows[1].target: names none of the mapping's textures"},
        {"count = 4", "count = 0", ":1: variables.splits.count: not a whole number from 1 to 4096"},
        {"\"far\", \"blend\"", "\"a\", \"b\", \"c\", \"d\", \"e\"", ":6: rows[2].properties: names more than four"},
    };
    for (const Case &c : cases) {
        std::string text = SUN;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        std::vector<u8> faulty = bytes_of(text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_shading_environment_mapping_source("maps/sun.shading_environment_mapping", faulty))
            << c.from;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.from << ": " << err;
    }
}

} // namespace shading_environment_source_test
} // namespace ironfern::data_tool
