// Stream captures: the ring of read-back textures a swap chain's capture owns, which run's frame a read delivers and
// under which number, the copies the runs record, the registry of named captures, and entries that are refused. A
// device that records every read-back fills the reader's buffer with the low byte of the texture it reads.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/render_context.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/stream_capture.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace stream_capture_test {

// The tests use this to build the 32-bit keys for the global resource set and for capture lookups,
// so a name in a config entry and a name in a check meet under the same id.
u32 id(const std::string &name)
{
    return IdString32(name.c_str()).id;
}

// One recorded read-back. The texture pointer is only borrowed: compare it with a slot's textures
// while the capture that made them still exists.
struct ReadBack {
    const RenderResource *texture;
    u32 length;
    u32 keep_order;
};

class ReadingDevice : public test::RecordingRenderDevice {
public:
    void read_back(RenderResource *texture, void *destination, u32 length, u32 keep_order, u32, u32, u32) override
    {
        reads.push_back({texture, length, keep_order});
        // Filling the buffer from the handle lets a test tell from the bytes alone which texture
        // was read, without a GPU.
        std::memset(destination, int(texture->handle & 0xff), length);
    }
    std::vector<ReadBack> reads;
};

// Takes over the log sink for its lifetime. The destructor sets a null sink and does not restore
// an earlier one, so two of these must not overlap.
class LoggedWarnings {
public:
    LoggedWarnings() { set_log_sink(record, this); }
    ~LoggedWarnings() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    // The sink is a plain function pointer, so this is static and finds its object through user.
    // Other log levels are dropped, which keeps the counts in the tests to warnings alone.
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        if (level == LogLevel::Warning)
            static_cast<LoggedWarnings *>(user)->texts.push_back(text);
    }
};

class StreamCaptureTest : public ::testing::Test {
protected:
    StreamCaptureTest()
    {
        device.set_tagged_heap(&heap);
        device.select_swap_chain(0);
        // The resource type sits in the top byte and 0x4242 below it. copied_into() compares this
        // handle with the source of each copy. At 4 x 2 texels of four bytes, the frame is 32
        // bytes, the size the read tests rely on.
        frame.handle = HANDLE_RENDER_TARGET << 24 | 0x4242;
        frame.format = PIXEL_FORMAT_R8G8B8A8;
        frame.width = 4;
        frame.height = 2;
        frame.layers = 1;
        frame.mip_levels = 1;
        global_resources.set(id("frame"), &frame);
        // A global that exists but is no render target, for the refusal test.
        global_resources.set(id("buffer"), &buffer);
        render_context.set_packet_allocator(packets);
        contexts.push_back(&render_context);
        context.device = &device;
        context.render_contexts = &contexts;
    }
    ~StreamCaptureTest() override
    {
        // The registry outlives a single test, so the captures must leave it here, before the
        // heap's packets are freed; a capture left behind would upset the counts of the next test.
        generator.reset(); // leaves the registry
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // Parses one entry; the capture it made, or null.
    StreamCapture *parse(const std::string &members)
    {
        // The members are wrapped in an entry of the right type, so each test writes only what it
        // varies. The blob is stored in the fixture, and its unique_ptr keeps its address when the
        // vector grows.
        blobs.push_back(std::make_unique<test::RenderConfigBlob>("e = {type = \"stream_capture\" " + members + "}"));
        ModifierParseArgs args;
        args.global_resources = &global_resources;
        args.device = &device;
        // The refusal test looks for this name, in quotes, in the warning.
        args.generator_name = "capture";
        // Taken before parsing, because growth by exactly one is the sign of success: a refused
        // entry leaves the size as it was and gives null.
        const u32 before = generator->modifiers().size();
        ResourceGenerator::parse_modifier(*generator, generator->modifiers(), (*blobs.back())["e"], args);
        return generator->modifiers().size() == before + 1 ? static_cast<StreamCapture *>(generator->modifiers().back())
                                                           : nullptr;
    }
    // Runs begin_capture or end_capture through a resource context the device executes at once.
    template <class F> void with_resources(F &&f)
    {
        RenderResourceContext *resources = device.new_resource_context();
        ASSERT_NE(resources, nullptr);
        f(*resources);
        // Creations and releases reach device.packets only when the context is executed, so this
        // must come after f has recorded and before the context is released. Callers can then
        // check the packets at once.
        device.execute_resource_contexts(1, &resources, 0);
        device.release_resource_context(resources);
    }
    // Stands for consecutive frames on the swap chain the device has selected. The second argument
    // starts at 0x700 again on each call.
    void run(StreamCapture &capture, u32 times)
    {
        for (u32 i = 0; i < times; ++i)
            capture.capture(render_context, 0x700 + i, context);
    }
    // The destination handle of each copy recorded so far.
    std::vector<u32> copied_into()
    {
        std::vector<u32> out;
        for (const RenderContextEntry &e : render_context.entries())
            for (RenderPacket *p = e.packet; p; p = p->next)
                if (p->kind == PACKET_COPY_RESOURCE) {
                    // The payload starts with two handles, destination then source. They are
                    // copied out as bytes, so the payload's alignment does not matter.
                    u32 words[2];
                    std::memcpy(words, p->payload(), 8);
                    EXPECT_EQ(words[1], frame.handle); // the source
                    EXPECT_EQ(e.flags, QUEUE_GRAPHICS | GPU_ALL | ENTRY_SINGLE_COMMAND);
                    out.push_back(words[0]);
                }
        return out;
    }

    // Declaration order matters from here on: the heap draws on backing and packets comes from the
    // heap, so each must be built after the one it uses and destroyed before it.
    test::TestAllocator backing{"captures"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    ReadingDevice device;
    RenderResource frame{HANDLE_RENDER_TARGET};
    RawBufferDescription buffer;
    RenderResourceSet global_resources{*default_allocator()};
    std::vector<std::unique_ptr<test::RenderConfigBlob>> blobs;
    // Held by pointer so that a test can destroy every capture it parsed by resetting or replacing
    // the generator.
    std::unique_ptr<ResourceGenerator> generator = std::make_unique<ResourceGenerator>(backing);
    RenderContext render_context{*default_allocator()};
    Array<RenderContext *> contexts{*default_allocator()};
    ResourceGeneratorContext context;
};

// With a ring of three, run i (from 0) copies into entry i % 3, and after n runs a read gives the
// number n - 2. Five runs fill entries 0, 1, 2, 0, 1, so the read takes entry 1 as frame 3. After
// a single run the number is -1, and entry 1 is read although no run has copied into it yet.
TEST_F(StreamCaptureTest, ReadsDeliverTheLatestFrameUnderItsNumber)
{
    struct Case {
        const char *name;
        u32 runs;
        bool ready;
        u32 length; // of the reader's buffer; the frame is 32 bytes
        bool read;
        i32 frame; // the number read_frame gives
        u32 entry; // the ring entry read
    };
    const Case cases[] = {
        {"one run: the first frame is never delivered", 1, false, 32, true, -1, 1},
        {"two runs: the second run's frame, numbered 0", 2, true, 32, true, 0, 1},
        {"five runs: the fifth run's frame, numbered 3", 5, true, 64, true, 3, 1},
        {"a buffer one byte short reads nothing", 2, true, 31, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the generator destroys the last case's capture, so "movie" is registered
        // afresh and its ring and frame count start over.
        generator = std::make_unique<ResourceGenerator>(backing);
        // The recorded reads point at textures of the capture just destroyed, so they go too.
        device.reads.clear();
        render_context.reset();
        StreamCapture *capture = parse(R"(name = "movie" capture_target = "frame")");
        ASSERT_NE(capture, nullptr);
        with_resources([&](RenderResourceContext &r) { capture->begin_capture(0, r); });
        // Taken after begin_capture, which makes the list long enough to hold this swap chain's
        // slot.
        const StreamCaptureSlot &slot = capture->slots()[0];
        run(*capture, c.runs);

        // Each run copies the target into the next ring entry.
        std::vector<u32> expected_copies;
        for (u32 i = 0; i < c.runs; ++i)
            expected_copies.push_back(slot.textures[i % 3]->handle);
        EXPECT_EQ(copied_into(), expected_copies);
        EXPECT_EQ(capture->frame_ready(0), c.ready);
        EXPECT_EQ(slot.frame_size, 32u);

        // The fill value shows whether a refused read wrote anything into the buffer.
        std::vector<u8> bytes(c.length, 0xee);
        const StreamCaptureRead got = capture->read_frame(0, bytes.data(), c.length);
        EXPECT_EQ(got.read, c.read);
        EXPECT_EQ(got.frame, c.frame);
        if (!c.read) {
            EXPECT_TRUE(device.reads.empty());
            EXPECT_EQ(bytes, std::vector<u8>(c.length, 0xee));
            // A refused read must not use up the frame: the caller can come back with a larger
            // buffer.
            EXPECT_TRUE(capture->frame_ready(0)); // nothing moved
            continue;
        }
        ASSERT_EQ(device.reads.size(), 1u);
        EXPECT_EQ(device.reads[0].texture, slot.textures[c.entry]);
        // The entry did not ask for abgr_to_argb, so the device is told to keep the channel order.
        EXPECT_EQ(device.reads[0].keep_order, 1u);
        EXPECT_EQ(bytes[0], u8(slot.textures[c.entry]->handle));
        // Reading uses up the frame until another run. A caller needs frame_ready() to know that a
        // frame is new, since read_frame() itself still succeeds, as the second read shows.
        EXPECT_FALSE(capture->frame_ready(0));

        // A second read without a run takes the next entry under the same number.
        const StreamCaptureRead again = capture->read_frame(0, bytes.data(), c.length);
        EXPECT_TRUE(again.read);
        EXPECT_EQ(again.frame, c.frame);
        EXPECT_EQ(device.reads.back().texture, slot.textures[(c.entry + 1) % 3]);
    }
}

TEST_F(StreamCaptureTest, EachSwapChainOwnsARingMadeAndReleasedThroughResourceContexts)
{
    StreamCapture *capture = parse(R"(name = "movie" capture_target = "frame" abgr_to_argb = true)");
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(capture->abgr_to_argb());
    with_resources([&](RenderResourceContext &r) { capture->begin_capture(2, r); });
    ASSERT_EQ(capture->slots().size(), 3u);
    // The slots are indexed by swap chain, so beginning on 2 makes three of them; those below it
    // exist but hold no ring.
    EXPECT_EQ(capture->slots()[0].ring_size, 0u);
    EXPECT_EQ(capture->slots()[1].ring_size, 0u);
    const StreamCaptureSlot &slot = capture->slots()[2];
    ASSERT_EQ(slot.ring_size, 3u);
    // The texture array has room beyond the ring. The places past ring_size stay null.
    EXPECT_EQ(slot.textures[3], nullptr);
    ASSERT_EQ(device.packets.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(device.packets[i].kind, u32(CREATE_RENDER_TARGET));
        const RenderResource &texture = *slot.textures[i];
        EXPECT_EQ(texture.type(), u32(HANDLE_RENDER_TARGET));
        EXPECT_EQ(texture.format, frame.format);
        EXPECT_EQ(texture.width, 4u);
        EXPECT_EQ(texture.height, 2u);
        EXPECT_EQ(texture.alias_map, 2);
        EXPECT_EQ(texture.creation_flags[0] + texture.creation_flags[1] + texture.creation_flags[2], 3u);
    }
    const TextureDescriptionCore described = capture->frame_description(2);
    EXPECT_EQ(described.width, 4u);
    EXPECT_EQ(described.mip_size(0), 32u);

    // A running capture keeps its ring; runs for another swap chain copy nothing.
    with_resources([&](RenderResourceContext &r) { capture->begin_capture(2, r); });
    // Still the three creations from the first call; a second begin makes no new textures.
    EXPECT_EQ(device.packets.size(), 3u);
    // The device still has swap chain 0 selected while only 2 is being captured, so these runs
    // record no copy.
    run(*capture, 2);
    EXPECT_TRUE(copied_into().empty());
    device.select_swap_chain(2);
    run(*capture, 2);
    EXPECT_EQ(copied_into().size(), 2u);
    u8 bytes[32];
    EXPECT_TRUE(capture->read_frame(2, bytes, 32).read);
    EXPECT_EQ(device.reads.back().keep_order, 0u); // the device swaps red and blue

    // Idle and unknown swap chains give nothing.
    for (i32 idle : {-1, 0, 1, 3}) {
        EXPECT_FALSE(capture->frame_ready(idle)) << idle;
        EXPECT_FALSE(capture->read_frame(idle, bytes, 32).read) << idle;
        EXPECT_EQ(capture->frame_description(idle).width, 0u) << idle;
    }

    // Drops the creations so that the count below is of releases only, one for each texture in the
    // ring.
    device.packets.clear();
    with_resources([&](RenderResourceContext &r) { capture->end_capture(2, &r); });
    ASSERT_EQ(device.packets.size(), 3u);
    EXPECT_EQ(device.packets[0].kind, u32(RELEASE_RENDER_TARGET));
    // The slot itself stays in the list and is only emptied, so its index remains valid.
    EXPECT_EQ(capture->slots()[2].ring_size, 0u);
    EXPECT_EQ(capture->slots()[2].textures[0], nullptr);
    EXPECT_FALSE(capture->frame_ready(2));
}

TEST_F(StreamCaptureTest, TheRegistryHoldsSixteenCapturesByName)
{
    EXPECT_EQ(stream_capture_ring_size(), 3u);
    std::vector<StreamCapture *> made;
    for (u32 i = 0; i < 17; ++i) {
        made.push_back(parse("name = \"c" + std::to_string(i) + "\" capture_target = \"frame\""));
        // The seventeenth capture is made as well. It works as a modifier but finds no room in the
        // registry, so lookups by name do not see it.
        ASSERT_NE(made.back(), nullptr);
    }
    EXPECT_EQ(stream_capture_count(), 16u);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(stream_capture_at(i), made[i]);
        EXPECT_EQ(find_stream_capture(id("c" + std::to_string(i))), made[i]);
    }
    EXPECT_STREQ(made[3]->name(), "c3");
    EXPECT_EQ(find_stream_capture(id("c16")), nullptr);
    EXPECT_EQ(stream_capture_at(16), nullptr);

    // A destroyed capture empties its entry; the count stops there and the next capture takes it.
    made[5]->destroy(nullptr);
    // The count is the index of the first empty entry, not the number held. With entry 5 empty it
    // gives 5, although entries 6 to 15 are still filled; once the gap closes it is 16 again.
    EXPECT_EQ(stream_capture_count(), 5u);
    EXPECT_EQ(find_stream_capture(id("c5")), nullptr);
    StreamCapture *late = parse(R"(name = "late" capture_target = "frame")");
    // The free entry goes to the next capture made. The one turned away earlier, c16, does not
    // move up into it.
    EXPECT_EQ(stream_capture_at(5), late);
    EXPECT_EQ(stream_capture_count(), 16u);

    // Every pointer in made dangles after this, so only the registry is asked.
    generator.reset();
    EXPECT_EQ(stream_capture_count(), 0u);
}

TEST_F(StreamCaptureTest, EntriesWithoutANameOrAGlobalTargetAreLeftOut)
{
    const char *refused[] = {
        R"(capture_target = "frame")",
        R"(name = "" capture_target = "frame")",
        R"(name = "movie")",
        R"(name = "movie" capture_target = "elsewhere")",
        R"(name = "movie" capture_target = "buffer")",
    };
    for (const char *members : refused) {
        // A new sink for each entry keeps its warning apart from those before it.
        LoggedWarnings warnings;
        EXPECT_EQ(parse(members), nullptr) << members;
        ASSERT_EQ(warnings.texts.size(), 1u) << members;
        // The warning must quote the generator's name, which is how a reader of the log finds the
        // entry at fault.
        EXPECT_NE(warnings.texts[0].find("\"capture\""), std::string::npos) << warnings.texts[0];
    }
    EXPECT_EQ(stream_capture_count(), 0u);
}

} // namespace stream_capture_test
} // namespace ironfern
