// An atlased_shadow_mapping run dispatched to the Direct3D device over the CPU stand-in: the atlas gets one depth-only
// clear, and every drawn view's casters are drawn into the atlas with that view's viewport.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - the_atlas_is_cleared_once_for_depth_and_each_view_draws_with_its_viewport: reads the draw log and the counted
//   clears.
#include "../render_config_blob.h"
#include "buffer_bench.h"
#include "d3d_target_bench.h"
#include "shader_fixture.h"

#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "platform/d3d11/cpu_device_context.h"
#include "render/atlased_shadow_mapping.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/light.h"
#include "render/mesh_object.h"
#include "render/render_camera.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/shader_selector.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/state_reflection_stream.h"
#include "render/vertex_channel.h"

#include <cmath>
#include <memory>
#include <set>

namespace ironfern::test {
namespace atlased_shadow_device_test {

// The layer configuration index shared by the shader's pass slot and the config entry given to the
// render context; the two must agree for the pass to be found.
constexpr u32 CONFIG = 1;

u32 id(const char *name)
{
    return IdString32(name).id;
}

// Objects reach the world through a state stream, the generator culls them per shadow view and
// records into one render context, and dispatch plays that context on the CPU device. The checks
// then compare the device's draw log and clear counters with the views the modifier reports as
// active.
TEST(AtlasedShadowsOnTheDevice, the_atlas_is_cleared_once_for_depth_and_each_view_draws_with_its_viewport)
{
    // The block that follows destroys the bench, heap and managers before the globals are shut
    // down at the end.
    render_globals_init();
    {
        TargetBench b;
        TestAllocator heap_memory{"packets"};
        TaggedHeap heap{heap_memory, 4096, 0x100000};
        b.device->set_tagged_heap(&heap);
        TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
        // The allocator comes from the tagged heap, so the device must be given null again before
        // the heap releases it.
        b.device->set_frame_packet_allocator(packets);
        D3DResourceManager &manager = b.manager();
        // Drops what setting up the bench may have logged, so that the draws read later belong to
        // this test.
        cpu_context_of(b.device->immediate_context())->clear_logs();

        // A vertex and a pixel stage drawn in CONFIG, and one triangle's vertices.
        TestAllocator shader_memory{"shader"};
        ShaderFixture shader(shader_memory);
        shader.add_programs(1);
        ShaderFixture::set_stage(shader.program(0), PROGRAM_VERTEX, "vs", false, {{"POSITION", 0}});
        ShaderFixture::set_stage(shader.program(0), PROGRAM_PIXEL, "ps");
        shader.desc.passes[0].slots[CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x101};
        shader.create(manager, 41);
        ShaderDataBlock block{&shader.desc.layout, shader.image.data(), 0, nullptr};
        VertexDeclaration declaration{};
        // The resource type sits in the top byte of the handle and the index, 3, below it.
        declaration.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 3;
        declaration.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
        declaration.channel_count = 1;
        manager.create_resource(&declaration, nullptr);
        VertexBufferDescription vertices = vertex_description(10, GEOMETRY_STATIC, 3, 12);
        // Three vertices of 12 bytes make 36. Their values do not matter: the checks look at
        // targets, viewports and clears, not at pixels.
        const std::vector<u8> vertex_bytes(36, 1);
        manager.create_buffer_resource(&vertices, vertex_bytes.data());

        // The shadow layer exists in the shader manager.
        TestAllocator manager_memory{"shader manager"};
        {
            Array<ShaderTemplateDesc> templates(manager_memory);
            Array<ShaderSelector> selectors(manager_memory);
            ShaderManager shaders(manager_memory, 0);
            templates.resize(1);
            templates[0].name = id("atlas_test_template");
            templates[0].layout.data_size = 16;
            selectors.resize(1);
            selectors[0].name = id("atlas_test_shader");
            // Both layers resolve to the same template. The material below gets two layer entries
            // to go with them.
            for (const char *layer : {"default", "shadow_caster"}) {
                selectors[0].layers.resize(selectors[0].layers.size() + 1);
                selectors[0].layers.back().layer_name = id(layer);
                selectors[0].layers.back().candidates.resize(1);
                selectors[0].layers.back().candidates[0].template_name = id("atlas_test_template");
            }
            shaders.add_shaders(selectors.data(), selectors.size(), templates.data(), templates.size(), nullptr);

            // Casters on a 5 x 5 grid under a spot light and an omni light.
            TestAllocator world_memory{"world"};
            ProxyAllocator locked{"locked", world_memory, 1};
            RenderWorldProxy proxy;
            StaticAllocator frame_memory{"frame", locked, 0x100000, 1};
            RenderWorld world{nullptr, nullptr, nullptr};
            world.proxy = &proxy;
            RenderDataCommands commands;
            // New render objects are allocated from the stream and announced with post_create; the
            // world takes them over in update(), which therefore has to come before the generator
            // runs.
            StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
            auto *material = s->render_allocator->make_new<RenderMaterial>(*s->render_allocator);
            for (u32 layer = 0; layer < 2; ++layer)
                material->instance.layers.push_back({&shader.shader_template, &block});
            s->post_create(1, RENDER_OBJECT_TYPE_MATERIAL, material);
            // The vertex buffer and its declaration, the two resources that each mesh's draw
            // record refers to.
            const u32 handles[] = {vertices.handle, declaration.handle};
            for (u32 i = 0; i < 25; ++i) {
                MeshObject bare(locked);
                auto *mesh = s->render_allocator->make_new<RenderMeshObject>(*s->render_allocator, bare);
                DrawRecord header{};
                header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
                header.primitive_count = 1;
                header.vertex_count = 3;
                header.instance_count = 1;
                header.shader_handle = shader.shader_template.handle;
                header.shader_template = &shader.shader_template;
                mesh->batches.push_back({DrawRecord::create(*s->render_allocator, header, handles, 2), 1, nullptr, 0});
                // Marks the mesh as a shadow caster, the kind of object that the shadow views
                // collect.
                mesh->flags = RENDER_CULLING_SHADOW_CASTER;
                mesh->visibility = 0x7;
                // Places the meshes two units apart from -4 to 4 on both axes: i = 7 has column 2
                // and row 1, so it stands at (0, -2).
                const f32 x = 2.0f * f32(i % 5) - 4.0f, y = 2.0f * f32(i / 5) - 4.0f;
                // Minimum, maximum and radius of a unit cube. Its half-diagonal is sqrt(0.75),
                // about 0.866, rounded up to 0.87 so that the sphere encloses the box.
                const f32 bounds[7] = {x - 0.5f, y - 0.5f, -0.5f, x + 0.5f, y + 0.5f, 0.5f, 0.87f};
                std::memcpy(mesh->bounding_volume, bounds, sizeof bounds);
                s->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, mesh);
            }
            world.update(0, 0, s, nullptr, nullptr, *b.device, nullptr, 0, commands, false);

            LightDescription spot;
            spot.type = LIGHT_TYPE_SPOT;
            spot.flags = LIGHT_CASTS_SHADOWS;
            spot.spot_angle_end = 1.2f;
            spot.falloff_end = 15.0f;
            // The omni light starts as a copy of the spot light and so keeps the shadow flag; only
            // type and reach change.
            LightDescription omni = spot;
            omni.type = LIGHT_TYPE_OMNI;
            omni.falloff_end = 6.0f;
            // A light 6 units above the grid's plane, its y axis turned to point along -z, towards
            // the casters.
            const Matrix4x4 down{{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 6, 1}};
            Matrix4x4 low = down;
            // Moves the omni light to (2, 0, 3), so its reach of 6 covers part of the grid.
            low.m[12] = 2.0f;
            low.m[14] = 3.0f;
            RenderLight spot_light(spot, down), omni_light(omni, low);
            // The lights are entered as visible by hand. The world keeps pointers to them, so they
            // have to live until the generator has run.
            world.visible_lights.push_back(&spot_light);
            world.visible_lights.push_back(&omni_light);

            RenderResource atlas = target_description(7, PIXEL_FORMAT_DEPTH_STENCIL, 0, 1024, 1024, 1, 1);
            b.create(atlas);
            RenderResourceSet resources(*default_allocator());
            // The modifier finds its target by this name, which must match the output entry in the
            // configuration text below.
            resources.set(id("atlas"), &atlas);
            LayerConfigSetEntry config(*default_allocator());
            config.index = CONFIG;
            // The camera stands at (0, -15, 5), clear of the casters, with unrotated axes.
            RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 100.0f,
                                CameraProjection{1.2f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW},
                                Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -15, 5, 1}});
            camera.update_frustum(1, 1, 1);

            ThreadRegistry registry(locked, "main");
            ThreadPool pool(locked, 2, registry, 0);
            assign_thread_index();
            JobManager jobs(locked, pool);
            ShaderVariableBlock globals(locked);
            Array<RenderContext *> contexts(locked);
            contexts.push_back(b.device->new_render_context());
            contexts[0]->set_layer_config(&config, &resources);

            RenderConfigBlob blob(R"(e = {type = "atlased_shadow_mapping" output = "atlas" clear = true
                                      min_max_resolution = [128, 256]})");
            TestAllocator generator_memory{"generator"};
            {
                ResourceGenerator generator(generator_memory);
                ModifierParseArgs args;
                ResourceGenerator::parse_modifier(generator, generator.modifiers(), blob["e"], args);
                // Checked with an assert because the next line indexes the list and casts to the
                // type named in the configuration.
                ASSERT_EQ(generator.modifiers().size(), 1u);
                auto &m = static_cast<AtlasedShadowMapping &>(*generator.modifiers()[0]);

                ResourceGeneratorContext context;
                context.device = b.device.get();
                context.job_manager = &jobs;
                context.render_contexts = &contexts;
                context.resources = &resources;
                context.layer_config = &config;
                context.camera = &camera;
                context.render_world = &world;
                context.variables = &globals;
                context.shader_manager = &shaders;
                // Culls and records only; the device's clear and draw calls are expected from the
                // dispatch below.
                generator.run(u64(1) << 46, context);

                // The viewports of the drawn views, in texels.
                std::set<std::pair<i32, i32>> corners;
                u32 active = 0;
                // The active flag adds 0 or 1, which gives the number of views that should appear
                // in the draw log.
                for (const ShadowView &v : m.views())
                    active += v.active;
                // With fewer than two views the count of distinct viewports would prove nothing.
                ASSERT_GE(active, 2u);

                // The counters are running totals, so the checks use the difference across
                // dispatch.
                const u64 depth_clears = TargetBench::calls("ClearDepthStencilView");
                const u64 colour_clears = TargetBench::calls("ClearRenderTargetView");
                b.device->dispatch(contexts.size(), contexts.data(), 0);
                CpuDeviceContext *immediate = cpu_context_of(b.device->immediate_context());
                EXPECT_EQ(TargetBench::calls("ClearDepthStencilView") - depth_clears, 1u);
                EXPECT_EQ(TargetBench::calls("ClearRenderTargetView") - colour_clears, 0u);
                const CpuDrawLog &draws = immediate->draw_log();
                // An empty log would let the loop below pass without checking a single draw.
                ASSERT_GT(draws.size(), 0u);
                // The first draw sets the reference; each later one must use the same depth
                // texture.
                const ID3D11Resource *atlas_texture = nullptr;
                for (std::size_t i = 0; i < draws.size(); ++i) {
                    const CpuDrawRecord &d = draws[i];
                    ASSERT_NE(d.depth_stencil_resource, nullptr);
                    if (!atlas_texture)
                        atlas_texture = d.depth_stencil_resource;
                    EXPECT_EQ(d.depth_stencil_resource, atlas_texture) << "every draw goes into the atlas";
                    // No colour target is bound: the pass writes depth alone.
                    EXPECT_EQ(d.render_targets.count, 0u);
                    ASSERT_EQ(d.viewports.count, 1u);
                    // A view draws many casters with one viewport, and the set folds them into one
                    // entry: ten draws at the same corner count once.
                    corners.insert({i32(d.viewports[0].TopLeftX), i32(d.viewports[0].TopLeftY)});
                    // 128 is the lower limit of min_max_resolution. The two checks after it keep
                    // the viewport within the 1024 x 1024 atlas.
                    EXPECT_GE(d.viewports[0].Width, 128.0f);
                    EXPECT_LE(d.viewports[0].TopLeftX + d.viewports[0].Width, 1024.0f);
                    EXPECT_LE(d.viewports[0].TopLeftY + d.viewports[0].Height, 1024.0f);
                }
                // Equality holds only if each active view drew at least one caster and no two
                // views share a top-left corner.
                EXPECT_EQ(corners.size(), active) << "each drawn view draws with a viewport of its own";
            }
            // The context goes back to the device while the device and the shader objects its
            // recording used still exist.
            for (RenderContext *c : contexts)
                b.device->release_render_context(c);
            // The stream is released before the world shuts down, and the shader manager gives up
            // its selectors and templates while the arrays holding them are alive.
            world.release_state_stream(s);
            world.shutdown(nullptr);
            shaders.remove_shaders(selectors.data(), selectors.size());
            shaders.remove_templates(templates.data(), templates.size());
        }
        // Takes the packet allocator away from the device first, so that it holds no pointer to an
        // allocator the heap has released.
        b.device->set_frame_packet_allocator(nullptr);
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }
    render_globals_shutdown();
}

} // namespace atlased_shadow_device_test
} // namespace ironfern::test
