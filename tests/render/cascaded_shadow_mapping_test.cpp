// Cascaded shadow maps: the modifier's keys; a layer configuration whose generator draws three slices (set-up and
// closing streams in slice order, casters drawn by "render_kernel" jobs, an empty slice with no job, one far plane
// for all); texel snapping while the main camera moves; the exposed lookup vectors against the full matrix, padding,
// and the mask material's values; degenerate sun directions and six slices that together draw every caster in view;
// and the names a run lacks. Casters are meshes numbered by their draw record's base vertex, so a context's render
// jobs say which casters it drew.
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/cascade_coverage.h"
#include "render/cascaded_shadow_kernel.h"
#include "render/cascaded_shadow_mapping.h"
#include "render/cullable_soa.h"
#include "render/culling_result.h"
#include "render/draw_record.h"
#include "render/frustum_culling.h"
#include "render/layer_config.h"
#include "render/mesh_object.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_material_lookup.h"
#include "render/render_mesh_object.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/resource_generator_set.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/shadow_object_drawing.h"
#include "render/state_reflection_stream.h"
#include "render/variable_mapping.h"
#include "render_config_blob.h"
#include "scene/matrix_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ironfern {
namespace cascaded_shadow_mapping_test {

constexpr u32 MATERIAL_HANDLE = 1;

u32 id(const char *name)
{
    return IdString32(name).id;
}

// One packet of a command stream.
struct Packet {
    u32 kind;
    std::vector<char> payload;
    template <class T> T at(u32 offset) const
    {
        T v;
        std::memcpy(&v, payload.data() + offset, sizeof v);
        return v;
    }
};

std::vector<Packet> stream(const RenderContextEntry &e)
{
    std::vector<Packet> out;
    for (RenderPacket *p = e.packet; p; p = p->next)
        out.push_back({p->kind, std::vector<char>(p->payload(), p->payload() + (p->size - p->payload_offset))});
    return out;
}

std::vector<u32> kinds(const std::vector<Packet> &packets)
{
    std::vector<u32> out;
    for (const Packet &p : packets)
        out.push_back(p.kind);
    return out;
}

u32 pass_of(u64 key)
{
    return u32(key >> 46) & 0x1ff;
}

// A matrix as the variable block stores it (transposed), back in rows.
Matrix4x4 global_matrix(const ShaderVariableBlock &block, const char *name)
{
    const void *v = block.find_value(SHADER_VARIABLE_MATRIX4X4, id(name));
    EXPECT_NE(v, nullptr) << name;
    Matrix4x4 stored{}, m{};
    if (v)
        std::memcpy(stored.m, v, 64);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[4 * r + c] = stored.m[4 * c + r];
    return m;
}

Vector3 global_vector3(const ShaderVariableBlock &block, const char *name)
{
    Vector3 out{NAN, NAN, NAN};
    if (const void *v = block.find_value(SHADER_VARIABLE_VECTOR3, id(name)))
        std::memcpy(&out, v, sizeof out);
    return out;
}

f32 global_scalar(const ShaderVariableBlock &block, u32 name)
{
    f32 out = NAN;
    if (const void *v = block.find_value(SHADER_VARIABLE_SCALAR, name))
        std::memcpy(&out, v, sizeof out);
    return out;
}

bool finite(const Matrix4x4 &m)
{
    for (f32 v : m.m)
        if (!std::isfinite(v))
            return false;
    return true;
}

class CascadeTest : public test::ThreadingTest {
protected:
    CascadeTest()
    {
        render_globals_init();
        config.index = 0;
        desc.layout.data_size = 16;
        desc.passes.resize(1);
        desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(1) << 55};
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        device.set_tagged_heap(&heap);
        packet_tag = heap.new_tag();
        packets = heap.acquire_allocator(packet_tag);
        device.set_frame_packet_allocator(packets);
        world.proxy = &proxy;
        shadow_map.width = shadow_map.height = 1024;
        colour.width = colour.height = 1024;
        colour.clear_color[0] = 1.0f;
        resources.set(id("shadow_map"), &shadow_map);
        resources.set(id("shadow_colour"), &colour);
        globals.finalize_layout();
        look_along_y(0.0f, 0.0f, 0.0f);
    }
    ~CascadeTest() override
    {
        release_contexts();
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
        world.shutdown(nullptr);
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(packet_tag);
        heap.release_tag(packet_tag);
        heap.release_allocator(packets);
        render_globals_shutdown();
    }

    // The main camera at (x, y, z) looking along +y with a narrow view (0.2 rad, square).
    void look_along_y(f32 x, f32 y, f32 z)
    {
        main_camera.projection_type = CAMERA_PROJECTION_PERSPECTIVE;
        main_camera.near_range = 0.1f;
        main_camera.far_range = 400.0f;
        main_camera.eye_blocks[0] = CameraProjection{0.2f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW};
        main_camera.pose = Matrix4x4::identity();
        main_camera.pose.m[12] = x;
        main_camera.pose.m[13] = y;
        main_camera.pose.m[14] = z;
        main_camera.update_frustum(512, 512, -1);
    }

    // Random centres inside the main camera's view along +y, from 3 metres to far.
    static std::vector<Vector3> casters_in_view(u32 seed, u32 count, f32 far)
    {
        std::vector<Vector3> centres;
        std::mt19937 random(seed);
        std::uniform_real_distribution<f32> across(-1.0f, 1.0f), depth(3.0f, far);
        for (u32 i = 0; i < count; ++i) {
            const f32 y = depth(random);
            centres.push_back({across(random) * 0.12f * y, y, across(random) * 0.12f * y});
        }
        return centres;
    }

    // Shadow-casting meshes of 2 x 2 x 2 around the centres (or of the given half sizes and culling flags),
    // numbered by their position in the list.
    void populate(const std::vector<Vector3> &centres, const std::vector<f32> &half_sizes = {},
                  const std::vector<u32> &flags = {})
    {
        StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
        lent.push_back(s);
        auto *material = s->render_allocator->make_new<RenderMaterial>(*s->render_allocator);
        for (u32 layer = 0; layer < 4; ++layer)
            material->instance.layers.push_back({&shader, &block});
        s->post_create(MATERIAL_HANDLE, RENDER_OBJECT_TYPE_MATERIAL, material);
        for (u32 i = 0; i < centres.size(); ++i) {
            MeshObject bare(m_locked);
            Allocator &a = *s->render_allocator;
            auto *mesh = a.make_new<RenderMeshObject>(a, bare);
            DrawRecord header{};
            header.primitive_count = 1;
            header.base_vertex = i;
            mesh->batches.push_back({DrawRecord::create(a, header, nullptr, 0), MATERIAL_HANDLE, nullptr, 0});
            mesh->flags = i < flags.size() ? flags[i] : RENDER_CULLING_SHADOW_CASTER;
            mesh->visibility = 0x3;
            const Vector3 c = centres[i];
            const f32 h = i < half_sizes.size() ? half_sizes[i] : 1.0f;
            const f32 bounds[7] = {c.x - h, c.y - h, c.z - h, c.x + h, c.y + h, c.z + h, 1.8f * h};
            std::memcpy(mesh->bounding_volume, bounds, sizeof bounds);
            s->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, mesh);
        }
        world.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        ASSERT_EQ(world.shadow_caster_set().store().live_count(), centres.size());
    }

    ResourceGeneratorContext context(JobManager &jobs)
    {
        ResourceGeneratorContext c;
        c.device = &device;
        c.job_manager = &jobs;
        c.render_contexts = &contexts;
        c.resources = &resources;
        c.layer_config = &config;
        c.camera = &main_camera;
        c.render_world = &world;
        c.viewport = {0.125f, 0.25f, 0.5f, 0.75f, 0.0f, 1.0f};
        c.materials = &materials;
        c.variables = &globals;
        c.reports = &reports;
        return c;
    }

    // A modifier parsed from the members of its entry; kept until the test ends.
    CascadedShadowMapping &modifier(const std::string &members)
    {
        blobs.push_back(
            std::make_unique<test::RenderConfigBlob>("e = {type = \"cascaded_shadow_mapping\" " + members + "}"));
        ModifierParseArgs args;
        args.generator_name = "shadows";
        ResourceGenerator::parse_modifier(generator, generator.modifiers(), (*blobs.back())["e"], args);
        EXPECT_EQ(generator.modifiers().back()->type(), u32(MODIFIER_CASCADED_SHADOW_MAPPING));
        return static_cast<CascadedShadowMapping &>(*generator.modifiers().back());
    }

    void set_global_vector3(const char *name, Vector3 v)
    {
        globals.add_variable({SHADER_VARIABLE_VECTOR3, 1, id(name)});
        globals.finalize_layout();
        globals.set_vector3_by_name(id(name), v);
    }

    // The casters the job contexts drew, by base vertex.
    std::set<u32> drawn() const
    {
        std::set<u32> out;
        for (RenderContext *c : contexts)
            for (const RenderContextEntry &e : c->entries())
                if (e.packet && e.packet->kind == PACKET_RENDER_JOB)
                    out.insert(reinterpret_cast<const DrawRecord *>(e.packet->payload())->base_vertex);
        return out;
    }

    void release_contexts()
    {
        for (RenderContext *c : contexts)
            device.release_render_context(c);
        contexts.clear();
    }

    LayerConfigSetEntry config{m_locked};
    ShaderTemplateDesc desc{m_locked};
    ShaderTemplate shader;
    alignas(16) char block_data[16] = {};
    ShaderDataBlock block{&desc.layout, block_data, 0, nullptr};
    TaggedHeap heap{m_locked, 4096, 0x100000};
    u64 packet_tag = 0;
    TaggedHeapAllocator *packets = nullptr;
    test::RecordingRenderDevice device;
    RenderWorldProxy proxy;
    StaticAllocator frame_memory{"frame", m_locked, 0x400000, 1};
    RenderWorld world{nullptr, nullptr, nullptr};
    std::vector<StateReflectionStream *> lent;
    RenderDataCommands commands;
    RenderCamera main_camera;
    RenderResource shadow_map{HANDLE_RENDER_TARGET};
    RenderResource colour{HANDLE_RENDER_TARGET};
    RenderResourceSet resources{m_locked};
    RenderMaterialLookup materials{m_locked};
    ShaderVariableBlock globals{m_locked};
    RunReports reports{m_locked};
    Array<RenderContext *> contexts{m_locked};
    std::vector<std::unique_ptr<test::RenderConfigBlob>> blobs;
    ResourceGenerator generator{m_locked};
};

TEST_F(CascadeTest, KeysOfTheEntry)
{
    struct Case {
        const char *members;
        u32 material, variable, bias;
        u32 padding;
        bool clear;
        f32 viewport[4];
        u32 warnings;
    };
    const Case cases[] = {
        {R"(light_direction = "sun_material:sun_direction" slices = [{output = "shadow_map"}])",
         id("sun_material"),
         id("sun_direction"),
         0,
         0,
         true,
         {0, 0, 0, 0},
         0},
        {R"(light_direction = "a:b:c" slices = [{output = "shadow_map"}])", id("a"), id("b"), 0, 0, true, {}, 0},
        {R"(light_direction = "sun_direction" user_shadow_depth_bias = "ub" slices = [{output = "m" clear = false}])",
         0,
         id("sun_direction"),
         id("ub"),
         0,
         false,
         {},
         0},
        {R"(light_direction = "" slices = [{output = "m" clear = 0}])", 0, 0, 0, 0, true, {}, 0},
        {R"(padding = 2 slices = [{output = "m" viewport = [0.5 0.25]}])", 0, 0, 0, 2, true, {0.5f, 0.25f, 0, 0}, 0},
        {R"(padding = 2.5 slices = [{output = "m" viewport = [0.5 0.25 0.125 0.0625 9]}])",
         0,
         0,
         0,
         2,
         true,
         {0.5f, 0.25f, 0.125f, 0.0625f},
         0},
        {R"(padding = -1 slices = [{output = "m"}])", 0, 0, 0, 0, true, {}, 1},
        {R"(slices = [{depth_start = 1} {output = "m"}])", 0, 0, 0, 0, true, {}, 1},
    };
    for (const Case &c : cases) {
        const u32 before = u32(warnings().size());
        CascadedShadowMapping &m = modifier(c.members);
        EXPECT_EQ(m.light_material, c.material) << c.members;
        EXPECT_EQ(m.light_variable, c.variable) << c.members;
        EXPECT_EQ(m.depth_bias_variable, c.bias) << c.members;
        EXPECT_EQ(m.padding, c.padding) << c.members;
        EXPECT_EQ(m.light_extrusion_distance, 250.0f);
        ASSERT_GE(m.slices.size(), 1u);
        const CascadeSlice &s = m.slices[0];
        EXPECT_EQ(s.clear, c.clear) << c.members;
        EXPECT_EQ(std::memcmp(s.viewport, c.viewport, sizeof s.viewport), 0) << c.members;
        EXPECT_EQ(warnings().size() - before, c.warnings) << c.members;
    }
    ASSERT_FALSE(warnings().empty());
    EXPECT_NE(warnings().back().text.find("\"shadows\""), std::string::npos) << "the warning names the generator";

    // Every slice key, with a depth range taking the place of the start and end.
    CascadedShadowMapping &full = modifier(R"(
        light_extrusion_distance = 400
        slices = [
            { output = "shadow_map" output_color = "c" depth_start = 1 depth_end = 9.5 cutter_material = "cut"
              mask_material = "mask" expose_world_to_shadow = "w" expose_rotation = "r" expose_scale = "s"
              expose_bias = "b" expose_shadow_depth_bias = "d" expose_vp_min = "lo" expose_vp_max = "hi" }
            { output = "shadow_map" output_color = 3 depth_range = "range" depth_start = 4 }
        ])");
    EXPECT_EQ(full.light_extrusion_distance, 400.0f);
    ASSERT_EQ(full.slices.size(), 2u);
    const CascadeSlice &a = full.slices[0], &b = full.slices[1];
    const u32 names[] = {a.output,
                         a.output_color,
                         a.cutter_material,
                         a.mask_material,
                         a.expose_world_to_shadow,
                         a.expose_rotation,
                         a.expose_scale,
                         a.expose_bias,
                         a.expose_shadow_depth_bias,
                         a.expose_vp_min,
                         a.expose_vp_max};
    const char *texts[] = {"shadow_map", "c", "cut", "mask", "w", "r", "s", "b", "d", "lo", "hi"};
    for (u32 i = 0; i < 11; ++i)
        EXPECT_EQ(names[i], id(texts[i])) << texts[i];
    EXPECT_EQ(a.depth_start, 1.0f);
    EXPECT_EQ(a.depth_end, 9.5f);
    EXPECT_EQ(b.output_color, 0u) << "a colour output that is no string names nothing";
    EXPECT_EQ(b.depth_range, id("range"));
    EXPECT_EQ(b.depth_start, 0.0f) << "a depth range leaves start and end unread";
}

// The generator of a layer configuration: three slices of one target, the first with a colour output, the second
// without a clear, the third far beyond every caster.
TEST_F(CascadeTest, ALayerConfigurationDrawsItsSlicesInOrderEachWithItsPassAndTheSharedFarPlane)
{
    std::vector<Vector3> centres;
    for (u32 i = 0; i < 40; ++i)
        centres.push_back({f32(i % 5) * 2.0f - 4.0f, 5.0f + 1.5f * f32(i), f32(i % 3) - 1.0f});
    populate(centres);
    set_global_vector3("sun", {0.3f, 0.2f, -0.9f});
    test::RenderConfigBlob blob(R"(generators = { shadows = { modifiers = [
        { type = "find_global_light" }
        { type = "cascaded_shadow_mapping" light_direction = "sun" padding = 1
          slices = [
            { output = "shadow_map" output_color = "shadow_colour" depth_start = 0 depth_end = 30
              viewport = [0 0 0.5 0.5] expose_world_to_shadow = "wts0" }
            { output = "shadow_map" depth_start = 30 depth_end = 70 clear = false viewport = [0.5 0 0.5 0.5]
              expose_world_to_shadow = "wts1" }
            { output = "shadow_map" depth_start = 300 depth_end = 320 viewport = [0 0.5 0.5 0.5]
              expose_world_to_shadow = "wts2" }
          ] }
    ] } })");
    ResourceGeneratorSet set(m_locked);
    set.parse(blob["generators"], ModifierParseArgs{}, &device);
    Layer layer;
    layer.resource_generator = id("shadows");
    layer.sort_key = u64(2) << 55;
    config.layers.push_back(layer);

    ThreadPool pool(m_locked, 3, m_registry, 0);
    // The main thread runs tasks while it waits: it takes the index after the pool's workers.
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    ResourceGeneratorContext c = context(jobs);
    run_resource_generators(config.layers, set, c);

    // The generator's own context, then per slice its set-up context; the job contexts come last.
    ASSERT_GE(contexts.size(), 4u);
    const f32 slice_viewports[3][4] = {{0, 0, 0.5f, 0.5f}, {0.5f, 0, 0.5f, 0.5f}, {0, 0.5f, 0.5f, 0.5f}};
    const std::vector<u32> setup_kinds = {PACKET_VIEW_COUNT,
                                          PACKET_SET_VIEWPORTS,
                                          PACKET_SET_SCISSOR_RECTS,
                                          11,
                                          11,
                                          11,
                                          11,
                                          11,
                                          11,
                                          11,
                                          11,
                                          PACKET_SET_DEPTH_STENCIL_TARGET};
    for (u32 s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        RenderContext &setup = *contexts[1 + s];
        ASSERT_EQ(setup.entries().size(), 2u);
        // The modifier before takes pass 1; the slices 2, 3 and 4.
        const u64 key = layer.sort_key | u64(2 + s) << 46;
        const RenderContextEntry &open = setup.entries()[0], &close = setup.entries()[1];
        EXPECT_EQ(open.sort_key, key);
        EXPECT_EQ(open.flags, 0xff000022u);
        EXPECT_EQ(close.sort_key, key | u64(1) << 45);
        const std::vector<Packet> packets = stream(open);
        std::vector<u32> expected = setup_kinds;
        if (s != 1)
            expected.push_back(PACKET_CLEAR);
        ASSERT_EQ(kinds(packets), expected);
        EXPECT_EQ(packets[0].at<u32>(0), 1u) << "one view";
        const NormalizedViewport vp = packets[1].at<NormalizedViewport>(8);
        EXPECT_EQ(vp.x, slice_viewports[s][0]);
        EXPECT_EQ(vp.y, slice_viewports[s][1]);
        EXPECT_EQ(vp.width, slice_viewports[s][2]);
        EXPECT_EQ(vp.height, slice_viewports[s][3]);
        EXPECT_EQ(vp.max_depth, 1.0f);
        for (u32 slot = 0; slot < 8; ++slot) {
            EXPECT_EQ(packets[3 + slot].at<u32>(0), slot);
            EXPECT_EQ(packets[3 + slot].at<const RenderResource *>(8), slot == 0 && s == 0 ? &colour : nullptr);
        }
        EXPECT_EQ(packets[11].at<const RenderResource *>(0), &shadow_map);
        if (s != 1)
            EXPECT_EQ(packets[12].at<u32>(0), s == 0 ? 7u : 6u);
        // The closing stream gives the main view its viewport back.
        const std::vector<Packet> closing = stream(close);
        ASSERT_EQ(kinds(closing),
                  (std::vector<u32>{PACKET_SET_VIEWPORTS, PACKET_SET_SCISSOR_RECTS, PACKET_VIEW_COUNT}));
        EXPECT_EQ(closing[0].at<NormalizedViewport>(8).width, 0.5f);
        EXPECT_EQ(closing[0].at<NormalizedViewport>(8).height, 0.75f);
    }
    EXPECT_EQ(colour.clear_color[0], 0.0f) << "the colour output clears to zero";

    // Every draw sorts under its slice's pass, below the closing bit; the far slice draws nothing and runs no job.
    std::set<u32> passes;
    u32 draws = 0;
    for (u32 i = 4; i < contexts.size(); ++i)
        for (const RenderContextEntry &e : contexts[i]->entries()) {
            ASSERT_TRUE(e.packet && e.packet->kind == PACKET_RENDER_JOB);
            EXPECT_EQ(e.sort_key & (u64(1) << 45), 0u);
            passes.insert(pass_of(e.sort_key));
            ++draws;
        }
    EXPECT_EQ(passes, (std::set<u32>{2, 3}));
    EXPECT_GT(draws, 0u);
    // The casters of the first slice are drawn there only (cascade coverage), so each is drawn once at most per
    // slice and every caster in the first two slices' reach is drawn.
    EXPECT_EQ(drawn().size(), centres.size());

    // All slices end at one plane across the light direction: where each slice's depth reaches 1 along d.
    const Vector3 d = normalized_light_direction({0.3f, 0.2f, -0.9f});
    f32 far[3];
    for (u32 s = 0; s < 3; ++s) {
        const Matrix4x4 w = global_matrix(globals, ("wts" + std::to_string(s)).c_str());
        ASSERT_TRUE(finite(w));
        const f32 along = d.x * w.m[2] + d.y * w.m[6] + d.z * w.m[10];
        far[s] = (1.0f - w.m[14]) / along;
    }
    EXPECT_NEAR(far[0], far[2], 1e-3f * std::fabs(far[2]));
    EXPECT_NEAR(far[1], far[2], 1e-3f * std::fabs(far[2]));
    EXPECT_EQ(global_scalar(globals, SHADOW_VIEW_SCALAR), 1.0f);
    EXPECT_TRUE(errors().empty());

    RenderResourceContext *releasing = device.new_resource_context();
    set.clear(ModifierReleaseArgs{releasing, nullptr, &device});
    device.release_resource_context(releasing);
}

TEST_F(CascadeTest, SnappedSlicesKeepTheirTexelsFixedInTheWorldWhileTheMainCameraMoves)
{
    set_global_vector3("sun", {0.4f, -0.3f, -0.8f});
    CascadedShadowMapping &m = modifier(R"(light_direction = "sun" slices = [
        { output = "shadow_map" depth_start = 0 depth_end = 40 viewport = [0 0 0.5 0.25]
          expose_rotation = "rot" expose_scale = "scale" } ])");
    ThreadPool pool(m_locked, 1, m_registry, 0);
    // The main thread runs tasks while it waits: it takes the index after the pool's workers.
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> step(-3.0f, 3.0f);
    f32 x = 10.0f, y = -20.0f, z = 3.0f;
    for (u32 frame = 0; frame < 40; ++frame) {
        SCOPED_TRACE(frame);
        x += step(random);
        y += step(random);
        z += 0.1f * step(random);
        look_along_y(x, y, z);
        ResourceGeneratorContext c = context(jobs);
        u32 counter = 1;
        m.run(0, &counter, c);
        EXPECT_EQ(counter, 2u);
        release_contexts();

        // The view's translation row is -(T.X, T.Y, T.Z); the scale gives r (u = x / r scaled into the rectangle).
        const Matrix4x4 view = global_matrix(globals, "rot");
        const f32 r = 0.5f * 0.5f / global_vector3(globals, "scale").x;
        const f32 cells[2] = {-view.m[12] / (2.0f * r / 512.0f), -view.m[14] / (2.0f * r / 256.0f)};
        for (f32 cell : cells)
            EXPECT_NEAR(cell, std::round(cell), 0.02f) << "x " << x << " y " << y;
    }
}

TEST_F(CascadeTest, ExposedVectorsMatchTheMatrixAndTheMaskMaterialReceivesItsValues)
{
    // A material holding the sun's direction and the mask's two variables.
    ShaderTemplateDesc material_desc{m_locked};
    material_desc.layout.data_size = 96;
    material_desc.layout.bindings.push_back({id("cb"), BINDING_CONSTANT_BUFFER, 0});
    material_desc.constant_buffer_layouts.resize(1);
    auto &vars = material_desc.constant_buffer_layouts[0].variables;
    vars.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("world_to_shadow_map"), 0, 64});
    vars.push_back({SHADER_VARIABLE_VECTOR3, 1, id("sun_dir"), 64, 12});
    vars.push_back({SHADER_VARIABLE_SCALAR, 1, id("shadow_depth_bias"), 80, 4});
    VariableMapping mapping(m_locked);
    mapping.build(material_desc);
    ShaderTemplate material_shader;
    material_shader.desc = &material_desc;
    material_shader.mapping = &mapping;
    alignas(16) u8 image[96] = {};
    ShaderDataBlock material_block{&material_desc.layout, image, 1, material_desc.constant_buffer_layouts.data()};
    RenderMaterial sun_material(m_locked);
    sun_material.name = u64(id("sun_material")) << 32;
    sun_material.instance.layers.push_back({&material_shader, &material_block});
    sun_material.set_vector3(id("sun_dir"), {0.0f, 0.6f, -0.8f});
    materials.add(&sun_material);
    // The user bias names a variable of 5: a direction from a material keeps 0.4 all the same.
    globals.add_variable({SHADER_VARIABLE_SCALAR, 1, id("ub")});
    globals.finalize_layout();
    globals.set_scalar_by_name(id("ub"), 5.0f);

    const std::string slice = R"(output = "shadow_map" depth_start = 2 depth_end = 50 viewport = [0 0 1 1]
        expose_world_to_shadow = "wts" expose_scale = "scale" expose_bias = "bias" expose_shadow_depth_bias = "db"
        expose_vp_min = "lo" expose_vp_max = "hi" expose_rotation = "rot" mask_material = "sun_material")";
    ThreadPool pool(m_locked, 1, m_registry, 0);
    // The main thread runs tasks while it waits: it takes the index after the pool's workers.
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    ResourceGeneratorContext c = context(jobs);
    u32 counter = 1;
    modifier("light_direction = \"sun_material:sun_dir\" user_shadow_depth_bias = \"ub\" slices = [{" + slice + "}]")
        .run(0, &counter, c);
    ASSERT_EQ(counter, 2u);
    const Matrix4x4 wts = global_matrix(globals, "wts");
    const Vector3 s = global_vector3(globals, "scale"), b = global_vector3(globals, "bias");
    const Matrix4x4 rotation = global_matrix(globals, "rot");
    std::mt19937 random(3);
    std::uniform_real_distribution<f32> place(-60.0f, 60.0f);
    // (z R) s + bias, with R the upper 3 x 3 of the exposed rotation, against z x world_to_shadow.
    const f32 *R = rotation.m;
    for (u32 i = 0; i < 50; ++i) {
        const Vector4 p{place(random), place(random) + 40.0f, 0.25f * place(random), 1.0f};
        const Vector4 full = transform_point(p, wts);
        const f32 u = (p.x * R[0] + p.y * R[4] + p.z * R[8]) * s.x + b.x;
        const f32 depth = (p.x * R[1] + p.y * R[5] + p.z * R[9]) * s.y + b.y;
        const f32 v = (p.x * R[2] + p.y * R[6] + p.z * R[10]) * s.z + b.z;
        EXPECT_NEAR(u, full.x, 1e-4f * std::fmax(1.0f, std::fabs(full.x)));
        EXPECT_NEAR(depth, full.z, 1e-4f * std::fmax(1.0f, std::fabs(full.z)));
        EXPECT_NEAR(v, full.y, 1e-4f * std::fmax(1.0f, std::fabs(full.y)));
    }
    // The scale is what the matrix applies per light axis: its columns have the lengths of s.
    EXPECT_NEAR(std::sqrt(wts.m[0] * wts.m[0] + wts.m[4] * wts.m[4] + wts.m[8] * wts.m[8]), std::fabs(s.x), 1e-6f);
    EXPECT_NEAR(std::sqrt(wts.m[2] * wts.m[2] + wts.m[6] * wts.m[6] + wts.m[10] * wts.m[10]), std::fabs(s.y), 1e-6f);
    EXPECT_NEAR(std::sqrt(wts.m[1] * wts.m[1] + wts.m[5] * wts.m[5] + wts.m[9] * wts.m[9]), std::fabs(s.z), 1e-6f);
    const Vector3 lo = global_vector3(globals, "lo"), hi = global_vector3(globals, "hi");
    EXPECT_EQ(lo.x, 0.0f);
    EXPECT_EQ(lo.y, 0.0f);
    EXPECT_EQ(hi.x, 1.0f);
    EXPECT_EQ(hi.y, 1.0f);
    EXPECT_EQ(hi.z, 1.0f);

    // Ten texels of the slice times the default bias, r from the scale (u = x / r × 0.5 without padding).
    const f32 r = 0.5f / s.x;
    const f32 bias = global_scalar(globals, id("db"));
    EXPECT_NEAR(bias, 2.0f * r / 1024.0f * 10.0f * 0.4f, 1e-5f);
    // The mask material received the same matrix (stored transposed) and bias.
    Matrix4x4 stored;
    std::memcpy(stored.m, image, 64);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(stored.m[4 * j + i], wts.m[4 * i + j]);
    f32 material_bias;
    std::memcpy(&material_bias, image + 80, 4);
    EXPECT_EQ(material_bias, bias);

    // Padding 2 on a 1024-texel slice shrinks the clip square by 1 - 4 / 1024, around the rectangle's centre.
    release_contexts();
    modifier("light_direction = \"sun_material:sun_dir\" padding = 2 slices = [{" + slice + "}]").run(0, &counter, c);
    const Vector3 padded = global_vector3(globals, "scale");
    EXPECT_NEAR(padded.x / s.x, 1.0f - 4.0f / 1024.0f, 1e-6f);
    EXPECT_NEAR(padded.z / s.z, 1.0f - 4.0f / 1024.0f, 1e-6f);
    EXPECT_EQ(padded.y, s.y) << "depth is not padded";
    EXPECT_TRUE(errors().empty());
    materials.remove(&sun_material);
}

TEST_F(CascadeTest, SunsAlongXGiveFiniteMatricesAndSixSlicesDrawEveryCasterInView)
{
    const std::vector<Vector3> centres = casters_in_view(11, 600, 380.0f);
    populate(centres);
    globals.add_variable({SHADER_VARIABLE_VECTOR3, 1, id("sun")});
    globals.finalize_layout();
    CascadedShadowMapping &m = modifier(R"(light_direction = "sun" slices = [
        { output = "shadow_map" depth_start = 0 depth_end = 10 viewport = [0 0 0.5 0.33] expose_world_to_shadow = "w0" }
        { output = "shadow_map" depth_start = 10 depth_end = 30 viewport = [0.5 0 0.5 0.33] expose_world_to_shadow = "w1" }
        { output = "shadow_map" depth_start = 30 depth_end = 70 viewport = [0 0.33 0.5 0.33] expose_world_to_shadow = "w2" }
        { output = "shadow_map" depth_start = 70 depth_end = 140 viewport = [0.5 0.33 0.5 0.33] expose_world_to_shadow = "w3" }
        { output = "shadow_map" depth_start = 140 depth_end = 250 viewport = [0 0.66 0.5 0.33] expose_world_to_shadow = "w4" }
        { output = "shadow_map" depth_start = 250 depth_end = 400 viewport = [0.5 0.66 0.5 0.33] expose_world_to_shadow = "w5" }
    ])");
    // The casters whose whole sphere lies inside the main view.
    std::set<u32> inside;
    for (u32 i = 0; i < centres.size(); ++i) {
        bool in = true;
        for (const FrustumPlane &p : main_camera.planes)
            in = in && p.nx * centres[i].x + p.ny * centres[i].y + p.nz * centres[i].z - p.d >= 1.8f;
        if (in)
            inside.insert(i);
    }
    ASSERT_GT(inside.size(), 100u);

    ThreadPool pool(m_locked, 3, m_registry, 0);
    // The main thread runs tasks while it waits: it takes the index after the pool's workers.
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    const Vector3 suns[] = {{1, 0, 0}, {-1, 0, 0}, {0.2f, 0.3f, -0.93f}};
    for (const Vector3 &sun : suns) {
        SCOPED_TRACE(sun.x);
        globals.set_vector3_by_name(id("sun"), sun);
        ResourceGeneratorContext c = context(jobs);
        u32 counter = 1;
        m.run(0, &counter, c);
        EXPECT_EQ(counter, 7u);
        for (u32 s = 0; s < 6; ++s)
            EXPECT_TRUE(finite(global_matrix(globals, ("w" + std::to_string(s)).c_str()))) << s;
        const std::set<u32> seen = drawn();
        for (u32 i : inside)
            EXPECT_TRUE(seen.count(i)) << "caster " << i << " at depth " << centres[i].y;
        release_contexts();
    }
    EXPECT_TRUE(errors().empty());
}

// Without "light_direction" the sun is the first visible directional light that casts shadows: its forward axis
// (scale divided out) is the direction and its own bias the user bias.
TEST_F(CascadeTest, WithoutALightDirectionTheFirstShadowCastingSunInViewLights)
{
    LightDescription plain;
    plain.type = LIGHT_TYPE_DIRECTIONAL;
    LightDescription casting = plain;
    casting.flags = LIGHT_CASTS_SHADOWS;
    casting.shadow_depth_bias = 0.7f;
    Matrix4x4 turned = Matrix4x4::identity();
    // Forward (row 1) along -z, scaled by 3; x along x, up along y.
    turned.m[5] = 0.0f;
    turned.m[6] = -3.0f;
    turned.m[9] = 1.0f;
    turned.m[10] = 0.0f;
    RenderLight spot(casting, Matrix4x4::identity()), shadowless(plain, Matrix4x4::identity()), sun(casting, turned),
        second(casting, Matrix4x4::identity());
    spot.description.type = LIGHT_TYPE_SPOT;
    world.visible_lights.push_back(&spot);
    world.visible_lights.push_back(&shadowless);
    world.visible_lights.push_back(&sun);
    world.visible_lights.push_back(&second);
    CascadedShadowMapping &m = modifier(R"(slices = [{ output = "shadow_map" depth_end = 20 viewport = [0 0 1 1]
        expose_rotation = "rot" expose_scale = "scale" expose_shadow_depth_bias = "db" }])");
    ThreadPool pool(m_locked, 1, m_registry, 0);
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    ResourceGeneratorContext c = context(jobs);
    u32 counter = 1;
    m.run(0, &counter, c);
    EXPECT_EQ(counter, 2u);
    // The light camera's forward axis is the view's second column.
    const Matrix4x4 view = global_matrix(globals, "rot");
    EXPECT_NEAR(view.m[1], 0.0f, 1e-6f);
    EXPECT_NEAR(view.m[5], 0.0f, 1e-6f);
    EXPECT_NEAR(view.m[9], -1.0f, 1e-6f);
    const f32 r = 0.5f / global_vector3(globals, "scale").x;
    EXPECT_NEAR(global_scalar(globals, id("db")), 2.0f * r / 1024.0f * 10.0f * 0.7f, 1e-5f);
    world.visible_lights.clear();
}

TEST_F(CascadeTest, NamesTheRunLacksSkipTheirSliceOrTheRunAndAreReportedOnce)
{
    populate({{0, 10, 0}});
    set_global_vector3("sun", {0, 0, -1});
    ThreadPool pool(m_locked, 1, m_registry, 0);
    // The main thread runs tasks while it waits: it takes the index after the pool's workers.
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    struct Case {
        const char *members;
        u32 setups;  // set-up contexts recorded
        u32 counter; // after the run, from 1
        const char *named;
    };
    const Case cases[] = {
        {R"(light_direction = "no_such_variable" slices = [{output = "shadow_map" depth_end = 20}])", 0, 1,
         "no_such_variable"},
        {R"(light_direction = "no_such_material:dir" slices = [{output = "shadow_map" depth_end = 20}])", 0, 1,
         "no_such_material"},
        {R"(light_direction = "sun" slices = [{output = "no_such_target" depth_end = 20}
                                              {output = "shadow_map" depth_end = 20}])",
         1, 3, "no_such_target"},
        {R"(light_direction = "sun" slices = [{output = "shadow_map" depth_range = "no_such_range"}
                                              {output = "shadow_map" depth_end = 20}])",
         1, 3, "no_such_range"},
        {R"(light_direction = "sun" slices = [{depth_end = 20} {output = "shadow_map" depth_end = 20}])", 1, 3,
         nullptr},
        // No shadow-casting sun is visible: nothing is drawn and nothing is said.
        {R"(slices = [{output = "shadow_map" depth_end = 20}])", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        CascadedShadowMapping &m = modifier(c.members);
        const u32 before = u32(errors().size());
        for (u32 run = 0; run < 2; ++run) {
            ResourceGeneratorContext context_ = context(jobs);
            u32 counter = 1;
            m.run(0, &counter, context_);
            EXPECT_EQ(counter, c.counter);
            u32 setups = 0;
            for (RenderContext *r : contexts)
                for (const RenderContextEntry &e : r->entries())
                    setups += e.packet && e.packet->kind == PACKET_VIEW_COUNT && !(e.sort_key & u64(1) << 45);
            EXPECT_EQ(setups, c.setups);
            if (c.setups)
                EXPECT_EQ(drawn(), (std::set<u32>{0}));
            release_contexts();
        }
        const std::vector<Logged> said = errors();
        ASSERT_EQ(said.size() - before, c.named ? 1u : 0u) << "once over two runs";
        if (c.named)
            EXPECT_NE(said.back().text.find(format_id32(IdString32(c.named))), std::string::npos) << said.back().text;
    }
}

// Every slice's culling outputs share one buffer of 32-bit size: slices enough over a large store would wrap it, and
// the culling would write past its end. Such a run draws nothing and says so once.
TEST_F(CascadeTest, SlicesWhoseCullingOutputsOverflowTheBufferSkipTheRun)
{
    populate(casters_in_view(9, 450000, 200.0f));
    set_global_vector3("sun", {0, 0, -1});
    ThreadPool pool(m_locked, 1, m_registry, 0);
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    std::string slices;
    for (u32 i = 0; i < 400; ++i)
        slices += "{output = \"shadow_map\" depth_end = 20} ";
    CascadedShadowMapping &m = modifier("light_direction = \"sun\" slices = [" + slices + "]");
    const u32 before = u32(errors().size());
    for (u32 run = 0; run < 2; ++run) {
        ResourceGeneratorContext context_ = context(jobs);
        u32 counter = 1;
        m.run(0, &counter, context_);
        EXPECT_EQ(counter, 1u);
        EXPECT_TRUE(drawn().empty());
        release_contexts();
    }
    const std::vector<Logged> said = errors();
    ASSERT_EQ(said.size() - before, 1u) << "once over two runs";
    EXPECT_NE(said.back().text.find("400 slices over 450000 shadow casters"), std::string::npos) << said.back().text;
}

// The drawing is cut into jobs by the number of casters, never by the threads that run them, and the jobs' contexts
// are listed in job order: one worker and eight record the same contexts, entries and packets.
TEST_F(CascadeTest, OneWorkerAndEightRecordTheSameCommands)
{
    populate(casters_in_view(5, 1500, 200.0f));
    set_global_vector3("sun", {0.3f, 0.4f, -0.87f});
    CascadedShadowMapping &m = modifier(R"(light_direction = "sun" slices = [
        { output = "shadow_map" depth_start = 0 depth_end = 15 viewport = [0 0 0.5 0.5] }
        { output = "shadow_map" depth_start = 15 depth_end = 40 viewport = [0.5 0 0.5 0.5] }
        { output = "shadow_map" depth_start = 40 depth_end = 100 viewport = [0 0.5 0.5 0.5] }
        { output = "shadow_map" depth_start = 100 depth_end = 200 viewport = [0.5 0.5 0.5 0.5] }
    ])");
    struct Entry {
        u64 sort_key;
        u32 flags;
        std::vector<Packet> packets;
    };
    auto record = [&](u32 workers) {
        // One pool at a time: each starts the thread indices anew.
        ThreadPool pool(m_locked, workers, m_registry, 0);
        assign_thread_index();
        JobManager jobs(m_locked, pool);
        ResourceGeneratorContext c = context(jobs);
        u32 counter = 1;
        m.run(0, &counter, c);
        std::vector<std::vector<Entry>> out;
        for (RenderContext *r : contexts) {
            out.emplace_back();
            for (const RenderContextEntry &e : r->entries())
                out.back().push_back({e.sort_key, e.flags, stream(e)});
        }
        release_contexts();
        return out;
    };
    const std::vector<std::vector<Entry>> one = record(1), eight = record(8);
    u32 draws = 0;
    ASSERT_EQ(one.size(), eight.size());
    for (u32 i = 0; i < one.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(one[i].size(), eight[i].size());
        for (u32 j = 0; j < one[i].size(); ++j) {
            const Entry &a = one[i][j], &b = eight[i][j];
            EXPECT_EQ(a.sort_key, b.sort_key);
            EXPECT_EQ(a.flags, b.flags);
            ASSERT_EQ(a.packets.size(), b.packets.size());
            for (u32 k = 0; k < a.packets.size(); ++k) {
                EXPECT_EQ(a.packets[k].kind, b.packets[k].kind);
                EXPECT_TRUE(a.packets[k].payload == b.packets[k].payload) << "entry " << j << " packet " << k;
                draws += a.packets[k].kind == PACKET_RENDER_JOB;
            }
        }
    }
    // Enough draws for several jobs in a slice.
    EXPECT_GT(draws, 600u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(CascadeTest, ACasterAnOccluderHidesFromTheSunIsNotDrawn)
{
    // A slab that occludes (and casts), a caster below it, and its twin at the same height in the open.
    const u32 caster = RENDER_CULLING_SHADOW_CASTER;
    populate({{0, 20, 0}, {0, 20, -12}, {4, 40, -12}}, {6.0f, 0.5f, 0.5f},
             {caster | RENDER_CULLING_OCCLUDER, caster, caster});
    globals.add_variable({SHADER_VARIABLE_VECTOR3, 1, id("sun")});
    globals.finalize_layout();
    globals.set_vector3_by_name(id("sun"), {0.0f, 0.0f, -1.0f});
    CascadedShadowMapping &m = modifier(R"(light_direction = "sun" slices = [
        { output = "shadow_map" depth_start = 0 depth_end = 60 viewport = [0 0 1 1] }
    ])");
    ThreadPool pool(m_locked, 2, m_registry, 0);
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    ResourceGeneratorContext c = context(jobs);
    u32 counter = 1;
    m.run(0, &counter, c);
    EXPECT_EQ(drawn(), (std::set<u32>{0, 2}));
    release_contexts();
    EXPECT_TRUE(errors().empty());
}

// The casters of every slice culled at once, chunk by chunk, against each slice culled on its own (sphere test,
// compaction by slot, box test, coverage filter in cascade order): the same kept slots, in the same order, for
// stores within one chunk and across several, with and without workers, six slices (the last two without a cover
// bit), never-culled objects, small ones the size limit drops and ids unlike the slots.
class CascadeCasterCullingTest : public test::ThreadingTest {};

TEST_F(CascadeCasterCullingTest, KeepsWhatEachSliceCulledOnItsOwnKeeps)
{
    constexpr u32 SLICES = 6;
    struct Case {
        u32 casters;
        u32 workers;
    };
    const Case cases[] = {{1, 0}, {37, 2}, {1024, 0}, {2500, 3}, {5000, 0}};
    const f32 c = std::cos(0.6f), s = std::sin(0.6f);
    // The light looks along d = (0, c, -s) from above the casters; slices grow from the origin outward, the last
    // ones overlapping all others.
    const Vector3 d{0.0f, c, -s}, x{1.0f, 0.0f, 0.0f}, z{0.0f, s, c};
    const f32 radii[SLICES] = {6.0f, 12.0f, 25.0f, 50.0f, 70.0f, 90.0f};
    const Vector3 centres[SLICES] = {{0, 0, 0}, {4, 6, 0}, {10, 15, 0}, {20, 30, 1}, {25, 40, 0}, {30, 45, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.casters);
        ThreadPool pool(m_locked, k.workers, m_registry, 0);
        CullableSoA store(m_locked);
        std::mt19937 random(k.casters);
        std::uniform_real_distribution<f32> place(-100.0f, 100.0f), size(0.02f, 3.0f), unit(-1.0f, 1.0f);
        for (u32 i = 0; i < k.casters; ++i) {
            const f32 a = 3.0f * unit(random), ca = std::cos(a), sa = std::sin(a);
            const Matrix4x4 pose{{ca, sa, 0, 0, -sa, ca, 0, 0, 0, 0, 1, 0, place(random), place(random),
                                  0.1f * place(random), 1}};
            f32 values[CullableSoA::VALUE_COUNT] = {-size(random), -size(random), -size(random),
                                                    size(random),  size(random),  size(random)};
            if (i % 5 == 0)
                for (u32 v = 0; v < 6; ++v)
                    values[v] *= 0.01f;
            std::memcpy(values + 6, pose.m, 64);
            store.add(values, i % 3, 3 * k.casters - 2 * i, i % 41 == 0 ? 5u : 1u);
        }
        const u32 live = store.live_count(), padded = (live + 3) & ~3u;
        std::vector<RenderCamera> cameras(SLICES);
        CascadeCullingSlice slices[SLICES];
        for (u32 i = 0; i < SLICES; ++i) {
            const f32 r = radii[i];
            const Vector3 t{centres[i].x - 150.0f * d.x, centres[i].y - 150.0f * d.y, centres[i].z - 150.0f * d.z};
            RenderCamera &camera = cameras[i];
            camera.projection_type = CAMERA_PROJECTION_ORTHOGRAPHIC;
            camera.near_range = 0.1f;
            camera.far_range = 300.0f;
            camera.eye_blocks[0] = CameraProjection{0.0f, {-r, r, -r, r}, {0, 0}, PROJECTION_EXTENTS};
            camera.pose = Matrix4x4{{x.x, x.y, x.z, 0, d.x, d.y, d.z, 0, z.x, z.y, z.z, 0, t.x, t.y, t.z, 1}};
            camera.update_frustum(1.0f, 1.0f, 1.0f);
            slices[i].camera = &camera;
            slices[i].view_projection = matrix_product(camera.view, camera.projection);
            Matrix4x4 &vp = slices[i].view_projection;
            vp.m[3] = vp.m[7] = vp.m[11] = 0.0f;
            vp.m[15] = 1.0f;
            slices[i].threshold_x = slices[i].threshold_y = 4.0f / 512.0f;
            slices[i].cascade = i;
        }

        // Each slice on its own, as one view.
        std::vector<std::vector<u32>> expected(SLICES);
        std::vector<u8> coverage((3 * k.casters + 1) / 2 + 4, 0);
        CascadeCoverage cover{coverage.data(), 2};
        u32 visible = 0, covered = 0;
        for (u32 i = 0; i < SLICES; ++i) {
            std::vector<u32> arrays(6 * (padded + 4));
            CullingResult r;
            r.mask = arrays.data(), r.indices = r.mask + padded + 4;
            r.rect_min_x = reinterpret_cast<f32 *>(r.indices + padded + 4);
            r.rect_min_y = r.rect_min_x + padded + 4, r.rect_max_x = r.rect_min_y + padded + 4;
            r.rect_max_y = r.rect_max_x + padded + 4;
            r.store = &store;
            r.count = live;
            const RenderCamera *camera = &cameras[i];
            launch_sphere_frustum_culling(1, &r, m_locked, &camera, pool);
            r.wait_sphere_culling();
            launch_build_indirection(1, &r, m_locked, true, true, pool);
            r.wait_build_indirection();
            if (r.count != 0) {
                launch_obb_frustum_culling(1, &r, m_locked, &slices[i].view_projection, pool, &slices[i].threshold_x,
                                           &slices[i].threshold_y);
                r.wait_obb_culling();
            }
            for (u32 e = 0; e < r.count; ++e)
                visible += r.mask[e] != 0 && r.indices[e] < live;
            filter_cascade_coverage(cover, r, i);
            covered += i < 4 ? visible - r.count : 0;
            visible = 0;
            expected[i].assign(r.indices, r.indices + r.count);
        }

        // All at once.
        std::vector<std::vector<u32>> arrays(SLICES, std::vector<u32>(6 * (padded + 4), 0xdeadbeefu));
        CullingResult results[SLICES];
        // The last slice gives no lists.
        std::vector<std::vector<u32>> lists(SLICES, std::vector<u32>(2 * live + 1));
        for (u32 i = 0; i < SLICES; ++i) {
            CullingResult &r = results[i];
            r.mask = arrays[i].data(), r.indices = r.mask + padded + 4;
            r.rect_min_x = reinterpret_cast<f32 *>(r.indices + padded + 4);
            r.rect_min_y = r.rect_min_x + padded + 4, r.rect_max_x = r.rect_min_y + padded + 4;
            r.rect_max_y = r.rect_max_x + padded + 4;
            r.store = &store;
            r.count = live;
            slices[i].result = &r;
            slices[i].ids = i + 1 < SLICES ? lists[i].data() : nullptr;
            slices[i].type_words = i + 1 < SLICES ? lists[i].data() + live : nullptr;
        }
        CascadeCasterCulling culling;
        culling.launch(SLICES, slices, m_locked, pool);
        culling.wait();
        for (u32 i = 0; i < SLICES; ++i) {
            SCOPED_TRACE(i);
            const CullingResult &r = results[i];
            EXPECT_EQ(r.pending, nullptr);
            EXPECT_EQ(std::vector<u32>(r.indices, r.indices + r.count), expected[i]);
            for (u32 e = r.count; e < ((r.count + 3) & ~3u); ++e)
                EXPECT_EQ(r.indices[e], 0u);
            if (slices[i].ids)
                for (u32 e = 0; e < r.count; ++e) {
                    EXPECT_EQ(slices[i].ids[e], store.ids()[r.indices[e]]);
                    EXPECT_EQ(slices[i].type_words[e], store.type_word()[r.indices[e]]);
                }
        }
        // Not trivial: the first slice keeps casters, and later ones lose some to earlier ones' cover.
        if (k.casters >= 1024) {
            EXPECT_GT(expected[0].size(), 0u);
            EXPECT_GT(covered, 0u);
        }
    }
}

} // namespace cascaded_shadow_mapping_test
} // namespace ironfern
