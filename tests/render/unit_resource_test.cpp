/*
 * Writes unit descriptions from the fixtures to bytes with write_unit_resource and reads them back
 * through ReadUnit, checking either the fields that arrive or the text of the refusal. Damage
 * enters in two ways: the description is changed before it is written, or corrupt_u32 overwrites
 * one named value in the finished bytes. ReadUnit owns its unit and counts live blocks after
 * deleting it, so refused reads are tested for leaks too. ChannelGeometry skips the byte format
 * and fills a vertex declaration directly. The physics tests start from a unit that was read and
 * record which mesh objects it asks for and gives back.
 */
#include "render/unit_resource.h"

#include "physics/physics_sdk.h"
#include "render/actor_data.h"
#include "resource/memory_input_stream.h"
#include "support/test_allocator.h"
#include "support/unit_resource_fixture.h"
#include "writers/flow_writer.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace ironfern {
namespace unit_resource_test {

using namespace test;

// Reads bytes into a fresh UnitResource; the error text of a refusal lands in error.
struct ReadUnit {
    // Declared first and so destroyed last: the destructor body needs it to delete the unit and
    // then to count what is left.
    TestAllocator allocator{"unit"};
    UnitResource *unit = nullptr;
    std::string error;
    bool ok = false;

    explicit ReadUnit(const std::vector<u8> &bytes)
    {
        // The stream and the reader are locals, gone when the constructor returns, so only what
        // the unit itself kept can still be live when the destructor counts blocks.
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        unit = allocator.make_new<UnitResource>(allocator);
        const char *reason = nullptr;
        // The unit is kept whatever the result, so after a refusal it may be only partly filled,
        // and deleting it in that state has to work.
        ok = unit->read(reader, reason);
        // The reason stays null unless read sets it, and building a std::string from null is
        // undefined, hence the fallback to an empty text.
        error = reason ? reason : "";
    }
    ~ReadUnit()
    {
        allocator.make_delete(unit);
        // Checked after good and refused reads alike; a block forgotten on an early return inside
        // read shows up here as a count above zero.
        EXPECT_EQ(allocator.live_blocks(), 0u) << "the resource leaked";
    }
};

// The smallest fixture: three nodes and no objects. Sections without content must come back empty,
// while the script data still carries its default block.
TEST(UnitResourceRead, ASceneGraphOnlyUnitReadsBackWithAnEmptyObjectTable)
{
    ReadUnit read(write_unit_resource(scene_graph_only_unit()).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    const UnitResource &unit = *read.unit;
    EXPECT_TRUE(unit.geometries.empty());
    EXPECT_TRUE(unit.meshes.empty());
    ASSERT_EQ(unit.scene_graph.node_count, 3u);
    // Kind and parent share one word in the bytes, the kind in the low 16 bits and the parent in
    // the high 16. Node 2 hangs from node 1 with kind 1, which is the word 1 | 1u << 16.
    EXPECT_EQ(unit.scene_graph.link_kind_of(2), 1u);
    EXPECT_EQ(unit.scene_graph.parent_of(2), 1u);
    EXPECT_EQ(unit.scene_graph.local[1].position.x, 2.0f);
    EXPECT_EQ(unit.scene_graph.world[2].m[12], 5.0f);
    EXPECT_EQ(unit.scene_graph.names[1].id, 0x1002u);
    EXPECT_EQ(unit.state_machine.length(), 0u);
    // The default script data: an 8-byte root block whose first word is -1.
    EXPECT_EQ(unit.script_data.size(), 8u);
    EXPECT_EQ(*reinterpret_cast<const u32 *>(unit.script_data.bytes()), 0xffffffffu);
}

// The sections follow each other in one stream, so a section read with a wrong length shifts what
// comes after it and later expectations fail too.
TEST(UnitResourceRead, EverySectionOfTheFullFixtureReadsBack)
{
    const UnitResourceDesc desc = full_unit();
    ReadUnit read(write_unit_resource(desc).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    const UnitResource &unit = *read.unit;

    // Sizes are asserted before the elements are indexed, so a wrong count ends the test instead
    // of reading past the array.
    ASSERT_EQ(unit.geometries.size(), 2u);
    const MeshGeometry &g0 = *unit.geometries[0];
    EXPECT_EQ(g0.vertex_buffer.vertex_count, 4u);
    EXPECT_EQ(g0.vertex_buffer.stride, 24u);
    EXPECT_EQ(g0.declaration.channel_count, 2u);
    EXPECT_EQ(g0.index_buffer.index_count, 6u);
    EXPECT_EQ(g0.batches.size(), 2u);
    EXPECT_EQ(g0.batches[1].material_slot, 1u);
    EXPECT_EQ(g0.material_slots[1], 0x101u);
    EXPECT_EQ(g0.bounding_volume[3], 4.0f);
    // This geometry has 32-bit indices, while geometry 0 has 16-bit ones: its 6 indices take 12
    // bytes.
    EXPECT_EQ(unit.geometries[1]->index_size(), 4u);
    // Handles for no device object until the load creates them.
    EXPECT_EQ(g0.declaration.handle, MeshGeometry::NO_DECLARATION);

    ASSERT_EQ(unit.skins.size(), 1u);
    EXPECT_EQ(unit.skins[0]->offsets[1].m[12], 3.0f);
    EXPECT_EQ(unit.skins[0]->bone_sets.size(), 2u);
    EXPECT_EQ(unit.skins[0]->bone_sets[1][0], 1u);

    ASSERT_EQ(unit.meshes.size(), 2u);
    // Pointers are compared, not contents: a mesh refers to the very object in the unit's own
    // table, which the reader looked up from the reference in the bytes.
    EXPECT_EQ(unit.meshes[0]->geometry, unit.geometries[0]);
    EXPECT_EQ(unit.meshes[0]->skin, unit.skins[0]);
    EXPECT_EQ(unit.meshes[1]->geometry, unit.geometries[1]);
    EXPECT_EQ(unit.meshes[1]->skin, nullptr);

    ASSERT_EQ(unit.actors.size(), 1u);
    const UnitActorTemplate &actor = *unit.actors[0];
    EXPECT_EQ(actor.settings_override, 2.5f);
    ASSERT_EQ(actor.shapes.size(), 6u);
    EXPECT_EQ(actor.shapes[0].geometry[0], 10u);
    EXPECT_EQ(actor.shapes[1].geometry[2], 30u);
    EXPECT_EQ(actor.shapes[2].geometry[2], 0u) << "a capsule has two values";
    // Shapes 3 to 5 carry cooked bytes, and create_physics_meshes makes objects from these three
    // only.
    EXPECT_EQ(actor.shapes[3].cooked_data.size(), 3u);
    // The height field's stream holds its second field first.
    EXPECT_EQ(actor.shapes[5].geometry[0], 20u);
    EXPECT_EQ(actor.shapes[5].geometry[1], 15u);
    EXPECT_EQ(actor.shapes[5].geometry_flag, 7u);
    EXPECT_EQ(actor.actor_values[5], 6.0f);

    ASSERT_EQ(unit.cameras.size(), 1u);
    EXPECT_EQ(unit.cameras[0]->mode, 1u);
    EXPECT_EQ(unit.cameras[0]->eyes[0].vertical_fov, 0.8f);
    EXPECT_EQ(unit.cameras[0]->eyes[1].kind, 2u);
    ASSERT_EQ(unit.lights.size(), 1u);
    EXPECT_EQ(unit.lights[0]->type, 1u);
    EXPECT_EQ(unit.lights[0]->flags, 1u);
    EXPECT_EQ(unit.lights[0]->material, 0x5555u);
    EXPECT_EQ(unit.lights[0]->values[10], 0.001f);
    ASSERT_EQ(unit.lod_objects.size(), 1u);
    EXPECT_EQ(unit.lod_objects[0]->steps[1].meshes[0], 1u);

    ASSERT_EQ(unit.terrains.size(), 1u);
    const TerrainDescription &terrain = *unit.terrains[0];
    EXPECT_EQ(terrain.layer_count, 2u);
    EXPECT_EQ(terrain.layers[1].name, 0x7101u);
    EXPECT_EQ(terrain.layers[1].channels[0].channel.entries[0].name, 0x7201u);
    EXPECT_EQ(terrain.layers[1].record_count, 2u);
    EXPECT_EQ(terrain.patches.size(), 6u);
    EXPECT_EQ(terrain.data.size(), 4u);

    ASSERT_EQ(unit.joints.size(), 2u);
    EXPECT_EQ(unit.joints[0].extra, 99u);
    EXPECT_EQ(unit.joints[1].values[24], 25u);
    EXPECT_EQ(unit.joints[1].extra, 0u);
    EXPECT_EQ(unit.movers[0].settings[5], 6u);
    EXPECT_STREQ(unit.named_string_pairs[0].second.c_str(), "value");
    EXPECT_STREQ(unit.named_string_pairs[1].first.c_str(), "");
    EXPECT_EQ(unit.has_bones, 1u);
    EXPECT_STREQ(unit.state_machine.c_str(), "units/state_machine");
    EXPECT_EQ(unit.flow_data.size(), 48u);
    EXPECT_EQ(unit.flow_data[44], 7u);
    // The expected size is taken from the flow writer plus eight bytes, so it follows the writer
    // if the size of an empty flow changes.
    EXPECT_EQ(unit.flow_resource.size(), test::write_flow({}).bytes.size() + 8);
    // The discarded physics block is read in full and freed at the end.
    EXPECT_EQ(unit.discarded_physics_block.capacity(), 0u);
    EXPECT_EQ(unit.physics_data.size(), 16u);
    // The start address must be a multiple of 128, more than an ordinary heap block promises, so
    // the address itself is tested.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(unit.physics_data.data()) % 128, 0u);
    EXPECT_EQ(unit.default_material, 0xc0ffeeu);
    EXPECT_EQ(unit.cloth_data.size(), 1u);
    ASSERT_EQ(unit.vehicles.size(), 1u);
    EXPECT_EQ(unit.vehicles[0]->pairs.size(), 4u);
    ASSERT_EQ(unit.vehicles[0]->parts.size(), 2u);
    EXPECT_EQ(unit.vehicles[0]->parts[1].tail[13], 15u);
    EXPECT_EQ(unit.vehicles[0]->parts[1].list[0], 14u);
    EXPECT_EQ(unit.bones_resource, 0xb0be5u);

    // The lookups turn a name id into a position in the matching array, or -1 if nothing has that
    // name: 0x8002 is the second joint and gives 1, while 0x3002 names no actor.
    EXPECT_EQ(unit.joint_index(0x8002), 1);
    EXPECT_EQ(unit.mover_index(0x9001), 0);
    EXPECT_EQ(unit.actor_index(0x3001), 0);
    EXPECT_EQ(unit.actor_index(0x3002), -1);
    EXPECT_EQ(unit.visibility_group_index(0xb002), 1);
    EXPECT_EQ(unit.simple_animation_group_index(0x10), 0);
    EXPECT_EQ(unit.material_slot_index(0x101), 1);
    EXPECT_EQ(unit.material_slot_index(0x102), -1);
}

// One damaged field of the full fixture each; the reader refuses it and names what.
TEST(UnitResourceRead, SingleCorruptionsAreRefusedWithTheirReason)
{
    // Object references count from 1, geometries first and skins after them. With two geometries
    // and one skin, 1 and 2 are geometries, 3 is the skin, and G + S + 1 = 4 is the first value
    // past the table.
    const u32 G = u32(full_unit().geometries.size()), S = u32(full_unit().skins.size());
    struct Case {
        const char *field;
        u32 value;
        // A part of the expected error text; null marks a value that the reader must accept.
        const char *reason;
    };
    // Geometry 0 has 4 vertices of 24 bytes, 96 in all, so 5 vertices would need 120 bytes and a
    // stride of 12 only 48. Its 6 indices take 12 bytes; a count of 5 asks for 10 and the 32-bit
    // format for 24. Three triangles need 9 of the 6 indices. A kind-1 link needs a parent index
    // below the node's own.
    const Case cases[] = {
        {"mesh[0].geometry", G + S + 1, "reference"},        // past the object table
        {"mesh[1].geometry", G + 1, "reference"},            // a skin where a geometry belongs
        {"mesh[0].skin", 1, "reference"},                    // a geometry where a skin belongs
        {"node[1].link", 1 | 1u << 16, "parent"},            // a kind-1 parent at its own index
        {"node[2].link", 1 | 2u << 16, "parent"},            // and past it
        {"node[2].link", 4 | 1u << 16, "link kind 4"},       // no such link kind
        {"node[2].link", 3 | 9u << 16, nullptr},             // a detached node keeps any parent index
        {"node[2].link", 2 | 5u << 16, "link kind 2"},       // linked to a graph the resource cannot name
        {"node[0].link", 2 | 0u << 16, "link kind 2"},       //
        {"geometry[0].channels", 17, "17 vertex channels"},  // more than the declaration holds
        {"geometry[0].channel[1].type", 18, "type 18"},      // no such channel type
        {"geometry[0].channel[0].semantic", 8, "semantic"},  // no such semantic
        {"geometry[0].vertex_count", 5, "vertex bytes"},     // vertex bytes != count x stride
        {"geometry[0].stride", 12, "vertex bytes"},          //
        {"geometry[0].index_count", 5, "index bytes"},       // index bytes != count x 2
        {"geometry[0].index_format", 1, "index bytes"},      // 12 bytes are not 6 32-bit indices
        {"geometry[1].vertex_count", 2, "vertex bytes"},     //
        {"geometry[0].batch[1].material_slot", 2, "batch"},  // slot past the slot names
        {"geometry[0].batch[0].triangle_count", 3, "batch"}, // past the index buffer
        {"geometry[0].batch[0].bone_set", 2, "bone set"},    // past the skin's bone sets
        {"skin[0].bone_set[0]", 3, "bone set"},              // count passes the data
        {"mesh[0].node", 3, "node 3"},                       // template nodes < node count
        {"actor[0].node", 7, "node 7"},                      //
        {"camera[0].node", 3, "node 3"},                     //
        {"light[0].node", 0xffffffff, "node"},               //
        {"lod[0].node", 3, "node"},                          //
        {"camera[0].mode", 2, "mode 2"},                     // enumerators in range
        {"light[0].type", 4, "type 4"},                      //
        {"lod[0].step[0].meshes", 0, nullptr},               // an empty step is fine
        {"terrain[0].layers", 17, "17 layers"},              // at most 16 layers
        {"terrain[0].layer[0].records", 9, "9 records"},     // of at most 8 records
        {"nodes", 65537, "65537 scene-graph nodes"},         // at most 65,536 nodes
    };
    for (const Case &c : cases) {
        // Written afresh for each case, so damage never adds up and a refusal can come only from
        // the one changed field.
        UnitWritten written = write_unit_resource(full_unit());
        corrupt_u32(written, c.field, c.value);
        ReadUnit read(written.bytes);
        // Handled before the search below, because find must not be given a null pointer.
        if (!c.reason) {
            EXPECT_TRUE(read.ok) << c.field << ": " << read.error;
            continue;
        }
        EXPECT_FALSE(read.ok) << c.field;
        EXPECT_NE(read.error.find(c.reason), std::string::npos) << c.field << ": " << read.error;
    }
}

// A NaN or an infinity anywhere in a node's local pose or world matrix is refused, naming the node.
TEST(UnitResourceRead, NodePosesThatAreNotFiniteAreRefused)
{
    const f32 inf = std::numeric_limits<f32>::infinity(), nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        bool world;
        u32 index;
        f32 value;
    };
    // NaN needs cases of its own: it compares false with every bound, so a range test written the
    // wrong way round would let it through.
    const Case cases[] = {{false, 0, nan}, {false, 10, inf}, {false, 14, -inf}, {true, 12, nan}, {true, 5, inf}};
    for (const Case &c : cases) {
        // Only node 1 is damaged and its neighbours stay finite, so the message has to name the
        // right node.
        UnitResourceDesc desc = scene_graph_only_unit();
        (c.world ? desc.nodes[1].world[c.index] : desc.nodes[1].local[c.index]) = c.value;
        ReadUnit read(write_unit_resource(desc).bytes);
        EXPECT_FALSE(read.ok) << c.world << " " << c.index;
        EXPECT_NE(read.error.find("node 1 has a pose that is not finite"), std::string::npos) << read.error;
    }
}

TEST(UnitResourceRead, MeshIndicesOfLODStepsAndVisibilityGroupsMustNameMeshes)
{
    // The fixture has two meshes, so 0 and 1 are valid and 2 is the first index to be refused; the
    // message gives the index and the count.
    UnitResourceDesc lod = full_unit();
    lod.lod_objects[0].steps[1].meshes = {2};
    ReadUnit bad_lod(write_unit_resource(lod).bytes);
    EXPECT_FALSE(bad_lod.ok);
    EXPECT_NE(bad_lod.error.find("mesh 2 of 2"), std::string::npos) << bad_lod.error;

    UnitResourceDesc group = full_unit();
    group.visibility_groups[1].list = {5};
    ReadUnit bad_group(write_unit_resource(group).bytes);
    EXPECT_FALSE(bad_group.ok);
    EXPECT_NE(bad_group.error.find("mesh 5 of 2"), std::string::npos) << bad_group.error;

    UnitResourceDesc index = full_unit();
    // The index data is held as bytes, so byte 2 is the low byte of the second 16-bit index. Four
    // vertices allow 0 to 3.
    index.geometries[0].index_data[2] = 4; // index 1 becomes 4 of 4 vertices
    ReadUnit bad_index(write_unit_resource(index).bytes);
    EXPECT_FALSE(bad_index.ok);
    EXPECT_NE(bad_index.error.find("index"), std::string::npos) << bad_index.error;

    UnitResourceDesc script = full_unit();
    script.script_data = {1, 2, 3};
    ReadUnit bad_script(write_unit_resource(script).bytes);
    // Only the refusal is checked here, not its wording.
    EXPECT_FALSE(bad_script.ok);
}

TEST(UnitResourceRead, AStringOfLengthZeroLeavesTheStringEmptyAndTheLeadingWordIsIgnored)
{
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.leading_word = 0xffffffff;
    desc.named_string_pairs = {{1, "", ""}};
    ReadUnit read(write_unit_resource(desc).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    // EXPECT_STREQ tells a null pointer from an empty string, so c_str() must return a real, empty
    // text.
    EXPECT_STREQ(read.unit->named_string_pairs[0].first.c_str(), "");
}

// Builds a geometry whose channels are the given types and semantics and answers channel offsets.
struct ChannelGeometry {
    TestAllocator allocator{"channels"};
    MeshGeometry geometry{allocator};
    ChannelGeometry(std::initializer_list<std::pair<u32, u32>> channels) // {semantic, type}
    {
        // The channel count doubles as the next free slot and is not checked against the table,
        // which holds 16 slots; longer lists must not be passed.
        for (auto [semantic, type] : channels)
            geometry.declaration.slots[geometry.declaration.channel_count++] = {semantic, type, 0, 0, 0};
        // The contents do not matter. The array only gives a base address, and 64 bytes reach past
        // every channel used in these tests.
        geometry.vertex_data.resize(64);
    }
    // Returns the distance from the start of the vertex data, with -1 for a null pointer so that a
    // missing channel differs from one at offset 0.
    i64 offset_of(u32 semantic) const
    {
        const u8 *p = geometry.channel_data(semantic);
        return p ? p - geometry.vertex_data.data() : -1;
    }
};

TEST(MeshGeometryChannels, ChannelTableCases)
{
    struct Case {
        std::initializer_list<std::pair<u32, u32>> channels;
        u32 semantic;
        i64 offset; // -1: null
    };
    const Case cases[] = {
        {{{0, 2}, {1, 2}}, 1, 12},          // a type-2 normal lies 12 bytes after a type-2 position
        {{{0, 2}, {1, 2}}, 4, -1},          // a missing semantic gives null
        {{{0, 7}, {1, 2}}, 1, 6},           // types 7, 13 and 16 have no device format but take 6, 4, 6 bytes
        {{{0, 13}, {1, 2}}, 1, 4},          //
        {{{0, 16}, {1, 2}}, 1, 6},          //
        {{{4, 1}, {4, 4}, {0, 2}}, 4, 0},   // the first of two channels of one semantic wins
        {{{5, 4}, {0, 17}, {7, 3}}, 7, 12}, // sizes of every earlier channel add up
    };
    for (const Case &c : cases) {
        ChannelGeometry g(c.channels);
        EXPECT_EQ(g.offset_of(c.semantic), c.offset) << "semantic " << c.semantic;
    }
    // The count follows the type of the first channel with semantic 7: four weights for type 3,
    // two for type 1, and zero without such a channel. The second line has both types and gives 2
    // because type 1 comes first.
    EXPECT_EQ(ChannelGeometry({{0, 2}, {7, 3}}).geometry.skin_weight_count(), 4u);
    EXPECT_EQ(ChannelGeometry({{0, 2}, {7, 1}, {7, 3}}).geometry.skin_weight_count(), 2u);
    EXPECT_EQ(ChannelGeometry({{0, 2}}).geometry.skin_weight_count(), 0u);
    ChannelGeometry position({{0, 2}});
    EXPECT_EQ(position.geometry.position_data(), position.geometry.vertex_data.data());
    EXPECT_EQ(vertex_channel_size(7), 6u);
    EXPECT_EQ(vertex_channel_size(13), 4u);
    EXPECT_EQ(vertex_channel_size(16), 6u);
    EXPECT_STREQ(vertex_semantic_name(7), "BLENDWEIGHTS");
}

TEST(MeshGeometryChannels, RenderResourcesWithoutAContextLeaveHandlesZeroAndPointAtTheData)
{
    ChannelGeometry g({{0, 2}});
    g.geometry.create_render_resources(nullptr);
    EXPECT_EQ(g.geometry.declaration.handle, 0u);
    EXPECT_EQ(g.geometry.vertex_buffer.handle, 0u);
    EXPECT_EQ(g.geometry.index_buffer.handle, 0u);
    // The buffers point at the geometry's own arrays rather than at copies, so the geometry must
    // stay in place while they are in use.
    EXPECT_EQ(g.geometry.vertex_buffer.data, &g.geometry.vertex_data);
    EXPECT_EQ(g.geometry.index_buffer.data, &g.geometry.index_data);
    // Release has to cope with handles that no device ever filled.
    g.geometry.release_render_resources(nullptr);
    EXPECT_EQ(g.geometry.declaration.handle, 0u);
}

// Records the mesh objects the SDK makes and releases.
class RecordingPhysics : public PhysicsSdk {
public:
    RecordingPhysics() : PhysicsSdk(*reinterpret_cast<JobManager *>(this), PhysicsSdkConfig{}) {}
    void *create_triangle_mesh(const u8 *cooked, u32 size) override { return make("triangle", cooked, size); }
    void *create_convex_mesh(const u8 *cooked, u32 size) override { return make("convex", cooked, size); }
    void *create_height_field(const u8 *cooked, u32 size) override { return make("height", cooked, size); }
    void release_triangle_mesh(void *mesh) override { release("triangle", mesh); }
    void release_convex_mesh(void *mesh) override { release("convex", mesh); }
    void release_height_field(void *field) override { release("height", field); }

    // Kept in call order, so one comparison of the list checks number, order and arguments of the
    // calls together.
    std::vector<std::string> events;

private:
    void *make(const char *kind, const u8 *cooked, u32 size)
    {
        // Reads the first cooked byte, so the data must not be empty; that byte tells the
        // fixture's shapes apart.
        events.push_back(std::string("create ") + kind + " " + std::to_string(size) + " " + std::to_string(cooked[0]));
        // Hands out the addresses of eight ints in turn. From the ninth object on addresses
        // repeat, and the numbers in release events would no longer be unique.
        return &m_objects[m_next++ % 8];
    }
    void release(const char *kind, void *object)
    {
        // The subtraction gives the creation number back, but only for a pointer that make
        // returned.
        events.push_back(std::string("release ") + kind + " " + std::to_string(static_cast<int *>(object) - m_objects));
    }
    int m_objects[8] = {};
    u32 m_next = 0;
};

TEST(UnitResourcePhysics, MeshShapesGetObjectsOnceAndReleaseEachOnce)
{
    ReadUnit read(write_unit_resource(full_unit()).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    // Declared after the unit and so destroyed before it, which is why the meshes are released by
    // an explicit call while the SDK still exists.
    RecordingPhysics physics;
    read.unit->create_physics_meshes(physics);
    // A second bring-in makes nothing twice.
    read.unit->create_physics_meshes(physics);
    // Each text holds the kind, the byte count and the first byte: shapes 3, 4 and 5 have three
    // bytes each, starting with 3, 4 and 5.
    const std::vector<std::string> created = {"create triangle 3 3", "create convex 3 4", "create height 3 5"};
    EXPECT_EQ(physics.events, created);
    const UnitActorTemplate &actor = *read.unit->actors[0];
    EXPECT_EQ(actor.shapes[0].physics_object, nullptr);
    EXPECT_NE(actor.shapes[4].physics_object, nullptr);
    // Creating the object sets the size to zero but keeps the allocation, which is why size and
    // capacity are checked separately.
    EXPECT_EQ(actor.shapes[4].cooked_data.size(), 0u);
    EXPECT_GE(actor.shapes[4].cooked_data.capacity(), 3u) << "the cooked bytes stay";
    physics.events.clear();
    read.unit->release_physics_meshes(physics);
    read.unit->release_physics_meshes(physics);
    // The numbers are those given by make, so release runs in creation order. The second release
    // call finds the pointers already null and adds no event.
    const std::vector<std::string> released = {"release triangle 0", "release convex 1", "release height 2"};
    EXPECT_EQ(physics.events, released);
    EXPECT_EQ(actor.shapes[3].physics_object, nullptr);
}

TEST(UnitResourcePhysics, WithoutASimulationLibraryNoMeshIsMade)
{
    ReadUnit read(write_unit_resource(full_unit()).bytes);
    ASSERT_TRUE(read.ok) << read.error;
    // The base class is used directly here, so its own create functions answer: the shape keeps a
    // null object, and the release after it must accept that.
    PhysicsSdk physics(*reinterpret_cast<JobManager *>(&read), PhysicsSdkConfig{});
    read.unit->create_physics_meshes(physics);
    read.unit->release_physics_meshes(physics);
    EXPECT_EQ(read.unit->actors[0]->shapes[3].physics_object, nullptr);
    EXPECT_FALSE(ActorData::keeps_motion(*read.unit->actors[0]));
}

} // namespace unit_resource_test
} // namespace ironfern
