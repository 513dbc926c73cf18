// Scene resources: the writer's fixture read back (free header bytes, padded chunks, duplicate names, skins found
// by name or not at all), the physics meshes' lifecycle through a recording SDK, and hostile streams (cut at every
// byte, every count and chunk size at its largest) refused without leaks.
#include "render/scene_resource.h"

#include "physics/physics_sdk.h"
#include "render/mesh_geometry.h"
#include "render/skin_data.h"
#include "resource/memory_input_stream.h"
#include "support/scene_resource_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern {
namespace scene_resource_test {

using namespace test;

// Reads a scene in its constructor and keeps the outcome in ok and error. The destructor then
// checks that nothing is left in its own allocator, so every test that uses it is also a leak
// test, whether the read succeeded or was refused.
struct ReadScene {
    TestAllocator allocator{"scene"};
    SceneResource *scene = nullptr;
    std::string error;
    bool ok = false;

    // The whole read finishes inside the constructor. Callers pass temporary vectors, and the
    // stream gets only a pointer and a size, so nothing may read from it after this returns.
    explicit ReadScene(const std::vector<u8> &bytes)
    {
        // The stream and the reader are locals using the same allocator as the scene, so they are
        // gone before the destructor counts live blocks.
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        scene = allocator.make_new<SceneResource>(allocator);
        // Stays null unless the read gives a reason; a std::string must not be built from null,
        // hence the test below.
        const char *reason = nullptr;
        ok = scene->read(reader, reason);
        error = reason ? reason : "";
    }
    ~ReadScene()
    {
        // The scene is deleted even after a failed read, so a half-read one must be destructible
        // too. The count has to follow the delete, or the scene itself would show up as a leak.
        allocator.make_delete(scene);
        EXPECT_EQ(allocator.live_blocks(), 0u) << "the resource leaked";
    }
};

TEST(SceneResourceRead, TheFullFixtureReadsBackAndFindsByName)
{
    ReadScene read(write_scene_resource(full_scene()).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    const SceneResource *scene = read.scene;
    ASSERT_EQ(scene->geometries.size(), 3u);
    ASSERT_EQ(scene->skins.size(), 1u);
    EXPECT_EQ(scene->skins[0]->nodes.size(), 2u);

    // Duplicate names find the first; its skin is found by name.
    const SceneMesh hull = SceneResource::find_mesh(scene, SCENE_HULL);
    EXPECT_EQ(hull.geometry, scene->geometries[0]);
    EXPECT_EQ(hull.geometry->index_buffer.index_count, 6u);
    EXPECT_EQ(hull.skin, scene->skins[0]);
    // A skin name the scene lacks gives no skin; the padded chunk did not shift the next one.
    const SceneMesh lid = SceneResource::find_mesh(scene, SCENE_LID);
    EXPECT_EQ(lid.geometry, scene->geometries[1]);
    EXPECT_EQ(lid.skin, nullptr);
    EXPECT_EQ(scene->geometries[2]->index_buffer.index_count, 3u);
    const SceneMesh missing = SceneResource::find_mesh(scene, 0x9999);
    EXPECT_EQ(missing.geometry, nullptr);
    EXPECT_EQ(missing.skin, nullptr);

    const SceneGraph *graph = SceneResource::scene_graph(scene);
    ASSERT_EQ(graph->node_count, 3u);
    EXPECT_EQ(graph->parent_of(2), 1u);
    EXPECT_EQ(graph->names[1].id, 0x1002u);
    EXPECT_EQ(graph->world[1].m[12], 2.0f);

    // Null scenes find nothing.
    EXPECT_EQ(SceneResource::find_mesh(nullptr, SCENE_HULL).geometry, nullptr);
    EXPECT_EQ(SceneResource::scene_graph(nullptr), nullptr);
    EXPECT_EQ(SceneResource::find_triangle_mesh(nullptr, SCENE_GROUND), nullptr);
}

TEST(SceneResourceRead, SkinNameZeroGivesNoSkin)
{
    // The scene still holds its skin; only the mesh's reference to it is cleared, so a null skin
    // here comes from the name 0 and not from a lack of skins.
    SceneResourceDesc desc = full_scene();
    desc.meshes[0].skin_name = 0;
    ReadScene read(write_scene_resource(desc).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(SceneResource::find_mesh(read.scene, SCENE_HULL).skin, nullptr);
    EXPECT_NE(SceneResource::find_mesh(read.scene, SCENE_HULL).geometry, nullptr);
}

// Records the meshes the SDK makes and releases.
class RecordingPhysics : public PhysicsSdk {
public:
    RecordingPhysics() : PhysicsSdk(*reinterpret_cast<JobManager *>(this), PhysicsSdkConfig{}) {}
    void *create_triangle_mesh(const u8 *, u32 size) override { return make("triangle", size); }
    void *create_convex_mesh(const u8 *, u32 size) override { return make("convex", size); }
    void release_triangle_mesh(void *mesh) override { release("triangle", mesh); }
    void release_convex_mesh(void *mesh) override { release("convex", mesh); }

    // Calls in the order they came, such as "create triangle" or "release convex 1".
    std::vector<std::string> events;
    // Only the addresses matter: each stands for a mesh, and its index tells which creation made
    // it.
    int objects[8] = {};

private:
    void *make(const char *kind, u32 size)
    {
        // A zero size is marked in the event, so a plain "create triangle" also shows that cooked
        // bytes were handed over.
        events.push_back(std::string("create ") + kind + (size ? "" : " empty"));
        // Hands out addresses in creation order and wraps after eight, when a ninth mesh would
        // share the address of the first.
        return &objects[m_next++ % 8];
    }
    void release(const char *kind, void *object)
    {
        // The pointer difference recovers the creation index: the second mesh made is &objects[1]
        // and is logged with 1.
        events.push_back(std::string("release ") + kind + " " + std::to_string(static_cast<int *>(object) - objects));
    }
    u32 m_next = 0;
};

TEST(SceneResourcePhysics, LookupsFindMeshesOnlyBetweenBringInAndBringOut)
{
    const SceneResourceDesc desc = full_scene();
    ReadScene read(write_scene_resource(desc).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    SceneResource *scene = read.scene;
    ASSERT_EQ(scene->triangle_mesh_data.size(), 1u);
    EXPECT_EQ(scene->triangle_mesh_data[0].size, desc.triangle_meshes[0].cooked.size());
    // The cooked bytes are loaded, but no mesh exists until the SDK has made one, so lookups give
    // null.
    EXPECT_EQ(SceneResource::find_triangle_mesh(scene, SCENE_GROUND), nullptr);
    EXPECT_EQ(SceneResource::find_convex_mesh(scene, SCENE_ROCK), nullptr);

    RecordingPhysics physics;
    scene->create_physics_meshes(physics);
    scene->create_physics_meshes(physics); // the cooked bytes are gone: nothing twice
    EXPECT_EQ(physics.events, (std::vector<std::string>{"create triangle", "create convex"}));
    EXPECT_EQ(scene->triangle_mesh_data.size(), 0u);
    EXPECT_EQ(SceneResource::find_triangle_mesh(scene, SCENE_GROUND), &physics.objects[0]);
    EXPECT_EQ(SceneResource::find_convex_mesh(scene, SCENE_ROCK), &physics.objects[1]);
    // Triangle and convex meshes are looked up separately: a convex mesh's name finds no triangle
    // mesh.
    EXPECT_EQ(SceneResource::find_triangle_mesh(scene, SCENE_ROCK), nullptr);

    // Drops the create events so the next comparison sees releases alone.
    physics.events.clear();
    scene->release_physics_meshes(physics);
    // The second release must add no event, or the SDK would be given the same mesh twice.
    scene->release_physics_meshes(physics);
    EXPECT_EQ(physics.events, (std::vector<std::string>{"release triangle 0", "release convex 1"}));
    EXPECT_EQ(SceneResource::find_triangle_mesh(scene, SCENE_GROUND), nullptr);
    EXPECT_EQ(SceneResource::find_convex_mesh(scene, SCENE_ROCK), nullptr);
}

TEST(SceneResourcePhysics, NoCookedMeshesMeansBringInAndOutDoNothing)
{
    SceneResourceDesc desc = full_scene();
    desc.triangle_meshes.clear();
    desc.convex_meshes.clear();
    ReadScene read(write_scene_resource(desc).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    RecordingPhysics physics;
    read.scene->create_physics_meshes(physics);
    read.scene->release_physics_meshes(physics);
    EXPECT_TRUE(physics.events.empty());
}

TEST(SceneResourceRead, HostileStreamsAreRefusedWithoutLeaks)
{
    const UnitWritten written = write_scene_resource(full_scene());
    // Runs from the empty stream to one byte short of the full one, so every prefix tried is
    // incomplete.
    for (size_t cut = 0; cut < written.bytes.size(); ++cut) {
        ReadScene read(std::vector<u8>(written.bytes.begin(), written.bytes.begin() + cut));
        EXPECT_FALSE(read.ok) << "cut at " << cut;
        EXPECT_FALSE(read.error.empty());
    }
    std::vector<std::pair<std::string, size_t>> words = written.counts;
    words.insert(words.end(), written.fields.begin(), written.fields.end());
    // Counts and other fields are corrupted one at a time. The rfind from position 0 is a prefix
    // test, so bone sets of geometries other than the first are skipped.
    for (const auto &[name, offset] : words) {
        (void)offset;
        // Only the skinned mesh's batches name a bone set that is looked up.
        if (name.find(".bone_set") != std::string::npos && name.rfind("geometry[0]", 0) != 0)
            continue;
        // A fresh copy for each word, so a refusal can only come from the word named in the
        // failure message.
        UnitWritten bad = written;
        corrupt_u32(bad, name, 0xffffffffu);
        ReadScene read(bad.bytes);
        EXPECT_FALSE(read.ok) << name;
    }
}

TEST(SceneResourceRead, BadNodesAndBonesAreRefused)
{
    // Node 1 names node 2 as its parent, which comes after it; the read must refuse a parent that
    // is not yet known.
    SceneResourceDesc parent_after = full_scene();
    parent_after.nodes[1].link_kind = 1;
    parent_after.nodes[1].parent = 2;
    SceneResourceDesc bone_past = full_scene();
    // The scene has three nodes, 0 to 2, so 1 is valid and 3 is the first index past the end.
    bone_past.skins[0].skin.nodes = {1, 3};
    // std::pair deduces both texts as const char * despite their different lengths, which gives
    // the two entries the single type a braced list needs.
    for (const auto &[desc, expect] : {std::pair{parent_after, "scene graph chunk: scene-graph node 1 has parent 2"},
                                       std::pair{bone_past, "skin chunk 0 names node 3 of 3"}}) {
        ReadScene read(write_scene_resource(desc).bytes);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, expect);
    }
}

} // namespace scene_resource_test
} // namespace ironfern
