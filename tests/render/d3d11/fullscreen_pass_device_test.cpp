// A fullscreen_pass of a layer configuration on the Direct3D device over the CPU stand-in: the quad's buffers are made
// once, when the pass is parsed, and every run draws the quad's twelve indices once with the pass's shader into the
// pass's output.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - each_run_draws_the_quad_made_at_parse_with_the_pass_shader: reads the draw log.
#include "../render_config_blob.h"
#include "d3d_target_bench.h"
#include "shader_fixture.h"

#include "foundation/tagged_heap.h"
#include "platform/d3d11/cpu_device_context.h"
#include "render/fullscreen_pass_modifier.h"
#include "render/layer_config.h"
#include "render/render_globals.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_set.h"
#include "render/shader_instance.h"

namespace ironfern::test {
namespace fullscreen_pass_device_test {

// Indexes both the shader's pass slot and the layer configuration entry below; the two must agree,
// or the run looks in a slot that was never filled.
constexpr u32 CONFIG = 1;

TEST(FullscreenPassOnTheDevice, each_run_draws_the_quad_made_at_parse_with_the_pass_shader)
{
    // The inner block makes the bench, heap, shader and generator go before the globals are shut
    // down.
    render_globals_init();
    {
        TargetBench b;
        TestAllocator heap_memory{"packets"};
        TaggedHeap heap{heap_memory, 4096, 0x20000};
        b.device->set_tagged_heap(&heap);
        // The tag is not kept; the clean-up at the end names it as 0, so no other tag may be taken
        // from this heap before this one.
        TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
        D3DResourceManager &manager = b.manager();

        TestAllocator shader_memory{"shader"};
        ShaderFixture shader(shader_memory);
        shader.add_programs(1);
        ShaderFixture::set_stage(shader.program(0), PROGRAM_VERTEX, "blit_vs", false,
                                 {{"POSITION", 0}, {"TEXCOORD", 0}});
        ShaderFixture::set_stage(shader.program(0), PROGRAM_PIXEL, "blit_ps");
        const u32 own = shader.add_binding(BINDING_CONSTANT_BUFFER, 0);
        // The binding index returned just above ties this stage's constant buffer to the shader's
        // own binding, so the binding has to be added first.
        shader.program(0).stages[PROGRAM_VERTEX].constant_buffers.push_back({own, 16, 0, 0});
        shader.write_buffer_reference(0, 0x04ffffff, 32);
        shader.desc.passes[0].slots[CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x101}; // the key's low bits: pass 1
        shader.create(manager, 41);
        ShaderDataBlock block{&shader.desc.layout, shader.image.data(), 0, nullptr};

        RenderResource hdr = target_description(3, PIXEL_FORMAT_R8G8B8A8, 0, 64, 32, 1, 1);
        b.create(hdr);
        RenderResourceSet resources(*default_allocator());
        // The key is the hash of the same name that the configuration text gives as its output; a
        // different name would leave the pass without its target.
        resources.set(IdString32("hdr").id, &hdr);

        TestAllocator memory{"generator"};
        RenderConfigBlob blob(R"(e = {type = "fullscreen_pass" output = ["hdr"]})");
        ResourceGenerator generator(memory);
        RenderResourceContext *making = b.device->new_resource_context();
        ModifierParseArgs args;
        // Parsing needs this context set beforehand, because the quad's buffers are requested
        // through it.
        args.resource_context = making;
        ResourceGenerator::parse_modifier(generator, generator.modifiers(), blob["e"], args);
        // The parse only queues the buffers' creation. The manager has records for their handles
        // once this has executed, so the lookups below must come after it.
        b.device->execute_resource_contexts(1, &making, 0);
        b.device->release_resource_context(making);
        ASSERT_EQ(generator.modifiers().size(), 1u);
        auto &pass = static_cast<FullscreenPassModifier &>(*generator.modifiers()[0]);
        // The configuration text names no shader, so the layer is added by hand. It holds the
        // addresses of the template and the block, and both must outlive the runs.
        pass.shader.layers.push_back({&shader.shader_template, &block});
        // Both records are looked up once, ahead of the loop, so that each run's draw can be
        // compared with the buffers from the parse.
        const BufferRecord *vertices = manager.vertex_buffer(pass.pass_state.vertex_buffer.handle);
        const BufferRecord *indices = manager.index_buffer(pass.pass_state.index_buffer.handle);
        ASSERT_NE(vertices, nullptr);
        ASSERT_NE(indices, nullptr);

        LayerConfigSetEntry config(*default_allocator());
        config.index = CONFIG;
        ResourceGeneratorContext context;
        context.device = b.device.get();
        context.resources = &resources;
        CpuDeviceContext *immediate = cpu_context_of(b.device->immediate_context());
        for (u32 run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            // Empties the log so that the count of one below covers this run alone; otherwise the
            // second run would also find the first one's draw.
            immediate->clear_logs();
            RenderContext render_context(*default_allocator());
            render_context.set_packet_allocator(packets);
            render_context.set_layer_config(&config, &resources);
            render_context.set_render_layer_index(0);
            // This records packets into the render context; the draw reaches the immediate
            // context's log with the dispatch below.
            pass.run(render_context, u64(1) << 46, context, 0);
            RenderContext *list = &render_context;
            b.device->dispatch(1, &list, 0);

            const CpuDrawLog &draws = immediate->draw_log();
            ASSERT_EQ(draws.size(), 1u);
            const CpuDrawRecord &draw = draws[0];
            // Twelve indices in a triangle list make 12 / 3 = 4 triangles.
            EXPECT_EQ(draw.counts.vertex_or_index_count, 12u);
            EXPECT_EQ(draw.counts.instance_count, 1u);
            EXPECT_EQ(draw.topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            ASSERT_EQ(draw.vertex_buffers.count, 1u);
            // Comparing the Direct3D resource itself shows that the run bound the parse's buffer
            // and not an equal copy.
            EXPECT_EQ(draw.vertex_buffers[0].buffer, vertices->buffer->resource());
            EXPECT_EQ(draw.vertex_buffers[0].stride, 20u);
            EXPECT_EQ(draw.index_buffer, indices->buffer->resource());
            EXPECT_NE(draw.shader_ids[int(ShaderStage::vertex)], 0u);
            EXPECT_NE(draw.shader_ids[int(ShaderStage::pixel)], 0u);
            ASSERT_EQ(draw.render_targets.count, 1u);
            ASSERT_EQ(draw.viewports.count, 1u);
            // The viewport in pixels matches the 64 x 32 output made above, though nothing in the
            // test sets one.
            EXPECT_EQ(draw.viewports[0].Width, 64.0f);
            EXPECT_EQ(draw.viewports[0].Height, 32.0f);
        }
        // Both runs drew from the buffers the parse made.
        EXPECT_EQ(manager.vertex_buffer(pass.pass_state.vertex_buffer.handle), vertices);

        // The buffers go the way they came: the release is queued on a resource context and takes
        // effect when the device executes it, so this has to happen while the bench is alive.
        RenderResourceContext *releasing = b.device->new_resource_context();
        release_modifier(pass, ModifierReleaseArgs{releasing, nullptr, b.device.get()});
        b.device->execute_resource_contexts(1, &releasing, 0);
        b.device->release_resource_context(releasing);
        // The packets of both runs live under this tag, so it is freed only after the last
        // dispatch.
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }
    render_globals_shutdown();
}

} // namespace fullscreen_pass_device_test
} // namespace ironfern::test
