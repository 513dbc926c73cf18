// The resource streaming manager over a real streamer on a recording device: target levels from on-screen size,
// the seen timer, the budget walk, the override, rows and the reports.
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/render_resource_context.h"
#include "render/resource_streaming_manager.h"
#include "support/test_allocator.h"
#include "texture_streaming_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ironfern::render_test {
namespace resource_streaming_manager_test {

using test::StreamableFixture;

class ResourceStreamingManagerTest : public ::testing::Test {
protected:
    void SetUp() override { device.set_tagged_heap(&heap); }

    void make(u64 budget, u64 staging = 1024 * 1024)
    {
        streamer = std::make_unique<TextureStreamer>(memory, nullptr, staging, &test::StreamFiles::open, &files);
        manager = std::make_unique<ResourceStreamingManager>(memory, nullptr, streamer.get(), budget);
        row = manager->allocate_row();
    }
    // Added with handle index = its slot + 1; a material of the same number uses it, a mesh of that number the
    // material.
    u32 add(const StreamableFixture &f)
    {
        files.serve(f);
        const u32 index = streamer->slot_count() + 1;
        TestAllocator scratch;
        streamer->add_texture(f.name, TextureDescription{index, f.base_core, Array<const void *>(scratch)}, f.header);
        manager->add_users(row, index, &index, 1);
        manager->register_mesh(row, index, &index, 1);
        return index - 1;
    }
    // The render pass reports a mesh covering `pixels` of a 1280 x 720 view in both directions, then presents.
    void see(u32 mesh, f32 pixels, u32 swap_chain = 0)
    {
        const f32 x = pixels / 1280.0f, y = pixels / 720.0f;
        manager->record_visibility(swap_chain, row, -x, -y, x, y, mesh);
    }
    void present(u32 swap_chain = 0) { manager->apply_visibility(swap_chain, 1280, 720); }
    // The frame step as the render interface runs it.
    void frame(f32 time_step = 1.0f)
    {
        manager->update(time_step);
        RenderResourceContext *context = device.new_resource_context();
        streamer->update(*context);
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
        streamer->release_staging();
    }
    // Loads a slot to its highest level and lets the frame settle.
    void raise_all()
    {
        streamer->request_highest_mip_levels();
        RenderResourceContext *context = device.new_resource_context();
        streamer->update(*context);
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
        streamer->release_staging();
    }

    using TestAllocator = test::TestAllocator;
    TestAllocator heap_backing{"heap"};
    TaggedHeap heap{heap_backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    TestAllocator memory{"streaming"};
    test::StreamFiles files;
    std::unique_ptr<TextureStreamer> streamer;
    std::unique_ptr<ResourceStreamingManager> manager;
    u32 row = 0;
};

TEST_F(ResourceStreamingManagerTest, TheTargetIsTheLevelTheLargestOnScreenUseNeeds)
{
    // 1024 x 1024 BC1 with N = 11, its three smallest mips in the resource; no load is run here.
    const StreamableFixture f = test::make_streamable("textures/wall", 1024, 3, PIXEL_FORMAT_BC1);
    struct Case {
        const char *what;
        f32 pixels;
        u32 target;
    };
    const Case cases[] = {
        {"300 of 1280 pixels: 1024 -> 512 -> 256 < 300, l = 9, plus one", 300.0f, 10},
        {"larger on screen than its full size: N", 2000.0f, 11},
        {"a speck: never below the base", 0.001f, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make(u64(1) << 40);
        const u32 slot = add(f);
        streamer->seen_timer(slot) = 10.0f;
        see(slot + 1, c.pixels);
        present();
        EXPECT_EQ(streamer->target(slot), c.target);
        EXPECT_EQ(streamer->state(slot), TextureStreamer::QUEUED);
        EXPECT_EQ(streamer->seen_timer(slot), TextureStreamer::SEEN_TIME);
        EXPECT_GT(streamer->priority(slot), 0.0f);
    }

    // Around each mip's size the level follows the walk down the mips (mip 0 halved while it still covers the
    // mesh in both directions), to the last fraction of a pixel.
    for (const f32 pixels : {0.0f, 0.75f, 1.0f, 3.0f, 4.0f, 255.99f, 256.0f, 256.01f, 511.5f, 512.0f, 1023.9f, 1024.0f,
                             1024.1f}) {
        SCOPED_TRACE(pixels);
        make(u64(1) << 40);
        const u32 slot = add(f);
        see(slot + 1, pixels);
        present();
        const f32 x = pixels / 1280.0f, y = pixels / 720.0f;
        const f32 sx = 1280.0f * x, sy = 720.0f * y;
        u32 level = 11, side = 1024;
        while (level > 0 && f32(side) >= sx && f32(side) >= sy) {
            side >>= 1;
            --level;
        }
        EXPECT_EQ(streamer->target(slot), std::clamp(level + 1, 3u, 11u));
    }

    // The largest of several reports of one mesh in a frame counts; a report for another swap chain waits for
    // that chain's present.
    make(u64(1) << 40);
    const u32 slot = add(f);
    see(slot + 1, 300.0f);
    see(slot + 1, 2000.0f);
    see(slot + 1, 10.0f);
    see(slot + 1, 2000.0f, 1);
    present(0);
    EXPECT_EQ(streamer->target(slot), 11u);
    streamer->set_target(slot, 0);
    present(0);
    EXPECT_EQ(streamer->target(slot), 0u) << "the reports were used up";

    // A view's reports handed over together count as one by one; a mesh of -1 among them is skipped.
    make(u64(1) << 40);
    const u32 a = add(f), b = add(f);
    const ResourceStreamingManager::VisibilityReport reports[] = {
        {-300.0f / 1280, -300.0f / 720, 300.0f / 1280, 300.0f / 720, a + 1},
        {-1.0f, -1.0f, 1.0f, 1.0f, 0xffffffffu},
        {-2000.0f / 1280, -2000.0f / 720, 2000.0f / 1280, 2000.0f / 720, a + 1},
        {-300.0f / 1280, -300.0f / 720, 300.0f / 1280, 300.0f / 720, b + 1},
    };
    manager->record_visibility(0, row, reports, 4);
    present();
    EXPECT_EQ(streamer->target(a), 11u);
    EXPECT_EQ(streamer->target(b), 10u);

    // Automatic streaming off: reports change nothing.
    make(u64(1) << 40);
    const u32 off = add(f);
    manager->set_automatic_streaming(false);
    see(off + 1, 2000.0f);
    present();
    EXPECT_EQ(streamer->target(off), 0u);
    EXPECT_EQ(streamer->state(off), TextureStreamer::RESIDENT);
}

TEST_F(ResourceStreamingManagerTest, UsersAndMeshesDecideWhichTexturesAReport)
{
    const StreamableFixture a = test::make_streamable("textures/a", 64, 3), b = test::make_streamable("textures/b", 64, 3);
    make(u64(1) << 40);
    const u32 sa = add(a), sb = add(b);
    // Material 1 now uses both textures; mesh 1 uses material 1.
    const u32 handles[3] = {1, 2, 0xffffff};
    manager->remove_user(row, 1);
    manager->add_users(row, 1, handles, 3);
    see(1, 2000.0f);
    present();
    EXPECT_EQ(streamer->target(sa), 7u);
    EXPECT_EQ(streamer->target(sb), 7u);

    // The material's textures replaced by b alone; mesh 2 no longer uses material 2.
    streamer->set_target(sa, 0);
    streamer->set_target(sb, 0);
    manager->remove_user(row, 1);
    manager->add_users(row, 1, handles + 1, 1);
    const u32 two = 2;
    manager->unregister_mesh(row, 2, &two, 1);
    manager->unregister_mesh(row, 2, &two, 1); // not held any more: nothing changes
    see(1, 2000.0f);
    see(2, 2000.0f);
    present();
    EXPECT_EQ(streamer->target(sa), 0u);
    EXPECT_EQ(streamer->target(sb), 7u);

    // Reports past what the row knows, and for a released row, are skipped.
    see(77, 2000.0f);
    present();
    const u32 old_row = row;
    manager->release_row(row);
    EXPECT_EQ(manager->allocate_row(), old_row) << "released rows are reused";
    EXPECT_EQ(manager->allocate_row(), old_row + 1);
}

TEST_F(ResourceStreamingManagerTest, AnUnseenTextureReturnsToItsBaseAfterNinetyTimeUnits)
{
    const StreamableFixture f = test::make_streamable("textures/old", 64, 3);
    make(u64(1) << 40);
    const u32 slot = add(f);
    raise_all();
    ASSERT_EQ(streamer->current(slot), 7u);
    streamer->seen_timer(slot) = TextureStreamer::SEEN_TIME;
    frame(30.0f);
    frame(30.0f);
    EXPECT_EQ(streamer->current(slot), 7u);
    EXPECT_EQ(manager->total(), streamer->streamed_memory(slot, 7));
    frame(30.0f);
    EXPECT_EQ(streamer->current(slot), 3u);
    EXPECT_EQ(streamer->state(slot), TextureStreamer::RESIDENT);
    frame(30.0f);
    EXPECT_EQ(manager->total(), 0u);
    EXPECT_EQ(streamer->pending_count(), 0u);
}

TEST_F(ResourceStreamingManagerTest, OverBudgetTheUnseenDropToTheBaseAndTheSeenALevelPerPass)
{
    const StreamableFixture seen = test::make_streamable("textures/seen", 64, 3),
                            unseen = test::make_streamable("textures/unseen", 64, 3);
    make(u64(1) << 40);
    const u32 s = add(seen), u = add(unseen);
    raise_all();
    const u64 one_level_less = streamer->streamed_memory(s, 6);
    // Budget: what the seen texture needs one level down. The unseen goes first and alone is not enough.
    make(one_level_less);
    const u32 s2 = add(seen), u2 = add(unseen);
    ASSERT_EQ(s2, s);
    ASSERT_EQ(u2, u);
    raise_all();
    streamer->seen_timer(u) = 50.0f;
    see(s + 1, 2000.0f);
    present();
    frame(1.0f);
    EXPECT_EQ(streamer->current(u), 3u);
    EXPECT_EQ(streamer->current(s), 6u);
    EXPECT_EQ(manager->total(), one_level_less);
    EXPECT_LE(manager->total(), manager->budget());

    // A budget of 0 walks pass after pass until everything is at its base.
    make(0);
    add(seen);
    add(unseen);
    raise_all();
    see(1, 2000.0f);
    present();
    frame(1.0f);
    EXPECT_EQ(streamer->current(0), 3u);
    EXPECT_EQ(streamer->current(1), 3u);
    EXPECT_EQ(manager->total(), 0u);
}

TEST_F(ResourceStreamingManagerTest, TheOverrideKeepsLevelsAndAHugeBudgetKeepsEverything)
{
    const StreamableFixture f = test::make_streamable("textures/big", 64, 3);
    // 4096 MB: as 32-bit bytes it would be 0 and drop every texture.
    for (const bool override_pool : {true, false}) {
        SCOPED_TRACE(override_pool ? "override" : "4096 MB");
        make(override_pool ? 0 : u64(4096) << 20);
        const u32 slot = add(f);
        raise_all();
        manager->override_texture_pool_size(override_pool);
        EXPECT_EQ(manager->pool_size_overridden(), override_pool);
        // A queued slot whose target equals its level goes back to resident.
        streamer->set_target(slot, 7);
        streamer->move_to(slot, TextureStreamer::QUEUED);
        streamer->seen_timer(slot) = 10.0f;
        manager->update(1.0f);
        EXPECT_EQ(streamer->state(slot), TextureStreamer::RESIDENT);
        EXPECT_EQ(streamer->current(slot), 7u);
        EXPECT_EQ(manager->total(), streamer->streamed_memory(slot, 7));
        const ResourceStreamingManager::Statistics stats = manager->statistics();
        EXPECT_EQ(stats.budget, override_pool ? 0u : 0xffffffffu) << "saturated";
        EXPECT_EQ(stats.resident, 1u);
        EXPECT_EQ(stats.total, u32(streamer->streamed_memory(slot, 7)));
    }
}

TEST_F(ResourceStreamingManagerTest, TheDebugTextListsEveryStreamedTexture)
{
    make(u64(1) << 30, 16 << 20);
    Array<char> text(memory);
    manager->debug_text(text);
    EXPECT_EQ(std::string(text.begin(), text.end()), "\n\n");

    const StreamableFixture f = test::make_streamable("textures/listed", 64, 3);
    add(f);
    text.clear();
    manager->debug_text(text);
    const std::string expected = std::string("\n\n") + format_id64(IdString64::from_id(f.name)) +
                                 "\n"
                                 "    total mips: 7\n"
                                 "    resident mips: 3\n"
                                 "    current mip: 3\n"
                                 "    resident texture mem: 84 B\n"
                                 "    streamable texture mem: 0 B\n\n";
    EXPECT_EQ(std::string(text.begin(), text.end()), expected);
    const ResourceStreamingManager::Statistics stats = manager->statistics();
    EXPECT_EQ(stats.base_memory, 84u);
    EXPECT_EQ(stats.staging_size, 16u << 20);
    EXPECT_EQ(stats.resident, 1u);
    EXPECT_EQ(stats.queued_or_opening + stats.reading + stats.ready, 0u);
}

} // namespace resource_streaming_manager_test
} // namespace ironfern::render_test
