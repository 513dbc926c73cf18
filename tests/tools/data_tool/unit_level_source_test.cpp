// Unit and level sources compiled by the data tool's compilers and read back with the engine's own readers: the
// nodes, links, poses and script data of a unit, the placed units, object sets, script data, level unit and
// navigation mesh (config text or OBJ faces) of a level, both pose forms, and every refused source named by file,
// line and key.
#include "level_source.h"
#include "unit_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "physics/navigation_mesh.h"
#include "render/camera_projection.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace unit_level_source_test {

// Gives the characters of a source without a terminator. The compilers take this vector in place:
// it goes in as source text and, when compiling succeeds, holds the compiled bytes, so a test that
// needs the text again must make a new vector.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

// A compiled unit as the engine reads it.
struct ReadUnit {
    // Reads the unit during construction, so a test has only to check ok before it looks at the
    // unit. The initialisers run in the order the members are declared: the stream must exist
    // before the reader made from it, and moving the reader above the stream would hand it an
    // unbuilt one.
    explicit ReadUnit(const std::vector<u8> &bytes)
        : stream(SharedRef<InputStream>::adopt(
              default_allocator()->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *default_allocator())),
          reader(*default_allocator(), stream), unit(default_allocator()->make_new<UnitResource>(*default_allocator()))
    {
        const char *error = nullptr;
        ok = unit->read(reader, error);
    }
    // The unit came from the default allocator's make_new and has to go back to that same
    // allocator. The body runs before the members are destroyed, so the unit goes first, then the
    // reader, then the stream.
    ~ReadUnit() { default_allocator()->make_delete(unit); }
    SharedRef<InputStream> stream;
    StreamReader reader;
    // Owned by this struct through a raw pointer and deleted only in the destructor.
    UnitResource *unit;
    bool ok = false;
};

// Compares only as many values as want holds, so got must point to at least that many floats in a
// row, and a short want checks just the start of a longer array. Callers pass the address of an x
// member to have y, z and w read after it.
void expect_near(const f32 *got, const std::vector<f32> &want, const std::string &what)
{
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-5f) << what << " [" << i << "]";
}

// Compiles a four-node unit, then checks the same nodes at three levels: names and links, the
// local pose split into rotation, position and scale, and the world matrices the engine derives
// from them.
TEST(UnitSource, NodesLinksPosesAndScriptDataReadBackThroughTheEngine)
{
    // The lid turns a quarter round z and doubles in size; the knob sits on the lid in the lid's frame.
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "root", position = [1, 2, 3] }
            { name = "lid", parent = "root", position = [0, 0.5, 0], rotation = [0, 0, 0.70710678, 0.70710678],
              scale = [2, 2, 2] }
            { name = "knob", parent = "lid", pose = [1 0 0 0, 0 1 0 0, 0 0 1 0, 1 0 0 1] }
            { name = "loose" }
        ]
        script_data = { kind = "crate", hit_points = 10, heavy = true, loot = { gold = 3 } }
    )");
    ASSERT_TRUE(compile_unit_source("crate.unit", bytes));
    ReadUnit read(bytes);
    ASSERT_TRUE(read.ok);
    const SceneGraph &graph = read.unit->scene_graph;
    // Stops the test on a mismatch, since the loop below indexes names and links up to node 3.
    ASSERT_EQ(graph.node_count, 4u);
    const char *names[] = {"root", "lid", "knob", "loose"};
    // A parent index of 0 is ambiguous alone: the lid has parent 0 because it hangs on the root,
    // while loose shows 0 because it has no parent. The link kind separates them, 1 for a node
    // with a parent and 0 for one without.
    const u32 kinds[] = {0, 1, 1, 0}, parents[] = {0, 0, 1, 0};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(graph.names[i].id, IdString32(names[i]).id) << names[i];
        EXPECT_EQ(graph.link_kind_of(i), kinds[i]) << names[i];
        EXPECT_EQ(graph.parent_of(i), parents[i]) << names[i];
    }
    // The three rows are where the x, y and z axes go. The quaternion is x, y, z, w with z = w =
    // 0.70710678, so 2zw = 1 and the quarter turn takes x to (0, 1, 0) and y to (-1, 0, 0). The
    // scale of 2 must not show here, as it is held in its own field.
    expect_near(graph.local[1].rotation.m, {0, 1, 0, -1, 0, 0, 0, 0, 1}, "lid rotation");
    expect_near(&graph.local[1].position.x, {0, 0.5f, 0}, "lid position");
    expect_near(&graph.local[1].scale.x, {2, 2, 2}, "lid scale");
    // World matrices are the locals chained: knob (1, 0, 0) in the lid's frame is 2 along y, above the lid.
    expect_near(graph.world[0].m, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}, "root world");
    // Each rotation row is multiplied by the scale of 2, and the translation sits in elements 12
    // to 14. The root neither turns nor scales, so the lid stands at (1, 2, 3) + (0, 0.5, 0) = (1,
    // 2.5, 3).
    expect_near(graph.world[1].m, {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 2.5f, 3, 1}, "lid world");
    // The knob's own matrix has no turn or scale, so its first three rows equal the lid's. Its
    // offset (1, 0, 0) is doubled to (2, 0, 0), turned to (0, 2, 0) and added to (1, 2.5, 3),
    // which gives (1, 4.5, 3).
    expect_near(graph.world[2].m, {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 4.5f, 3, 1}, "knob world");

    const PropertyBlob &data = read.unit->script_data;
    // Keys are looked up by the hash of their name below a given table. A missing key gives END,
    // which is no record, so each lookup is asserted before its value is read.
    const u32 kind = data.find(PropertyBlob::ROOT, IdString32("kind").id);
    ASSERT_NE(kind, PropertyBlob::END);
    EXPECT_STREQ(static_cast<const char *>(data.record_value(kind)), "crate");
    const u32 hit_points = data.find(PropertyBlob::ROOT, IdString32("hit_points").id);
    ASSERT_NE(hit_points, PropertyBlob::END);
    // The source writes a whole number, 10, yet the record holds an f32; reading it as an integer
    // would give the float's bit pattern.
    EXPECT_EQ(*static_cast<const f32 *>(data.record_value(hit_points)), 10.0f);
    // A nested object is found with find_table, and its result then takes the place of ROOT in the
    // next lookup. That is how gold is reached through loot.
    const u32 loot = data.find_table(PropertyBlob::ROOT, IdString32("loot").id);
    ASSERT_NE(loot, PropertyBlob::END);
    EXPECT_NE(data.find(loot, IdString32("gold").id), PropertyBlob::END);
}

// One light gives most keys and the other only its name, so together they cover both the values
// carried over and the defaults filled in.
TEST(UnitSource, LightsReachTheEngineWithTheirNodeTypeAndValuesAndDefaultsForTheRest)
{
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [ { name = "root" } { name = "lid", parent = "root" } ]
        lights = [
            { name = "lamp", node = "lid", type = "spot", color = [1, 0.5, 0.25], intensity = 2.5, falloff = [1, 4] }
            { name = "plain" }
        ]
    )");
    ASSERT_TRUE(compile_unit_source("lamp.unit", bytes));
    ReadUnit read(bytes);
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.unit->lights.size(), 2u);
    const LightTemplate &lamp = *read.unit->lights[0];
    EXPECT_EQ(lamp.name, IdString32("lamp").id);
    // The source names the node and the compiled light holds its index: lid is the second node, so
    // 1.
    EXPECT_EQ(lamp.node, 1u);
    // Types are numbered in the order omni, spot, box, directional, which makes spot 1.
    EXPECT_EQ(lamp.type, 1u);
    // Six values are compared: three of colour, then intensity, then the two falloff distances.
    // The values after them are not looked at for this light.
    expect_near(lamp.values, {1, 0.5f, 0.25f, 2.5f, 1, 4}, "lamp values");
    const LightTemplate &plain = *read.unit->lights[1];
    // With no node given the light goes on node 0, and with no type it is an omni light, type 0.
    EXPECT_EQ(plain.node, 0u);
    EXPECT_EQ(plain.type, 0u);
    // Here all eleven listed values are defaults, beginning with white, intensity 1 and a falloff
    // from 0 to 8. A change to a default in the compiler has to be made here too.
    expect_near(plain.values, {1, 1, 1, 1, 0, 8, 0, 0, 3.14159f, 0, 0.4f}, "plain values");
}

// The source has no key for the camera's mode or projection in these cases, so the mono mode, the
// perspective type and the field-of-view kind checked below are what the compiler fills in by
// itself.
TEST(UnitSource, CamerasReachTheEngineAsMonoPerspectiveCamerasWithTheirNodeRangesAndFieldOfView)
{
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [ { name = "root" } { name = "head", parent = "root" } ]
        cameras = [
            { name = "eye", node = "head", near_range = 0.5, far_range = 200, vertical_fov = 1.2 }
            { name = "plain" }
        ]
    )");
    ASSERT_TRUE(compile_unit_source("eye.unit", bytes));
    ReadUnit read(bytes);
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.unit->cameras.size(), 2u);
    struct Expected {
        const char *name;
        u32 node;
        f32 near_range, far_range, fov;
    };
    // The second row holds the defaults: node 0, a range from 0.1 to 1000, and a vertical field of
    // view of 0.785398 radians, which is a quarter of pi or 45 degrees.
    const Expected expected[] = {{"eye", 1, 0.5f, 200.0f, 1.2f}, {"plain", 0, 0.1f, 1000.0f, 0.785398f}};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        const CameraTemplate &c = *read.unit->cameras[i];
        EXPECT_EQ(c.name, IdString32(expected[i].name).id);
        EXPECT_EQ(c.node, expected[i].node);
        EXPECT_FLOAT_EQ(c.near_range, expected[i].near_range);
        EXPECT_FLOAT_EQ(c.far_range, expected[i].far_range);
        EXPECT_EQ(c.mode, CAMERA_MODE_MONO);
        EXPECT_EQ(c.projection_type, CAMERA_PROJECTION_PERSPECTIVE);
        // The template keeps a projection for each eye even in mono mode. The single vertical_fov
        // of the source must reach all of them, so none is left with an unset angle.
        for (const CameraProjection &eye : c.eyes) {
            EXPECT_FLOAT_EQ(eye.vertical_fov, expected[i].fov);
            EXPECT_EQ(eye.kind, PROJECTION_FIELD_OF_VIEW);
        }
    }
}

// Compares world matrices and not the separate parts, because a matrix can be split in more than
// one way: a mirroring can be put on one axis with a half turn or on all three axes. The node has
// no parent, so its world matrix is just its local pose put together again.
TEST(UnitSource, AMatrixPoseAndItsPartsGiveTheSameNode)
{
    // A quarter turn round z, scaled (2, 3, 4), at (5, 6, 7); and a mirroring one.
    const char *cases[][2] = {
        {"pose = [0 2 0 0, -3 0 0 0, 0 0 4 0, 5 6 7 1]",
         "position = [5, 6, 7], rotation = [0, 0, 0.70710678, 0.70710678], scale = [2, 3, 4]"},
        {"pose = [-1 0 0 0, 0 -1 0 0, 0 0 -1 0, 0 0 0 1]", "scale = [-1, -1, -1]"},
    };
    for (const auto &c : cases) {
        // Each form needs its own vector, as compiling replaces the text with the compiled unit.
        std::vector<u8> matrix = bytes_of(std::string("nodes = [{ name = \"n\", ") + c[0] + " }]");
        std::vector<u8> parts = bytes_of(std::string("nodes = [{ name = \"n\", ") + c[1] + " }]");
        ASSERT_TRUE(compile_unit_source("m.unit", matrix)) << c[0];
        ASSERT_TRUE(compile_unit_source("p.unit", parts)) << c[1];
        ReadUnit a(matrix), b(parts);
        ASSERT_TRUE(a.ok && b.ok);
        expect_near(a.unit->scene_graph.world[0].m,
                    std::vector<f32>(b.unit->scene_graph.world[0].m, b.unit->scene_graph.world[0].m + 16), c[0]);
    }
}

// The level is compiled with a unit compiled just before it, then read through the engine's
// accessors. One placed unit gives every key used here and the other only its resource, to show
// the defaults.
TEST(LevelSource, PlacedUnitsObjectSetsScriptDataAndTheLevelUnitReachTheEngine)
{
    std::vector<u8> crate = bytes_of("nodes = [{ name = \"root\" }]");
    ASSERT_TRUE(compile_unit_source("units/crate.unit", crate));
    // Answers with the compiled bytes of a unit, or null for a name it doesn't know. The name is
    // the path without ".unit". It hands out a pointer to crate, which must therefore stay alive
    // and unchanged while the level compiles.
    const FindUnit find = [&](const std::string &name) { return name == "units/crate" ? &crate : nullptr; };
    std::vector<u8> bytes = bytes_of(R"(
        object_sets = ["props", "lights"]
        units = [
            { unit = "units/crate", name = "first", position = [1, 2, 3], rotation = [0, 0, 1, 0],
              scale = [2, 2, 2], object_sets = ["lights"], script_data = { hp = 4 } }
            { unit = "units/crate" }
        ]
        level_unit = "units/crate"
        script_data = { title = "the yard", night = true }
    )");
    ASSERT_TRUE(compile_level_source("yard.level", find, bytes));
    // The accessors take a plain pointer to the start of the level and read records from it
    // directly, so the bytes are copied to a block allocated with 16-byte alignment.
    MemoryBlock block = default_allocator()->allocate(bytes.size(), 16);
    std::memcpy(block.pointer, bytes.data(), bytes.size());
    const void *level = block.pointer;
    // A null result means the level is accepted. It comes before every accessor, since those take
    // no size and could not notice a truncated block.
    ASSERT_EQ(LevelResource::validate(level, bytes.size(), *default_allocator()), nullptr);
    ASSERT_EQ(LevelResource::num_units(level), 2u);
    const LevelUnitRecord *units = LevelResource::unit_table(level);
    EXPECT_EQ(units[0].resource, IdString64("units/crate").id);
    EXPECT_EQ(units[0].name, IdString64("first").id);
    // A named unit has the hash of its name both as its name and as its id. Units use 64-bit
    // hashes here, while object sets below are asked for by 32-bit ones.
    EXPECT_EQ(units[0].id, IdString64("first").id);
    expect_near(&units[0].position.x, {1, 2, 3}, "position");
    expect_near(&units[0].rotation.x, {0, 0, 1, 0}, "rotation");
    expect_near(&units[0].scale.x, {2, 2, 2}, "scale");
    // Zero stands for a unit without a name.
    EXPECT_EQ(units[1].name, 0u);
    expect_near(&units[1].scale.x, {1, 1, 1}, "default scale");
    ASSERT_EQ(LevelResource::num_object_sets(level), 2u);
    // Object sets keep the order of the source, so index 1 is the second name listed.
    EXPECT_STREQ(LevelResource::object_set_name(level, 1), "lights");
    EXPECT_TRUE(LevelResource::unit_in_object_set(level, 0, IdString32("lights").id));
    EXPECT_FALSE(LevelResource::unit_in_object_set(level, 0, IdString32("props").id));
    // A unit that lists no sets is in none of them, not in all.
    EXPECT_FALSE(LevelResource::unit_in_object_set(level, 1, IdString32("lights").id));
    // Only a unit with script data of its own has a data pointer; the other gets null.
    EXPECT_NE(LevelResource::unit_data(level, 0), nullptr);
    EXPECT_EQ(LevelResource::unit_data(level, 1), nullptr);
    // The level's script data begins with a 32-bit count of its values, here title and night. It
    // is copied out with memcpy, which asks nothing of the pointer's alignment.
    u32 values = 0;
    std::memcpy(&values, LevelResource::data(level), 4);
    EXPECT_EQ(values, 2u);
    const LevelHeader &header = LevelResource::header(level);
    // The level unit is carried inside the level as the complete compiled unit, byte for byte, at
    // an offset from the start of the block. The size is asserted first because the comparison
    // reads that many bytes.
    ASSERT_EQ(header.level_unit_size, crate.size());
    EXPECT_EQ(std::memcmp(static_cast<const u8 *>(level) + header.level_unit_offset, crate.data(), crate.size()), 0);
    default_allocator()->deallocate(block.pointer);
}

TEST(LevelSource, NavigationMeshesFromConfigTextAndObjFilesReachTheLevel)
{
    const FindUnit find = [](const std::string &) { return nullptr; };
    // Face corners are written as vertex/texture/normal and count from 1, negative ones back from
    // the newest vertex. With six vertices -4 is vertex 3, so the second face is 2, 5, 6, 3, or 1,
    // 4, 5, 2 counted from 0, just as in the config text.
    const ReadSourceFile read = [](const std::string &path, std::string &text) {
        // Two quads sharing the edge 2-3 (OBJ numbers), with texture and normal numbers to ignore.
        text = "# two cells\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\nvn 0 0 1\n"
               "f 1/1/1 2/2/1 3/3/1 4/4/1\nf 2//1 5//1 6//1 -4//1\n";
        // The return value says whether the file exists, so a changed path would make the compile
        // fail even though the text is filled in.
        return path == "nav/yard.obj";
    };
    // Both sources describe the same two cells, and so one set of checks serves them both.
    const char *sources[] = {
        "navigation = { vertices = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0], [2, 1, 0]]\n"
        "               polygons = [[0, 1, 2, 3], [1, 4, 5, 2]] }",
        "navigation = { obj = \"nav/yard.obj\" }",
    };
    for (const char *text : sources) {
        SCOPED_TRACE(text);
        std::vector<u8> bytes = bytes_of(text);
        ASSERT_TRUE(compile_level_source("yard.level", find, bytes, read));
        MemoryBlock block = default_allocator()->allocate(bytes.size(), 16);
        std::memcpy(block.pointer, bytes.data(), bytes.size());
        ASSERT_EQ(LevelResource::validate(block.pointer, bytes.size(), *default_allocator()), nullptr);
        // The load's word: the bound of the navigation data.
        static_cast<LevelHeader *>(block.pointer)->block_size = u32(bytes.size());
        u64 size = 0;
        const void *data = LevelResource::navigation_data(block.pointer, size);
        NavigationMesh mesh;
        EXPECT_TRUE(mesh.construct(*default_allocator(), Matrix4x4::identity(), data, size, "yard"));
        EXPECT_EQ(mesh.polygon_count(), 2u);
        // The second cell covers x from 1 to 2 and y from 0 to 1, so this point lies in its
        // middle.
        EXPECT_EQ(mesh.find_polygon({1.5f, 0.5f, 0.0f}), 1);
        // A polygon has at most six vertices, so six entries are enough for any. There is one per
        // edge: edge 1 of the first cell runs from vertex 1 to vertex 2, the edge it shares with
        // the second cell, hence neighbours[1] is 1.
        u16 neighbours[6];
        ASSERT_EQ(mesh.polygon_neighbours(0, neighbours), 4u);
        EXPECT_EQ(neighbours[1], 1);
        // The mesh is taken down before the block it was constructed from is freed.
        mesh.destroy();
        default_allocator()->deallocate(block.pointer);
    }
}

struct Refused {
    // Picks the compiler: true compiles the text as bad.level, false as bad.unit.
    bool level;
    // The line breaks inside the text matter, as they set the line number the message must show.
    const char *text;
    const char *message; // a part of stderr: file, line and key, then why
};

// Builds the same two items twice, from source text and by hand in a LevelDesc, and expects
// identical bytes. A field added to the format must be handled on both sides.
TEST(LevelSource, SoundScapeItemsGiveTheWritersBlockAndReadBackAsPlaced)
{
    const FindUnit find = [](const std::string &) { return nullptr; };
    std::vector<u8> bytes = bytes_of(R"(
        object_sets = ["night"]
        sound_scape = [
            { event = "birds", radius = 2.5, position = [1, 2, 3] }
            { event = "water", shape = "box", half_extents = [4, 1, 0.5], rotation = [0, 0, 0.70710678, 0.70710678],
              position = [0, -6, 0], range = 30, placement = "RANDOM_IN_SHAPE", min_distance = 2, max_distance = 1,
              min_wait = 3, max_wait = 5, object_sets = ["night"] }
        ]
    )");
    ASSERT_TRUE(compile_level_source("yard.level", find, bytes));

    test::LevelDesc desc;
    desc.object_sets = {"night"};
    desc.sound_scape_items.resize(2);
    test::LevelSoundScapeItemDesc &birds = desc.sound_scape_items[0];
    birds.event = IdString32("birds").id;
    // A sphere keeps its radius in x and leaves y and z at zero; a box uses all three for its half
    // extents. The shape is not given in the source, so sphere is the default.
    birds.size = {2.5f, 0, 0};
    birds.pose[12] = 1;
    birds.pose[13] = 2;
    birds.pose[14] = 3;
    test::LevelSoundScapeItemDesc &water = desc.sound_scape_items[1];
    water.event = IdString32("water").id;
    water.shape = 1;
    water.size = {4, 1, 0.5f};
    water.range = 30;
    // RANDOM_IN_SHAPE is stored as 1.
    water.positioning = 1;
    water.min_distance = 2;
    water.max_distance = 2; // raised to the minimum
    water.min_wait = 3;
    water.max_wait = 5;
    water.object_sets = {IdString32("night").id};
    MemoryBlock block = default_allocator()->allocate(bytes.size(), 16);
    std::memcpy(block.pointer, bytes.data(), bytes.size());
    ASSERT_EQ(LevelResource::validate(block.pointer, bytes.size(), *default_allocator()), nullptr);
    static_cast<LevelHeader *>(block.pointer)->block_size = u32(bytes.size());
    u64 size = 0;
    const u8 *data = LevelResource::sound_scape_data(block.pointer, size);
    ASSERT_NE(data, nullptr);
    u32 count = 0;
    std::memcpy(&count, data, 4);
    ASSERT_EQ(count, 2u);
    // The data is a 4-byte count followed by items 108 bytes apart. Two items take 220 bytes,
    // which covers the pose read next.
    ASSERT_GE(size, 4u + 2 * 108u);
    f32 pose[16];
    // Skips the count, the first item and the 4 bytes that stand before the pose in the second
    // one.
    std::memcpy(pose, data + 4 + 108 + 4, sizeof(pose));
    // A quarter turn about z: the box's x axis along world y.
    expect_near(pose, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, -6, 0, 1}, "the box's pose");
    // The compiled pose comes from a quaternion and may differ from exact zeros and ones in its
    // last bits. Having been checked within a tolerance, it is copied into the description so that
    // the byte comparison below can be exact.
    std::memcpy(water.pose.data(), pose, sizeof(pose));
    EXPECT_TRUE(LevelResource::object_sets_of(block.pointer, LevelObjectSetKind::SoundItem, 0).count == 0);
    EXPECT_TRUE(LevelResource::object_sets_of(block.pointer, LevelObjectSetKind::SoundItem, 1).count == 1);
    // Compares with the original vector and not with the block, whose block_size was overwritten
    // above.
    EXPECT_EQ(test::write_level(desc).bytes, bytes) << "the source form gives the writer's bytes";
    default_allocator()->deallocate(block.pointer);
}

TEST(UnitAndLevelSources, RefusedSourcesNameTheFileTheLineAndTheKey)
{
    // Some cases turn on a detail. 1e39 is a valid double but exceeds the largest f32, about
    // 3.4e38, so it counts as not finite. A parent that appears later in the list is refused like
    // one that doesn't exist, because parents must come first. For a bad OBJ file the message
    // carries two line numbers, the level's and then the file's own.
    const Refused cases[] = {
        {false, "nodes = [\n{ name = \"root\" }\n{ name = \"lid\", parent = \"rot\" }]",
         "bad.unit:3: nodes[1].parent: no node named \"rot\" before this one"},
        {false, "nodes = [\n{ name = \"a\", parent = \"b\" }\n{ name = \"b\" }]",
         "bad.unit:2: nodes[0].parent: no node named \"b\" before this one"},
        {false, "nodes = [{ name = \"a\",\n pose = [1 0 0 0 0 1 0 0 0 0 1 0 0 0 1] }]",
         "bad.unit:2: nodes[0].pose: holds 16 numbers, not 15"},
        {false, "nodes = [{ name = \"a\", pose = [1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 0] }]",
         "bad.unit:1: nodes[0].pose: the fourth number of each row must be 0, 0, 0 and 1"},
        {false, "nodes = [{ name = \"a\", pose = [1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1], position = [1, 2, 3] }]",
         "nodes[0].pose: give either a pose or a position, rotation and scale, not both"},
        {false, "nodes = [{ name = \"a\",\n\n rotation = [0, 0, 0, 0] }]",
         "bad.unit:3: nodes[0].rotation: a rotation quaternion cannot be zero"},
        {false, "nodes = [{ name = \"a\", position = [1, \"2\", 3] }]",
         "bad.unit:1: nodes[0].position[1]: not a finite number"},
        {false, "nodes = [{ name = \"a\", position = [1e39, 0, 0] }]", "nodes[0].position[0]: not a finite number"},
        {false, "nodes = [{ name = \"a\" }\n{ name = \"a\" }]", "bad.unit:2: nodes[1].name: a second node named \"a\""},
        {false, "nodes = [{ nam = \"a\" }]", "bad.unit:1: nodes[0].nam: unknown key; a node takes name, parent"},
        {false, "nodes = []", "bad.unit:1: nodes: a unit has 1 to 65536 nodes"},
        {false, "script_data = {}", "bad.unit:1: nodes: a unit needs a list of nodes"},
        {false, "nodes = [{ name = \"a\" }]\nscript_data = { list = [1] }",
         "bad.unit:2: script_data.list: script data holds booleans, numbers, texts and objects of them"},
        {false, "nodes = [{ name = \"a\" ", "bad.unit: Parse error"},
        {false, "nodes = [{ name = \"a\" }]\nlights = [{ name = \"l\",\n type = \"sun\" }]",
         "bad.unit:3: lights[0].type: \"sun\" is none of omni, spot, box, directional"},
        {false, "nodes = [{ name = \"a\" }]\nlights = [{ name = \"l\", node = \"b\" }]",
         "bad.unit:2: lights[0].node: no node named \"b\""},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{ name = \"c\",\n node = \"b\" }]",
         "bad.unit:3: cameras[0].node: no node named \"b\""},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{ name = \"c\",\n near_range = 0 }]",
         "bad.unit:3: cameras[0].near_range: a camera's near range is above 0"},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{ name = \"c\", near_range = 5,\n far_range = 5 }]",
         "bad.unit:3: cameras[0].far_range: a camera's far range is beyond its near range"},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{ name = \"c\",\n vertical_fov = 4 }]",
         "bad.unit:3: cameras[0].vertical_fov: a vertical field of view is between 0 and pi radians"},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{ name = \"c\",\n far_range = \"far\" }]",
         "bad.unit:3: cameras[0].far_range: not a finite number"},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{\n fov = 1 }]", "bad.unit:3: cameras[0].fov: unknown key"},
        {false, "nodes = [{ name = \"a\" }]\ncameras = [{ node = \"a\" }]",
         "bad.unit:2: cameras[0]: \"name\" is missing"},
        {true, "units = [\n{ unit = \"units/barrel\" }]",
         "bad.level:2: units[0].unit: no unit \"units/barrel\" (a \"units/barrel.unit\" source"},
        {true, "units = [{ position = [1, 2, 3] }]", "bad.level:1: units[0]: \"unit\" is missing"},
        {true, "units = [{ unit = \"units/crate\",\n object_sets = [\"night\"] }]",
         "bad.level:2: units[0].object_sets[0]: \"night\" is not one of the level's object_sets"},
        {true, "level_unit = \"units/ground\"", "bad.level:1: level_unit: no unit \"units/ground\""},
        {true, "script_data = {\n deep = { a = 1 } }",
         "bad.level:2: script_data.deep: a level's script data holds booleans, numbers and texts"},
        {true, "units = [{ unit = \"units/crate\", name = \"x\" }\n{ unit = \"units/crate\", name = \"x\" }]",
         "bad.level:2: units[1].name: a second unit named \"x\""},
        {true, "object_sets = [\"a\", \"a\"]", "bad.level:1: object_sets[1]: \"a\" is listed twice"},
        {true, "[1, 2]", "bad.level:1: the source is not an object of keys"},
        {true, "navigation = {\n vertices = [[0, 0, 0], [1, 0, 0], [1, 1, 0]]\n polygons = [\n[0, 1, 2]\n[0, 2, 3]] }",
         "bad.level:5: navigation.polygons[1]: names vertex 3 of 3 (vertices count from 0)"},
        {true, "navigation = { vertices = [[0, 0, 0], [1, 0, 0], [1, 1, 0]],\n polygons = [[0, 1]] }",
         "bad.level:2: navigation.polygons[0]: a polygon has 3 to 6 vertices, not 2"},
        {true, "navigation = { vertices = [[0, 0]],\n polygons = [] }",
         "bad.level:1: navigation.vertices[0]: a vertex is three finite numbers [x, y, z]"},
        {true, "navigation = {\n obj = \"nav/none.obj\" }", "bad.level:2: navigation.obj: no file \"nav/none.obj\""},
        {true, "navigation = {\n\n obj = \"nav/bad.obj\" }",
         "bad.level:3: navigation.obj: \"nav/bad.obj\" line 4: a face names a vertex the file has not given (it has 3"},
        {true, "navigation = { polygons = [] }", "bad.level:1: navigation: a navigation mesh is"},
        {true, "sound_scape = [\n{ radius = 1 }]", "bad.level:2: sound_scape[0]: \"event\" is missing"},
        {true, "sound_scape = [{ event = \"a\",\n shape = \"cone\" }]",
         "bad.level:2: sound_scape[0].shape: \"cone\" is not a shape (\"sphere\" or \"box\")"},
        {true, "sound_scape = [{ event = \"a\",\n placement = \"NEAR\" }]",
         "bad.level:2: sound_scape[0].placement: \"NEAR\" is not a placement"},
        {true, "sound_scape = [{ event = \"a\", shape = \"box\",\n radius = 2 }]",
         "bad.level:2: sound_scape[0].radius: a box takes half_extents"},
        {true, "sound_scape = [{ event = \"a\",\n range = -1 }]",
         "bad.level:2: sound_scape[0].range: a number of at least 0"},
        {true, "sound_scape = [{ event = \"a\",\n object_sets = [\"day\"] }]",
         "bad.level:2: sound_scape[0].object_sets[0]: \"day\" is not one of the level's object_sets"},
        {true, "sound_scape = [{ event = \"a\",\n volume = 3 }]",
         "bad.level:2: sound_scape[0].volume: unknown key; a sound-scape item takes event"},
    };
    // Level cases that place units/crate need it to exist, so that they fail on the key under test
    // and not on a missing unit.
    std::vector<u8> crate = bytes_of("nodes = [{ name = \"root\" }]");
    ASSERT_TRUE(compile_unit_source("units/crate.unit", crate));
    const FindUnit find = [&](const std::string &name) { return name == "units/crate" ? &crate : nullptr; };
    // Three vertices and a face that names a fourth. Any other path is reported as not found,
    // which serves the nav/none.obj case.
    const ReadSourceFile read_obj = [](const std::string &path, std::string &text) {
        text = "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 4\n";
        return path == "nav/bad.obj";
    };
    for (const Refused &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        // Capturing must be ended by GetCapturedStderr before the next round starts another.
        // Nothing between the two may leave the loop, and the checks use EXPECT so that a failing
        // case doesn't hide the ones after it.
        testing::internal::CaptureStderr();
        const bool compiled =
            c.level ? compile_level_source("bad.level", find, bytes, read_obj) : compile_unit_source("bad.unit", bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        // Looks for the message anywhere in the output, so a case may leave out the file name or
        // the end of a long message.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

} // namespace unit_level_source_test
} // namespace ironfern::data_tool
