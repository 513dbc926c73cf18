// The texture streamer on a recording device: loads through staging and the re-creations they record, the staging
// blocks, loads that cannot finish, the script commands and the header checks.
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/render_resource_context.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "texture_streaming_fixture.h"

#include <gtest/gtest.h>

namespace ironfern::render_test {
namespace texture_streamer_test {

using test::StreamableFixture;

// One recorded re-creation, with the bytes its mip pointers named while the staging still held them.
struct Update {
    // Both descriptions are eight words copied straight from the packet. The tests read word 1 as
    // the pixel format, words 4 and 5 as width and height, and word 7 as the mip count; word 0 of
    // the old description is the texture handle.
    u32 old_words[8];
    u32 new_words[8];
    // Largest mip first. Empty when the re-creation carried no data, which is how dropping mips
    // shows up.
    std::vector<std::vector<u8>> mips;
};

class TextureStreamerTest : public ::testing::Test {
protected:
    void SetUp() override { device.set_tagged_heap(&heap); }

    std::unique_ptr<TextureStreamer> make_streamer(u64 staging)
    {
        // The address of files comes back as the user pointer of StreamFiles::open, and the
        // streams opened there keep a reference to files.control. So files has to outlive the
        // streamer: it is a fixture member, while the streamers are locals of the test bodies.
        return std::make_unique<TextureStreamer>(memory, nullptr, staging, &test::StreamFiles::open, &files);
    }

    // What the texture loader hands over: a handle of the texture type at index, the base mips' description.
    static u32 add(TextureStreamer &streamer, const StreamableFixture &f, u32 index)
    {
        TestAllocator scratch;
        // The pointer array stays empty and scratch only gives it an allocator; both are gone when
        // add returns.
        TextureDescription d{index, f.base_core, Array<const void *>(scratch)};
        streamer.add_texture(f.name, d, f.header);
        return index;
    }

    // One frame step of the streamer: its updates are kept, with the bytes they point at.
    std::vector<Update> frame(TextureStreamer &streamer)
    {
        // Without this, updates of earlier frames would be counted again, since the device keeps
        // its packets across calls.
        device.packets.clear();
        RenderResourceContext *context = device.new_resource_context();
        streamer.update(*context);
        device.execute_resource_contexts(1, &context, 0);
        std::vector<Update> updates;
        for (const test::RecordedPacket &p : device.packets) {
            if (p.kind != UPDATE_TEXTURE)
                continue;
            Update u;
            // Payload layout: the old description at byte 0, the new one at 32, the pointer count
            // at 64 and 8-byte pointers from 72. Everything is copied out with memcpy because the
            // payload is plain bytes with no promised alignment.
            std::memcpy(u.old_words, p.payload.data(), 32);
            std::memcpy(u.new_words, p.payload.data() + 32, 32);
            u32 n;
            std::memcpy(&n, p.payload.data() + 64, 4);
            for (u32 i = 0; i < n; ++i) {
                const u8 *pointer;
                std::memcpy(&pointer, p.payload.data() + 72 + 8 * i, 8);
                // The packet holds no sizes, so each is worked out from the new description by
                // halving, never below 1. For a new 64 x 64 texture, pointer 3 names an 8 x 8 mip,
                // 256 bytes in RGBA8.
                const u64 size = pixel_format_surface_size(PixelFormat(u.new_words[1]),
                                                           std::max(1u, u.new_words[4] >> i),
                                                           std::max(1u, u.new_words[5] >> i));
                // The bytes are copied here because the pointers lead into staging, which
                // release_staging below hands back for reuse.
                u.mips.emplace_back(pointer, pointer + size);
            }
            updates.push_back(u);
        }
        device.release_resource_context(context);
        // Runs after execution and after the copies. The blocks of a finished load become free
        // only here, so a load waiting for room can start in the next frame at the earliest.
        streamer.release_staging();
        return updates;
    }

    // Free staging as half-open ranges of 1 KB blocks: an idle 64 KB streamer gives {0, 64}. They
    // are sorted so that the tests do not depend on the order in which the streamer keeps them.
    static std::vector<std::pair<u32, u32>> ranges(const TextureStreamer &streamer)
    {
        std::vector<std::pair<u32, u32>> out;
        for (u32 i = 0; i < streamer.free_range_count(); ++i) {
            u32 first, end;
            streamer.free_range(i, first, end);
            out.push_back({first, end});
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    using TestAllocator = test::TestAllocator;
    // Declaration order matters: heap is built on heap_backing, so the backing must be constructed
    // before it and destroyed after it.
    TestAllocator heap_backing{"heap"};
    TaggedHeap heap{heap_backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    TestAllocator memory{"streamer"};
    test::StreamFiles files;
};

TEST_F(TextureStreamerTest, RaisingTheTargetLoadsTheStreamedMipsAndLoweringRecreatesWithoutData)
{
    // 64 x 64 with seven mips, the three smallest (4 x 4 .. 1 x 1) in the resource.
    const StreamableFixture f = test::make_streamable("textures/rock", 64, 3);
    files.serve(f);
    // 64 blocks, far more than the 22 that the four streamed mips need, so room plays no part in
    // this test.
    auto streamer = make_streamer(64 * 1024);
    add(*streamer, f, 9);
    ASSERT_EQ(streamer->slot_count(), 1u);
    EXPECT_EQ(streamer->state(0), TextureStreamer::RESIDENT);
    EXPECT_EQ(streamer->current(0), 3u);
    EXPECT_EQ(streamer->total(0), 7u);
    EXPECT_EQ(streamer->slot_of_texture_index(9), 0u);
    // Never raised: nothing happens however often the frame runs.
    EXPECT_TRUE(frame(*streamer).empty());

    streamer->set_requested_mip_level(f.name, 7);
    // One frame covers the open, the read and the update, because the default control is ready and
    // gives every byte in a single fill.
    std::vector<Update> updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].old_words[0], 9u);
    EXPECT_EQ(updates[0].old_words[4], 4u); // the resource's largest mip is 4 x 4
    EXPECT_EQ(updates[0].old_words[7], 3u);
    EXPECT_EQ(updates[0].new_words[4], 64u);
    EXPECT_EQ(updates[0].new_words[5], 64u);
    EXPECT_EQ(updates[0].new_words[7], 7u);
    // Seven mips wanted less the three already resident leaves four to load, mips 0 to 3.
    ASSERT_EQ(updates[0].mips.size(), 4u);
    for (u32 j = 0; j < 4; ++j)
        EXPECT_EQ(updates[0].mips[j], f.levels[j]) << "mip " << j;
    EXPECT_EQ(streamer->current(0), 7u);
    // The target falls back to 0 once the load is done, so 0 stands for no wish outstanding.
    EXPECT_EQ(streamer->target(0), 0u);
    EXPECT_EQ(streamer->state(0), TextureStreamer::RESIDENT);
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{0, 64}})) << "staging back after execution";
    EXPECT_EQ(files.opens, 1u);

    // Lowered (below the streamed count: raised to it), then dropped to the base: fewer mips, no data, no read.
    streamer->set_requested_mip_level(f.name, 2);
    // Level 2 becomes 4, the number of streamed mips. With 4 of 7 mips kept, the largest is mip 3,
    // and 64 >> 3 gives the width of 8 expected below.
    updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].new_words[4], 8u);
    EXPECT_EQ(updates[0].new_words[7], 4u);
    EXPECT_TRUE(updates[0].mips.empty());
    // Flush goes below the floor that applies to a requested level: only the three base mips stay,
    // the largest being 64 >> 4 = 4 wide.
    streamer->flush();
    updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].old_words[7], 4u);
    EXPECT_EQ(updates[0].new_words[4], 4u);
    EXPECT_EQ(updates[0].new_words[7], 3u);
    EXPECT_EQ(streamer->current(0), 3u);
    // Still the single open from the first raise, so neither lowering touched the stream file.
    EXPECT_EQ(files.opens, 1u);

    // A raise from 5 loads only the missing mips 0 and 1 and points at them in order.
    streamer->set_requested_mip_level(f.name, 5);
    // Brings the texture from 3 to 5 mips by loading mips 2 and 3. The updates are ignored, as
    // this only sets up the next raise.
    frame(*streamer);
    streamer->request_highest_mip_levels();
    updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    // The range to load runs from total - target to total - current, here 7 - 7 = 0 up to but not
    // including 7 - 5 = 2.
    ASSERT_EQ(updates[0].mips.size(), 2u);
    EXPECT_EQ(updates[0].mips[0], f.levels[0]);
    EXPECT_EQ(updates[0].mips[1], f.levels[1]);
    EXPECT_EQ(streamer->pending_count(), 0u);

    // A command naming a texture that has no slot does nothing.
    streamer->set_requested_mip_level(IdString64("textures/none").id, 7);
    EXPECT_EQ(streamer->pending_count(), 0u);
}

TEST_F(TextureStreamerTest, ARangeThatDoesNotFitWaitsUntilStagingFreesUp)
{
    // Mips 0 .. 3 of a 64 x 64 RGBA texture: 16 + 4 + 1 + 0.25 KB, 22 blocks.
    const StreamableFixture a = test::make_streamable("textures/a", 64, 3), b = test::make_streamable("textures/b", 64, 3);
    files.serve(a);
    files.serve(b);
    // 32 blocks hold one load of 22 but not two, since only 10 are left after the first.
    auto streamer = make_streamer(32 * 1024);
    add(*streamer, a, 1);
    add(*streamer, b, 2);
    // Held back before the first frame so that the first load keeps its blocks. Open streams refer
    // to this control, so changing it later also affects reads already under way.
    files.control.ready = false;
    files.control.step = 1024;
    streamer->request_highest_mip_levels();
    std::vector<Update> updates = frame(*streamer);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(streamer->list_count(TextureStreamer::READING), 1u);
    EXPECT_EQ(streamer->list_count(TextureStreamer::QUEUED), 1u);
    // The first load took blocks 0 to 21: 21760 bytes are 21.25 KB, rounded up to 22 whole blocks.
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{22, 32}}));
    // Still no room while the first read is held back.
    frame(*streamer);
    EXPECT_EQ(streamer->list_count(TextureStreamer::QUEUED), 1u);
    files.control.ready = true;
    files.control.step = 0xffffffffu;
    updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    // The first load's blocks were still taken while update ran, and frame returned them only
    // afterwards.
    EXPECT_EQ(streamer->list_count(TextureStreamer::QUEUED), 1u) << "the second waits for the next frame";
    // With the 22 blocks back, the second load is given room, reads and updates within this one
    // frame.
    updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].mips[0], b.levels[0]);
    EXPECT_EQ(streamer->pending_count(), 0u);
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{0, 32}}));
}

TEST_F(TextureStreamerTest, FreedRangesMergeWithTheirNeighboursOnBothSides)
{
    // Three loads of 22 blocks each held in reading, then given back out of order.
    std::vector<StreamableFixture> textures;
    for (const char *name : {"textures/a", "textures/b", "textures/c"})
        textures.push_back(test::make_streamable(name, 64, 3));
    // Three loads use 66 of the 100 blocks, in order 0 to 21, 22 to 43 and 44 to 65, which leaves
    // a free tail from 66.
    auto streamer = make_streamer(100 * 1024);
    u32 index = 1;
    for (const StreamableFixture &f : textures) {
        files.serve(f);
        add(*streamer, f, index++);
    }
    // Keeps all three loads in reading, so that each removal has staging to give back.
    files.control.ready = false;
    files.control.step = 100;
    streamer->request_highest_mip_levels();
    frame(*streamer);
    ASSERT_EQ(streamer->list_count(TextureStreamer::READING), 3u);
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{66, 100}}));

    TestAllocator scratch;
    auto remove = [&](u32 handle) {
        // Only the handle is filled in; the rest of the description is left empty.
        streamer->remove_texture(TextureDescription{handle, {}, Array<const void *>(scratch)});
    };
    remove(1);
    // Blocks 44 to 65 join the free tail at 66 and become {44, 100}, while 0 to 21 stay apart
    // because the second load still lies between them.
    remove(3);
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{0, 22}, {44, 100}}));
    // The middle range 22 to 43 touches free ranges on both sides, so all three must become one.
    remove(2);
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{0, 100}}));
    EXPECT_EQ(streamer->pending_count(), 0u);
    EXPECT_EQ(streamer->list_count(TextureStreamer::RESIDENT), 0u);

    // The freed slots are taken again, the last freed first.
    add(*streamer, textures[0], 7);
    // Handles 1, 2 and 3 had slots 0, 1 and 2. Handle 2 was removed last, so its slot 1 is the
    // first to be reused.
    EXPECT_EQ(streamer->slot_of_texture_index(7), 1u);
    EXPECT_EQ(streamer->slot_of_texture_index(1), TextureStreamer::NONE);
}

TEST_F(TextureStreamerTest, LoadsThatCannotFinishGiveBackTheirStagingAndStayAtTheirLevel)
{
    const StreamableFixture f = test::make_streamable("textures/broken", 64, 3);
    // 1000 bytes do not even cover mip 0, which alone needs 16384.
    const std::vector<u8> short_stream(f.stream.begin(), f.stream.begin() + 1000);
    struct Case {
        const char *what;
        const void *data; // null: no stream file at all
        u64 size;
        const char *warning;
    };
    const Case cases[] = {
        {"a failed open", nullptr, 0, "its stream data could not be opened"},
        {"a stream shorter than the range", short_stream.data(), short_stream.size(), "its stream data ends early"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh files and a fresh streamer for each case keep the once-per-texture warning from
        // carrying over. The files are declared first so that they outlive the streamer that
        // points at them.
        test::StreamFiles own;
        if (c.data)
            own.serve(f.name, c.data, c.size);
        TextureStreamer streamer(memory, nullptr, 64 * 1024, &test::StreamFiles::open, &own);
        add(streamer, f, 4);
        test::LogLines log;
        // The second round shows that a failed load can be asked for again and fails the same way,
        // without another warning.
        for (int twice = 0; twice < 2; ++twice) {
            streamer.request_highest_mip_levels();
            EXPECT_TRUE(frame(streamer).empty());
            EXPECT_EQ(streamer.state(0), TextureStreamer::RESIDENT);
            EXPECT_EQ(streamer.current(0), 3u);
            // The target is cleared on failure too, so the streamer does not retry by itself in
            // later frames.
            EXPECT_EQ(streamer.target(0), 0u);
            EXPECT_EQ(ranges(streamer), (std::vector<std::pair<u32, u32>>{{0, 64}}));
            EXPECT_EQ(streamer.pending_count(), 0u);
        }
        ASSERT_EQ(log.warnings.size(), 1u) << "once per texture";
        EXPECT_NE(log.warnings[0].find(c.warning), std::string::npos) << log.warnings[0];
        EXPECT_NE(log.warnings[0].find(format_id64(IdString64::from_id(f.name))), std::string::npos);
    }

    // A file that shrinks under a read that has begun: the end comes while bytes are still missing.
    test::StreamFiles own;
    own.serve(f.name, f.stream.data(), f.stream.size());
    own.control.step = 4096;
    // Holding the fill back leaves the load in reading, so the shrinking below meets a read that
    // has already begun.
    own.control.ready = false;
    TextureStreamer streamer(memory, nullptr, 64 * 1024, &test::StreamFiles::open, &own);
    add(streamer, f, 4);
    streamer.request_highest_mip_levels();
    frame(streamer);
    ASSERT_EQ(streamer.state(0), TextureStreamer::READING);
    test::LogLines log;
    // A step of 0 makes refill return no valid bytes although the stream's position is short of
    // its size.
    own.control.step = 0;
    own.control.ready = true;
    // One fill is asked for, and when it has finished with nothing the load gives up.
    EXPECT_TRUE(frame(streamer).empty());
    EXPECT_TRUE(frame(streamer).empty());
    EXPECT_EQ(streamer.state(0), TextureStreamer::RESIDENT);
    EXPECT_EQ(ranges(streamer), (std::vector<std::pair<u32, u32>>{{0, 64}}));
    EXPECT_EQ(log.warnings.size(), 1u);
}

TEST_F(TextureStreamerTest, ARangeLargerThanTheWholeStagingIsClampedToTheLargestLevelThatFits)
{
    const StreamableFixture f = test::make_streamable("textures/huge", 64, 3);
    files.serve(f);
    // 8 KB: mips 1 .. 3 (4 + 1 + 0.25 KB) fit, mip 0 (16 KB) never will.
    auto streamer = make_streamer(8 * 1024);
    add(*streamer, f, 3);
    test::LogLines log;
    streamer->request_highest_mip_levels();
    std::vector<Update> updates = frame(*streamer);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].new_words[7], 6u);
    EXPECT_EQ(updates[0].new_words[4], 32u);
    // The first pointer names mip 1, since the loaded range now starts at 7 - 6.
    EXPECT_EQ(updates[0].mips[0], f.levels[1]);
    EXPECT_EQ(streamer->current(0), 6u);
    EXPECT_EQ(streamer->pending_count(), 0u) << "immediate streaming would end";
    // Asking again is cut to 6 again, which is already resident, so there is no update, no wait
    // and no second warning.
    streamer->request_highest_mip_levels();
    EXPECT_TRUE(frame(*streamer).empty());
    EXPECT_EQ(streamer->pending_count(), 0u);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("streams up to 6 of 7 mips"), std::string::npos) << log.warnings[0];

    // No staging at all (no device): nothing ever loads, and nothing waits.
    auto none = make_streamer(0);
    add(*none, f, 3);
    none->request_highest_mip_levels();
    EXPECT_TRUE(frame(*none).empty());
    EXPECT_EQ(none->pending_count(), 0u);
}

TEST_F(TextureStreamerTest, RemovingATextureWhileItReadsFreesItsStagingAndSlot)
{
    const StreamableFixture f = test::make_streamable("textures/gone", 64, 3);
    files.serve(f);
    files.control.ready = false;
    files.control.step = 512;
    auto streamer = make_streamer(64 * 1024);
    add(*streamer, f, 5);
    streamer->request_highest_mip_levels();
    frame(*streamer);
    ASSERT_EQ(streamer->state(0), TextureStreamer::READING);
    // All four streamed mips are being read, so the range is the whole stream.
    EXPECT_EQ(streamer->reading_bytes(), f.stream.size());
    TestAllocator scratch;
    streamer->remove_texture(TextureDescription{5, {}, Array<const void *>(scratch)});
    EXPECT_FALSE(streamer->in_use(0));
    EXPECT_EQ(streamer->pending_count(), 0u);
    EXPECT_EQ(ranges(*streamer), (std::vector<std::pair<u32, u32>>{{0, 64}}));
    // A further frame must not record an update for the removed texture.
    EXPECT_TRUE(frame(*streamer).empty());
}

TEST_F(TextureStreamerTest, HeadersThatFailTheChecksLeaveTheTextureAtItsBase)
{
    const StreamableFixture good = test::make_streamable("textures/bad", 64, 3);
    struct Case {
        const char *what;
        void (*spoil)(StreamableFixture &);
        const char *reason;
    };
    // Each entry damages a copy of the good texture. With three base mips, a streamed count of 14
    // makes 17 in total and 0 leaves nothing to stream. A size of 128 halved four times is 8, not
    // the base's 4.
    const Case cases[] = {
        {"a cube", [](StreamableFixture &f) { f.base_core.image_type = TEXTURE_CUBE; }, "only 2D"},
        {"two layers", [](StreamableFixture &f) { f.base_core.layers = 2; }, "only 2D"},
        {"17 mips", [](StreamableFixture &f) { f.header.streaming_fields[0] = 14; }, "mip counts"},
        {"no streamed mips", [](StreamableFixture &f) { f.header.streaming_fields[0] = 0; }, "mip counts"},
        {"a size that does not halve to the base", [](StreamableFixture &f) { f.header.streaming_fields[1] = 128; },
         "halve"},
        {"offsets that go back",
         [](StreamableFixture &f) { std::memcpy(f.header.streaming_data + 8, "\0\0\0\0", 4); }, "ascend"},
        {"a mip past 4 GB",
         [](StreamableFixture &f) { std::memset(f.header.streaming_data + 6 * 8, 0xff, 4); }, "end of the stream"},
        {"a mip smaller than its size", [](StreamableFixture &f) { std::memset(f.header.streaming_data + 4, 0, 4); },
         "smaller"},
    };
    // One streamer serves all cases: a refused header takes no slot, so handle 2 can be used again
    // and the slot count stays 0.
    auto streamer = make_streamer(64 * 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StreamableFixture f = good;
        c.spoil(f);
        // Created before add, because the header is checked, and the warning given, during that
        // call.
        test::LogLines log;
        add(*streamer, f, 2);
        EXPECT_EQ(streamer->slot_count(), 0u);
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_NE(log.warnings[0].find(c.reason), std::string::npos) << log.warnings[0];
        EXPECT_NE(log.warnings[0].find(format_id64(IdString64::from_id(f.name))), std::string::npos);
    }
    // Not marked streamable: nothing said, nothing taken.
    StreamableFixture plain = good;
    plain.header.streamable = 0;
    test::LogLines log;
    add(*streamer, plain, 2);
    EXPECT_EQ(streamer->slot_count(), 0u);
    EXPECT_TRUE(log.warnings.empty());
}

} // namespace texture_streamer_test
} // namespace ironfern::render_test
