// Unit sub-object properties (lights, cameras, mesh materials) addressed by ids, read and written directly and
// driven by the sub-object channels of a playing story, whose curves the storyteller samples.
#include "animation/story_curve.h"
#include "world/animation_curves.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/camera.h"
#include "render/render_camera.h"
#include "render/light.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_object.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "support/log_lines.h"
#include "support/unit_resource_fixture.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_storyteller.h"
#include "writers/level_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ironfern {
namespace story_unit_properties_test {

using namespace test;

// Addresses hold 32-bit name hashes, so a literal in a test matches a name in the unit once both
// have gone through this same hash.
u32 id(const char *name)
{
    return IdString32(name).id;
}

// The fixture gives the first three names to objects of its level unit. HULL belongs to no object
// there; the mesh tests push a mesh of that name themselves.
const u32 LAMP = id("lamp"), SPOT = id("spot"), EYE = id("eye"), HULL = id("hull");

// Builds the six-word address of a light property: kind, object, property, then an optional
// component word that stays 0 when no component is given. The words live in the returned vector,
// so passing data() of the temporary is valid just until the end of the calling expression.
std::vector<u32> light_address(u32 light, const char *property, const char *component = nullptr)
{
    return {id("lights"), light, id(property), component ? id(component) : 0, 0, 0};
}

// Same six-word layout, but the object word is fixed to EYE and the component word stays 0, since
// the camera properties tested here are single numbers.
std::vector<u32> camera_address(const char *property)
{
    return {id("cameras"), EYE, id(property), 0, 0, 0};
}

// A world without a resource manager whose level unit has an omni light "lamp", a spot light "spot" and a camera
// "eye"; stories are played with that unit bound to unit record 0.
class StoryUnitPropertiesTest : public ::testing::Test {
protected:
    // The unit manager is created before the world and destroyed after it, so it is there for as
    // long as the world can hold units.
    StoryUnitPropertiesTest()
    {
        create_unit_manager();
        world = default_allocator()->make_new<World>(nullptr, job_manager, proxy, nullptr, &physics, nullptr, nullptr,
                                                     nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        // The cast is unchecked and holds as long as the world's storyteller is a
        // WorldStoryteller; the tests need that type to reach the sample slots.
        teller = static_cast<WorldStoryteller *>(world->storyteller());
    }
    ~StoryUnitPropertiesTest() override
    {
        // The world goes first, because its units and stories were made from pointers into the
        // level blocks. Unloading a block before that would leave the world with pointers to freed
        // memory during its own teardown.
        default_allocator()->make_delete(world);
        for (void *block : blocks)
            LevelResource::unload(block, *default_allocator(), nullptr);
        destroy_unit_manager();
    }

    // Writes a level with this one story and the fixture's unit, loads it back, and returns a
    // pointer to the story's data inside the loaded block. The fixture owns the block, so the
    // pointer is good until teardown. A failed load is reported and gives null, which callers test
    // before playing.
    const u8 *story(const LevelStoryDesc &story)
    {
        LevelDesc desc;
        desc.units.push_back(LevelUnitDesc{});
        desc.units[0].id = 1;
        UnitResourceDesc unit = scene_graph_only_unit();
        UnitLightDesc lamp, spot;
        lamp.name = LAMP;
        // These are the values the tests expect from a light nobody wrote to: colour 0.1, 0.2,
        // 0.3, intensity 1, falloff end 8 and spot angle end 3.
        lamp.values = {0.1f, 0.2f, 0.3f, 1, 0, 8, 0, 0, 3, 0, 0.4f};
        lamp.type = 0;
        spot.name = SPOT;
        // Both lights start with equal values, so a reading that differs later comes from a write,
        // and a refused spot angle write can only be due to the type.
        spot.values = lamp.values;
        spot.type = 1;
        unit.lights = {lamp, spot};
        UnitCameraDesc eye;
        eye.name = EYE;
        unit.cameras = {eye};
        desc.level_unit = write_unit_resource(unit).bytes;
        desc.stories = true;
        desc.story_list = {story};
        const std::vector<u8> bytes = write_level(desc).bytes;
        // The bytes are declared before the stream and the reader, so they are destroyed last and
        // stay readable for the whole load.
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            default_allocator()->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *default_allocator());
        StreamReader reader(*default_allocator(), stream);
        void *block = LevelResource::load(IdString64("story_level").id, reader, *default_allocator(), nullptr);
        EXPECT_NE(block, nullptr);
        blocks.push_back(block);
        return block ? LevelResource::find_story(block, story.name) : nullptr;
    }
    Unit &spawn()
    {
        // A test without a story still needs a block to spawn from, so one with a default story is
        // loaded. Blocks differ just in their story, so taking the newest gives the same unit
        // whichever story was loaded last.
        if (blocks.empty())
            story(LevelStoryDesc{});
        Unit *unit = world->spawn_unit_from_resource(LevelResource::level_unit(blocks.back()), IdString64(),
                                                     Matrix4x4::identity(), 0, nullptr, false, IdString64());
        EXPECT_NE(unit, nullptr);
        return *unit;
    }
    // Binds the one unit to index 0 of the story's unit list. The component map is empty because
    // the stories here have no component channels. Both the list and the map end with this call.
    u32 play(const u8 *data, Unit &unit)
    {
        StoryComponentMap none(*default_allocator());
        Unit *units[1] = {&unit};
        return teller->play(nullptr, data, Matrix4x4::identity(), 1, units, none);
    }

    // Declaration order matters from here to the physics member: each object takes references to
    // ones above it, and members are built from top to bottom and destroyed in reverse. The world
    // is deleted in the destructor body, while all of them still exist.
    ProxyAllocator thread_allocator{"story_unit_properties_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    World *world = nullptr;
    WorldStoryteller *teller = nullptr;
    // Loaded level blocks, owned by the fixture. Story data pointers and the spawned unit's
    // resource point into them.
    std::vector<void *> blocks;
};

TEST_F(StoryUnitPropertiesTest, LightPropertiesAreWrittenThroughTheLightAndReadBack)
{
    Unit &unit = spawn();
    const Light &lamp = *unit.lights[0];
    const Light &spot = *unit.lights[1];
    // After each write both lights are read, so a write that lands on the wrong light shows up.
    // The rows share one unit and build on each other: the refused angle write to the lamp expects
    // 3 from the spot, which would fail if the row that sets the spot's angle to 1 came first.
    struct Case {
        u32 light;
        const char *property, *component;
        f32 value;
        f32 lamp_reads, spot_reads; // after the write
    } cases[] = {
        {LAMP, "color", "y", 0.9f, 0.9f, 0.2f},
        {LAMP, "color", "z", 0.7f, 0.7f, 0.3f},
        {LAMP, "intensity", nullptr, 5, 5, 1},
        {LAMP, "falloff_end", nullptr, 20, 20, 8},
        {SPOT, "falloff_start", nullptr, 2, 0, 2},
        // Spot angles move only on spot lights.
        {LAMP, "spot_angle_end", nullptr, 1, 3, 3},
        {SPOT, "spot_angle_end", nullptr, 1, 3, 1},
        {SPOT, "spot_angle_start", nullptr, 0.5f, 0, 0.5f},
    };
    for (const Case &c : cases) {
        AnimationCurves::set_unit_property(unit, light_address(c.light, c.property, c.component).data(), c.value);
        EXPECT_FLOAT_EQ(AnimationCurves::get_unit_property(unit, light_address(LAMP, c.property, c.component).data()),
                        c.lamp_reads)
            << c.property;
        EXPECT_FLOAT_EQ(AnimationCurves::get_unit_property(unit, light_address(SPOT, c.property, c.component).data()),
                        c.spot_reads)
            << c.property;
    }
    // The descriptions are checked directly as well, since a setter and getter that agreed on some
    // other storage would pass the loop above.
    EXPECT_FLOAT_EQ(lamp.description.color[1], 0.9f);
    EXPECT_FLOAT_EQ(spot.description.spot_angle_end, 1.0f);

    // A colour write with a component other than x, y, z keeps the colour; reading it gives no value.
    AnimationCurves::set_unit_property(unit, light_address(LAMP, "color", "w").data(), 4);
    EXPECT_FLOAT_EQ(lamp.description.color[0], 0.1f);
    // The comparison is by equality, so NO_VALUE has to be an ordinary number; a NaN would not
    // equal itself.
    EXPECT_EQ(AnimationCurves::get_unit_property(unit, light_address(LAMP, "color", "w").data()),
              AnimationCurves::NO_VALUE);

    // The curve value is a number but the property is a switch, turned on strictly above one half:
    // 0.5 is off and 0.51 is on. The read gives the state, so 0.51 comes back as 1.
    for (const auto &[value, enabled] : {std::pair{0.5f, false}, {0.51f, true}, {0.0f, false}}) {
        AnimationCurves::set_unit_property(unit, light_address(LAMP, "enabled").data(), value);
        EXPECT_EQ(lamp.is_enabled(), enabled) << value;
        EXPECT_EQ(AnimationCurves::get_unit_property(unit, light_address(LAMP, "enabled").data()),
                  enabled ? 1.0f : 0.0f);
    }
}

TEST_F(StoryUnitPropertiesTest, CameraPropertiesTakeDegreesAndNeverStoreAZeroRange)
{
    Unit &unit = spawn();
    Camera &eye = *unit.cameras[0];
    // Set to 1 beforehand so the check below proves that writing the angle resets the kind to 0.
    eye.eyes[0].kind = 1;
    AnimationCurves::set_unit_property(unit, camera_address("vertical_fov").data(), 90);
    // 90 degrees is stored as pi / 2 radians.
    EXPECT_NEAR(eye.eyes[0].vertical_fov, 1.5707963f, 1e-6);
    EXPECT_EQ(eye.eyes[0].kind, 0u);
    // The getter returns the stored radians, so a value read here cannot be written back
    // unchanged: the setter would convert it from degrees a second time.
    EXPECT_EQ(AnimationCurves::get_unit_property(unit, camera_address("vertical_fov").data()),
              eye.eyes[0].vertical_fov);
    // A zero is replaced by 1e-6, while ordinary values pass unchanged. For the angle this floor
    // is in radians; 1e-6 degrees would have been stored as about 1.7e-8. A true zero angle would
    // have no finite projection, as the scale is 1 / tan(angle / 2).
    struct Case {
        const char *property;
        f32 value, stored;
    } cases[] = {{"vertical_fov", 0, 1e-6f},
                 {"near_range", 0, 1e-6f},
                 {"near_range", 0.5f, 0.5f},
                 {"far_range", 0, 1e-6f},
                 {"far_range", 300, 300}};
    for (const Case &c : cases) {
        AnimationCurves::set_unit_property(unit, camera_address(c.property).data(), c.value);
        EXPECT_EQ(AnimationCurves::get_unit_property(unit, camera_address(c.property).data()), c.stored)
            << c.property << " " << c.value;
    }
}

TEST_F(StoryUnitPropertiesTest, UnmatchedAddressesSetNothingAndReadNoValue)
{
    Unit &unit = spawn();
    const LightDescription before = unit.lights[0]->description;
    // The addresses fail at different steps of the lookup: an unknown light, a known light with an
    // unknown property, an unknown camera, an unknown kind of object, and a mesh path on a unit
    // that was given no mesh.
    const std::vector<std::vector<u32>> addresses = {
        light_address(id("absent"), "intensity"),
        light_address(LAMP, "brightness"),
        {id("cameras"), id("absent"), id("near_range"), 0, 0, 0},
        {id("terrains"), LAMP, id("intensity"), 0, 0, 0},
        {id("meshes"), HULL, id("materials"), id("body"), id("tint"), 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const std::vector<u32> &address : addresses) {
        AnimationCurves::set_unit_property(unit, address.data(), 42);
        EXPECT_EQ(AnimationCurves::get_unit_property(unit, address.data()), AnimationCurves::NO_VALUE);
    }
    // Comparing the whole description catches a stray write to any field, not just to the
    // intensity the addresses name.
    EXPECT_EQ(std::memcmp(&before, &unit.lights[0]->description, sizeof(before)), 0);
    EXPECT_EQ(unit.cameras[0]->near_range, 0.1f);
}

TEST_F(StoryUnitPropertiesTest, MaterialsAddressedByResourceNameAreSetWithAWarningEach)
{
    Unit &unit = spawn();
    // A mesh the unit does not own: slots "body" and "trim", three materials, two of them from "paint".
    MeshGeometry geometry(*default_allocator());
    // A slot's position picks the material at the same position in the mesh, so "body" leads to
    // material 0 and "trim" to material 1.
    geometry.material_slots.push_back(id("body"));
    geometry.material_slots.push_back(id("trim"));
    MeshObject mesh(*default_allocator());
    mesh.name = HULL;
    mesh.geometry = &geometry;
    Material materials[3] = {Material(*default_allocator()), Material(*default_allocator()),
                             Material(*default_allocator())};
    // A material's resource name has 64 bits and an address word has 32, so the match is made on
    // the upper half. That is why the hash is shifted up here.
    materials[0].name = u64(id("paint")) << 32;
    materials[1].name = u64(id("chrome")) << 32;
    materials[2].name = u64(id("paint")) << 32;
    for (Material &m : materials)
        mesh.materials.push_back(&m);
    unit.meshes.push_back({&mesh, false});

    LogLines log;
    // The same address word may name a slot or a material resource; everything else in the address
    // stays fixed between calls.
    const auto set = [&](const char *slot) {
        const std::vector<u32> address = {id("meshes"), HULL, id("materials"), id(slot), id("tint"), id("x")};
        AnimationCurves::set_unit_property(unit, address.data(), 1);
    };
    set("trim");
    EXPECT_TRUE(log.warnings.empty());
    set("paint");
    // No slot is called "paint", so the name is compared with the materials' resource names. Two
    // of the three match, and each match is set and warned about, which gives two lines from one
    // call.
    EXPECT_EQ(log.warnings, std::vector<std::string>(2, "Unit: Deprecated call to set_mesh_property with a material "
                                                        "resource name. Use material slot name instead!"));
    log.clear();
    // A slot the mesh holds no material for sets nothing and is not looked up by resource name.
    mesh.materials.resize(1);
    set("trim");
    EXPECT_TRUE(log.warnings.empty());
    // The unit outlives this test body, and the mesh and its materials are locals. The pointers
    // are taken out here so that teardown does not follow them to dead objects.
    mesh.materials.clear();
    unit.meshes.pop_back();
}

TEST_F(StoryUnitPropertiesTest, ACurveOnARegisteredMeshMaterialPostsTheValueToItsRenderSide)
{
    Unit &unit = spawn();
    MeshGeometry geometry(*default_allocator());
    geometry.material_slots.push_back(id("body"));
    MeshObject mesh(*default_allocator());
    mesh.name = HULL;
    mesh.geometry = &geometry;
    // Declared before the stream that allocates from it, so it is still there when the stream is
    // destroyed.
    ProxyAllocator messages("story_material_messages", *default_allocator());
    StateReflectionStream stream(messages);
    stream.attach(&messages);
    // The link points to a variable that holds the stream pointer, not to the stream itself, so
    // that variable must live as long as the material uses the link.
    StateReflectionStream *slot = &stream;
    Material material(*default_allocator());
    // With a handle and a stream link the material counts as registered. The handle comes back as
    // the second payload word, which tells the render side which object to change.
    material.handle = 4;
    material.stream_link = &slot;
    mesh.materials.push_back(&material);
    unit.meshes.push_back({&mesh, false});

    const std::vector<u32> address = {id("meshes"), HULL, id("materials"), id("body"), id("gloss"), 0};
    AnimationCurves::set_unit_property(unit, address.data(), 0.75f);
    const MessageHeader *message = stream.update_lists[0].first;
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->operation, 3u);
    EXPECT_EQ(message->size, 40u);
    u32 words[3];
    f32 value;
    // The payload is three words, type, handle and property, followed by the value at byte offset
    // 12.
    std::memcpy(words, message_payload(message), sizeof(words));
    std::memcpy(&value, message_payload(message) + 12, 4);
    EXPECT_EQ(words[0], u32(RENDER_OBJECT_TYPE_MATERIAL));
    EXPECT_EQ(words[1], 4u);
    EXPECT_EQ(words[2], id("gloss"));
    EXPECT_EQ(value, 0.75f);
    // One write gives one message.
    EXPECT_EQ(message->next, nullptr);

    // The test plays the consumer and frees the messages itself. The next pointer is read before
    // the header holding it is freed, and the stream is reset afterwards so that its list keeps no
    // freed messages.
    for (MessageHeader *m = stream.update_lists[0].first; m;) {
        MessageHeader *next = m->next;
        messages.deallocate(m);
        m = next;
    }
    stream.reset();
    mesh.materials.clear();
    unit.meshes.pop_back();
}

TEST_F(StoryUnitPropertiesTest, ACurveOnARegisteredCameraPostsTheAngleAndItsRenderCameraProjectsWithIt)
{
    Unit &unit = spawn();
    Camera &eye = *unit.cameras[0];
    // The spawned camera must be registered already, as an unregistered one, with handle -1, would
    // have no object for the message to name.
    ASSERT_NE(eye.handle, -1);
    eye.near_range = 0.1f;
    eye.far_range = 100.0f;
    eye.mode = CAMERA_MODE_MONO;
    eye.projection_type = CAMERA_PROJECTION_PERSPECTIVE;
    // Built before the angle is written, so the new angle can reach the render side just through
    // the message.
    RenderCamera render_side(eye);
    ProxyAllocator messages("story_camera_messages", *default_allocator());
    StateReflectionStream stream(messages);
    stream.attach(&messages);
    StateReflectionStream *slot = &stream;
    StateReflectionStream *const *unit_slot = eye.stream_link;
    eye.stream_link = &slot;

    AnimationCurves::set_unit_property(unit, camera_address("vertical_fov").data(), 60);
    const MessageHeader *message = stream.update_lists[0].first;
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->operation, u32(RenderCamera::SET_PROJECTION));
    EXPECT_EQ(message->size, 96u);
    u32 words[2];
    std::memcpy(words, message_payload(message), sizeof(words));
    EXPECT_EQ(words[0], u32(RENDER_OBJECT_TYPE_CAMERA));
    EXPECT_EQ(words[1], u32(eye.handle));
    // The frame: the renderer applies the message, then builds the view's frustum.
    render_side.apply(message->operation, message_payload(message));
    render_side.update_frustum(1280, 720, -1);
    // 60 degrees gives a half angle of 0.5235988 and a vertical scale of 1 / tan(30 degrees) =
    // 1.732. The horizontal scale is that times 720 / 1280, about 0.974.
    EXPECT_NEAR(render_side.projection.m[9], 1.0f / std::tan(0.5235988f), 1e-4f);
    EXPECT_NEAR(render_side.projection.m[0], render_side.projection.m[9] * 720.0f / 1280.0f, 1e-4f);

    for (MessageHeader *m = stream.update_lists[0].first; m;) {
        MessageHeader *next = m->next;
        messages.deallocate(m);
        m = next;
    }
    stream.reset();
    eye.stream_link = unit_slot;
}

TEST_F(StoryUnitPropertiesTest, AStorySamplesItsCurvesAndDrivesLightsAndCameras)
{
    LevelStoryDesc desc;
    desc.name = id("dusk");
    desc.end_time = 20;
    LevelStoryChannelDesc intensity;
    intensity.kind = 1;
    intensity.address = light_address(LAMP, "intensity");
    // Keys are pairs of time and value: 0 at time 0 and 20 at time 10. Halfway values are linear,
    // so time 2.5 gives 5.
    intensity.keys = {0, 0, 10, 20};
    LevelStoryChannelDesc fov;
    fov.kind = 1;
    fov.address = camera_address("vertical_fov");
    fov.interpolation = 2;
    fov.value_width = 3;
    // With a value width of 3 a key is its time plus three floats, the value and two slopes.
    // STEP_SLOPE on the key at 10 makes the curve hold 30 until that key and then jump to 90.
    fov.keys = {0, 30, 0, 0, 10, 90, StoryCurve::STEP_SLOPE, 0};
    desc.channels = {intensity, fov};
    const u8 *data = story(desc);
    ASSERT_NE(data, nullptr);
    Unit &unit = spawn();
    const u32 story_id = play(data, unit);

    // The update moves time and samples the curves; the apply writes the samples to the unit.
    // Values are checked after both.
    teller->update(2.5f);
    teller->apply();
    EXPECT_FLOAT_EQ(unit.lights[0]->description.intensity, 5);
    EXPECT_FLOAT_EQ(unit.cameras[0]->eyes[0].vertical_fov, 30 * 0.017453292f);
    EXPECT_FLOAT_EQ(*teller->sample_value(story_id, 0), 5);

    // Past the last keys their values hold.
    teller->update(10);
    teller->apply();
    EXPECT_FLOAT_EQ(unit.lights[0]->description.intensity, 20);
    EXPECT_FLOAT_EQ(unit.cameras[0]->eyes[0].vertical_fov, 90 * 0.017453292f);
}

} // namespace story_unit_properties_test
} // namespace ironfern
