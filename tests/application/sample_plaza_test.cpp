// The sample game's plaza (samples/hello, from the data this build made of it) drawn through its render
// configuration's "lit" viewport on the CPU render device, as its boot script draws it each frame: every frame's draw
// log holds each of the level's meshes once (the field's square and the three blocks), with the HLSL library's lit
// shaders into the view's own colour and depth targets, then the fullscreen copy of that colour into the back buffer.
#include "application/application.h"
#include "application_fixture.h"
#include "foundation/id_string.h"
#include "platform/d3d11/cpu_device_context.h"
#include "plugin/application_c_api.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/light.h"
#include "render/render_interface.h"
#include "render/viewport_template.h"
#include "resource/resource_manager.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace ironfern::application_test {
namespace sample_plaza_test {

struct PlazaDraw {
    u64 vertex_shader, pixel_shader;
    D3D11_PRIMITIVE_TOPOLOGY topology;
    u32 count;
    const ID3D11Resource *target;
    bool depth;
    // The lit pass's sun as its pixel stage's object buffer holds it (zero for other draws): direction, colour.
    f32 sun_direction[3], sun_color[3];
};

struct PlazaLog {
    D3DRenderDevice *device = nullptr;
    std::vector<PlazaDraw> draws;
};

void clear_plaza_log(void *data)
{
    PlazaLog *log = *static_cast<PlazaLog **>(data);
    cpu_context_of(log->device->immediate_context())->clear_logs();
}

void read_plaza_log(void *data)
{
    PlazaLog *log = *static_cast<PlazaLog **>(data);
    const CpuDrawLog &draws = cpu_context_of(log->device->immediate_context())->draw_log();
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const CpuDrawRecord &r = draws[i];
        PlazaDraw draw{r.shader_ids[int(ShaderStage::vertex)],
                       r.shader_ids[int(ShaderStage::pixel)],
                       r.topology,
                       r.counts.vertex_or_index_count,
                       r.render_targets.count ? r.render_targets[0].resource : nullptr,
                       r.depth_stencil != nullptr,
                       {},
                       {}};
        // The lit shader's object buffer: the sun's direction at 144, its colour at 160 (192 bytes).
        for (std::size_t k = 0; k < r.constant_buffers.count; ++k) {
            const CpuLoggedConstants &c = r.constant_buffers[k];
            if (c.stage == ShaderStage::pixel && c.slot == 0 && c.bytes && c.size == 192) {
                std::memcpy(draw.sun_direction, c.bytes + 144, sizeof draw.sun_direction);
                std::memcpy(draw.sun_color, c.bytes + 160, sizeof draw.sun_color);
            }
        }
        log->draws.push_back(draw);
    }
}

TEST(SamplePlaza, EachFrameDrawsEveryMeshOnceLitIntoTheViewsTargetsThenCopiesThemToTheBackBuffer)
{
    Recording recording;
    g_recording = &recording;
    const SampleOptions sample{"--data-dir", "database", {}};
    auto app = std::make_unique<Application>(sample.options, make_recording_game);
    app->initialise();
    ASSERT_TRUE(app->booted());
    RenderInterface *renderer = app->render_interface();
    ASSERT_TRUE(renderer->has_device());
    PlazaLog log;
    log.device = static_cast<D3DRenderDevice *>(&renderer->active_device());
    World *world = app->create_world(nullptr, nullptr);
    ASSERT_NE(world, nullptr);
    const void *plaza = app->resource_manager()->get(LevelResource::RESOURCE_TYPE, IdString64("plaza").id);
    ASSERT_NE(plaza, nullptr);
    Level *level = world->load_level(plaza, Matrix4x4::identity(), 0);
    ASSERT_NE(level, nullptr);
    Unit *runner = level->unit_by_index(2); // placed third
    ASSERT_NE(runner, nullptr);
    Unit *field = level->level_unit();
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->lights.size(), 1u);
    Light *sun = field->lights[0];
    ASSERT_EQ(sun->description.type, LIGHT_TYPE_DIRECTIONAL);
    const u32 sun_node = sun->node;
    const LocalTransform turned_down = field->scene_graph.local[sun_node];
    const LocalTransform upright = LocalTransform::identity(); // the y axis along +y
    ShadingEnvironment *environment = world->create_shading_environment(IdString64("environments/plaza").id);
    const ViewportTemplate *lit = renderer->find_viewport_template(IdString32("lit").id);
    ASSERT_NE(lit, nullptr) << "the sample's render configuration declares it";
    Viewport *viewport = world->create_viewport(*lit);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[13] = -12.0f;
    pose.m[14] = 4.0f;
    Unit *eye = world->spawn_unit_at_pose(IdString64("units/eye"), pose);
    ASSERT_NE(eye, nullptr);

    // Per frame, the sun as the level unit holds it and the sun the lit draws receive. The field's sun shines down
    // along +y at 45 degrees, white at intensity 1, as the shading environment's sun does; turned level, tinted and
    // brighter the draws follow it; switched off, the environment's values stand.
    struct SunCase {
        const LocalTransform *pose;
        Vector3 color;
        f32 intensity;
        bool enabled;
        f32 direction_drawn[3], color_drawn[3];
    };
    const SunCase suns[] = {
        {&turned_down, {1, 1, 1}, 1, true, {0, 0.70710678f, -0.70710678f}, {1, 1, 1}},
        {&upright, {1, 0.5f, 0.25f}, 2, true, {0, 1, 0}, {2, 1, 0.5f}},
        {&upright, {1, 0.5f, 0.25f}, 2, false, {0, 0.70710678f, -0.70710678f}, {1, 1, 1}},
    };
    PlazaLog *pointer = &log;
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        LocalTransform moved = runner->scene_graph.local[0];
        moved.position.x = -2.0f + 0.5f * f32(frame);
        runner->set_local(0, moved);
        const SunCase &light = suns[frame];
        field->set_local(sun_node, *light.pose);
        sun->set_color(light.color);
        sun->set_intensity(light.intensity);
        sun->set_enabled(light.enabled);
        world->update(0.01f, 0.01f);
        ASSERT_TRUE(app->update());
        log.draws.clear();
        ASSERT_TRUE(renderer->run_callback(clear_plaza_log, &pointer, sizeof pointer));
        application_c_api_render_world(world, eye->cameras[0], environment, viewport, nullptr);
        ASSERT_TRUE(renderer->run_callback(read_plaza_log, &pointer, sizeof pointer));
        renderer->finish();

        // The field's square (6 indices) and the three blocks (36 each), all lit into the view's colour with depth.
        std::vector<PlazaDraw> meshes;
        for (const PlazaDraw &d : log.draws)
            if (d.depth)
                meshes.push_back(d);
        std::sort(meshes.begin(), meshes.end(), [](const PlazaDraw &a, const PlazaDraw &b) { return a.count < b.count; });
        ASSERT_EQ(meshes.size(), 4u);
        const u32 counts[] = {6, 36, 36, 36};
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(meshes[i].count, counts[i]) << i;
            EXPECT_EQ(meshes[i].topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            EXPECT_EQ(meshes[i].vertex_shader, meshes[0].vertex_shader) << "one lit shader for both materials";
            EXPECT_EQ(meshes[i].pixel_shader, meshes[0].pixel_shader);
            EXPECT_EQ(meshes[i].target, meshes[0].target);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(meshes[i].sun_direction[c], light.direction_drawn[c], 1e-5f) << i << " " << c;
                EXPECT_NEAR(meshes[i].sun_color[c], light.color_drawn[c], 1e-6f) << i << " " << c;
            }
        }
        EXPECT_NE(meshes[0].vertex_shader, 0u);
        // Then one more draw: the copy, with its own shaders, out of that colour into another target.
        ASSERT_EQ(log.draws.size(), 5u);
        const PlazaDraw &copy = log.draws.back();
        EXPECT_FALSE(copy.depth);
        EXPECT_NE(copy.pixel_shader, meshes[0].pixel_shader);
        EXPECT_NE(copy.target, nullptr);
        EXPECT_NE(copy.target, meshes[0].target);
    }
    world->destroy_viewport(viewport);
    app.reset();
    g_recording = nullptr;
}

} // namespace sample_plaza_test
} // namespace ironfern::application_test
