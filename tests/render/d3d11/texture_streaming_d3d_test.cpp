// Texture streaming against the Direct3D device on the CPU stand-in: the mips a raise loads are the stream's bytes
// on the GPU texture, a drop leaves the shared mips, and the render interface's frame step with immediate
// streaming carries a raise out within one frame.
#include "d3d_resource_bench.h"
#include "on_each_device.h"

#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_interface.h"
#include "render/render_resource_context.h"
#include "render/resource_streaming_manager.h"
#include "../texture_streaming_fixture.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

// Runs TextureStreamer against real device textures in two ways. The first test plays the frame
// itself: it allocates a texture with only its smallest mips, registers it with the streamer,
// executes what the streamer records and compares the mips read back with the source levels. The
// second hands the same work to a RenderInterface, through a ResourceStreamingManager put in place
// of its own. In both, the allocation is carried out before add_texture.
class TextureStreamingD3D : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(TextureStreamingD3D);

TEST_P(TextureStreamingD3D, RaisedMipsAreTheStreamBytesAndADropKeepsTheSharedOnes)
{
    test::ResourceBench b;
    test::TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    b.device.set_tagged_heap(&heap);
    // 64 x 64 RGBA with seven mips; the three smallest in the resource.
    const test::StreamableFixture f = test::make_streamable("textures/stand_in", 64, 3);
    test::StreamFiles files;
    files.serve(f);

    // The description starts without a handle and gets one through the allocation, so add_texture
    // below has to come after it.
    TextureDescription texture{TextureDescription::NO_HANDLE, f.base_core, Array<const void *>(b.memory)};
    // The mips run 64, 32, 16, 8, 4, 2, 1, so levels 4 to 6 are the 4 x 4, 2 x 2 and 1 x 1 ones,
    // pushed largest first.
    for (u32 j = 4; j < 7; ++j)
        texture.data.push_back(f.levels[j].data());
    RenderResourceContext *context = b.device.new_resource_context();
    context->allocate(&texture);
    b.manager->execute_resource_context(*context, b.device.immediate_context());
    b.device.release_resource_context(context);

    test::TestAllocator memory{"streamer"};
    TextureStreamer streamer(memory, nullptr, 64 * 1024, &test::StreamFiles::open, &files);
    streamer.add_texture(f.name, texture, f.header);
    // One frame by hand. The update only records into the context, so the staging is released
    // last, after the context has been executed.
    const auto run_frame = [&] {
        RenderResourceContext *c = b.device.new_resource_context();
        streamer.update(*c);
        b.manager->execute_resource_context(*c, b.device.immediate_context());
        b.device.release_resource_context(c);
        streamer.release_staging();
    };

    streamer.request_highest_mip_levels();
    run_frame();
    // With all seven mips in, the texture's mip numbers and the stream's level numbers agree.
    for (u32 j = 0; j < 7; ++j)
        EXPECT_EQ(b.read(texture.handle, j), f.levels[j]) << "mip " << j;
    const TextureRecord *record = b.manager->texture(texture.handle);
    ASSERT_NE(record, nullptr);

    // Five mips leave 16 x 16 as the largest, so the texture's mip 0 is now level 2 and its mip 4
    // is level 6, hence the j + 2 below.
    streamer.set_requested_mip_level(f.name, 5);
    run_frame();
    for (u32 j = 0; j < 5; ++j)
        EXPECT_EQ(b.read(texture.handle, j), f.levels[j + 2]) << "mip " << j << " after the drop";
    EXPECT_EQ(b.manager->texture(texture.handle), record) << "the texture keeps its slot";
    // One live texture means that the raise and the drop left no earlier texture behind.
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, 1u);

    context = b.device.new_resource_context();
    context->release(&texture);
    b.manager->execute_resource_context(*context, b.device.immediate_context());
    b.device.release_resource_context(context);
}

class TextureStreamingFrameTest : public test::OnEachDeviceOver<test::ThreadingTest> {
protected:
    // Static, so that it can be stored as the plain create_device callback of the setup.
    static RenderDevice *make_device(Allocator &allocator, JobManager *job_manager, void *)
    {
        return allocator.make_new<D3DRenderDevice>(job_manager);
    }
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    test::D3DDeviceBench m_bench;
};
IRONFERN_ON_EACH_DEVICE(TextureStreamingFrameTest);

TEST_P(TextureStreamingFrameTest, ImmediateStreamingEndsTheFrameWithTheRaiseDone)
{
    RenderInterfaceSetup setup;
    setup.rendering = true;
    setup.thread_registry = &m_registry;
    setup.thread_pool = &m_pool;
    setup.create_device = make_device;
    RenderInterface ri(setup);
    ri.initialize_device(RenderDeviceSettings{});
    // Rendering on: the render interface has its own manager and streamer, from the default sizes.
    ASSERT_NE(ri.resource_streaming_manager(), nullptr);
    ASSERT_NE(ri.texture_streamer(), nullptr);
    // 16 MiB of staging and, below, a budget of 512 MiB.
    EXPECT_EQ(ri.texture_streamer()->staging_size(), 16u << 20);
    EXPECT_EQ(ri.resource_streaming_manager()->budget(), 512ull << 20);

    // This one reads its streams from memory. The texture is small: the renderer thread of this fixture has only
    // its inline scratch for the zeroed levels of a re-created texture.
    const test::StreamableFixture f = test::make_streamable("textures/frame", 16, 3);
    test::StreamFiles files;
    files.serve(f);
    test::TestAllocator memory{"streaming"};
    TextureStreamer streamer(memory, &ri, 64 * 1024, &test::StreamFiles::open, &files);
    ResourceStreamingManager manager(memory, &ri, &streamer, u64(1) << 30);
    // Kept so that it can be put back at the end: the local manager is destroyed before ri, which
    // must not be left pointing at it.
    ResourceStreamingManager *own = ri.resource_streaming_manager();
    ri.set_resource_streaming_manager(&manager);

    TextureDescription texture{TextureDescription::NO_HANDLE, f.base_core, Array<const void *>(memory)};
    for (u32 j = 2; j < 5; ++j)
        texture.data.push_back(f.levels[j].data());
    RenderResourceContext *context = ri.new_resource_context();
    context->allocate(&texture);
    ri.flush_resource_context(context);
    streamer.add_texture(f.name, texture, f.header);
    streamer.set_requested_mip_level(f.name, 5);
    // With immediate streaming, one frame_update must finish the raise from three to five mips.
    // The flush after it lets the renderer catch up before this thread looks at the results.
    ri.set_immediate_streaming(true);
    ri.frame_update(1.0f / 60.0f);
    ri.flush_renderer();

    EXPECT_EQ(manager.pending_work(), 0u);
    // Index 0 is the only texture this streamer was given.
    EXPECT_EQ(streamer.current(0), 5u);
    // The cast holds because make_device creates a D3DRenderDevice.
    auto &device = static_cast<D3DRenderDevice &>(ri.active_device());
    TextureRecord *record = device.resource_manager().texture(texture.handle);
    ASSERT_TRUE(record && record->texture && record->texture->resource());
    for (u32 j = 0; j < 5; ++j) {
        const std::vector<u8> bytes =
            test::read_subresource(device.device(), device.immediate_context(), record->texture->resource(), j);
        EXPECT_EQ(bytes, f.levels[j]) << "mip " << j;
    }
    Array<char> text(memory);
    manager.debug_text(text);
    // The string is built from the array's range, so the search needs no terminator in the text.
    EXPECT_NE(std::string(text.begin(), text.end()).find("current mip: 5"), std::string::npos);

    // The streamer forgets the texture before its release is queued, and the flush completes that
    // release before the managers are swapped back.
    streamer.remove_texture(texture);
    context = ri.new_resource_context();
    context->release(&texture);
    ri.flush_resource_context(context);
    ri.flush_renderer();
    ri.set_resource_streaming_manager(own);
}

} // namespace
} // namespace ironfern
