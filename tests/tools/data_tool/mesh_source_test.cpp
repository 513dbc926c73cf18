// Meshes of unit sources compiled by the data tool and read back with the engine's unit reader: an OBJ cube (faces
// fanned into triangles, corners shared), usemtl batches with their materials, inline arrays, and every refused
// mesh named by file, line and key.
#include "unit_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/mesh_geometry.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace mesh_source_test {

// Gives compile_unit_source a mutable buffer, which holds the compiled unit once the call
// succeeds.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

// Reads compiled bytes into a UnitResource and keeps the stream and the reader alive beside it.
// Members are initialised in the order they are declared, so stream must stay before reader, which
// is built from it. A test checks ok before it uses unit, since the constructor reports a failed
// read in no other way.
struct ReadUnit {
    explicit ReadUnit(const std::vector<u8> &bytes)
        : stream(SharedRef<InputStream>::adopt(
              default_allocator()->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *default_allocator())),
          reader(*default_allocator(), stream), unit(default_allocator()->make_new<UnitResource>(*default_allocator()))
    {
        const char *error = nullptr;
        ok = unit->read(reader, error);
    }
    // Deletes through the allocator that made the unit. This body runs before the members are
    // destroyed, so the unit goes before the reader and the stream.
    ~ReadUnit() { default_allocator()->make_delete(unit); }
    SharedRef<InputStream> stream;
    StreamReader reader;
    UnitResource *unit;
    bool ok = false;
};

// A unit cube as modelling tools write it: eight corners, six quads with their normals, one material for the top.
const char *const CUBE_OBJ = R"(# cube
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
v 1 0 1
v 1 1 1
v 0 1 1
vn 0 0 -1
vn 0 0 1
vn 0 -1 0
vn 1 0 0
vn 0 1 0
vn -1 0 0
usemtl wood
f 1//1 4//1 3//1 2//1
f 1//3 2//3 6//3 5//3
f 2//4 3//4 7//4 6//4
f 3//5 4//5 8//5 7//5
f 4//6 1//6 5//6 8//6
usemtl lid
f 5//2 6//2 7//2 8//2
)";

// Stands in for the file system with one file. The text and the path are captured by value, so the
// returned function does not depend on the arguments' lifetime. It fills out even for another
// path; the return value is what tells the compiler whether the file exists.
ReadSourceFile files(std::string text, std::string path = "units/cube.obj")
{
    return [text, path](const std::string &asked, std::string &out) {
        out = text;
        return asked == path;
    };
}

// The positions of one triangle corner after another, read through the engine's geometry.
std::vector<std::array<f32, 3>> triangle_positions(const MeshGeometry &g)
{
    std::vector<std::array<f32, 3>> out;
    const u8 *positions = g.position_data();
    for (u32 i = 0; i < g.index_buffer.index_count; ++i) {
        // Starts at zero because index_size() bytes are copied, which may be fewer than four; the
        // bytes not written must then be zero for the value to be right.
        u32 index = 0;
        std::memcpy(&index, g.index_data.data() + i * g.index_size(), g.index_size());
        std::array<f32, 3> p;
        // The index is widened to 64 bits so that the product with the stride cannot overflow 32
        // bits. The 12 bytes are the three floats of the position; the stride steps over whatever
        // other channels the vertex has.
        std::memcpy(p.data(), positions + u64(index) * g.vertex_buffer.stride, 12);
        out.push_back(p);
    }
    return out;
}

TEST(MeshSource, AnObjCubeCompilesToTwelveTrianglesInTwoBatches)
{
    // The mesh hangs on the second node and not on the root, so the node index checked below
    // differs from the one a mesh gets by default.
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [{ name = "root" }, { name = "lid", parent = "root" }]
        meshes = [{ name = "box", node = "lid", obj = "units/cube.obj",
                    materials = ["materials/wood", "materials/lid"] }]
    )");
    // Written on Windows: lines end in CR LF.
    std::string crlf;
    // Each line feed becomes a carriage return and a line feed, and other characters pass
    // unchanged. A parser that kept the carriage return would spoil the last field of a line, such
    // as the material name after usemtl.
    for (char c : std::string(CUBE_OBJ))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(compile_unit_source("units/cube.unit", bytes, nullptr, files(crlf)));
    ReadUnit read(bytes);
    ASSERT_TRUE(read.ok);
    const UnitResource &unit = *read.unit;
    ASSERT_EQ(unit.meshes.size(), 1u);
    ASSERT_EQ(unit.geometries.size(), 1u);
    EXPECT_EQ(unit.meshes[0]->name, IdString32("box").id);
    // Index 1 is "lid" in the source's list of nodes.
    EXPECT_EQ(unit.meshes[0]->node, 1u);
    // The source sets no culling flags, so this is the value a mesh gets without them.
    EXPECT_EQ(unit.meshes[0]->culling_flags, 0x3u);
    const MeshGeometry &g = *unit.geometries[0];
    // Six quads, each fanned into two triangles of three corners: 6 * 2 * 3 = 36.
    EXPECT_EQ(g.index_buffer.index_count, 36u);
    // Every cube corner lies on three faces with three different normals, so its position cannot
    // be shared between them: 8 * 3 = 24 vertices.
    EXPECT_EQ(g.vertex_buffer.vertex_count, 24u) << "a corner per position and normal";
    // Three floats of position and three of normal: 12 + 12 bytes.
    EXPECT_EQ(g.vertex_buffer.stride, 24u);
    ASSERT_EQ(g.batches.size(), 2u);
    // The five quads under the first usemtl give 10 triangles, so the lid's batch starts at
    // triangle 10 and holds the two of the remaining quad.
    EXPECT_EQ(g.batches[0].triangle_count, 10u);
    EXPECT_EQ(g.batches[1].first_triangle, 10u);
    EXPECT_EQ(g.batches[1].triangle_count, 2u);
    // The geometry names its materials by 32-bit ids in batch order. The unit's own slot table,
    // checked next, leads from such an id to the 64-bit id of the material resource.
    EXPECT_EQ(std::vector<u32>(g.material_slots.begin(), g.material_slots.end()),
              (std::vector<u32>{IdString32("materials/wood").id, IdString32("materials/lid").id}));
    const i32 lid_slot = unit.material_slot_index(IdString32("materials/lid").id);
    // A negative index means that the slot was not found, so this must hold before the index is
    // cast to unsigned.
    ASSERT_GE(lid_slot, 0);
    EXPECT_EQ(unit.material_slots[u32(lid_slot)].material, IdString64("materials/lid").id);

    const std::vector<std::array<f32, 3>> corners = triangle_positions(g);
    ASSERT_EQ(corners.size(), 36u);
    // The top quad 5 6 7 8 fans into 5 6 7 and 5 7 8, at z = 1.
    const std::vector<std::array<f32, 3>> top(corners.begin() + 30, corners.end());
    EXPECT_EQ(top, (std::vector<std::array<f32, 3>>{
                       {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}, {0, 1, 1}}));
    // The 24 vertices differ in their normals, but a set of bare positions comes down to the
    // cube's eight corners.
    std::set<std::array<f32, 3>> distinct(corners.begin(), corners.end());
    EXPECT_EQ(distinct.size(), 8u);
    // The first three numbers of the volume are the smallest x, y and z and the next three the
    // largest, which for this cube are 0 and 1 on each axis.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(g.bounding_volume[k], 0.0f);
        EXPECT_EQ(g.bounding_volume[3 + k], 1.0f);
    }
}

TEST(MeshSource, InlineArraysGiveOneBatchWithTheirChannels)
{
    // The second triangle uses the same three positions in reverse order, so the mesh has six
    // indices but just three vertices.
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [{ name = "root" }]
        meshes = [{ name = "tri", positions = [0, 0, 0, 2, 0, 0, 0, 3, 0], uvs = [0, 0, 1, 0, 0, 1],
                    indices = [0, 1, 2, 2, 1, 0], materials = ["materials/crate"] }]
    )");
    ASSERT_TRUE(compile_unit_source("units/tri.unit", bytes));
    ReadUnit read(bytes);
    ASSERT_TRUE(read.ok);
    const MeshGeometry &g = *read.unit->geometries[0];
    // The mesh names no node and is attached to the first one.
    EXPECT_EQ(read.unit->meshes[0]->node, 0u);
    // 12 bytes of position and 8 of texture coordinates; no normals are given, so none are stored.
    EXPECT_EQ(g.vertex_buffer.stride, 20u) << "positions and texture coordinates";
    EXPECT_EQ(g.vertex_buffer.vertex_count, 3u);
    ASSERT_EQ(g.batches.size(), 1u);
    // Six indices make two triangles, and inline arrays have no usemtl to split them into more
    // batches.
    EXPECT_EQ(g.batches[0].triangle_count, 2u);
    const std::vector<std::array<f32, 3>> corners = triangle_positions(g);
    EXPECT_EQ(corners[1], (std::array<f32, 3>{2, 0, 0}));
    // Corner 3 is the first of the second triangle. Its index is 2, which is the third position.
    EXPECT_EQ(corners[3], (std::array<f32, 3>{0, 3, 0}));
    const u8 *uv = g.channel_data(VERTEX_SEMANTIC_TEXCOORD);
    ASSERT_NE(uv, nullptr);
    f32 second[2];
    // The channel pointer addresses the first vertex's pair, so one stride further lies the second
    // vertex's, given as (1, 0) in the source.
    std::memcpy(second, uv + g.vertex_buffer.stride, 8);
    EXPECT_EQ(second[0], 1.0f);
    // Element 4 is the largest y, which comes from the position (0, 3, 0).
    EXPECT_EQ(g.bounding_volume[4], 3.0f);
}

TEST(MeshSource, RefusedMeshesNameFileLineAndKey)
{
    // The obj field is the text of units/m.obj and stays empty where that file plays no part. The
    // mesh field is spliced into the source after the mesh's name.
    struct Refused {
        const char *obj;
        const char *mesh;
        const char *message;
    };
    const Refused cases[] = {
        {"v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 4\n", R"(obj = "units/m.obj", materials = ["a"])",
         "bad.unit:3: meshes[0].obj: \"units/m.obj\" line 4: a face names vertex 4 the file has not given (it has 3"},
        {"v 0 0 0\nv 1 0 0\nv 1 1 0\nusemtl a\nf 1 2 3\nusemtl b\nf 3 2 1\n", R"(obj = "units/m.obj", materials = ["a"])",
         "bad.unit:3: meshes[0].materials: batch 1 names no material (the mesh has 2 batches"},
        {"v 0 0 0\nv 1 0 0\nf 1 2\n", R"(obj = "units/m.obj", materials = ["a"])",
         "meshes[0].obj: \"units/m.obj\" line 3: a face has at least three corners"},
        {"v 0 0 0\nvn 0 0 1\nf 1//1 1 1\n", R"(obj = "units/m.obj", materials = ["a"])",
         "line 3: a face's corners all give texture coordinates and normals, or all do not"},
        {"v 0 0\n", R"(obj = "units/m.obj", materials = ["a"])", "line 1: \"v\" takes 3 finite numbers"},
        {"", R"(obj = "units/other.obj", materials = ["a"])", "meshes[0].obj: no file \"units/other.obj\""},
        {"", R"(positions = [0, 0, 0], indices = [0, 0, 1], materials = ["a"])",
         "meshes[0].indices: index 1 names no position (there are 1, counted from 0)"},
        {"", R"(positions = [0, 0, 0], indices = [0, 0, 0.5], materials = ["a"])",
         "meshes[0].indices: a list of whole numbers from 0"},
        {"", R"(positions = [0, 0, 0], indices = [0, 0, 0])", "meshes[0]: \"materials\" is missing"},
        {"", R"(positions = [0, 0, 0], indices = [0, 0, 0], materials = ["a"], node = "nowhere")",
         "meshes[0].node: no node named \"nowhere\""},
        {"", R"(indices = [0, 0, 0], materials = ["a"])", "gives \"positions\" and \"indices\""},
    };
    for (const Refused &c : cases) {
        std::vector<u8> bytes =
            bytes_of(std::string("nodes = [{ name = \"root\" }]\nmeshes = [\n  { name = \"m\", ") + c.mesh + " }\n]\n");
        testing::internal::CaptureStderr();
        // The reader knows units/m.obj alone, which is why the case that asks for units/other.obj
        // is told that there is no such file.
        const bool compiled = compile_unit_source("bad.unit", bytes, nullptr, files(c.obj, "units/m.obj"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.mesh;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.mesh << "\nstderr: " << err;
    }
}

} // namespace mesh_source_test
} // namespace ironfern::data_tool
