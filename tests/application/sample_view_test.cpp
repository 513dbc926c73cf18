// One view of the sample game's yard (samples/hello, from the data this build made of it) drawn with rendering on:
// through the camera of the sample's eye unit at a fixed pose, the yard's shading environment and the viewport
// template "default", the CPU render device's draw log holds the crate's and the ground's meshes once each, drawn
// with their material's shaders, and the world's debug lines as one line-list draw over exactly their vertices; the
// world's last render camera pose is the camera's node matrix. The log is read on the renderer thread, through a
// render callback, while the buffers it names still live.
#include "application/application.h"
#include "application/application_options.h"
#include "application_fixture.h"
#include "foundation/id_string.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/shader_bytecode.h"
#include "plugin/application_c_api.h"
#include "render/camera.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/render_interface.h"
#include "render/viewport_template.h"
#include "scene/line_object.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/sbc1_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
        Draw draw{r.shader_ids[int(ShaderStage::vertex)], r.shader_ids[int(ShaderStage::pixel)], r.topology,
                  r.counts.vertex_or_index_count, {}};
        if (r.vertex_buffers.count) {
            const CpuLoggedBuffer &vb = r.vertex_buffers[0];
            CpuResourceData *data = cpu_resource_lookup(const_cast<ID3D11Buffer *>(vb.buffer), nullptr);
            if (data && vb.offset < data->size())
                draw.vertices.assign(data->bytes(0) + vb.offset, data->bytes(0) + data->size());
        }
        log->draws.push_back(std::move(draw));
    }
}

u64 shader_id(ShaderStage stage, const char *name)
{
    const std::vector<u8> bytes = test::sbc1_bytecode(stage, name);
    return shader_bytecode_id(bytes.data(), bytes.size());
}

TEST(SampleView, TheYardDrawsEachOfItsMeshesOnceWithItsMaterialsShadersThroughTheEyesCamera)
{
    const SampleOptions sample("--data-dir", "database", {});
    Recording recording;
    g_recording = &recording;
    {
        Application app(sample.options, make_recording_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        RenderInterface &renderer = *app.render_interface();
        ASSERT_TRUE(renderer.has_device());
        Log log;
        log.device = static_cast<D3DRenderDevice *>(&renderer.active_device());
        Log *pointer = &log;

        World *world = app.create_world(nullptr, nullptr);
        ASSERT_NE(world, nullptr);
        const void *yard = app.resource_manager()->get(LevelResource::RESOURCE_TYPE, IdString64("yard").id);
        ASSERT_NE(yard, nullptr);
        ASSERT_NE(world->load_level(yard, Matrix4x4::identity(), 0), nullptr);
        ShadingEnvironment *environment = world->create_shading_environment(IdString64("environments/day").id);
        ASSERT_NE(environment, nullptr);
        const ViewportTemplate *viewport_template = renderer.find_viewport_template(IdString32("default").id);
        ASSERT_NE(viewport_template, nullptr) << "the sample's render configuration declares it";
        Viewport *viewport = world->create_viewport(*viewport_template);
        // Ten metres back from the yard's middle and three up, looking along y at the crate (2, 0, 3) and the ground.
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[13] = -10.0f;
        pose.m[14] = 3.0f;
        Unit *eye = world->spawn_unit_at_pose(IdString64("units/eye"), pose);
        ASSERT_NE(eye, nullptr);
        ASSERT_EQ(eye->cameras.size(), 1u);
        Camera *camera = eye->cameras[0];

        // Debug lines for this frame and for good; the world's scene step dispatches them.
        const LineVertex lines[] = {{0, 0, 0, 0xff0000ffu},  {1, 2, 3, 0xff0000ffu}, {-1, 0, 2, 0xff00ff00u},
                                    {-1, 0, 4, 0xff00ff00u}, {5, 5, 0, 0xffff0000u}, {5, 6, 0, 0xffff0000u}};
        world->frame_lines()->add_line({0, 0, 0}, {1, 2, 3}, 0xff0000ffu);
        world->permanent_lines()->add_line({-1, 0, 2}, {-1, 0, 4}, 0xff00ff00u);
        world->permanent_lines()->add_line({5, 5, 0}, {5, 6, 0}, 0xffff0000u);
        world->update(0.01f, 0.01f);

        // A frame registers the world's objects on the render side; then only the view draws.
        ASSERT_TRUE(app.update());
        ASSERT_TRUE(renderer.run_callback(clear_log, &pointer, sizeof pointer));
        application_c_api_render_world(world, camera, environment, viewport, nullptr);
        ASSERT_TRUE(renderer.run_callback(read_log, &pointer, sizeof pointer));
        renderer.finish();

        const Matrix4x4 node = eye->scene_graph.world[camera->node];
        for (u32 i = 0; i < 16; ++i)
            EXPECT_EQ(world->camera_pose()->m[i], node.m[i]) << i;
        EXPECT_EQ(node.m[13], -10.0f);
        // The debug lines' draw and the meshes', the meshes sorted by index count: the ground's square (6) and the
        // crate's OBJ cube (36), with the crate material's "flat" template.
        const auto line_draw = std::find_if(log.draws.begin(), log.draws.end(), [](const Draw &d) {
            return d.topology == D3D11_PRIMITIVE_TOPOLOGY_LINELIST;
        });
        ASSERT_NE(line_draw, log.draws.end());
        EXPECT_EQ(line_draw->count, 6u);
        EXPECT_EQ(line_draw->vertex_shader, shader_id(ShaderStage::vertex, "line_vs"));
        ASSERT_GE(line_draw->vertices.size(), sizeof lines);
        EXPECT_EQ(std::memcmp(line_draw->vertices.data(), lines, sizeof lines), 0) << "the world's lines, in order";
        log.draws.erase(line_draw);
        std::sort(log.draws.begin(), log.draws.end());
        ASSERT_EQ(log.draws.size(), 2u);
        const u32 indices[] = {6, 36};
        for (u32 i = 0; i < 2; ++i) {
            SCOPED_TRACE(indices[i]);
            EXPECT_EQ(log.draws[i].topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            EXPECT_EQ(log.draws[i].count, indices[i]);
            EXPECT_EQ(log.draws[i].vertex_shader, shader_id(ShaderStage::vertex, "flat_vs"));
            EXPECT_EQ(log.draws[i].pixel_shader, shader_id(ShaderStage::pixel, "flat_ps"));
        }
        world->destroy_viewport(viewport);
    }
    g_recording = nullptr;
}

} // namespace sample_view_test
} // namespace ironfern::application_test
