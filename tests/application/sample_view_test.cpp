// One view of the sample game's yard (samples/hello, from the data this build made of it) drawn with rendering on:
// through the camera of the sample's eye unit at a fixed pose, the yard's shading environment and the viewport
// template "default", the CPU render device's draw log holds the crate's and the ground's meshes once each, drawn
// with their material's shaders, and the world's debug lines as one line-list draw over exactly their vertices; the
// world's last render camera pose is the camera's node matrix. A crate whose material is missing draws with the
// fallback material. The log is read on the renderer thread, through a render callback, while the buffers it names
// still live.
#include "application/application.h"
#include "application/application_options.h"
#include "application/applied_settings.h"
#include "application_fixture.h"
#include "foundation/id_string.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/shader_bytecode.h"
#include "plugin/application_c_api.h"
#include "render/camera.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/shader_library.h"
#include "render/viewport_template.h"
#include "scene/line_object.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace ironfern::application_test {
namespace sample_view_test {

// What the view drew: per draw, its vertex and pixel shaders, its topology, its index (or vertex) count and the bytes
// of its first vertex buffer from its offset on.
struct Draw {
    u64 vertex_shader, pixel_shader;
    D3D11_PRIMITIVE_TOPOLOGY topology;
    u32 count;
    std::vector<u8> vertices;
    bool operator<(const Draw &other) const { return count < other.count; }
};

// A line's two vertices as the line drawer lays them out: position, then the colour.
struct LineVertex {
    f32 x, y, z;
    u32 colour;
};

struct Log {
    D3DRenderDevice *device = nullptr;
    std::vector<Draw> draws;
};

void clear_log(void *data)
{
    Log *log = *static_cast<Log **>(data);
    cpu_context_of(log->device->immediate_context())->clear_logs();
}

void read_log(void *data)
{
    Log *log = *static_cast<Log **>(data);
    const CpuDrawLog &draws = cpu_context_of(log->device->immediate_context())->draw_log();
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const CpuDrawRecord &r = draws[i];
        Draw draw{r.shader_ids[int(ShaderStage::vertex)],
                  r.shader_ids[int(ShaderStage::pixel)],
                  r.topology,
                  r.counts.vertex_or_index_count,
                  {}};
        if (r.vertex_buffers.count) {
            const CpuLoggedBuffer &vb = r.vertex_buffers[0];
            CpuResourceData *data = cpu_resource_lookup(const_cast<ID3D11Buffer *>(vb.buffer), nullptr);
            if (data && vb.offset < data->size())
                draw.vertices.assign(data->bytes(0) + vb.offset, data->bytes(0) + data->size());
        }
        log->draws.push_back(std::move(draw));
    }
}

// The id the CPU device gives the byte code of the first pass of one of the sample's basic templates at a stage; 0
// when the library or the template is not loaded.
u64 shader_id(Application &app, const char *template_name, ProgramStage stage)
{
    const auto *library = static_cast<const ShaderLibrary *>(
        app.resource_manager()->get(SHADER_LIBRARY_RESOURCE_TYPE, IdString64("shaders/basic").id));
    if (!library)
        return 0;
    for (u32 i = 0; i < library->templates.size(); ++i)
        if (library->templates[i].name == IdString32(template_name).id) {
            const Array<u8> &bytes = library->program_lists->lists[i][0].stages[stage].bytecode;
            return bytes.empty() ? 0 : shader_bytecode_id(bytes.data(), bytes.size());
        }
    return 0;
}

// The sample booted with rendering on, its yard loaded into a world with the day's shading environment, a viewport of
// the template "default" and the eye unit ten metres back from the yard's middle and three up, looking along y at
// the crate (2, 0, 3) and the ground. draw() hands the world to the render side, then draws one view alone.
class SampleView : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_recording = &recording;
        app = std::make_unique<Application>(sample.options, make_recording_game);
        app->initialise();
        ASSERT_TRUE(app->booted());
        renderer = app->render_interface();
        ASSERT_TRUE(renderer->has_device());
        log.device = static_cast<D3DRenderDevice *>(&renderer->active_device());
        world = app->create_world(nullptr, nullptr);
        ASSERT_NE(world, nullptr);
        const void *yard = app->resource_manager()->get(LevelResource::RESOURCE_TYPE, IdString64("yard").id);
        ASSERT_NE(yard, nullptr);
        ASSERT_NE(world->load_level(yard, Matrix4x4::identity(), 0), nullptr);
        environment = world->create_shading_environment(IdString64("environments/day").id);
        ASSERT_NE(environment, nullptr);
        const ViewportTemplate *viewport_template = renderer->find_viewport_template(IdString32("default").id);
        ASSERT_NE(viewport_template, nullptr) << "the sample's render configuration declares it";
        viewport = world->create_viewport(*viewport_template);
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[13] = -10.0f;
        pose.m[14] = 3.0f;
        eye = world->spawn_unit_at_pose(IdString64("units/eye"), pose);
        ASSERT_NE(eye, nullptr);
        ASSERT_EQ(eye->cameras.size(), 1u);
        camera = eye->cameras[0];
    }

    void TearDown() override
    {
        if (world && viewport)
            world->destroy_viewport(viewport);
        // A fallback shader a test set goes with the application's render globals.
        if (render_globals_initialized())
            render_globals_set_fallback_resource(Material::MISSING_SHADER_KEY, 0);
        app.reset();
        g_recording = nullptr;
    }

    void draw()
    {
        Log *pointer = &log;
        ASSERT_TRUE(app->update());
        ASSERT_TRUE(renderer->run_callback(clear_log, &pointer, sizeof pointer));
        application_c_api_render_world(world, camera, environment, viewport, nullptr);
        ASSERT_TRUE(renderer->run_callback(read_log, &pointer, sizeof pointer));
        renderer->finish();
    }

    // The draws of the given topology, sorted by their index or vertex count.
    std::vector<Draw> draws(D3D11_PRIMITIVE_TOPOLOGY topology) const
    {
        std::vector<Draw> out;
        std::copy_if(log.draws.begin(), log.draws.end(), std::back_inserter(out),
                     [&](const Draw &d) { return d.topology == topology; });
        std::sort(out.begin(), out.end());
        return out;
    }

    const SampleOptions sample{"--data-dir", "database", {}};
    Recording recording;
    std::unique_ptr<Application> app;
    RenderInterface *renderer = nullptr;
    Log log;
    World *world = nullptr;
    ShadingEnvironment *environment = nullptr;
    Viewport *viewport = nullptr;
    Unit *eye = nullptr;
    Camera *camera = nullptr;
};

TEST_F(SampleView, TheYardDrawsEachOfItsMeshesOnceWithItsMaterialsShadersAndTheWorldsDebugLinesAsOneLineList)
{
    // Debug lines for this frame and for good; the world's scene step dispatches them.
    const LineVertex lines[] = {{0, 0, 0, 0xff0000ffu},  {1, 2, 3, 0xff0000ffu}, {-1, 0, 2, 0xff00ff00u},
                                {-1, 0, 4, 0xff00ff00u}, {5, 5, 0, 0xffff0000u}, {5, 6, 0, 0xffff0000u}};
    world->frame_lines()->add_line({0, 0, 0}, {1, 2, 3}, 0xff0000ffu);
    world->permanent_lines()->add_line({-1, 0, 2}, {-1, 0, 4}, 0xff00ff00u);
    world->permanent_lines()->add_line({5, 5, 0}, {5, 6, 0}, 0xffff0000u);
    world->update(0.01f, 0.01f);
    draw();

    const Matrix4x4 node = eye->scene_graph.world[camera->node];
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(world->camera_pose()->m[i], node.m[i]) << i;
    EXPECT_EQ(node.m[13], -10.0f);
    const std::vector<Draw> line_draws = draws(D3D11_PRIMITIVE_TOPOLOGY_LINELIST);
    ASSERT_EQ(line_draws.size(), 1u);
    EXPECT_EQ(line_draws[0].count, 6u);
    EXPECT_EQ(line_draws[0].vertex_shader, shader_id(*app, "line", PROGRAM_VERTEX));
    ASSERT_GE(line_draws[0].vertices.size(), sizeof lines);
    EXPECT_EQ(std::memcmp(line_draws[0].vertices.data(), lines, sizeof lines), 0) << "the world's lines, in order";
    // The ground's square (6 indices) and the crate's OBJ cube (36), with the crate material's "flat" template.
    const std::vector<Draw> meshes = draws(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(log.draws.size(), 3u);
    const u32 indices[] = {6, 36};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(indices[i]);
        EXPECT_EQ(meshes[i].count, indices[i]);
        EXPECT_EQ(meshes[i].vertex_shader, shader_id(*app, "flat", PROGRAM_VERTEX));
        EXPECT_EQ(meshes[i].pixel_shader, shader_id(*app, "flat", PROGRAM_PIXEL));
    }
}

// At the missing-material level "error" (the sample's: it sets no other), a crate whose material is not loaded
// draws with the fallback material, whose shader is the one the error levels name (here the sample's "fallback").
TEST_F(SampleView, ACrateWhoseMaterialIsMissingDrawsWithTheFallbackMaterial)
{
    ASSERT_TRUE(render_globals_missing_material_is_error());
    ErrorLevelSettings levels;
    levels.missing_shader = false;
    levels.fallback_shader = IdString32("fallback").id;
    apply_render_error_levels(levels);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = -2.0f;
    Unit *crate = world->spawn_unit_at_pose(IdString64("units/crate"), pose);
    ASSERT_NE(crate, nullptr);
    ASSERT_EQ(crate->meshes.size(), 1u);
    const u32 slot = crate->meshes[0].mesh->geometry->material_slots[0];
    // What a script's material table does with a material that is not loaded: the slot takes no resource.
    crate->set_material(IdString32::from_id(slot), nullptr);
    draw();

    const std::vector<Draw> meshes = draws(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ASSERT_EQ(meshes.size(), 3u);
    u32 fallback = 0;
    for (const Draw &d : meshes)
        if (d.vertex_shader == shader_id(*app, "plain", PROGRAM_VERTEX)) {
            ++fallback;
            EXPECT_EQ(d.count, 36u) << "the crate's cube";
            EXPECT_EQ(d.pixel_shader, shader_id(*app, "plain", PROGRAM_PIXEL));
        }
    EXPECT_EQ(fallback, 1u) << "only the crate without its material";
}

} // namespace sample_view_test
} // namespace ironfern::application_test
