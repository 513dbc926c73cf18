// Material sources: a single material and a list compile to what the writers write and read back through the
// engine's loader; a faulty value fails the build naming the file, the line and the key.
#include "material_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/material.h"
#include "render/material_data.h"
#include "render/material_manager.h"
#include "render/material_resource.h"
#include "render/shader_variable_block.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "writers/shader_library_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace material_source_test {

// The compile functions overwrite the buffer they are given: source text goes in, compiled bytes
// come out of the same vector. Each test therefore makes its own mutable copy here. The copy has
// the text's exact length, with no terminator added.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

u32 id(const char *name) { return IdString32(name).id; }

TEST(MaterialSource, SingleAndListMaterialsCompileToTheWritersBytes)
{
    // The source gives the variables as tint, count, weights, while the expected table below is in
    // name order, so the comparison also proves that the compiler sorts them.
    std::vector<u8> single = bytes_of("shader = \"lit\"\n"
                                      "variables = { tint = { type = \"vector4\" value = [1, 0.5, 0.25, 1] }\n"
                                      "              count = { type = \"integer\" value = -2 }\n"
                                      "              weights = { type = \"scalar_array\" value = [0.25, 0.75] } }\n"
                                      "textures = { diffuse = \"textures/rock\" }\n");
    ASSERT_TRUE(compile_material_source("materials/rock.material", single));
    test::SingleMaterialDesc expected;
    expected.shader_name = id("lit");
    expected.textures = {{id("diffuse"), IdString64("textures/rock").id}};
    // Name order: count, tint, weights.
    expected.variables = {{SHADER_VARIABLE_INTEGER, 1, id("count"), 0, 0},
                          {SHADER_VARIABLE_VECTOR4, 1, id("tint"), 4, 0},
                          {SHADER_VARIABLE_SCALAR_ARRAY, 2, id("weights"), 20, 0}};
    // The value block is packed without padding in the table's order: the integer takes bytes 0 to
    // 3, the four floats of tint bytes 4 to 19 and the two weights bytes 20 to 27. These starts
    // are the offsets 0, 4 and 20 in the table, and the sum is the 28 bytes reserved below.
    const i32 minus_two = -2;
    const f32 floats[6] = {1, 0.5f, 0.25f, 1, 0.25f, 0.75f};
    // The block must have its full size before the copies, because they write through data() and
    // do not grow the vector.
    expected.values.resize(28);
    std::memcpy(expected.values.data(), &minus_two, 4);
    std::memcpy(expected.values.data() + 4, floats, sizeof(floats));
    test::MaterialResourceDesc resource;
    // A compiled source is a whole material resource, so the single material's data is wrapped in
    // one before the bytes are compared.
    resource.material_data = test::write_single_material_data(expected);
    EXPECT_EQ(single, test::write_material_resource(resource));

    // The list is checked by loading it, not against expected bytes: two materials keyed by name,
    // each with a different shader so that a mix-up between them would show.
    std::vector<u8> list = bytes_of("materials = { rock = { shader = \"lit\" }\n"
                                    "              moss = { shader = \"unlit\" } }\n");
    ASSERT_TRUE(compile_material_source("materials/set.material", list));
    Allocator &allocator = *default_allocator();
    // Declared outside the block so that the loaded resource outlives the reader and the stream,
    // which end with the block. What is checked afterwards must stand without them.
    void *loaded = nullptr;
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(list.data(), list.size()), allocator);
        StreamReader reader(allocator, stream);
        loaded = material_resource_load(nullptr, 1, reader, allocator, nullptr);
    }
    ASSERT_NE(loaded, nullptr);
    auto *set = const_cast<MaterialManager *>(static_cast<MaterialResource *>(loaded)->set());
    ASSERT_NE(set, nullptr);
    // The set is resolved before the lookups, which go by the hashed name of each material.
    set->resolve(nullptr);
    ASSERT_NE(set->find(id("rock")), nullptr);
    EXPECT_EQ(set->find(id("rock"))->shader, id("lit"));
    EXPECT_EQ(set->find(id("moss"))->shader, id("unlit"));
    // Unloading takes the same allocator that the load was given.
    material_resource_unload(nullptr, loaded, allocator, nullptr);
}

TEST(MaterialSource, AFaultyValueFailsTheBuildNamingFileLineAndKey)
{
    // The message is the part of the error output that must appear, starting at the file name.
    struct Case {
        const char *source;
        const char *message;
    };
    const Case cases[] = {
        {"shader = \"lit\"\nvariables = { tint = { type = \"colour\" value = 1 } }",
         "bad.material:2: variables.tint.type: \"colour\" is not a variable type"},
        {"variables = {\n gloss = { type = \"vector3\" value = [1, 2] } }",
         "bad.material:2: variables.gloss.value: a vector3 holds 3 values, not 2"},
        {"variables = {\n pts = { type = \"vector2_array\" value = [1, 2, 3] } }",
         "bad.material:2: variables.pts.value: a vector2_array holds a whole number of elements of 2 values, not 3"},
        {"textures = {\n diffuse = 4 }", "bad.material:2: textures.diffuse: not a texture's resource name"},
        {"materials = { rock = {\n textures = { normal = \"\" } } }",
         "bad.material:2: materials.rock.textures.normal: not a texture's resource name"},
        {"variables = {\n n = { type = \"word\" value = -1 } }",
         "bad.material:2: variables.n.value[0]: not a whole number from 0 to 4294967295"},
    };
    for (const Case &c : cases) {
        // A new copy for each case, since the compiler may change the buffer it is given.
        std::vector<u8> bytes = bytes_of(c.source);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_material_source("bad.material", bytes)) << c.source;
        const std::string err = testing::internal::GetCapturedStderr();
        // A substring search, so text before or after the message does not matter. The whole
        // output is printed on a mismatch.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace material_source_test
} // namespace ironfern::data_tool
