// The atlased shadow modifier end to end on a render world of box-shaped casters, four pool workers and a recording
// device: what a run records (nothing without a shadow-casting light; else the atlas set-up, every drawn view's
// viewport and draws under its own sub-pass, and the closing stream), that the published matrices agree with the
// recorded viewports, and the culling and packing of the views (empty views give their region back, a full atlas ends
// the drawing, small objects and hidden ones are not drawn). Every mesh draws one job whose base vertex is its number,
// so a context's jobs say which casters it drew.
#include "render/atlased_shadow_mapping.h"

#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_context.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/camera_projection.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/light.h"
#include "render/mesh_object.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/shader_selector.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/shadow_light_selection.h"
#include "render/shadow_view_drawing.h"
#include "render/state_reflection_stream.h"
#include "render_config_blob.h"
#include "scene/matrix_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ironfern {
namespace atlased_shadow_mapping_test {

constexpr u32 MATERIAL_HANDLE = 1;
constexpr u64 BASE_KEY = u64(5) << 46;
constexpr u32 ATLAS = 0x1234;

u32 id(const char *name)
{
    return IdString32(name).id;
}

u32 subpass_of(u64 key)
{
    return u32(key >> 30) & 0xffff;
}

// A box of half-size h around (x, y, z).
struct Caster {
    f32 x, y, z, h;
    u32 flags = RENDER_CULLING_SHADOW_CASTER;
};

// Rows x, y (forward), z, translation.
Matrix4x4 pose(Vector3 x, Vector3 y, Vector3 z, Vector3 t)
{
    return {{x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, t.x, t.y, t.z, 1}};
}

// Looking down the world's -z axis from t.
Matrix4x4 looking_down(Vector3 t)
{
    return pose({1, 0, 0}, {0, 0, -1}, {0, 1, 0}, t);
}

LightDescription spot_light(f32 angle, f32 falloff)
{
    LightDescription d;
    d.type = LIGHT_TYPE_SPOT;
    d.flags = LIGHT_CASTS_SHADOWS;
    d.spot_angle_end = angle;
    d.falloff_end = falloff;
    return d;
}

LightDescription omni_light(f32 falloff)
{
    LightDescription d;
    d.type = LIGHT_TYPE_OMNI;
    d.flags = LIGHT_CASTS_SHADOWS;
    d.falloff_end = falloff;
    return d;
}

// Box from min to max in the light's frame (box lights keep their box in the falloff and spot fields).
LightDescription box_light(Vector3 lo, Vector3 hi)
{
    LightDescription d;
    d.type = LIGHT_TYPE_BOX;
    d.flags = LIGHT_CASTS_SHADOWS;
    d.falloff_start = lo.x;
    d.box_min_y = lo.y;
    d.spot_angle_start = lo.z;
    d.falloff_end = hi.x;
    d.spot_angle_end = hi.y;
    d.box_max_z = hi.z;
    return d;
}

Vector4 times(const Vector4 &p, const Matrix4x4 &m)
{
    return transform_point(p, m);
}

// What a run left: per sub-pass, the viewport and the casters drawn.
struct DrawnView {
    NormalizedViewport viewport{};
    bool has_viewport = false;
    std::vector<u32> casters;
};

class AtlasedShadowTest : public test::ThreadingTest {
protected:
    AtlasedShadowTest()
    {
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
        render_globals_init();
        register_shadow_layer();

        atlas.handle = HANDLE_RENDER_TARGET << 24 | 1;
        atlas.width = 1024;
        atlas.height = 1024;
        resources.set(ATLAS, &atlas);

        main_camera.update_frustum(1, 1, 1);
        pool = std::make_unique<ThreadPool>(m_locked, 4, m_registry, 0);
        // The pool numbers thread indices anew; the main thread, which runs tasks while it waits, takes the next one.
        assign_thread_index();
        jobs = std::make_unique<JobManager>(m_locked, *pool);
    }
    ~AtlasedShadowTest() override
    {
        release_contexts();
        jobs.reset();
        pool.reset();
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
        world.shutdown(nullptr);
        shaders.remove_shaders(selectors.data(), selectors.size());
        shaders.remove_templates(templates.data(), templates.size());
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(packet_tag);
        heap.release_tag(packet_tag);
        heap.release_allocator(packets);
        render_globals_shutdown();
    }

    // A shader whose layers "default" and "shadow_caster" exist in the manager, so the shadow layer has an index.
    void register_shadow_layer()
    {
        templates.resize(1);
        templates[0].name = id("shadow_test_template");
        templates[0].layout.data_size = 16;
        selectors.resize(1);
        selectors[0].name = id("shadow_test_shader");
        for (const char *layer : {"default", "shadow_caster"}) {
            selectors[0].layers.resize(selectors[0].layers.size() + 1);
            ShaderLayerDesc &l = selectors[0].layers.back();
            l.layer_name = id(layer);
            l.candidates.resize(1);
            l.candidates[0].template_name = id("shadow_test_template");
        }
        shaders.add_shaders(selectors.data(), selectors.size(), templates.data(), templates.size(), nullptr);
        ASSERT_GE(shaders.layer_index(id("shadow_caster")), 0);
    }

    // Creates the casters in the render world; caster i draws with base vertex i.
    void populate(const std::vector<Caster> &casters)
    {
        StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
        lent.push_back(s);
        auto *material = s->render_allocator->make_new<RenderMaterial>(*s->render_allocator);
        for (u32 layer = 0; layer < 4; ++layer)
            material->instance.layers.push_back({&shader, &block});
        s->post_create(MATERIAL_HANDLE, RENDER_OBJECT_TYPE_MATERIAL, material);
        for (u32 i = 0; i < casters.size(); ++i) {
            const Caster &c = casters[i];
            MeshObject bare(m_locked);
            auto *mesh = s->render_allocator->make_new<RenderMeshObject>(*s->render_allocator, bare);
            DrawRecord header{};
            header.primitive_count = 1;
            header.base_vertex = i;
            mesh->batches.push_back(
                {DrawRecord::create(*s->render_allocator, header, nullptr, 0), MATERIAL_HANDLE, nullptr, 0});
            mesh->flags = c.flags;
            mesh->visibility = 0x7;
            const f32 b[7] = {c.x - c.h, c.y - c.h, c.z - c.h, c.x + c.h, c.y + c.h, c.z + c.h, c.h * 1.7321f};
            std::memcpy(mesh->bounding_volume, b, sizeof b);
            s->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, mesh);
        }
        world.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
    }

    RenderLight *light(const LightDescription &d, const Matrix4x4 &p)
    {
        lights.push_back(std::make_unique<RenderLight>(d, p));
        world.visible_lights.push_back(lights.back().get());
        return lights.back().get();
    }

    ResourceGeneratorContext context()
    {
        ResourceGeneratorContext c;
        c.device = &device;
        c.job_manager = jobs.get();
        c.render_contexts = &contexts;
        c.resources = &resources;
        c.layer_config = &config;
        c.camera = &main_camera;
        c.render_world = &world;
        c.variables = &globals;
        c.shader_manager = &shaders;
        c.modifier_registry = &registry;
        return c;
    }

    // The run's own render context, first in the list.
    RenderContext &first_context()
    {
        if (contexts.empty()) {
            contexts.push_back(device.new_render_context());
            contexts[0]->set_layer_config(&config, &resources);
        }
        return *contexts[0];
    }

    std::unique_ptr<AtlasedShadowMapping> parsed(const std::string &settings)
    {
        test::RenderConfigBlob blob("m = {" + settings + "}");
        auto m = std::make_unique<AtlasedShadowMapping>(m_locked);
        ModifierParseArgs args;
        args.generator_name = "shadows";
        m->parse(blob["m"], args);
        return m;
    }

    void run(AtlasedShadowMapping &m)
    {
        ResourceGeneratorContext c = context();
        m.run(first_context(), BASE_KEY, c);
    }

    // Every context after the first: viewports and drawn casters by sub-pass.
    std::map<u32, DrawnView> drawn_views()
    {
        std::map<u32, DrawnView> out;
        for (u32 i = 1; i < contexts.size(); ++i) {
            if (!contexts[i])
                continue;
            for (const RenderContextEntry &e : contexts[i]->entries()) {
                DrawnView &v = out[subpass_of(e.sort_key)];
                for (RenderPacket *p = e.packet; p; p = p->next) {
                    if (p->kind == PACKET_SET_VIEWPORTS) {
                        std::memcpy(&v.viewport, p->payload() + 8, sizeof v.viewport);
                        v.has_viewport = true;
                    }
                    if (p->kind == PACKET_RENDER_JOB) {
                        v.casters.push_back(reinterpret_cast<const DrawRecord *>(p->payload())->base_vertex);
                        break; // the job's packet is shared by its passes
                    }
                }
            }
        }
        for (auto &[s, v] : out)
            std::sort(v.casters.begin(), v.casters.end());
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
    TaggedHeap heap{m_locked, 4096, 0x40000};
    u64 packet_tag = 0;
    TaggedHeapAllocator *packets = nullptr;
    test::RecordingRenderDevice device;
    RenderWorldProxy proxy;
    StaticAllocator frame_memory{"frame", m_locked, 0x400000, 1};
    RenderWorld world{nullptr, nullptr, nullptr};
    std::vector<StateReflectionStream *> lent;
    RenderDataCommands commands;
    Array<ShaderTemplateDesc> templates{m_locked};
    Array<ShaderSelector> selectors{m_locked};
    ShaderManager shaders{m_locked, 0};
    RenderResource atlas{HANDLE_RENDER_TARGET};
    RenderResourceSet resources{m_locked};
    // Behind the grid, looking along +y.
    RenderCamera main_camera{CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 100.0f,
                             CameraProjection{1.2f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW},
                             pose({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, -20, 5})};
    std::vector<std::unique_ptr<RenderLight>> lights;
    ShaderVariableBlock globals{m_locked};
    HashMap<u32, Modifier *> registry{m_locked};
    Array<RenderContext *> contexts{m_locked};
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> jobs;
};

// A 9 x 9 grid of casters on the ground around the origin, 2 units apart.
std::vector<Caster> ground_grid()
{
    std::vector<Caster> out;
    for (i32 gx = -4; gx <= 4; ++gx)
        for (i32 gy = -4; gy <= 4; ++gy)
            out.push_back({2.0f * f32(gx), 2.0f * f32(gy), 0.0f, 0.5f});
    return out;
}

TEST_F(AtlasedShadowTest, SettingsAreReadAndFaultsLeaveTheModifierInertWithOneWarning)
{
    auto full = parsed("output = \"atlas\" clear = true registry_name = \"shadow_atlas\" padding = 2 "
                       "min_max_resolution = [64, 512]");
    EXPECT_EQ(full->type(), u32(MODIFIER_ATLASED_SHADOW_MAPPING));
    EXPECT_EQ(full->output, id("atlas"));
    EXPECT_TRUE(full->clear);
    EXPECT_EQ(full->registry_name, id("shadow_atlas"));
    EXPECT_EQ(full->padding, 2u);
    EXPECT_EQ(full->min_resolution, 64u);
    EXPECT_EQ(full->max_resolution, 512u);
    auto single = parsed("output = \"atlas\" clear = false min_max_resolution = [256]");
    EXPECT_EQ(single->min_resolution, 256u);
    EXPECT_EQ(single->max_resolution, 256u);
    EXPECT_EQ(single->padding, 0u);
    EXPECT_EQ(single->registry_name, 0u);
    EXPECT_TRUE(warnings().empty());

    // Each fault: one warning at parse, and a run over a shadow-casting light records nothing and publishes inactive
    // views for every visible light.
    populate(ground_grid());
    light(omni_light(10), looking_down({0, 0, 5}));
    light(spot_light(1.0f, 10), looking_down({0, 0, 5}));
    const char *faults[] = {
        "clear = true min_max_resolution = [64]",
        "output = \"atlas\" min_max_resolution = [64]",
        "output = \"atlas\" clear = true",
        "output = \"atlas\" clear = true min_max_resolution = []",
        "output = \"atlas\" clear = true min_max_resolution = 64",
        "output = \"atlas\" clear = true min_max_resolution = [64.5]",
        "output = \"atlas\" clear = true min_max_resolution = [\"64\"]",
        "output = \"atlas\" clear = true min_max_resolution = [0, 64]",
    };
    for (const char *settings : faults) {
        const size_t before = warnings().size();
        auto m = parsed(settings);
        EXPECT_EQ(warnings().size(), before + 1) << settings;
        run(*m);
        run(*m);
        EXPECT_EQ(warnings().size(), before + 1) << settings << ": warned once";
        EXPECT_TRUE(first_context().entries().empty()) << settings;
        ASSERT_EQ(m->first_view().size(), 2u);
        EXPECT_EQ(m->first_view()[1], 6u);
        ASSERT_EQ(m->views().size(), 12u);
        for (const ShadowView &v : m->views())
            EXPECT_EQ(v.active, 0) << settings;
    }

    // An output the resources lack, or one that is no render target: warned once per modifier, nothing recorded.
    RawBufferDescription buffer;
    buffer.handle = HANDLE_RAW_BUFFER << 24 | 1;
    resources.set(id("buffer"), &buffer);
    for (const char *output : {"missing", "buffer"}) {
        auto m = parsed(std::string("output = \"") + output + "\" clear = true min_max_resolution = [64]");
        const size_t before = warnings().size();
        run(*m);
        run(*m);
        EXPECT_EQ(warnings().size(), before + 1) << output;
        EXPECT_TRUE(first_context().entries().empty()) << output;
        EXPECT_EQ(m->views().size(), 12u);
    }
}

TEST_F(AtlasedShadowTest, NothingIsRecordedWithoutALightThatCastsAShadow)
{
    populate(ground_grid());
    resources.set(id("atlas"), &atlas);
    auto m = parsed("output = \"atlas\" clear = true registry_name = \"shadow_atlas\" min_max_resolution = [64, 256]");

    // No visible light: nothing recorded, the tables untouched, the registry entry made all the same.
    run(*m);
    EXPECT_TRUE(first_context().entries().empty());
    EXPECT_TRUE(m->views().empty());
    const u32 slot = registry.find(id("shadow_atlas"));
    ASSERT_NE(slot, (HashMap<u32, Modifier *>::END));
    EXPECT_EQ(registry.value(slot), m.get());

    // Visible lights of which none casts an atlas shadow: still no command, not even the clear. Omni, spot, omni:
    // the first views are handed out in list order.
    LightDescription no_shadow = omni_light(10);
    no_shadow.flags = 0;
    LightDescription disabled = spot_light(1.0f, 10);
    disabled.flags = LIGHT_CASTS_SHADOWS | LIGHT_DISABLED;
    LightDescription baked = omni_light(10);
    baked.flags = LIGHT_CASTS_SHADOWS | LIGHT_BAKED;
    light(no_shadow, looking_down({0, 0, 5}));
    light(disabled, looking_down({0, 0, 5}));
    light(baked, looking_down({0, 0, 5}));
    run(*m);
    EXPECT_TRUE(first_context().entries().empty());
    EXPECT_EQ(contexts.size(), 1u);
    ASSERT_EQ(m->first_view().size(), 3u);
    EXPECT_EQ(m->first_view()[0], 0u);
    EXPECT_EQ(m->first_view()[1], 6u);
    EXPECT_EQ(m->first_view()[2], 7u);
    EXPECT_EQ(m->views().size(), 18u);
    for (const ShadowView &v : m->views())
        EXPECT_EQ(v.active, 0);
}

// A spot, an omni and a box light over the grid: the atlas set-up, one viewport and the draws of each drawn view under
// its own sub-pass, and the closing stream; the regions lie in the atlas without overlapping, and for random points
// inside each active view's frustum the published matrix lands where the view's recorded viewport puts them.
TEST_F(AtlasedShadowTest, DrawnViewsMatchTheirRecordedViewportsAndTheKeysCountThem)
{
    const std::vector<Caster> grid = ground_grid();
    populate(grid);
    resources.set(id("atlas"), &atlas);
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "clear" : "no clear");
        release_contexts();
        lights.clear();
        world.visible_lights.clear();
        light(spot_light(1.2f, 12), looking_down({1, 1, 6}));
        light(omni_light(6), looking_down({-2, 0, 3}));
        light(box_light({-3, -2, -3}, {3, 8, 3}), looking_down({4, -4, 4}));
        auto m = parsed(std::string("output = \"atlas\" clear = ") + (clear ? "true" : "false") +
                        " padding = 3 min_max_resolution = [64, 256]");
        run(*m);

        // The set-up stream: colour slots unbound, the atlas as depth target, a depth-only clear when asked.
        auto &entries = first_context().entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].sort_key, BASE_KEY | u64(1) << 30);
        EXPECT_EQ(entries[0].flags, 0xff000022u);
        std::vector<u32> kinds;
        RenderPacket *depth = nullptr, *clear_packet = nullptr;
        for (RenderPacket *p = entries[0].packet; p; p = p->next) {
            kinds.push_back(p->kind);
            if (p->kind == PACKET_SET_RENDER_TARGET) {
                const void *target;
                std::memcpy(&target, p->payload() + 8, sizeof target);
                EXPECT_EQ(target, nullptr);
            }
            if (p->kind == PACKET_SET_DEPTH_STENCIL_TARGET)
                depth = p;
            if (p->kind == PACKET_CLEAR)
                clear_packet = p;
        }
        EXPECT_EQ(kinds.size(), clear ? 10u : 9u);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(PACKET_SET_RENDER_TARGET)), 8);
        ASSERT_NE(depth, nullptr);
        const void *bound;
        std::memcpy(&bound, depth->payload(), sizeof bound);
        EXPECT_EQ(bound, &atlas);
        if (clear) {
            ASSERT_NE(clear_packet, nullptr);
            u32 flags;
            std::memcpy(&flags, clear_packet->payload(), 4);
            EXPECT_EQ(flags, 2u) << "depth only";
        }

        // Drawn views: sub-passes 2, 3, ... each with its viewport and casters; the closing key counts them.
        std::map<u32, DrawnView> views = drawn_views();
        u32 active = 0;
        for (const ShadowView &v : m->views())
            active += v.active;
        ASSERT_GE(active, 3u) << "the spot, the box and some omni faces see casters";
        ASSERT_EQ(views.size(), active);
        for (u32 s = 2; s < 2 + active; ++s) {
            ASSERT_TRUE(views.count(s)) << s;
            EXPECT_TRUE(views[s].has_viewport) << s;
            EXPECT_FALSE(views[s].casters.empty()) << s;
        }
        EXPECT_EQ(entries[1].sort_key, BASE_KEY | u64(2 + active) << 30);
        EXPECT_EQ(entries[1].packet, nullptr);
        // Atlas views draw with the shared "shadow_view_scalar" at 0, declared when the block lacked it.
        const void *scalar = globals.find_value(SHADER_VARIABLE_SCALAR, SHADOW_VIEW_SCALAR);
        ASSERT_NE(scalar, nullptr);
        EXPECT_EQ(*static_cast<const f32 *>(scalar), 0.0f);
        EXPECT_EQ(m->atlas_width(), 1024u);
        EXPECT_EQ(m->atlas_height(), 1024u);

        // Regions inside the atlas, none overlapping.
        for (auto &[s, v] : views) {
            const NormalizedViewport &a = v.viewport;
            EXPECT_GE(a.x, 0.0f);
            EXPECT_GE(a.y, 0.0f);
            EXPECT_LE(a.x + a.width, 1.0f);
            EXPECT_LE(a.y + a.height, 1.0f);
            for (auto &[t, w] : views) {
                if (t <= s)
                    continue;
                const NormalizedViewport &b = w.viewport;
                const bool apart =
                    a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
                EXPECT_TRUE(apart) << s << " and " << t;
            }
        }

        // Each active view: rebuild its camera from the light, find its viewport by where the view's axis lands, and
        // compare random points of its frustum.
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), depth01(0.02f, 0.98f);
        const f32 half_texel = 0.5f / 1024.0f;
        u32 checked = 0;
        for (u32 li = 0; li < lights.size(); ++li) {
            const LightDescription &d = lights[li]->description;
            const u32 faces = d.type == LIGHT_TYPE_OMNI ? 6 : 1;
            for (u32 f = 0; f < faces; ++f) {
                const ShadowView &view = m->views()[m->first_view()[li] + f];
                if (!view.active)
                    continue;
                LightDescription face = d;
                Matrix4x4 at = view.pose;
                if (d.type == LIGHT_TYPE_OMNI) {
                    face.type = LIGHT_TYPE_SPOT;
                    face.spot_angle_end = OMNI_FACE_SPOT_ANGLE;
                }
                const bool box = d.type == LIGHT_TYPE_BOX;
                if (box)
                    for (u32 c = 0; c < 3; ++c)
                        at.m[12 + c] += d.box_min_y * at.m[4 + c];
                const f32 near = 0.1f, far = box ? d.spot_angle_end - d.box_min_y : face.falloff_end;
                const CameraProjection block =
                    box ? CameraProjection{0,
                                           {d.falloff_start, d.falloff_end, d.spot_angle_start, d.box_max_z},
                                           {0, 0},
                                           PROJECTION_EXTENTS}
                        : CameraProjection{face.spot_angle_end, {0, 1, 0, 1}, {0, 0}, PROJECTION_FIELD_OF_VIEW};
                const CameraProperties props{near, far, CAMERA_MODE_MONO,
                                             box ? CAMERA_PROJECTION_ORTHOGRAPHIC : CAMERA_PROJECTION_PERSPECTIVE};
                const Matrix4x4 to_view = Matrix4x4::inverse(at);
                const Matrix4x4 projection = camera_projection(props, block, 1.0f);

                // The viewport the view's axis falls in.
                const Vector4 axis =
                    times({at.m[12] + at.m[4], at.m[13] + at.m[5], at.m[14] + at.m[6], 1}, view.world_to_atlas);
                const DrawnView *mine = nullptr;
                for (auto &[s, v] : views) {
                    const f32 ax = axis.x / axis.w, ay = axis.y / axis.w;
                    if (ax >= v.viewport.x && ax <= v.viewport.x + v.viewport.width && ay >= v.viewport.y &&
                        ay <= v.viewport.y + v.viewport.height)
                        mine = &v;
                }
                ASSERT_NE(mine, nullptr) << "light " << li << " face " << f;
                const NormalizedViewport &vp = mine->viewport;
                const f32 resolution = vp.width * 1024.0f;
                const f32 j = 1.0f - 2.0f * 3.0f / resolution;
                for (u32 k = 0; k < 50; ++k) {
                    // A point of the padded frustum: its clip position, back to world space.
                    const f32 nx = unit(random) * j, ny = unit(random) * j, dz = near + depth01(random) * (far - near);
                    Vector4 local;
                    if (box) {
                        const f32 cx = (nx + 1) / 2, cy = (ny + 1) / 2;
                        local = {d.falloff_start + cx * (d.falloff_end - d.falloff_start), dz,
                                 d.spot_angle_start + cy * (d.box_max_z - d.spot_angle_start), 1};
                    } else {
                        const f32 t = std::tan(face.spot_angle_end / 2);
                        local = {nx * t * dz, dz, ny * t * dz, 1};
                    }
                    const Vector4 world_point = times(local, at);
                    // Where the drawing puts it: the projection, the padding twice, the viewport.
                    const Vector4 clip = times(times(world_point, to_view), projection);
                    const f32 px = clip.x / clip.w * j * j, py = clip.y / clip.w * j * j;
                    const f32 ex = vp.x + (px + 1) / 2 * vp.width, ey = vp.y + (1 - py) / 2 * vp.height;
                    const Vector4 c = times(world_point, view.world_to_atlas);
                    EXPECT_NEAR(c.x / c.w, ex, half_texel) << "light " << li << " face " << f;
                    EXPECT_NEAR(c.y / c.w, ey, half_texel) << "light " << li << " face " << f;
                    ++checked;
                }
            }
        }
        EXPECT_EQ(checked, 50 * active);
    }

    // A padding too wide for the regions is kept below half of each, with one warning for the modifier.
    auto wide = parsed("output = \"atlas\" clear = true padding = 1000 min_max_resolution = [64, 256]");
    const size_t before = warnings().size();
    for (u32 i = 0; i < 2; ++i) {
        release_contexts();
        run(*wide);
    }
    EXPECT_EQ(warnings().size(), before + 1);
}

// The drawing step on hand-made records in a chosen order: an atlas of 256 texels holds one region of 256.
class ShadowViewDrawingTest : public AtlasedShadowTest {
protected:
    struct Outcome {
        u32 next;
        bool padding_clamped;
        std::vector<u8> active;
        std::map<u32, DrawnView> views;
    };
    // Draws one record per light (view i for light i), in the given order.
    Outcome draw(const std::vector<std::pair<LightDescription, Matrix4x4>> &records_, u32 resolution, u32 atlas_side,
                 u32 padding = 0)
    {
        release_contexts();
        first_context();
        TempAllocator temp;
        Array<ShadowRecord> records(temp);
        Array<ShadowSortItem> items(temp);
        Array<ShadowView> views(m_locked);
        views.resize(u32(records_.size()));
        for (u32 i = 0; i < records_.size(); ++i) {
            records.resize(i + 1);
            records[i].light = records_[i].first;
            records[i].pose = records_[i].second;
            records[i].resolution = resolution;
            records[i].view = i;
            items.push_back({0, i});
            views[i].active = 1;
        }
        Array<u8> buffer(m_locked);
        ResourceGeneratorContext c = context();
        ShadowViewRun run;
        run.context = &c;
        run.temp = &temp;
        run.allocator = &m_locked;
        run.culling_buffer = &buffer;
        run.views = views.data();
        run.base_key = BASE_KEY;
        run.padding = padding;
        run.atlas_width = atlas_side;
        run.atlas_height = atlas_side;
        Outcome out;
        out.next = draw_shadow_views(records.data(), items.data(), items.size(), run);
        out.padding_clamped = run.padding_clamped;
        for (const ShadowView &v : views)
            out.active.push_back(v.active);
        out.views = drawn_views();
        return out;
    }
};

TEST_F(ShadowViewDrawingTest, AnEmptyViewGivesItsRegionBackAndTheFirstViewWithoutRoomEndsTheDrawing)
{
    populate(ground_grid());
    const auto up = pose({1, 0, 0}, {0, 0, 1}, {0, -1, 0}, {0, 0, 5}); // into the empty sky
    const auto down = looking_down({0, 0, 6});
    // Sky first: nothing to draw, so the ground view takes the only region; the third view finds no room, as does
    // the fourth, and their culling is waited for all the same.
    Outcome o = draw({{spot_light(1.0f, 20), up},
                      {spot_light(1.0f, 20), down},
                      {spot_light(1.0f, 20), down},
                      {spot_light(0.5f, 20), down}},
                     256, 256);
    EXPECT_EQ(o.active, (std::vector<u8>{0, 1, 0, 0}));
    EXPECT_EQ(o.next, 3u);
    ASSERT_EQ(o.views.size(), 1u);
    ASSERT_TRUE(o.views.count(2));
    const NormalizedViewport &vp = o.views[2].viewport;
    EXPECT_EQ(vp.x, 0.0f);
    EXPECT_EQ(vp.y, 0.0f);
    EXPECT_EQ(vp.width, 1.0f);
    EXPECT_EQ(vp.height, 1.0f);
    EXPECT_FALSE(o.views[2].casters.empty());

    // A padding of half the region or more is kept below half (and said so); the projection stays the right way round,
    // only small: the casters then cover too few texels to draw.
    for (u32 padding : {127u, 128u, 1000u}) {
        o = draw({{spot_light(1.0f, 20), down}}, 256, 256, padding);
        EXPECT_EQ(o.padding_clamped, padding >= 128) << padding;
        EXPECT_EQ(o.next, 2u + o.active[0]) << padding;
    }
}

TEST_F(ShadowViewDrawingTest, SmallAndHiddenCastersAreNotDrawnAndOccludersNeedOccluderFlags)
{
    // Seen from 10 units above with a cone of 1.0 over 64 texels, one texel is about 0.17 units across.
    struct Case {
        const char *name;
        f32 half_size;
        bool drawn;
    };
    const Case cases[] = {
        {"well under a texel", 0.005f, false},
        {"about 2.3 texels", 0.2f, false},
        {"about 6 texels", 0.5f, true},
        {"about 23 texels", 2.0f, true},
    };
    std::vector<Caster> casters;
    for (u32 i = 0; i < std::size(cases); ++i)
        casters.push_back({f32(i) - 1.5f, 0.0f, 0.0f, cases[i].half_size});
    // A caster hidden below a large occluding slab, and the slab itself.
    casters.push_back({0.0f, 3.0f, -6.0f, 0.5f});
    casters.push_back({0.0f, 3.0f, -3.0f, 2.5f, RENDER_CULLING_SHADOW_CASTER | RENDER_CULLING_OCCLUDER});
    populate(casters);
    Outcome o = draw({{spot_light(1.0f, 30), looking_down({0, 0, 10})}}, 64, 256);
    ASSERT_EQ(o.active, (std::vector<u8>{1}));
    const std::vector<u32> &drawn = o.views[2].casters;
    for (u32 i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), i) == 1, cases[i].drawn) << cases[i].name;
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 4u), 0) << "hidden below the occluder";
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 5u), 1) << "the occluder casts a shadow itself";
}

TEST_F(ShadowViewDrawingTest, WithoutOccludersTheHiddenCasterIsDrawn)
{
    populate({{0.0f, 3.0f, -6.0f, 0.5f}, {0.0f, 3.0f, -3.0f, 2.5f}});
    Outcome o = draw({{spot_light(1.0f, 30), looking_down({0, 0, 10})}}, 64, 256);
    ASSERT_EQ(o.active, (std::vector<u8>{1}));
    EXPECT_EQ(o.views[2].casters, (std::vector<u32>{0, 1}));
}

TEST(ShadowViewCamera, BoxPlacementBiasAndPadding)
{
    // A box light with box_min y = -2: the camera 2 units behind the light along its y axis, far = box_max y + 2.
    const Matrix4x4 at = looking_down({1, 2, 3});
    const ShadowViewCameraSetup s = shadow_view_camera_setup(box_light({-1, -2, -4}, {1, 6, 4}), at);
    EXPECT_EQ(s.projection_type, CAMERA_PROJECTION_ORTHOGRAPHIC);
    EXPECT_FLOAT_EQ(s.pose.m[12], 1.0f);
    EXPECT_FLOAT_EQ(s.pose.m[13], 2.0f);
    EXPECT_FLOAT_EQ(s.pose.m[14], 5.0f) << "2 units behind, looking down";
    EXPECT_FLOAT_EQ(s.far_range, 8.0f);
    EXPECT_FLOAT_EQ(s.near_range, 0.1f);

    // Bias: spot angle 2.0 scales by tan 1.0, 1.0 by 1.0 (tan 0.5 is smaller); a box by its wider extent.
    struct Case {
        const char *name;
        LightDescription light;
        f32 expected;
    };
    LightDescription wide = spot_light(2.0f, 10.1f), narrow = spot_light(1.0f, 10.1f);
    LightDescription box = box_light({-1, -2, -4}, {1, 6, 4});
    wide.shadow_depth_bias = narrow.shadow_depth_bias = box.shadow_depth_bias = 0.5f;
    const Case cases[] = {
        {"spot 2.0", wide, std::tan(1.0f) * 10.0f / 256.0f * 5.0f * 0.5f},
        {"spot 1.0", narrow, 1.0f * 10.0f / 256.0f * 5.0f * 0.5f},
        {"box", box, 8.0f / 256.0f * 10.0f * 0.5f},
    };
    for (const Case &c : cases) {
        const ShadowViewCameraSetup cs = shadow_view_camera_setup(c.light, at);
        RenderCamera camera(cs.projection_type, cs.near_range, cs.far_range, cs.block, cs.pose);
        camera.update_frustum(1, 1, 1);
        EXPECT_NEAR(shadow_view_depth_bias(camera, c.light, 256), c.expected, 1e-5f) << c.name;
    }

    // Culling outputs of every view share one buffer of 32-bit size: views past what it holds are left out.
    EXPECT_EQ(shadow_views_that_fit(0, 7), 7u);
    EXPECT_EQ(shadow_views_that_fit(100000, 192), 192u);
    EXPECT_EQ(shadow_views_that_fit(100000, 6000), 1789u);
    EXPECT_LE(u64(1789) * 24 * 100000 + 16, 0xffffffffull);

    // Padding below half the resolution stays; from half up it is clamped so the scale stays above 0.
    EXPECT_EQ(clamped_shadow_padding(0, 64), 0u);
    EXPECT_EQ(shadow_padding_scale(0, 64), 1.0f);
    EXPECT_EQ(clamped_shadow_padding(31, 64), 31u);
    EXPECT_EQ(clamped_shadow_padding(32, 64), 31u);
    EXPECT_EQ(clamped_shadow_padding(1000, 1), 0u);
    EXPECT_GT(shadow_padding_scale(clamped_shadow_padding(32, 64), 64), 0.0f);
}

} // namespace atlased_shadow_mapping_test
} // namespace ironfern
