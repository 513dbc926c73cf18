// Scene sources compiled in place and read back with the engine's scene reader: nodes with parents and poses,
// meshes from OBJ files with their material slots, and refused sources naming file, line and key.
#include "scene_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/mesh_geometry.h"
#include "render/scene_resource.h"
#include "resource/memory_input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace scene_source_test {

// Copies the source into the buffer that compile_scene_source replaces with the compiled scene.
std::vector<u8> text_bytes(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

// Two triangles of one quad, the second drawn with another material.
const ReadSourceFile ROCK_OBJ = [](const std::string &path, std::string &text) {
    // The text is set for any path, but the return value accepts scenes/rock.obj alone, so a
    // source that asks for another file is told it does not exist. The two faces share the edge
    // from vertex 1 to vertex 3.
    text = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nusemtl stone\nf 1 2 3\nusemtl moss\nf 1 3 4\n";
    return path == "scenes/rock.obj";
};

TEST(SceneSource, NodesAndObjMeshesReadBackThroughTheSceneReader)
{
    // The rock node is moved by 2 along z under a root without a pose, so its world position
    // equals its local one.
    std::vector<u8> bytes = text_bytes(R"(nodes = [{ name = "root" }, { name = "rock", parent = "root", position = [0, 0, 2] }]
meshes = [{ name = "rock", obj = "scenes/rock.obj", materials = ["stone", "moss"] }]
)");
    ASSERT_TRUE(compile_scene_source("scenes/cliff.scene", bytes, ROCK_OBJ));
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    SceneResource scene(allocator);
    const char *error = nullptr;
    // The reader sets error when it refuses the data, and the text is printed with the failure.
    ASSERT_TRUE(scene.read(reader, error)) << error;
    const SceneGraph *graph = SceneResource::scene_graph(&scene);
    ASSERT_EQ(graph->node_count, 2u);
    EXPECT_EQ(graph->parent_of(1), 0u);
    EXPECT_EQ(graph->names[1].id, IdString32("rock").id);
    // Element 14 is the z part of the matrix's translation, here the 2 given in the source.
    EXPECT_EQ(graph->world[1].m[14], 2.0f);
    const SceneMesh rock = SceneResource::find_mesh(&scene, IdString32("rock").id);
    // A failed lookup shows as a null geometry, which has to be ruled out before it is used below.
    ASSERT_NE(rock.geometry, nullptr);
    EXPECT_EQ(rock.geometry->batches.size(), 2u);
    ASSERT_EQ(rock.geometry->material_slots.size(), 2u);
    EXPECT_EQ(rock.geometry->material_slots[1], IdString32("moss").id);
    // The compiled geometry answers rays.
    const f32 origin[3] = {0.25f, 0.75f, 5}, direction[3] = {0, 0, -1};
    f32 distance = 10, normal[3];
    u32 triangle;
    ASSERT_TRUE(rock.geometry->raycast(origin, direction, distance, normal, triangle));
    // Triangles count through the whole mesh, so the first one of the second batch is number 1.
    EXPECT_EQ(triangle, 1u);
    // From z = 5 down to the quad at z = 0. The node's shift of 2 does not enter, as the ray is
    // tested in the geometry's own space.
    EXPECT_FLOAT_EQ(distance, 5);
}

TEST(SceneSource, RefusedSourcesNameFileLineAndKey)
{
    struct Refused {
        const char *source, *message;
    };
    // The first case also fixes the start of the output, the tool's name before the file; the
    // others match from the key on. The second case reuses the rock file with its two batches but
    // lists one material, so batch 1 has none. The last one has no nodes at all, and the message
    // names the missing key.
    const Refused cases[] = {
        {"nodes = [{ name = \"root\" }]\nmeshes = [{ name = \"m\", obj = \"scenes/gone.obj\", materials = [\"a\"] }]",
         "data_tool: scenes/bad.scene:2: meshes[0].obj: no file \"scenes/gone.obj\""},
        {"nodes = [{ name = \"root\" }]\nmeshes = [{ name = \"m\", obj = \"scenes/rock.obj\", materials = [\"a\"] }]",
         "meshes[0].materials: batch 1 names no material"},
        {"nodes = [{ name = \"a\", parent = \"b\" }]", "nodes[0].parent: no node named \"b\""},
        {"meshes = []", "nodes: a scene needs a list of nodes"},
    };
    for (const Refused &c : cases) {
        std::vector<u8> bytes = text_bytes(c.source);
        testing::internal::CaptureStderr();
        // The result is stored so that the capture ends before the expectations, which print the
        // collected output.
        const bool compiled = compile_scene_source("scenes/bad.scene", bytes, ROCK_OBJ);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.source;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.source << "\nstderr: " << err;
    }
}

} // namespace scene_source_test
} // namespace ironfern::data_tool
