// Lights on both sides: the game-side setters with their type guards and the messages they post, the render side's
// volume bounds and culling kind in the lights set as messages change the description, the material's conditions,
// the colour-temperature table, and the render world's light list.
#include "render/colour_temperature.h"
#include "render/find_global_light_modifier.h"
#include "render/light.h"
#include "render/material.h"
#include "render/message_list.h"
#include "render/render_data_commands.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/shader_manager.h"
#include "render/state_reflection_stream.h"
#include "foundation/static_allocator.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "scene/scene_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace ironfern {
namespace light_test {

constexpr f32 PI = 3.14159265f;

// Walks the intrusive next links, so an empty list (null first) gives 0. The refused-setter cases
// compare this count before and after a call to show that nothing was posted.
u32 count_messages(const MessageList &list)
{
    u32 n = 0;
    for (const MessageHeader *m = list.first; m; m = m->next)
        ++n;
    return n;
}

// Drives a render world frame by frame. A test changes lights, which post into the stream s points
// at, then calls end_frame, which applies that stream and opens the next. Expectations on the
// render side hold only after end_frame, because until then the changes are just messages.
class LightTest : public test::ThreadingTest {
protected:
    // The graph gets its handle and node pose before its render side is built from it, and its
    // create message enters the first stream ahead of any light's.
    LightTest()
    {
        world.proxy = &proxy;
        graph.render_handle = 0;
        graph.world[0] = Matrix4x4::identity();
        begin_frame();
        s->post_create(0, RENDER_OBJECT_TYPE_SCENE_GRAPH,
                       s->render_allocator->make_new<RenderSceneGraph>(graph, *s->render_allocator));
    }
    // The streams are given back in this body because members are destroyed after it, so
    // frame_memory, passed to each acquire, still exists here.
    ~LightTest() override
    {
        world.shutdown(nullptr);
        for (StateReflectionStream *lent_stream : lent)
            world.release_state_stream(lent_stream);
    }

    // Frame numbers count up from 0. Each stream is also kept in lent, since none is released
    // until the destructor.
    void begin_frame()
    {
        s = world.acquire_state_stream(frame++, &frame_memory);
        lent.push_back(s);
    }
    // The new stream is opened right after the update, so a setter called next posts into a fresh
    // stream and not into the one just applied.
    void end_frame()
    {
        world.update(0.0f, 0.0f, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        begin_frame();
    }

    // A unit's light on node 0 of the graph, registered under handle 1 with its render side created.
    void register_light(Light &light, u32 handle = 1)
    {
        // These fields are filled in before RenderLight is built from the light. The link is the
        // address of the fixture's pointer, not the stream itself, so the light follows each
        // begin_frame without being registered again.
        light.scene_graph = &graph;
        light.handle = i32(handle);
        light.stream_link = &s;
        s->post_create(handle, RENDER_OBJECT_TYPE_LIGHT, s->render_allocator->make_new<RenderLight>(light));
    }

    RenderLight &render_light(u32 handle = 1)
    {
        // The lookup returns the base type, so the type id is checked before the cast down to
        // RenderLight.
        RenderObject *object = world.object_by_handle(handle);
        EXPECT_TRUE(object && object->type_id == RENDER_OBJECT_TYPE_LIGHT);
        return *static_cast<RenderLight *>(object);
    }
    // The light's record in the lights set.
    CullableObject culled(u32 handle = 1)
    {
        // An entry is found by the world's dense index, not by the handle. Its slot counts into
        // the store while the entry is active and into the parked list otherwise. The record is
        // returned by value, so it has to be fetched again after each update.
        const CullableObjects &set = world.lights_set();
        const u32 index = world.index_by_handle(handle);
        const CullingEntry &entry = set.entries()[index];
        return entry.active ? set.store().get(entry.slot) : set.parked()[entry.slot];
    }

    // Declared before world, which is given its address, so that it is destroyed after world.
    RenderWorldProxy proxy;
    RenderWorld world{nullptr, nullptr, nullptr};
    StaticAllocator frame_memory{"frame", m_locked, 0x40000, 1};
    std::vector<StateReflectionStream *> lent;
    // Lights hold the address of this pointer, so it has to stay a member of the fixture and be
    // redirected, not replaced by a local.
    StateReflectionStream *s = nullptr;
    u32 frame = 0;
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
    SceneGraph graph{1, m_locked};
};

// Compares x, y and z but not w. The tolerance leaves room for expected values rounded to four
// decimals, such as 7.0711 for 7.07107.
void expect_bounds(const CullableObject &record, Vector3 min, Vector3 max, const char *what)
{
    EXPECT_NEAR(record.min.x, min.x, 1e-4f) << what;
    EXPECT_NEAR(record.min.y, min.y, 1e-4f) << what;
    EXPECT_NEAR(record.min.z, min.z, 1e-4f) << what;
    EXPECT_NEAR(record.max.x, max.x, 1e-4f) << what;
    EXPECT_NEAR(record.max.y, max.y, 1e-4f) << what;
    EXPECT_NEAR(record.max.z, max.z, 1e-4f) << what;
}

TEST_F(LightTest, ANewLightHasTheDefaultsAndSettersOfAnotherTypeChangeAndPostNothing)
{
    // The defaults are read before registration, from the description alone, with no stream or
    // render world involved.
    Light light;
    EXPECT_TRUE(light.is_enabled());
    EXPECT_EQ(light.description.flags & LIGHT_CASTS_SHADOWS, 0u);
    EXPECT_EQ(light.description.color[0], 1.0f);
    EXPECT_EQ(light.description.intensity, 1.0f);
    EXPECT_EQ(light.description.falloff_start, 0.0f);
    EXPECT_EQ(light.description.falloff_end, 8.0f);
    EXPECT_EQ(light.description.slot, 255);
    register_light(light);

    struct Case {
        const char *what;
        u32 type;
        std::function<void(Light &)> change;
    };
    // The guards matter because the types share fields: a box light keeps its min corner in
    // falloff_start, box_min_y and spot_angle_start, and its max corner in falloff_end,
    // spot_angle_end and box_max_z. An unguarded set_falloff_end(3) on a box would therefore move
    // its max x to 3.
    const Case refused[] = {
        {"falloff end on a box light", LIGHT_TYPE_BOX, [](Light &l) { l.set_falloff_end(3); }},
        {"falloff start on a directional light", LIGHT_TYPE_DIRECTIONAL, [](Light &l) { l.set_falloff_start(3); }},
        {"box min on an omni light", LIGHT_TYPE_OMNI, [](Light &l) { l.set_box_min({1, 2, 3}); }},
        {"box max on a spot light", LIGHT_TYPE_SPOT, [](Light &l) { l.set_box_max({1, 2, 3}); }},
        {"spot angle start on an omni light", LIGHT_TYPE_OMNI, [](Light &l) { l.set_spot_angle_start(0.5f); }},
        {"spot angle end on a box light", LIGHT_TYPE_BOX, [](Light &l) { l.set_spot_angle_end(0.5f); }},
    };
    for (const Case &c : refused) {
        // The type is written straight into the description, since going through set_data would
        // post a message of its own.
        light.description.type = c.type;
        const LightDescription before = light.description;
        const u32 posted = count_messages(s->update_lists[0]);
        c.change(light);
        // Comparing the whole description catches a write to any field, not just the one the
        // setter is named after.
        EXPECT_EQ(std::memcmp(&before, &light.description, sizeof before), 0) << c.what;
        EXPECT_EQ(count_messages(s->update_lists[0]), posted) << c.what;
    }

    // Every accepted change posts the whole description (104 bytes); a material message is 36 bytes.
    light.description.type = LIGHT_TYPE_BOX;
    // The refused setters left this list empty, so the three calls here become its first, second
    // and third message, in call order.
    light.set_box_min({-1, -2, -3});
    light.set_enabled(false);
    light.set_material(nullptr);
    const MessageHeader *m = s->update_lists[0].first;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 104u);
    LightDescription posted;
    // The arguments start after the payload's own header. Copying them out avoids reading the
    // message bytes through a pointer of another type.
    std::memcpy(&posted, message_payload(m) + MESSAGE_PAYLOAD_HEADER, sizeof posted);
    // The corner (-1, -2, -3) arrives spread over the three shared fields: x in falloff_start, y
    // in box_min_y, z in spot_angle_start.
    EXPECT_EQ(posted.falloff_start, -1.0f);
    EXPECT_EQ(posted.box_min_y, -2.0f);
    EXPECT_EQ(posted.spot_angle_start, -3.0f);
    ASSERT_NE(m->next, nullptr);
    EXPECT_EQ(m->next->operation, LIGHT_SET_DATA);
    ASSERT_NE(m->next->next, nullptr);
    EXPECT_EQ(m->next->next->size, 36u);
    u32 material_handle;
    std::memcpy(&material_handle, message_payload(m->next->next) + MESSAGE_PAYLOAD_HEADER, 4);
    // A null material still posts a message, carrying a reserved handle, so that the render side
    // learns of the removal.
    EXPECT_EQ(material_handle, LIGHT_NO_MATERIAL_HANDLE);

    // Unregistered: the setters keep the value and post nothing.
    Light loose;
    loose.set_intensity(4);
    EXPECT_EQ(loose.description.intensity, 4.0f);
}

TEST_F(LightTest, BoundsFollowTheVolumeAndTheTypeButNotOtherChanges)
{
    Light light;
    // These values are set before registration, so they reach the render side with the create
    // message and need no setter.
    light.description.type = LIGHT_TYPE_SPOT;
    light.description.falloff_end = 10;
    light.description.spot_angle_end = PI / 2;
    register_light(light);
    end_frame();
    ASSERT_EQ(world.lights.size(), 1u);
    EXPECT_EQ(world.lights[0], &render_light());
    // With falloff end 10 and a full angle of PI / 2, x and z reach 10 * sin(PI / 4) = 7.0711. The
    // box starts at y = 0 because the cone opens from the light along +y.
    const Vector3 spot_min{-7.0711f, 0, -7.0711f}, spot_max{7.0711f, 10, 7.0711f};
    expect_bounds(culled(), spot_min, spot_max, "a new spot light");
    EXPECT_EQ(culled().flags & ~CULLING_FLAG_ACTIVE, 0u);

    // Bounds are rewritten only from the description: a planted box shows whether a change rewrote them.
    const Vector4 planted_min{-1, -1, -1, 1}, planted_max{1, 1, 1, 1};
    // The set is handed out as const, so the cast is needed to overwrite the bounds behind the
    // world's back.
    auto plant = [&] { const_cast<CullableObjects &>(world.lights_set()).set_bounds(world.index_by_handle(1),
                                                                                    planted_min, planted_max); };
    struct Step {
        const char *what;
        std::function<void()> change;
        bool recomputed;
    };
    // Falloff end and spot angle end shape the cone's box; colour and spot angle start do not. The
    // steps build on each other, so the falloff end is 12 from the last one on.
    const Step steps[] = {
        {"a colour change", [&] { light.set_color({0.5f, 0.25f, 1}); }, false},
        {"a spot angle start change", [&] { light.set_spot_angle_start(0.2f); }, false},
        {"a spot angle end change", [&] { light.set_spot_angle_end(PI / 3); }, true},
        {"a falloff end change", [&] { light.set_falloff_end(12); }, true},
    };
    for (const Step &step : steps) {
        plant();
        step.change();
        end_frame();
        Vector4 min{}, max{};
        // The setter has already changed the game-side description, so the expected volume is
        // computed from the new values.
        light_volume_bounds(light.description, min, max);
        if (step.recomputed)
            expect_bounds(culled(), {min.x, min.y, min.z}, {max.x, max.y, max.z}, step.what);
        else
            expect_bounds(culled(), {-1, -1, -1}, {1, 1, 1}, step.what);
        // The description has to arrive even when the bounds are left alone; otherwise a skipped
        // message would look like a correctly kept box.
        EXPECT_EQ(render_light().description.spot_angle_start, light.description.spot_angle_start) << step.what;
    }

    // Spot to directional: never culled, bounds kept.
    plant();
    // Copied after the steps, so the falloff end of 12 carries over and gives the omni boxes below
    // their extent of 12.
    LightDescription d = light.description;
    d.type = LIGHT_TYPE_DIRECTIONAL;
    light.set_data(d);
    end_frame();
    EXPECT_EQ(culled().flags & CULLING_FLAG_NEVER_CULLED, CULLING_FLAG_NEVER_CULLED);
    expect_bounds(culled(), {-1, -1, -1}, {1, 1, 1}, "spot to directional");

    // Directional to omni with the same values: the omni volume, culled again.
    d.type = LIGHT_TYPE_OMNI;
    light.set_data(d);
    end_frame();
    EXPECT_EQ(culled().flags & CULLING_FLAG_NEVER_CULLED, 0u);
    expect_bounds(culled(), {-12, -12, -12}, {12, 12, 12}, "directional to omni");

    // Spot to omni with equal values: the spot's half-space box must not stay.
    d.type = LIGHT_TYPE_SPOT;
    // Going back to a spot first gives the last change a spot box to replace. Only the type then
    // differs, so comparing the falloff and angle values alone would miss it.
    light.set_data(d);
    end_frame();
    d.type = LIGHT_TYPE_OMNI;
    light.set_data(d);
    end_frame();
    expect_bounds(culled(), {-12, -12, -12}, {12, 12, 12}, "spot to omni, values unchanged");
}

TEST_F(LightTest, VolumeBoundsByType)
{
    // Six different numbers in the shared fields show which ones each type reads: the omni light
    // takes 4 alone, the box light all six, and the directional light none.
    LightDescription d;
    d.falloff_start = -1;
    d.box_min_y = -2;
    d.spot_angle_start = -3;
    d.falloff_end = 4;
    d.spot_angle_end = 5;
    d.box_max_z = 6;
    struct Case {
        u32 type;
        Vector3 min, max;
    };
    const Case cases[] = {
        {LIGHT_TYPE_OMNI, {-4, -4, -4}, {4, 4, 4}},
        {LIGHT_TYPE_BOX, {-1, -2, -3}, {4, 5, 6}},
        {LIGHT_TYPE_DIRECTIONAL, {-1, -1, -1}, {1, 1, 1}},
        {9, {7, 7, 7}, {8, 8, 8}}, // unknown: untouched
    };
    for (const Case &c : cases) {
        d.type = c.type;
        // The outputs are filled in beforehand so that the unknown type can be seen to leave them
        // at 7 and 8.
        Vector4 min{7, 7, 7, 7}, max{8, 8, 8, 8};
        light_volume_bounds(d, min, max);
        // The corners are put into a record only so that expect_bounds can compare them.
        CullableObject record{};
        record.min = min;
        record.max = max;
        expect_bounds(record, c.min, c.max, "type");
        if (c.type != 9)
            EXPECT_EQ(min.w, 1.0f);
    }
}

TEST_F(LightTest, ALightWithoutASceneGraphIsListedButNotCulledAndLeavesBothWhenDestroyed)
{
    // Set up by hand because register_light would attach the fixture's graph.
    Light free_light;
    free_light.description.type = LIGHT_TYPE_DIRECTIONAL;
    free_light.handle = 2;
    free_light.stream_link = &s;
    s->post_create(2, RENDER_OBJECT_TYPE_LIGHT, s->render_allocator->make_new<RenderLight>(free_light));
    Light attached;
    register_light(attached, 3);
    end_frame();
    EXPECT_EQ(world.lights.size(), 2u);
    EXPECT_EQ(render_light(2).scene_graph, nullptr);
    // Of the two listed lights only the attached one has a culling record.
    EXPECT_EQ(world.lights_set().store().live_count(), 1u);
    // The light-finding modifier reads this list: the directional light is the world's global light.
    EXPECT_EQ(choose_global_light(world.lights.data(), world.lights.size()), &render_light(2));
    free_light.set_intensity(3); // no set to update
    // The destroy travels in the same stream as the intensity change, so one update has to handle
    // both for a light with no culling entry.
    s->post_destroy(2);
    end_frame();
    ASSERT_EQ(world.lights.size(), 1u);
    EXPECT_EQ(world.lights[0], &render_light(3));
    s->post_destroy(3);
    end_frame();
    EXPECT_TRUE(world.lights.empty());
    EXPECT_EQ(world.lights_set().store().live_count(), 0u);
}

TEST_F(LightTest, ATypeOrShadowChangeBindsTheMaterialUnderBothConditions)
{
    // This test needs a world with a shader manager, which the fixture's world lacks, so it runs
    // its own world and streams.
    ShaderManager manager(m_locked, 0);
    RenderWorld shaded{nullptr, &manager, nullptr};
    StateReflectionStream *stream = shaded.acquire_state_stream(0, &frame_memory);
    Material material(m_locked);
    material.handle = 5;
    auto *render_material = stream->render_allocator->make_new<RenderMaterial>(*stream->render_allocator);
    // The material is posted ahead of the light that refers to it, and the light's render side
    // must end up pointing at this very object.
    stream->post_create(5, RENDER_OBJECT_TYPE_MATERIAL, render_material);
    Light light;
    light.material = &material;
    light.handle = 6;
    light.stream_link = &stream;
    light.description.type = LIGHT_TYPE_SPOT;
    stream->post_create(6, RENDER_OBJECT_TYPE_LIGHT, stream->render_allocator->make_new<RenderLight>(light));
    shaded.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    shaded.release_state_stream(stream);
    auto *render_side = static_cast<RenderLight *>(shaded.object_by_handle(6));
    ASSERT_EQ(render_side->material, render_material);
    EXPECT_TRUE(render_material->conditions.empty()); // bound only by a change

    // Evaluates a condition the way its entry describes, through its function and user data. A
    // missing condition gives 0xdead, so it cannot pass for an expected 0.
    auto value_of = [&](u32 id) {
        for (const RenderIntrinsic &c : render_material->conditions)
            if (c.name_id == id)
                return c.function(nullptr, 0, c.user_data);
        return 0xdeadu;
    };
    struct Step {
        u32 type, flags;
        u32 type_value, shadows_value;
    };
    // Each step differs from the state before it in type, shadow flag or both, so each one has to
    // bind again. The directional light is expected to report 0 as its type value.
    const Step steps[] = {
        {LIGHT_TYPE_BOX, 0, LIGHT_TYPE_BOX_ID, 0},
        {LIGHT_TYPE_BOX, LIGHT_CASTS_SHADOWS, LIGHT_TYPE_BOX_ID, 1},
        {LIGHT_TYPE_OMNI, LIGHT_CASTS_SHADOWS, LIGHT_TYPE_OMNI_ID, 1},
        {LIGHT_TYPE_DIRECTIONAL, 0, 0, 0},
    };
    for (const Step &step : steps) {
        stream = shaded.acquire_state_stream(1, &frame_memory);
        LightDescription d = light.description;
        d.type = step.type;
        d.flags = step.flags;
        light.set_data(d);
        shaded.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
        shaded.release_state_stream(stream);
        // The size stays at 2 over all four steps, so binding again replaces the two conditions
        // and does not append to them.
        EXPECT_EQ(render_material->conditions.size(), 2u);
        EXPECT_EQ(value_of(LIGHT_TYPE_CONDITION), step.type_value);
        EXPECT_EQ(value_of(LIGHT_CAST_SHADOWS_CONDITION), step.shadows_value);
    }
    // An intensity change binds nothing: the planted list stays.
    render_material->conditions.resize(0);
    stream = shaded.acquire_state_stream(2, &frame_memory);
    // The list was just emptied, so a bind caused by either setter would show up as a new entry.
    light.set_intensity(2);
    light.set_material(nullptr);
    shaded.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    shaded.release_state_stream(stream);
    EXPECT_TRUE(render_material->conditions.empty());
    EXPECT_EQ(render_side->material, nullptr);
    // The fixture's destructor shuts down only its own world, so this one is shut down here.
    shaded.shutdown(nullptr);
}

TEST(ColourTemperature, TableValues)
{
    struct Case {
        f32 kelvin;
        Vector3 rgb;
    };
    // Zero and -40 both expect black, so a negative temperature gives the same result as zero. At
    // 500 the colour is a dim red, not the full red of a higher temperature.
    const Case cases[] = {
        {6500, {1, 0.937f, 0.988f}}, {6750, {0.9535f, 0.9125f, 0.994f}}, {500, {0.5f, 0.0035f, 0}},
        {25000, {0.394f, 0.533f, 1}}, {0, {0, 0, 0}},                   {-40, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        const Vector3 rgb = colour_temperature_to_rgb(c.kelvin);
        EXPECT_NEAR(rgb.x, c.rgb.x, 1e-5f) << c.kelvin;
        EXPECT_NEAR(rgb.y, c.rgb.y, 1e-5f) << c.kelvin;
        EXPECT_NEAR(rgb.z, c.rgb.z, 1e-5f) << c.kelvin;
    }
}

} // namespace light_test
} // namespace ironfern
