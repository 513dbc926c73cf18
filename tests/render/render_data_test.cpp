// Render data: the command buffer's blocks, renderable types checked as they load, and the render world applying
// commands to its render-data table and the lights they make: defaults, kept values, the light type's guards, IES
// profiles, commands for ids that have no data block, and handles of worlds that are not drawn.
#include "foundation/id_string.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/ies_resource.h"
#include "render/render_data_commands.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_light.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/renderable_type.h"
#include "render/state_reflection_stream.h"
#include "render/texture_atlas_registry.h"
#include "scene/scene_graph.h"
#include "writers/ies_writer.h"
#include "writers/renderable_type_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ironfern {
namespace render_data_test {

// The name is hashed the same way for the type's variables, for property sets and for
// set_property, so a value finds its variable only if both spell the name alike.
u32 id32(const char *name)
{
    return IdString32(name).id;
}

// Copies the float's bit pattern rather than converting its value, so bits(1) gives 0x3f800000 and
// not 1.
u32 bits(f32 f)
{
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A property set of floats (type 2) and texts (type 3), as the render-data component keeps them.
std::vector<u8> property_set(const std::vector<std::pair<u32, f32>> &floats,
                             const std::vector<std::pair<u32, std::string>> &texts = {})
{
    const u32 count = u32(floats.size() + texts.size());
    // The front is a 16-byte header, one 4-byte name per entry, then an 8-byte pair of type and
    // value per entry. Two floats and one text give 16 + 12 * 3 = 52 bytes.
    const u32 front = 16 + 12 * count;
    u32 heap = 0;
    // Each text counts with its terminator and is rounded up to whole words: "omni" takes 5 bytes,
    // so (5 + 3) / 4 * 4 = 8.
    for (const auto &t : texts)
        heap += u32(t.second.size() + 1 + 3) / 4 * 4;
    std::vector<u8> set(front + heap, 0);
    auto put = [&](u32 at, u32 v) { std::memcpy(set.data() + at, &v, 4); };
    // The header holds the total size, the entry count, the size of the text area and the offset
    // at which that area starts.
    put(0, u32(set.size()));
    put(4, count);
    put(8, heap);
    put(12, front);
    // k runs on through both loops, so the texts' entries follow the floats' and the index of a
    // name is also the index of its pair.
    u32 k = 0, text_at = front;
    for (const auto &[name, value] : floats) {
        put(16 + 4 * k, name);
        put(16 + 4 * count + 8 * k, 2);
        put(16 + 4 * count + 8 * k + 4, bits(value));
        ++k;
    }
    for (const auto &[name, text] : texts) {
        put(16 + 4 * k, name);
        put(16 + 4 * count + 8 * k, 3);
        // A text's value is its byte offset from the start of the whole set, not from the start of
        // the text area.
        put(16 + 4 * count + 8 * k + 4, text_at);
        std::memcpy(set.data() + text_at, text.c_str(), text.size() + 1);
        // This must round exactly as the sum for heap above does, or the last texts would be
        // copied past the end of the set.
        text_at += u32(text.size() + 1 + 3) / 4 * 4;
        ++k;
    }
    return set;
}

// A light type: "kind" (a text: the light type's IdString64 at byte 0), "range" (two words, the falloff, default
// 1 and 6), "size" (three words to the box minimum and three to its maximum, no default), "intensity" (no default),
// "temperature" (a colour temperature into the colour, default 6500), "angles" (two words, the spot angles, degrees).
test::RenderableTypeDesc light_type()
{
    test::RenderableTypeDesc t;
    // The 80 bytes are 20 words. The last property, the IES profile at 64, has its name at byte
    // 72, and those 8 bytes end exactly at 80.
    t.data_size = 80;
    // Variables refer to these by index: "range" starts at 0 and takes two, "temperature" takes
    // the one at 2.
    t.defaults = {bits(1), bits(6), bits(6500)};
    // Each entry is the name, a conversion (1 for the temperature), the index of the first default
    // (255 for none), the words to copy and the destination in words. The temperature's word count
    // is 0, yet it writes three words of colour from word 11.
    t.variables = {
        {id32("kind"), 0, 255, 2, 0},      {id32("range"), 0, 0, 2, 2},       {id32("size"), 0, 255, 3, 4},
        {id32("size"), 0, 255, 3, 7},      {id32("intensity"), 0, 255, 1, 10}, {id32("temperature"), 1, 2, 0, 11},
        {id32("angles"), 0, 255, 2, 14},
    };
    // Offsets here are in bytes while the variables' destinations are in words, so the two must be
    // kept in step: "range" writes word 2, which is the falloff at byte 8, and "angles" writes
    // word 14, the spot angles at byte 56.
    t.properties = {
        {RENDER_DATA_LIGHT_TYPE, 0},   {RENDER_DATA_FALLOFF, 8},  {RENDER_DATA_BOX_MIN, 16},
        {RENDER_DATA_BOX_MAX, 28},     {RENDER_DATA_INTENSITY, 40}, {RENDER_DATA_COLOUR, 44},
        {RENDER_DATA_SPOT_ANGLES, 56}, {RENDER_DATA_IES_PROFILE, 64}, {RENDER_DATA_ENABLED, RENDERABLE_NO_STORAGE},
    };
    return t;
}

// Drives a render world directly, without a render interface. A test writes commands into the
// buffer, calls apply() to run them through one world update, then looks at the light or at the
// raw data block.
class RenderDataTest : public test::ThreadingTest {
protected:
    RenderDataTest()
    {
        // Handles of destroyed objects go back to this proxy, which is where the tests count them.
        world.proxy = &proxy;
        type_bytes = test::write_renderable_type(light_type());
        // Points into type_bytes, so that vector must not be resized or reassigned while commands
        // or the world may still use the type.
        type = type_bytes.data();
        EXPECT_TRUE(check_renderable_type(type, type_bytes.size(), "light"));
        // A default-constructed buffer refuses every write, so it is replaced with one that has
        // the heap to take blocks from.
        commands = RenderDataCommands(heap);
    }
    // Both are wound down in the body, while the heap, the proxy and the other members still
    // exist.
    ~RenderDataTest() override
    {
        commands.release();
        world.shutdown(nullptr);
    }

    // The commands written so far applied (after an empty record), and a fresh buffer for the next ones.
    void apply()
    {
        StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
        world.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        world.release_state_stream(s);
        // Released only after the update has read the commands. Starting a new buffer also keeps
        // the same commands from being applied again by the next call.
        commands.release();
        commands = RenderDataCommands(heap);
    }
    // Creates id with render handle 40 + id.
    void create(u32 id, u32 graph = RENDER_DATA_NO_SCENE_GRAPH) { commands.create(id, type, graph, 40 + id); }
    RenderLight *light(u32 id)
    {
        // The handle follows the 40 + id rule of create(). The type is checked before the cast
        // because another kind of object could hold the handle; null means there is no light.
        RenderObject *object = world.object_by_handle(40 + id);
        return object && object->type_id == RENDER_OBJECT_TYPE_LIGHT ? static_cast<RenderLight *>(object) : nullptr;
    }
    // Reads one 4-byte word of the id's data block. The id must have a block, since block() gives
    // null after a destroy.
    f32 data_float(u32 id, u32 word)
    {
        f32 v;
        std::memcpy(&v, world.render_data().block(id) + 4 * word, 4);
        return v;
    }

    test::TestAllocator backing{"heap"};
    // Declared after backing, from which it takes its memory: members are destroyed in reverse
    // order, so the heap goes first.
    TaggedHeap heap{backing, 4096, 0x20000};
    StaticAllocator frame_memory{"frame", m_locked, 0x10000, 1};
    RenderWorldProxy proxy;
    RenderWorld world{nullptr, nullptr, nullptr};
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
    std::vector<u8> type_bytes;
    const void *type = nullptr;
};

TEST_F(RenderDataTest, BlocksHoldCommandsUntilOneNeedsMoreAndAnUnwrittenBufferHoldsNone)
{
    EXPECT_FALSE(commands.has_data());
    // A buffer with a heap owns its first block from the start, so the block count alone does not
    // tell whether anything was written.
    EXPECT_EQ(commands.block_count(), 1u);
    EXPECT_EQ(commands.block(0).capacity, RenderDataCommands::BLOCK_SIZE);
    commands.destroy(3);
    EXPECT_TRUE(commands.has_data());
    // A destroy has no payload, so 12 bytes is the size of a command's header. The next write asks
    // for 40000 - 12 to come to 40,000 with its header.
    EXPECT_EQ(commands.block(0).remaining, RenderDataCommands::BLOCK_SIZE - 12);
    // A 40,000-byte command takes a block of its own, rounded up to 65,536 bytes.
    ASSERT_NE(commands.write(RENDER_DATA_SET_DATA, 3, 40000 - 12), nullptr);
    ASSERT_EQ(commands.block_count(), 2u);
    EXPECT_EQ(commands.block(1).capacity, 65536u);
    EXPECT_EQ(commands.block(1).remaining, 65536u - 40000u);
    std::vector<u32> kinds;
    // The walk goes on from the first block into the second and keeps the order of writing, which
    // the world relies on when it applies commands.
    commands.for_each([&](const RenderDataCommand &c) { kinds.push_back(c.kind); });
    EXPECT_EQ(kinds, (std::vector<u32>{RENDER_DATA_DESTROY, RENDER_DATA_SET_DATA}));

    // Without a heap a write gives null instead of storage, and release() must still be callable.
    RenderDataCommands none;
    EXPECT_EQ(none.write(RENDER_DATA_DESTROY, 1, 0), nullptr);
    EXPECT_FALSE(none.has_data());
    none.release();
}

TEST_F(RenderDataTest, SetDataUsesDefaultsForWhatTheSetLacksAndKeepsWhatHasNone)
{
    create(1);
    // "range" is given as a single float though its variable takes two words, and "temperature" is
    // left out so that its default applies.
    std::vector<u8> set = property_set({{id32("intensity"), 3}, {id32("range"), 2}}, {{id32("kind"), "omni"}});
    commands.set_data(1, set.data());
    apply();
    ASSERT_NE(light(1), nullptr);
    EXPECT_EQ(world.lights.size(), 1u);
    EXPECT_EQ(light(1)->description.intensity, 3.0f);
    EXPECT_EQ(light(1)->description.type, LIGHT_TYPE_OMNI);
    // "range" holds one word of two: the second stays as it was (zero).
    EXPECT_EQ(light(1)->description.falloff_start, 2.0f);
    EXPECT_EQ(light(1)->description.falloff_end, 0.0f);
    // The temperature's default (6500 K) gave the colour.
    EXPECT_NEAR(light(1)->description.color[1], 0.937f, 1e-5f);

    // A set without "intensity" (no default) keeps 3; without "range" its default (1, 6) is written.
    set = property_set({}, {{id32("kind"), "omni"}});
    commands.set_data(1, set.data());
    apply();
    EXPECT_EQ(light(1)->description.intensity, 3.0f);
    EXPECT_EQ(light(1)->description.falloff_start, 1.0f);
    EXPECT_EQ(light(1)->description.falloff_end, 6.0f);

    // One variable: a float array of more words than the entry copies writes only the entry's words.
    const f32 wide[4] = {9, 8, 7, 6};
    // The two surplus floats would land in words 4 and 5, where the box minimum starts; word 4 is
    // read below to show that it stays zero.
    commands.set_property(1, id32("range"), PropertyValue::float_array(wide, 4));
    commands.set_property(1, id32("temperature"), PropertyValue::from_float(25000));
    apply();
    EXPECT_EQ(light(1)->description.falloff_start, 9.0f);
    EXPECT_EQ(light(1)->description.falloff_end, 8.0f);
    EXPECT_EQ(data_float(1, 4), 0.0f) << "past the entry's two words";
    EXPECT_NEAR(light(1)->description.color[0], 0.394f, 1e-5f);
}

TEST_F(RenderDataTest, TheLightTypeChoosesWhichPropertiesApply)
{
    create(1);
    const f32 box[3] = {-1, -2, -3};
    commands.set_property(1, id32("kind"), PropertyValue::string("box"));
    // Two variables share the name "size", so this one command fills words 4 to 6 and words 7 to 9
    // with the same three values.
    commands.set_property(1, id32("size"), PropertyValue::float_array(box, 3));
    commands.set_property(1, id32("angles"), PropertyValue::float_array(box, 2));
    apply();
    const LightDescription &d = light(1)->description;
    EXPECT_EQ(d.type, LIGHT_TYPE_BOX);
    // Box minimum from "size" (written to both boxes), falloff not applied over it: offset 16 is the box's min x.
    EXPECT_EQ(d.falloff_start, -1.0f);
    EXPECT_EQ(d.box_min_y, -2.0f);
    // The description's box shares storage with the falloff and spot angles. This field holds the
    // minimum's z, -3; had "angles" been applied as well, it would hold -1 degree in radians,
    // about -0.017.
    EXPECT_EQ(d.spot_angle_start, -3.0f);
    EXPECT_EQ(d.falloff_end, -1.0f);
    EXPECT_EQ(d.spot_angle_end, -2.0f);
    EXPECT_EQ(d.box_max_z, -3.0f);

    // A spot light takes its angles in degrees and its falloff, not the box.
    const f32 angles[2] = {30, 90}, range[2] = {0.5f, 10};
    commands.set_property(1, id32("kind"), PropertyValue::string("spot"));
    commands.set_property(1, id32("angles"), PropertyValue::float_array(angles, 2));
    commands.set_property(1, id32("range"), PropertyValue::float_array(range, 2));
    apply();
    EXPECT_EQ(light(1)->description.type, LIGHT_TYPE_SPOT);
    // The 90 given in degrees arrives as half of pi, in radians.
    EXPECT_NEAR(light(1)->description.spot_angle_end, 1.5707963f, 1e-6f);
    EXPECT_EQ(light(1)->description.falloff_end, 10.0f);
    EXPECT_EQ(light(1)->description.slot, LIGHT_NO_SLOT);
    // A type name the light does not know is an omni light; a property without storage changes nothing.
    commands.set_property(1, id32("kind"), PropertyValue::string("laser"));
    apply();
    EXPECT_EQ(light(1)->description.type, LIGHT_TYPE_OMNI);
    EXPECT_EQ(light(1)->description.flags & LIGHT_DISABLED, 0u);
}

TEST_F(RenderDataTest, CommandsForIdsWithoutABlockDoNothingAndDestroyGivesTheHandleBack)
{
    commands.set_property(7, id32("intensity"), PropertyValue::from_float(1));
    std::vector<u8> set = property_set({{id32("intensity"), 2}});
    commands.set_data(9, set.data());
    // An id close to the top of the 32-bit range: a table that grew to fit any id it was sent
    // would try to hold about four billion entries.
    commands.destroy(0xfffffff0u);
    apply();
    EXPECT_EQ(world.object_count(), 0u);
    EXPECT_EQ(world.render_data().size(), 1u) << "only id 0; unknown ids are not grown to";

    // A create alone, with no data after it, is enough to make the object.
    create(2);
    apply();
    EXPECT_EQ(world.object_count(), 1u);
    commands.destroy(2);
    // Commands run in the order written, so by now the block is gone and the value must neither
    // bring it back nor touch freed memory.
    commands.set_property(2, id32("intensity"), PropertyValue::from_float(1)); // after the destroy: nothing
    apply();
    EXPECT_EQ(world.object_count(), 0u);
    EXPECT_EQ(world.render_data().block(2), nullptr);
    EXPECT_EQ(world.render_data().handle(2), RenderDataTable::NO_HANDLE);
    EXPECT_EQ(proxy.free_handle_count(), 1u);
    EXPECT_TRUE(world.lights.empty());
}

TEST_F(RenderDataTest, AnAttachedLightHangsOnNodeZeroOfItsSceneGraph)
{
    SceneGraph graph(1, m_locked);
    graph.world[0] = Matrix4x4::identity();
    // A translation of 5 along x, which the light's world matrix must show if it follows this
    // node.
    graph.world[0].m[12] = 5;
    graph.render_handle = 3;
    StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
    s->post_create(3, RENDER_OBJECT_TYPE_SCENE_GRAPH, s->render_allocator->make_new<RenderSceneGraph>(graph, m_locked));
    // The scene graph enters the world in an update of its own, so that handle 3 already resolves
    // when the light that names it is created.
    world.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
    world.release_state_stream(s);
    create(1, 3);
    create(2, 77); // no such scene graph: free-standing
    apply();
    EXPECT_NE(light(1)->scene_graph, nullptr);
    EXPECT_EQ(light(1)->node, 0);
    EXPECT_EQ(light(1)->world_matrix().m[12], 5.0f);
    EXPECT_EQ(light(2)->scene_graph, nullptr);
    EXPECT_EQ(world.lights_set().store().live_count(), 1u);
}

TEST_F(RenderDataTest, WithoutATypeNameANarrowProfileMakesASpotLightAtItsConeAngle)
{
    // The atlas registry belongs to the render globals, so they must be set up before it is
    // fetched and shut down only after it is released.
    render_globals_init();
    device.set_tagged_heap(&heap);
    RenderResourceContext *resources = device.new_resource_context();
    TextureDescriptionCore row;
    row.format = PIXEL_FORMAT_R16F;
    row.width = 4;
    row.height = 8;
    row.layers = 1;
    row.mip_levels = 1;
    TextureAtlasRegistry &registry = *render_globals_texture_atlas_registry();
    registry.add(IdString32("ies_atlas").id, row, resources);
    const std::vector<u8> narrow = test::write_ies_profile(0.5f, {0x3c00, 0x3c00, 0x3c00, 0x3c00});
    const std::vector<u8> wide = test::write_ies_profile(1.5f, {0x3c00, 0x3c00, 0x3c00, 0x3c00});
    TextureDescriptionCore item = row;
    // Each profile takes one of the atlas's 8 rows, so the two added below get slots 0 and 1 in
    // that order.
    item.height = 1;
    // The pairs hold pointers, not copies: the address stored in the atlas user data has to stay
    // valid for as long as lights look the profile up, beyond this loop.
    for (const auto &[name, bytes] : {std::pair{"narrow", &narrow}, std::pair{"wide", &wide}}) {
        const IesProfileRef ref{IES_PROFILE_TAG, 0, bytes->data()};
        AtlasUserData user;
        std::memcpy(&user, &ref, sizeof ref);
        EXPECT_EQ(registry.add_item(IdString32("ies_atlas").id, IdString64(name).id, item, bytes->data() + 16, &user)
                      .code,
                  ATLAS_ITEM_ADDED);
    }

    struct Case {
        const char *profile;
        u32 type;
        f32 angle;
        u16 slot;
    };
    // The expected angle is twice the one written into the profile: 0.5 gives 1.0, narrow enough
    // for a spot light, and 1.5 gives 3.0, which stays an omni light.
    const Case cases[] = {
        {"narrow", LIGHT_TYPE_SPOT, 1.0f, 0},
        {"wide", LIGHT_TYPE_OMNI, 3.0f, 1},
        {"missing", LIGHT_TYPE_OMNI, 3.14159f, LIGHT_NO_SLOT}, // no slot: slot 0 would be another profile's
    };
    u32 id = 1;
    for (const Case &c : cases) {
        create(id);
        // The profile's name at offset 8 of the IES property's storage (64), as a variable would write it.
        const u64 name = IdString64(c.profile).id;
        u32 words[2];
        std::memcpy(words, &name, 8);
        // The block exists only once the create has been applied, so this must come before the
        // name is written into it.
        apply();
        // Writing the block directly tells the world nothing. The "angles" command that follows
        // makes it go over the light's properties again and find the profile's name.
        std::memcpy(const_cast<u8 *>(world.render_data().block(id)) + 72, words, 8);
        // Applied, these would give about 0.17 and 0.35 radians, well away from every expected
        // angle.
        const f32 angles[2] = {10, 20};
        commands.set_property(id, id32("angles"), PropertyValue::float_array(angles, 2));
        apply();
        const LightDescription &d = light(id)->description;
        EXPECT_EQ(d.type, c.type) << c.profile;
        EXPECT_NEAR(d.spot_angle_start, c.angle, 1e-5f) << c.profile;
        EXPECT_NEAR(d.spot_angle_end, c.angle, 1e-5f) << c.profile << ": the angles property is skipped";
        EXPECT_EQ(d.slot, c.slot) << c.profile;
        ++id;
    }
    // The atlas is released while its resource context still exists, and the context before the
    // globals go.
    registry.release_all(resources);
    device.release_resource_context(resources);
    render_globals_shutdown();
}

TEST_F(RenderDataTest, MalformedTypesAreRefusedByName)
{
    struct Case {
        const char *what;
        std::function<void(test::RenderableTypeDesc &)> damage;
        const char *says;
    };
    // Each damage breaks one rule. With 20 words in the block, destination 18 plus three words
    // ends at 21. Default index 2 plus the two words of "range" ends at 4, past the three
    // defaults. The huge counts and offset also call for care with 32-bit sums: 0x40000000 entries
    // of 4 bytes each would wrap to 0.
    const Case cases[] = {
        {"a variable count past the end", [](auto &t) { t.variable_count = 0x40000000u; }, "variables"},
        {"a variable written past the block", [](auto &t) { t.variables[2].destination = 18; }, "writes past"},
        {"a temperature written past the block", [](auto &t) { t.variables[5].destination = 18; }, "writes past"},
        {"a default past the defaults", [](auto &t) { t.variables[1].default_index = 2; }, "default"},
        {"a property count past the end", [](auto &t) { t.property_count = 0xffffffffu; }, "properties"},
        {"a property past the block", [](auto &t) { t.properties[2].offset = 76; }, "lies past"},
        {"properties out of order", [](auto &t) { std::swap(t.properties[0], t.properties[1]); }, "not above"},
        {"defaults past the end", [](auto &t) { t.defaults_offset = 0xfffffff0u; }, "default values"},
    };
    for (const Case &c : cases) {
        test::RenderableTypeDesc t = light_type();
        // The check wants every property id above the one before it. Sorting first leaves the
        // damage as the only thing wrong, so the message can be matched to the case.
        std::sort(t.properties.begin(), t.properties.end(), [](auto &a, auto &b) { return a.id < b.id; });
        c.damage(t);
        const std::vector<u8> bytes = test::write_renderable_type_raw(t);
        // Counted before the check so that a refusal is known to report exactly one error, not a
        // chain of them.
        const size_t before = errors().size();
        EXPECT_FALSE(check_renderable_type(bytes.data(), bytes.size(), "lamp")) << c.what;
        ASSERT_EQ(errors().size(), before + 1) << c.what;
        const std::string said = errors().back().text;
        EXPECT_NE(said.find("Renderable type `lamp` refused"), std::string::npos) << c.what;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    }
    // The type itself is sound here; only the length passed is too short, and that alone must
    // refuse it.
    EXPECT_FALSE(check_renderable_type(type_bytes.data(), 27, "short"));
}

TEST_F(RenderDataTest, IdsStartAtOneAndAWorldNotDrawnGivesTheHandlesOfItsCreatesBack)
{
    RenderInterfaceSetup setup;
    setup.rendering = true;
    setup.thread_registry = &m_registry;
    // Declared before the render interface that is given its address, and so destroyed after it.
    ThreadPool pool{m_locked, 0, m_registry, 0};
    setup.thread_pool = &pool;
    setup.create_device = [](Allocator &a, JobManager *, void *) -> RenderDevice * {
        return a.make_new<test::RecordingRenderDevice>();
    };
    RenderInterface ri(setup);
    test::FrameWorlds worlds;
    // The false makes this a world that is not drawn, so its commands are never applied by drawing
    // and its handles must come back another way.
    RenderedWorld *quiet = worlds.add(ri, false);
    RenderWorldProxy &p = quiet->render_world();
    EXPECT_EQ(p.create_render_data(type, -1), 1u);
    // The destroy is written before the id is freed because the next create takes id 1 again, and
    // commands of both lives go by the same id.
    p.render_data_commands().destroy(1);
    p.free_render_data_id(1);
    for (u32 i = 0; i < 1000; ++i) {
        const u32 made = p.create_render_data(type, -1);
        EXPECT_EQ(made, 1u);
        p.render_data_commands().destroy(made);
        p.free_render_data_id(made);
        ri.render_world(quiet, 0, 0, 0);
        ri.frame_update(0.016f);
    }
    // Each round takes a handle for its create. If those were not given back, the count would
    // climb towards 1000; two at most shows that they are reused.
    EXPECT_LE(p.handle_count(), 2u);
    worlds.release_all(ri);
}

} // namespace render_data_test
} // namespace ironfern
