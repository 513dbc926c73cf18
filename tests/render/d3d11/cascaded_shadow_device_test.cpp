// A cascaded_shadow_mapping of a layer configuration on the Direct3D device over the CPU stand-in: each slice clears
// its depth target once and draws the shadow casters in its own rectangle of it.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - each_slice_clears_its_depth_and_draws_the_casters_in_its_rectangle: reads the draw log and the counted clears.
#include "../render_config_blob.h"
#include "d3d_target_bench.h"
#include "shader_fixture.h"

#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "platform/d3d11/cpu_device_context.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/mesh_object.h"
#include "render/render_camera.h"
#include "render/render_data_commands.h"
#include "render/render_globals.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/resource_generator_set.h"
#include "render/shader_instance.h"
#include "render/shader_variable_block.h"
#include "render/state_reflection_stream.h"

#include <cstring>
#include <set>
#include <utility>

namespace ironfern::test {
namespace cascaded_shadow_device_test {

// The test assembles by hand what a frame supplies: a depth target, a material with one shader,
// three meshes posted through a state stream, a camera and a generator set parsed from
// configuration text. Running the generators fills an array of render contexts, and dispatching
// that array plays them on the immediate context, whose draw log and call counts are then compared
// with the two configured slices. Several of these pieces hold addresses of others, so the
// teardown at the end has an order: contexts, generator resources, state stream, world, then the
// packet memory.
constexpr u32 CONFIG = 1;
// The material is posted under this handle and each mesh batch names it, so the two uses have to
// agree for a caster to find its shader.
constexpr u32 MATERIAL_HANDLE = 1;

TEST(CascadedShadowsOnTheDevice, each_slice_clears_its_depth_and_draws_the_casters_in_its_rectangle)
{
    // Paired with the shutdown on the last line. The inner block destroys the device, the world
    // and the allocators before that shutdown runs.
    render_globals_init();
    {
        TargetBench b;
        TestAllocator memory{"cascades"};
        TaggedHeap heap{memory, 4096, 0x40000};
        b.device->set_tagged_heap(&heap);
        // One tag covers the packet memory of the whole test, so freeing the tag at the end gives
        // it back in one step.
        const u64 tag = heap.new_tag();
        TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
        b.device->set_frame_packet_allocator(packets);

        ShaderFixture shader(memory);
        shader.add_programs(1);
        ShaderFixture::set_stage(shader.program(0), PROGRAM_VERTEX, "depth_vs");
        ShaderFixture::set_stage(shader.program(0), PROGRAM_PIXEL, "depth_ps");
        // The slot index is the same constant as config.index further down; the pass sits in the
        // slot of the layer configuration that the generators run with.
        shader.desc.passes[0].slots[CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x101};
        shader.create(b.manager(), 42);
        // The block points into the fixture's layout and image, and the material below points at
        // the block, so the shader fixture has to outlive the world's use of the material.
        ShaderDataBlock block{&shader.desc.layout, shader.image.data(), 0, nullptr};

        // At 512 x 512, a slice viewport of half the width and half the height comes to 256 x 256
        // pixels, the size checked for each draw.
        RenderResource shadow_map = target_description(5, PIXEL_FORMAT_DEPTH_STENCIL, 0, 512, 512, 1, 1);
        b.create(shadow_map);
        RenderResourceSet resources(memory);
        // The slices name their output by this string, so the target has to be in the set under
        // the same name.
        resources.set(IdString32("shadow_map").id, &shadow_map);

        // Three casters in front of the camera: two in the first slice, one only in the second.
        RenderWorldProxy proxy;
        StaticAllocator frame_memory{"frame", memory, 0x100000, 1};
        RenderWorld world(nullptr, nullptr, nullptr);
        world.proxy = &proxy;
        StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
        // The material, the meshes and their draw records come from the stream's own allocator.
        // Nothing in the test deletes them one by one; the stream is released after the contexts
        // and generators are done.
        Allocator &a = *s->render_allocator;
        auto *material = a.make_new<RenderMaterial>(a);
        material->instance.layers.push_back({&shader.shader_template, &block});
        s->post_create(MATERIAL_HANDLE, RENDER_OBJECT_TYPE_MATERIAL, material);
        // Distances along y, the axis the bounds below are offset on. The boxes span 2 to 4, 5 to
        // 7 and 24 to 26, so the first two lie within the slice from 0 to 10 and the last within
        // the slice from 10 to 30.
        const f32 depths[] = {3.0f, 6.0f, 25.0f};
        for (u32 i = 0; i < 3; ++i) {
            MeshObject bare(memory);
            auto *mesh = a.make_new<RenderMeshObject>(a, bare);
            DrawRecord header{};
            header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
            header.primitive_count = 1;
            header.vertex_count = 3;
            header.instance_count = 1;
            mesh->batches.push_back({DrawRecord::create(a, header, nullptr, 0), MATERIAL_HANDLE, nullptr, 0});
            mesh->flags = RENDER_CULLING_SHADOW_CASTER;
            mesh->visibility = 0x3;
            // Minimum corner, maximum corner, then 1.8, which is a little more than the 1.732 from
            // the centre of a box with half sides of 1 to its corner.
            const f32 bounds[7] = {-1, depths[i] - 1, -1, 1, depths[i] + 1, 1, 1.8f};
            std::memcpy(mesh->bounding_volume, bounds, sizeof bounds);
            s->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, mesh);
        }
        RenderDataCommands commands;
        // The update hands the stream with the posted material and meshes to the world, so it has
        // to come before the generators look for casters there.
        world.update(0, 0, s, nullptr, nullptr, *b.device, nullptr, 0, commands, false);

        ShaderVariableBlock globals(memory);
        // The variable is added before the layout is finalised and given its value after. Its name
        // is the one light_direction uses in the configuration text.
        globals.add_variable({SHADER_VARIABLE_VECTOR3, 1, IdString32("sun").id});
        globals.finalize_layout();
        globals.set_vector3_by_name(IdString32("sun").id, {0.2f, 0.3f, -0.93f});

        // The range from 0.1 to 100 reaches past the end of the last slice at 30, so the far plane
        // does not cut off the caster at 25.
        RenderCamera camera;
        camera.near_range = 0.1f;
        camera.far_range = 100.0f;
        camera.eye_blocks[0] = CameraProjection{0.8f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW};
        camera.update_frustum(256, 256, -1);

        // The viewports are fractions of the 512-pixel target: the first slice covers x 0 to 256
        // and the second x 256 to 512, both with y 0 to 256. They share one target without
        // overlapping.
        RenderConfigBlob blob(R"(generators = { shadows = { modifiers = [
            { type = "cascaded_shadow_mapping" light_direction = "sun" slices = [
                { output = "shadow_map" depth_start = 0 depth_end = 10 viewport = [0 0 0.5 0.5] }
                { output = "shadow_map" depth_start = 10 depth_end = 30 viewport = [0.5 0 0.5 0.5] }
            ] }
        ] } })");
        ResourceGeneratorSet set(memory);
        set.parse(blob["generators"], ModifierParseArgs{}, b.device.get());
        LayerConfigSetEntry config(memory);
        config.index = CONFIG;
        Layer layer;
        // Ties the layer to the generator entry called shadows in the text above; the layer has no
        // other content here.
        layer.resource_generator = IdString32("shadows").id;
        layer.sort_key = u64(1) << 55;
        config.layers.push_back(layer);

        ThreadRegistry registry(memory, "main");
        ThreadPool pool(memory, 0, registry, 0);
        JobManager jobs(memory, pool);
        // Starts empty and is filled while the generators run. The test dispatches these contexts
        // and also has to give them back to the device.
        Array<RenderContext *> contexts(memory);
        ResourceGeneratorContext context;
        context.device = b.device.get();
        context.job_manager = &jobs;
        context.render_contexts = &contexts;
        context.resources = &resources;
        context.layer_config = &config;
        context.camera = &camera;
        context.render_world = &world;
        context.variables = &globals;

        CpuDeviceContext *immediate = cpu_context_of(b.device->immediate_context());
        // The draw log is emptied here, while clears are measured as a difference from a running
        // count, so setup work cannot leak into either check.
        immediate->clear_logs();
        const u64 clears = TargetBench::calls("ClearDepthStencilView");
        // The generators record first and dispatch then plays the recording; the log is read after
        // both.
        run_resource_generators(config.layers, set, context);
        b.device->dispatch(contexts.size(), contexts.data(), 0);

        EXPECT_EQ(TargetBench::calls("ClearDepthStencilView") - clears, 2u) << "one depth clear per slice";
        const CpuDrawLog &draws = immediate->draw_log();
        // A lower bound, because a caster may be drawn in both slices. It also keeps the loop
        // below from passing over an empty log.
        ASSERT_GE(draws.size(), 3u) << "every caster is drawn in some slice";
        // Repeated corners collapse in the set, so three or more draws leave exactly two entries.
        // A slice that drew nothing, or a draw at another corner, makes the comparison fail.
        std::set<std::pair<f32, f32>> rectangles;
        for (std::size_t i = 0; i < draws.size(); ++i) {
            const CpuDrawRecord &draw = draws[i];
            EXPECT_EQ(draw.counts.vertex_or_index_count, 3u);
            ASSERT_EQ(draw.viewports.count, 1u);
            EXPECT_EQ(draw.viewports[0].Width, 256.0f);
            EXPECT_EQ(draw.viewports[0].Height, 256.0f);
            EXPECT_EQ(draw.viewports[0].TopLeftY, 0.0f);
            rectangles.insert({draw.viewports[0].TopLeftX, draw.viewports[0].TopLeftY});
        }
        EXPECT_EQ(rectangles, (std::set<std::pair<f32, f32>>{{0.0f, 0.0f}, {256.0f, 0.0f}}))
            << "both slices draw, each in its own quarter";

        for (RenderContext *c : contexts)
            b.device->release_render_context(c);
        // Clearing the set records its releases into this resource context, so the context has to
        // be executed before it is given back.
        RenderResourceContext *releasing = b.device->new_resource_context();
        set.clear(ModifierReleaseArgs{releasing, nullptr, b.device.get()});
        b.device->execute_resource_contexts(1, &releasing, 0);
        b.device->release_resource_context(releasing);
        world.release_state_stream(s);
        world.shutdown(nullptr);
        // The device lets go of the packet allocator before the memory behind its tag is freed.
        b.device->set_frame_packet_allocator(nullptr);
        heap.free_tag(tag);
        heap.release_tag(tag);
        heap.release_allocator(packets);
    }
    render_globals_shutdown();
}

} // namespace cascaded_shadow_device_test
} // namespace ironfern::test
