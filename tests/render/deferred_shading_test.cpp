// The deferred shading modifier over free-standing lights listed as a render world's visible lights: the sub-passes
// of the shadowed and plain lists, the lights a run leaves out, the set-up stream's targets and its viewports under
// each stereo mode, and what parsing makes of the light-type table and the outputs. Every light type draws a proxy
// record whose primitive count is 10 + the type, and each shader slot keeps its constants at its own base, so a job
// says which type and slot drew it and, through "light_position", which light.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/clustered_shading.h"
#include "render/deferred_shading.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace deferred_shading_test {

u32 id(const char *name)
{
    return IdString32(name).id;
}

constexpr u32 CONFIG = 2;
constexpr u32 IMAGE_SIZE = 1024;
constexpr u32 SLOT_BASE[2] = {512, 768};
constexpr u8 UNTOUCHED = 0xab;

// The shader of one slot: "light_position" at the slot's base, drawn once in layer config CONFIG.
struct SlotShader {
    explicit SlotShader(u32 slot) : desc(*default_allocator()), image(IMAGE_SIZE, UNTOUCHED)
    {
        desc.layout.data_size = IMAGE_SIZE;
        desc.layout.bindings.push_back({id("cb"), BINDING_CONSTANT_BUFFER, 0});
        desc.constant_buffer_layouts.push_back(ConstantBufferLayout(*default_allocator()));
        desc.constant_buffer_layouts.back().variables.push_back(
            {SHADER_VARIABLE_VECTOR3, 1, id("light_position"), 0, 12});
        const ConstantBufferReference reference{0x04000001, 0, SLOT_BASE[slot], 256, 0};
        std::memcpy(image.data(), &reference, sizeof reference);
        desc.passes.resize(1);
        desc.passes.back().slots[CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x100};
        shader.handle = 0x0a000010 + slot;
        shader.desc = &desc;
        block = {&desc.layout, image.data(), 1, desc.constant_buffer_layouts.data()};
    }

    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    std::vector<u8> image;
    ShaderDataBlock block{};
};

// What the run recorded, in entry order: a command stream or a job, with its sub-pass.
struct Recorded {
    u32 sub_pass;
    bool job;
    u32 type = 0; // jobs: the proxy's light type
    u32 slot = 0; // jobs: the shader slot
    f32 x = 0;    // jobs: the light's x position

    bool operator==(const Recorded &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Recorded &r)
{
    return out << (r.job ? "job" : "stream") << " " << r.sub_pass << " type " << r.type << " slot " << r.slot << " x "
               << r.x;
}

Recorded stream(u32 n)
{
    return {n, false};
}
Recorded job(u32 n, u32 slot, f32 x, u32 type = LIGHT_TYPE_OMNI)
{
    return {n, true, type, slot, x};
}

// A recording device whose stereo mode the test sets.
struct StereoModeDevice : test::RecordingRenderDevice {
    void set_mode(u32 mode) { m_stereo_mode = mode; }
};

class DeferredShadingTest : public ::testing::Test {
protected:
    DeferredShadingTest()
    {
        render_globals_init();
        config.index = CONFIG;
        device.set_tagged_heap(&heap);
        render_context.set_packet_allocator(packets);
        render_context.set_layer_config(&config, &resources);
        render_context.set_render_layer_index(0);
        contexts.push_back(&render_context);
        context.device = &device;
        context.render_contexts = &contexts;
        context.resources = &resources;
        context.render_world = &world;
        context.camera = &camera;
        context.modifier_registry = &registry;
        for (const char *name : {"a", "b", "ds"}) {
            targets.push_back(std::make_unique<RenderResource>(HANDLE_RENDER_TARGET));
            targets.back()->handle = HANDLE_RENDER_TARGET << 24 | u32(targets.size());
            resources.set(id(name), targets.back().get());
        }
    }
    ~DeferredShadingTest() override
    {
        world.visible_lights.clear();
        modifier.reset();
        render_globals_shutdown();
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    void parse(const std::string &settings)
    {
        blob = std::make_unique<test::RenderConfigBlob>("m = {" + settings + "}");
        modifier = std::make_unique<DeferredShading>(*default_allocator());
        ModifierParseArgs args;
        set_log_silenced(true);
        modifier->parse((*blob)["m"], args);
        set_log_silenced(false);
    }

    // The table's entries of the given types get their proxies and both shaders.
    void equip(std::initializer_list<u32> types)
    {
        for (u32 type : types) {
            LightTypeEntry &entry = modifier->light_types[type];
            DrawRecord header;
            std::memset(&header, 0, sizeof header);
            header.primitive_count = 10 + type;
            header.instance_count = 1;
            const u32 handles[3] = {1, 2, 3};
            entry.proxy = DrawRecord::create(*default_allocator(), header, handles, 3);
            for (u32 slot = 0; slot < 2; ++slot) {
                entry.shaders[slot].layers.push_back({&shaders[slot].shader, &shaders[slot].block});
                entry.shaders[slot].state = SHADER_INSTANCE_BOUND;
            }
        }
    }

    RenderLight &add(LightDescription d, f32 x)
    {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = x;
        lights.push_back(std::make_unique<RenderLight>(d, pose));
        world.visible_lights.push_back(lights.back().get());
        return *lights.back();
    }

    std::vector<Recorded> recorded()
    {
        std::vector<Recorded> out;
        for (const RenderContextEntry &e : render_context.entries()) {
            const u32 n = u32(e.sort_key >> 30 & 0xffff);
            if (!(e.flags & ENTRY_RENDER_JOB)) {
                out.push_back(stream(n));
                continue;
            }
            const auto *record = reinterpret_cast<const DrawRecord *>(e.packet->payload());
            const u8 *constants = reinterpret_cast<const u8 *>(record) + record->constants_offset;
            Recorded r = job(n, 0, 0, record->primitive_count - 10);
            r.slot = constants[SLOT_BASE[0]] == UNTOUCHED ? 1 : 0;
            std::memcpy(&r.x, constants + SLOT_BASE[r.slot], 4);
            out.push_back(r);
        }
        return out;
    }

    // The targets of the set-up stream's set-render-target commands, by slot.
    std::vector<const void *> bound_targets()
    {
        std::vector<const void *> out;
        for (const RenderContextEntry &e : render_context.entries())
            for (RenderPacket *p = e.packet; p; p = p->next)
                if (p->kind == PACKET_SET_RENDER_TARGET) {
                    const void *target;
                    std::memcpy(&target, p->payload() + 8, sizeof target);
                    out.push_back(target);
                }
        return out;
    }

    test::TestAllocator backing{"deferred"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    StereoModeDevice device;
    LayerConfigSetEntry config{*default_allocator()};
    RenderResourceSet resources{*default_allocator()};
    std::vector<std::unique_ptr<RenderResource>> targets;
    RenderContext render_context{*default_allocator()};
    Array<RenderContext *> contexts{*default_allocator()};
    RenderWorld world{nullptr, nullptr, nullptr};
    RenderCamera camera;
    HashMap<u32, Modifier *> registry{*default_allocator()};
    ResourceGeneratorContext context;
    SlotShader shaders[2] = {SlotShader(0), SlotShader(1)};
    std::vector<std::unique_ptr<RenderLight>> lights;
    std::unique_ptr<test::RenderConfigBlob> blob;
    std::unique_ptr<DeferredShading> modifier;
};

LightDescription omni(f32 radius, u32 flags = 0)
{
    LightDescription d;
    d.falloff_end = radius;
    d.flags = flags;
    return d;
}

TEST_F(DeferredShadingTest, ShadowedLightsComeFirstAndEachListGoesByVolume)
{
    parse(R"(output = ["a" "b"] depth_stencil_target = "ds" clustered_shading_modifier = "cs"
             light_types = [{type = "omni"} {type = "spot"} {type = "box"}])");
    equip({LIGHT_TYPE_OMNI, LIGHT_TYPE_SPOT, LIGHT_TYPE_BOX});
    // Lights 1 and 3 have a drawn shadow view (light 3 only on its fourth cube face); light 4 casts shadows but
    // none of its views was drawn. Light 5 was gathered by clustered shading, light 6 is disabled and light 7 has no
    // light: none of these three is drawn nor takes a sub-pass.
    add(omni(5), 0);
    add(omni(1, LIGHT_CASTS_SHADOWS), 1);
    add(omni(4), 2);
    add(omni(2, LIGHT_CASTS_SHADOWS), 3);
    add(omni(3, LIGHT_CASTS_SHADOWS), 4);
    const RenderLight &gathered = add(omni(0.5f), 5);
    add(omni(0.5f, LIGHT_DISABLED), 6);
    LightDescription dark = omni(0.5f);
    dark.intensity = 0;
    add(dark, 7);
    ClusteredShading clustered(*default_allocator());
    clustered.lights.push_back(&gathered);
    clustered.light_indices.push_back(5);
    registry.get_or_insert(id("cs")) = &clustered;

    u32 first_view[8];
    ShadowView views[48] = {};
    for (u32 m = 0; m < 8; ++m)
        first_view[m] = 6 * m;
    views[6].active = 1;
    views[18 + 3].active = 1;
    ClusterAtlas atlas;
    atlas.first_view = first_view;
    atlas.first_view_count = 8;
    atlas.views = views;
    atlas.view_count = 48;

    struct Case {
        const char *settings;
        std::vector<Recorded> expected;
    };
    const Case cases[] = {
        {"deferred_local_lights_cast_shadows = true",
         {stream(0), stream(1), job(2, 1, 1), job(3, 1, 3), stream(4), stream(5), job(6, 0, 4), job(7, 0, 2),
          job(8, 0, 0), stream(9)}},
        {"deferred_local_lights_cast_shadows = false",
         {stream(0), stream(1), stream(2), stream(3), job(4, 0, 1), job(5, 0, 3), job(6, 0, 4), job(7, 0, 2),
          job(8, 0, 0), stream(9)}},
    };
    for (const Case &c : cases) {
        test::RenderConfigBlob settings(std::string("s = {") + c.settings + "}");
        load_render_settings(settings["s"]);
        render_context.reset();
        render_context.set_render_layer_index(0);
        modifier->run(render_context, 0, context, &atlas);
        EXPECT_EQ(recorded(), c.expected) << c.settings;
        const std::vector<const void *> bound = bound_targets();
        ASSERT_EQ(bound.size(), 8u) << c.settings;
        EXPECT_EQ(bound[0], targets[0].get());
        EXPECT_EQ(bound[1], targets[1].get());
        for (u32 slot = 2; slot < 8; ++slot)
            EXPECT_EQ(bound[slot], nullptr) << slot;
    }
}

// The set-up stream of a stereo camera as each device stereo mode opens it: modes 1 and 3 one viewport, mode 2 the two
// halves between single-pass stereo switched on at the run's key and off at the end of its range; mode 0 a plain
// stream with one view.
TEST_F(DeferredShadingTest, AStereoCameraSetsUpTheViewportsOfTheDevicesMode)
{
    parse(R"(light_types = [{type = "omni"}])");
    equip({LIGHT_TYPE_OMNI});
    add(omni(1), 0);
    camera.mode = RenderCamera::MODE_STEREO;
    context.viewport = {0.125f, 0.25f, 0.5f, 0.75f, 0.0f, 1.0f};
    const u64 base = u64(3) << 46;
    const u64 end = (base | 0x3fffffffffffull) & ~SORT_KEY_MERGEABLE;

    struct SetUpEntry {
        u64 key;
        std::vector<u32> kinds;
        bool operator==(const SetUpEntry &) const = default;
    };
    std::vector<u32> targets(8, PACKET_SET_RENDER_TARGET);
    const auto stream_of = [&](std::vector<u32> head) {
        head.insert(head.end(), targets.begin(), targets.end());
        head.push_back(PACKET_SET_DEPTH_STENCIL_TARGET);
        return head;
    };
    const std::vector<u32> viewports = {PACKET_SET_VIEWPORTS, PACKET_SET_SCISSOR_RECTS, PACKET_VIEW_COUNT};
    const std::vector<f32> whole = {0.125f, 0.25f, 0.5f, 0.75f, 0.0f, 1.0f};
    const std::vector<f32> halves = {0.125f, 0.25f, 0.25f, 0.75f, 0.0f, 1.0f, 0.375f, 0.25f, 0.25f, 0.75f, 0.0f, 1.0f};
    struct Case {
        u32 mode;
        std::vector<SetUpEntry> entries;
        std::vector<f32> viewports;
        u32 view_count;
    };
    const Case cases[] = {
        {0, {{base, stream_of({PACKET_VIEW_COUNT})}}, {}, 1},
        {1, {{base, stream_of(viewports)}}, whole, 2},
        {2,
         {{base, {PACKET_SINGLE_PASS_STEREO_MODE}},
          {end, {PACKET_SINGLE_PASS_STEREO_MODE}},
          {base, stream_of(viewports)}},
         halves,
         2},
        {3, {{base, stream_of(viewports)}}, whole, 2},
    };
    for (const Case &c : cases) {
        device.set_mode(c.mode);
        render_context.reset();
        render_context.set_render_layer_index(0);
        modifier->run(render_context, base, context, nullptr);
        std::vector<SetUpEntry> entries;
        std::vector<f32> recorded_viewports;
        u32 view_count = 0;
        for (const RenderContextEntry &e : render_context.entries()) {
            const u32 sub_pass = u32(e.sort_key >> 30 & 0xffff);
            if (sub_pass != 0 && sub_pass != 0xffff)
                continue;
            entries.push_back({e.sort_key, {}});
            for (RenderPacket *p = e.packet; p; p = p->next) {
                entries.back().kinds.push_back(p->kind);
                if (p->kind == PACKET_VIEW_COUNT)
                    std::memcpy(&view_count, p->payload(), 4);
                if (p->kind == PACKET_SET_VIEWPORTS) {
                    u32 n;
                    std::memcpy(&n, p->payload(), 4);
                    recorded_viewports.resize(6 * n);
                    std::memcpy(recorded_viewports.data(), p->payload() + 8, 24 * n);
                }
            }
        }
        EXPECT_TRUE(entries == c.entries) << "mode " << c.mode;
        EXPECT_EQ(recorded_viewports, c.viewports) << "mode " << c.mode;
        EXPECT_EQ(view_count, c.view_count) << "mode " << c.mode;
        // The light is drawn whatever the mode.
        EXPECT_EQ(recorded().back(), stream(5)) << "mode " << c.mode;
        EXPECT_EQ(recorded()[recorded().size() - 2], job(4, 0, 0)) << "mode " << c.mode;
    }
}

TEST_F(DeferredShadingTest, LightsWithoutAProxyOrShaderAreSkippedAndNoLightRecordsNothing)
{
    // Only "spot" listed: the table reaches type 1 and the omni entry stays empty.
    parse(R"(light_types = [{type = "spot" proxy_mesh = "cone"}])");
    ASSERT_EQ(modifier->light_types.size(), 2u);
    modifier->run(render_context, 0, context, nullptr);
    EXPECT_TRUE(recorded().empty());

    equip({LIGHT_TYPE_SPOT});
    LightDescription spot = omni(4);
    spot.type = LIGHT_TYPE_SPOT;
    spot.spot_angle_end = 1.0f;
    add(omni(4), 0);
    add(spot, 1);
    LightDescription box = omni(4);
    box.type = LIGHT_TYPE_BOX;
    add(box, 2);
    set_log_silenced(true);
    modifier->run(render_context, 0, context, nullptr);
    set_log_silenced(false);
    // The omni light has no proxy and the box light no entry: each still takes its sub-pass.
    const std::vector<Recorded> expected = {stream(0), stream(1), stream(2), stream(3), job(5, 0, 1, LIGHT_TYPE_SPOT),
                                            stream(7)};
    EXPECT_EQ(recorded(), expected);
}

TEST_F(DeferredShadingTest, ALightsOwnMaterialDrawsItWithItsShader)
{
    parse(R"(light_types = [{type = "omni"}])");
    equip({LIGHT_TYPE_OMNI});
    // The material holds the second slot's shader: the plain light is drawn with it, its values written there.
    RenderMaterial material(*default_allocator());
    material.instance.layers.push_back({&shaders[1].shader, &shaders[1].block});
    add(omni(1), 0);
    add(omni(2), 1).material = &material;
    modifier->run(render_context, 0, context, nullptr);
    const std::vector<Recorded> expected = {stream(0),    stream(1),    stream(2), stream(3),
                                            job(4, 0, 0), job(5, 1, 1), stream(6)};
    EXPECT_EQ(recorded(), expected);
}

TEST_F(DeferredShadingTest, ParsingFillsTheTableByTypeNumberAndKeepsEightOutputs)
{
    parse(R"(output = ["a" "b" "c" "d" "e" "f" "g" "h" "i"] atlased_shadow_mapping_modifier = "atlas"
             light_types = [{type = "box" proxy_mesh = "cube"} {type = "directional" proxy_mesh = "sphere"}])");
    ASSERT_EQ(modifier->light_types.size(), 3u);
    EXPECT_EQ(modifier->light_types[0].proxy_mesh, id("sphere"));
    EXPECT_EQ(modifier->light_types[1].proxy_mesh, 0u);
    EXPECT_EQ(modifier->light_types[2].proxy_mesh, id("cube"));
    // No unit to take the meshes from: no draw records.
    for (const LightTypeEntry &entry : modifier->light_types)
        EXPECT_EQ(entry.proxy, nullptr);
    EXPECT_EQ(modifier->outputs[7], id("h"));
    EXPECT_EQ(modifier->atlas_name, id("atlas"));
    EXPECT_EQ(modifier->clustered_name, 0u);
    EXPECT_EQ(modifier->depth_stencil_target, 0u);
}

} // namespace deferred_shading_test
} // namespace ironfern
