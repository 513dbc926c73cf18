/*
 * Records commands through a render context and checks the resulting packets and sort entries byte
 * by byte against the layout a device reads. The fixture supplies a tagged heap, a packet
 * allocator on it, a layer config and the context under test. A test sets up small shader
 * templates and draw records, records into the context, then follows context.entries() to a packet
 * and, for command streams, along the packet's next chain. Many tests run a table of cases and
 * reset the context before each one, so entry counts start from zero. Packets live in the frame
 * allocator's memory, so they have to be inspected before its tag is freed.
 */
#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/render_context.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/texture_description.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace render_context_test {

// Reads a value of type T at a payload offset, so expectations name the byte positions the device reads.
template <class T> T at(const void *payload, u32 offset)
{
    // Copying the bytes keeps the read valid where the offset is not aligned for T, such as the
    // 8-byte reads at offset 44 in the layout table, and where the storage was written as another
    // type.
    T v;
    std::memcpy(&v, static_cast<const char *>(payload) + offset, sizeof(T));
    return v;
}

// Without arguments this gives a description with no handle, a default core and an empty data
// array; a test that needs data pointers appends them afterwards.
TextureDescription texture_description(u32 handle = TextureDescription::NO_HANDLE, TextureDescriptionCore core = {})
{
    return {handle, core, Array<const void *>(*default_allocator())};
}

// Steps back over the header that directly precedes the payload. The argument must be the
// payload's first byte: a pointer to a reserved data area further inside would give a wrong
// header.
const RenderPacket *packet_of(const void *payload)
{
    return reinterpret_cast<const RenderPacket *>(static_cast<const char *>(payload) - sizeof(RenderPacket));
}

// Logged errors and failed checks, kept instead of aborting.
class Errors {
public:
    // Both hooks keep the address of this object, so it has to stay where it is while they are
    // installed. Declare it before the calls whose errors are to be counted.
    Errors()
    {
        set_log_sink(record_log, this);
        set_assert_handler(record_assert, this);
    }
    // The destructor body runs before the two vectors are destroyed, so the hooks let go of this
    // object while its storage still exists.
    ~Errors()
    {
        set_assert_handler(nullptr, nullptr);
        set_log_sink(nullptr, nullptr);
    }
    std::vector<std::string> logged;
    std::vector<std::string> asserts;

private:
    static void record_log(LogLevel level, const char *category, const char *text, void *user)
    {
        // Tests compare the exact number of logged messages, so lower levels are left out of the
        // count.
        if (level == LogLevel::Error)
            static_cast<Errors *>(user)->logged.push_back(std::string(category) + ": " + text);
    }
    // Returning normally lets the recorder go on after a failed check, which is how tests can look
    // at the state it leaves behind.
    static void record_assert(const AssertFailure &failure, void *user)
    {
        static_cast<Errors *>(user)->asserts.push_back(std::string(failure.category) + ": " + failure.text);
    }
};

// A template whose passes are drawn in layer config 2 as each pass's slot says; the context is set to config 2 so a
// recorder that read another slot would find keys of 0 there.
struct Shader {
    static constexpr u32 CONFIG = 2;

    // data_size may be at most 256, the size of the data array, and nothing here checks it. The
    // same number goes into the template's layout, from which the recorder learns how many bytes
    // to copy.
    explicit Shader(u32 data_size = 48) : desc(*default_allocator())
    {
        desc.layout.data_size = data_size;
        // Byte i holds 0x40 + i modulo 256, so no two bytes of the image are equal and a shifted
        // or shortened copy fails the comparison.
        for (u32 i = 0; i < data_size; ++i)
            data[i] = char(0x40 + i);
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        block = {&desc.layout, data, 0, nullptr};
    }
    // A pass drawn in CONFIG with the given key (0: not drawn), mask and sort mode.
    void add_pass(u64 key, u64 mask = 0, u32 sort_mode = LAYER_SORT_EXPLICIT)
    {
        // Only the CONFIG slot of the new pass is filled in; the other slots keep their default
        // values unless a test sets one to catch a recorder reading the wrong slot.
        desc.passes.resize(desc.passes.size() + 1);
        desc.passes.back().slots[CONFIG] = {mask, sort_mode, key};
    }

    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    alignas(16) char data[256];
    ShaderDataBlock block;
    // The binding, the block and the template point at members of this same object, so a copied or
    // moved Shader would still refer to the old one. Tests build it in place and keep it alive
    // while recording.
    ShaderInstanceLayer binding{&shader, &block};
};

// A draw record with three geometry handles (100 bytes).
struct Record {
    Record()
    {
        // Clearing the raw bytes first also gives padding a known value, so whole stretches of the
        // record can be compared with memcmp.
        std::memset(bytes, 0, sizeof(bytes));
        r.primitive_count = 10;
        r.instance_count = 1;
        r.handle_count = 3;
        r.handle_offset = DrawRecord::HEADER_SIZE;
        // The 88-byte header plus three 4-byte handles makes 100 bytes. That is deliberately no
        // multiple of 16, so constants placed behind the record need padding.
        r.size = DrawRecord::HEADER_SIZE + 12;
        u32 handles[3] = {0x05000001, 0x06000002, 0x09000003};
        std::memcpy(bytes + DrawRecord::HEADER_SIZE, handles, sizeof(handles));
    }
    // The union shows the same storage as fields and as raw bytes. Its 160 bytes behind the header
    // give the recorder a valid tail to read when r.size goes beyond the header; the longest tail
    // used is 150 bytes.
    union {
        DrawRecord r;
        char bytes[DrawRecord::HEADER_SIZE + 160];
    };
};

class RenderContextTest : public ::testing::Test {
protected:
    RenderContextTest()
    {
        // The recorder picks a pass's slot by this index, so it must match the slot
        // Shader::add_pass fills in; otherwise the passes would have key 0 and nothing would be
        // drawn.
        config.index = Shader::CONFIG;
        context.set_packet_allocator(packets);
        context.set_layer_config(&config, nullptr);
    }
    // Gives back the tag taken when packets was initialised, the first one of this heap: its
    // memory first, then the tag, then the allocator. A test that takes further tags from the heap
    // has to release them itself.
    ~RenderContextTest() override
    {
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // Returns a copy, so a test can hold on to entries while it records more or resets the
    // context. The packet pointers in the copy still refer to the allocator's memory.
    std::vector<RenderContextEntry> entries()
    {
        return {context.entries().begin(), context.entries().end()};
    }

    // Declaration order matters: the heap is built on backing, and packets on the heap.
    // Destruction runs in reverse, so the context goes before the memory it recorded into.
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    LayerConfigSetEntry config{*default_allocator()};
    RenderContext context{*default_allocator()};
};

// Each case records one command and returns its payload pointer; the loop at the end then checks
// the header, the sort entry and chosen payload fields. A new command kind needs only a new row.
TEST_F(RenderContextTest, PacketLayouts)
{
    // A handle carries its resource type in the top 8 bits and an index below, so type and index
    // are joined by a shift of 24.
    RenderResource target(HANDLE_RENDER_TARGET << 24 | 0x2a);
    RenderResource depth(HANDLE_RENDER_TARGET << 24 | 0x2b);
    u32 destination = HANDLE_TEXTURE << 24 | 7, source = HANDLE_TEXTURE << 24 | 9;
    CopyRegion region{1, 2, 3, 4, 5, 6};
    TexturePosition position{7, 8, 9};
    TextureDescription texture =
        texture_description(HANDLE_TEXTURE << 24 | 0x11, {PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 1, 64, 32, 1, 3});
    NormalizedViewport viewports[2] = {{0, 0, 0.5f, 1, 0, 1}, {0.5f, 0.25f, 0.5f, 0.75f, 0.1f, 0.9f}};
    NormalizedRect rects[2] = {{0, 0, 0.5f, 1}, {0.5f, 0.25f, 0.5f, 0.75f}};
    char callback_data[40];
    // The bytes are 1 to 40, none of them zero, so the zero fill behind the copied data can be
    // told from the data itself.
    for (u32 i = 0; i < sizeof(callback_data); ++i)
        callback_data[i] = char(i + 1);
    // A lambda without captures converts to a plain function pointer. Here its address is compared
    // with the first 8 bytes of the payload and it is not called.
    RenderCallbackFunction function = [](void *, u64, u64, void *) -> u64 { return 0; };

    struct Field {
        u32 offset;
        u32 width; // 1, 4 or 8
        u64 value;
    };
    struct Case {
        const char *name;
        std::function<void *()> record; // returns the payload
        u32 kind;
        u32 size;      // whole packet, header included
        bool entry;    // a sort entry of its own
        u32 flags;     // of that entry
        std::vector<Field> fields;
    };
    // Right for commands that get an entry of their own. For a command inside a stream the entry
    // points at the head of the chain, hence the separate walk in streamed.
    auto last_payload = [&] { return context.entries().back().packet->payload(); };
    // In-stream commands: the stream's last packet is the one just recorded.
    auto streamed = [&](std::function<void()> f) {
        // f is captured by value because the parameter is gone once streamed returns, while the
        // result is stored in the case table and called later. The inner lambdas refer to locals
        // of the test, which outlive the table.
        return [this, f] {
            context.begin_commands(0, 0);
            f();
            context.end_commands();
            RenderPacket *p = context.entries().back().packet;
            // With a single command the head is also the tail, but walking to the end keeps the
            // helper right for a lambda that records several packets.
            while (p->next)
                p = p->next;
            return static_cast<void *>(p->payload());
        };
    };
    const Case cases[] = {
        {"copy with region and position",
         [&] {
             // The arguments 0x20 and 0x100 end up in the entry's flags together with the
             // recorder's own bit 0x01, giving 0x121. The last two arguments do not touch the
             // flags; they land in the payload at offsets 48 and 52.
             context.copy_resource(&destination, &source, 5, &region, &position, 0x20, 0x100, 0x1000000, 0x2000000);
             return last_payload();
         },
         6, 24 + 56, true, 0x121,
         {{0, 4, destination}, {4, 4, source}, {8, 4, 1}, {12, 4, 2}, {16, 4, 3}, {20, 4, 4}, {24, 4, 5},
          {28, 4, 6}, {32, 1, 1}, {36, 4, 7}, {40, 4, 8}, {44, 4, 9}, {48, 4, 0x1000000}, {52, 4, 0x2000000}}},
        {"copy without a region ignores the position",
         [&] {
             // The byte at offset 32 says whether a region is present. It must be 0 here, and the
             // position at offsets 36 to 47 must be zero although the caller passed one.
             context.copy_resource(&destination, &source, 5, nullptr, &position, 0x20, 0, 0, 0);
             return last_payload();
         },
         6, 24 + 56, true, 0x21, {{8, 8, 0}, {16, 8, 0}, {24, 8, 0}, {32, 1, 0}, {36, 4, 0}, {40, 8, 0}}},
        {"copy with a region but no position",
         [&] {
             // A missing position reads as 0, 0, 0 while the region and its presence byte are
             // still written.
             context.copy_resource(&destination, &source, 5, &region, nullptr, 0x20, 0, 0, 0);
             return last_payload();
         },
         6, 24 + 56, true, 0x21, {{8, 4, 1}, {32, 1, 1}, {36, 4, 0}, {40, 8, 0}}},
        {"update texture region",
         [&] {
             TextureExtent extent{4, 3, 1};
             TextureSubresource sub{2, 0, 1};
             // The returned area starts right behind the 72-byte fixed part, and the payload
             // stores that same offset at 68. An extent of 4 by 3 texels at 4 bytes each reserves
             // 48 bytes, which the caller fills in.
             char *area = static_cast<char *>(
                 context.update_texture_region(texture, sub, 6, &position, extent, nullptr, 0, 0xff000000));
             EXPECT_EQ(area, last_payload() + 72);
             return last_payload();
         },
         10, 24 + 72 + 4 * 3 * 4, true, 0xff000024,
         {{0, 4, texture.handle}, {4, 4, PIXEL_FORMAT_R8G8B8A8}, {16, 4, 64}, {20, 4, 32}, {28, 4, 3}, {32, 4, 2},
          {36, 4, 0}, {40, 4, 1}, {44, 4, 7}, {48, 4, 8}, {52, 4, 9}, {56, 4, 4}, {60, 4, 3}, {64, 4, 1},
          {68, 4, 72}}},
        {"update texture region without a position",
         [&] {
             // Without a position the three words at 44, 48 and 52 are zero. The reserved area
             // follows the extent and not the texture: 2 by 2 texels at 4 bytes make 16.
             context.update_texture_region(texture, {0, 0, 0}, 6, nullptr, {2, 2, 1}, nullptr, 0, 0);
             return last_payload();
         },
         10, 24 + 72 + 16, true, 0x24, {{44, 8, 0}, {52, 4, 0}, {56, 4, 2}, {68, 4, 72}}},
        {"set render target", streamed([&] { context.set_render_target(3, &target, 2, 1); }), 11, 24 + 28, false, 0,
         {{0, 4, 3}, {8, 8, reinterpret_cast<u64>(&target)}, {16, 4, 0}, {20, 4, 2}, {24, 4, 1}}},
        {"unbind a render target", streamed([&] { context.set_render_target(7, nullptr, 0, 0); }), 11, 24 + 28,
         false, 0, {{0, 4, 7}, {8, 8, 0}}},
        {"set depth-stencil target", streamed([&] { context.set_depth_stencil_target(&depth, 4, 2); }), 12, 24 + 20,
         false, 0, {{0, 8, reinterpret_cast<u64>(&depth)}, {8, 4, 0}, {12, 4, 4}, {16, 4, 2}}},
        {"set viewports", streamed([&] { context.set_viewports(2, viewports); }), 13, 24 + 8 + 48, false, 0,
         {{0, 4, 2}, {4, 4, 8}, {8 + 8, 4, std::bit_cast<u32>(0.5f)}, {32 + 4, 4, std::bit_cast<u32>(0.25f)},
          {32 + 20, 4, std::bit_cast<u32>(0.9f)}}},
        {"set scissor rectangles", streamed([&] { context.set_scissor_rects(2, rects); }), 14, 24 + 8 + 32, false, 0,
         {{0, 4, 2}, {4, 4, 8}, {8 + 8, 4, std::bit_cast<u32>(0.5f)}, {24 + 12, 4, std::bit_cast<u32>(0.75f)}}},
        {"clear", streamed([&] { context.clear(CLEAR_DEPTH | CLEAR_STENCIL); }), 15, 24 + 4, false, 0, {{0, 4, 6}}},
        {"generate mips",
         [&] {
             // This payload holds the target's handle, whereas the render target and depth-stencil
             // commands store a pointer to the resource.
             context.generate_mips(&target, 9, 0xff000000);
             return last_payload();
         },
         19, 24 + 4, true, 0xff000021, {{0, 4, target.handle}}},
        {"callback",
         [&] {
             // A callback packet has a fixed size: 24 bytes of header, 8 for the function and 128
             // for data make 160. The 40 given bytes fill offsets 8 to 47, and the fields at 48
             // and 128 check that the remainder is zeroed.
             EXPECT_TRUE(context.callback(10, function, callback_data, sizeof(callback_data), 0xff000000));
             return last_payload();
         },
         20, 160, true, 0xff000021,
         {{0, 8, reinterpret_cast<u64>(function)}, {8, 1, 1}, {8 + 39, 1, 40}, {8 + 40, 8, 0}, {128, 8, 0}}},
        {"signal fence",
         [&] {
             // Signal and wait share packet kind 21 and differ in the first payload word, 0 for
             // signal and 1 for wait. The entry joins the GPU bits, the queue bit and 0x10:
             // 0x2000000 | 0x40 | 0x10 is 0x2000050.
             context.signal_fence(0x1234, 11, QUEUE_COMPUTE, 0x2000000);
             return last_payload();
         },
         21, 24 + 8, true, 0x2000050, {{0, 4, 0}, {4, 4, 0x1234}}},
        {"wait fence",
         [&] {
             context.wait_fence(0x1234, 11, QUEUE_COPY, GPU_ALL);
             return last_payload();
         },
         21, 24 + 8, true, 0xff000090, {{0, 4, 1}, {4, 4, 0x1234}}},
        {"view count", streamed([&] { context.set_view_count(2); }), 22, 24 + 4, false, 0, {{0, 4, 2}}},
        {"single-pass stereo mode in a stream", streamed([&] { context.set_single_pass_stereo_mode(2, 5, 1); }), 25,
         24 + 9, false, 0, {{0, 4, 2}, {4, 4, 5}, {8, 1, 1}}},
        {"single-pass stereo mode as a command",
         [&] {
             // The payload is two words and one byte, so the packet's size of 33 is not rounded
             // up. The allocation behind it must still leave the next packet aligned to 8.
             context.set_single_pass_stereo_mode(12, GPU_ALL, 1, 1, 0);
             return last_payload();
         },
         25, 24 + 9, true, 0xff000021, {{0, 4, 1}, {4, 4, 1}, {8, 1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's entries, so that a count of exactly one proves this case added
        // no extra entry.
        context.reset();
        void *payload = c.record();
        // The fatal form ends the test here, because the checks below read through the pointer.
        ASSERT_NE(payload, nullptr);
        const RenderPacket *packet = packet_of(payload);
        EXPECT_EQ(packet->kind, c.kind);
        EXPECT_EQ(packet->size, c.size);
        // packet_of relies on this value: it assumes the payload begins directly after the 24-byte
        // header.
        EXPECT_EQ(packet->payload_offset, 24u);
        EXPECT_EQ(reinterpret_cast<u64>(packet) % 8, 0u);
        if (c.entry) {
            ASSERT_EQ(context.entries().size(), 1u);
            EXPECT_EQ(context.entries()[0].packet, packet);
            EXPECT_EQ(context.entries()[0].flags, c.flags);
            EXPECT_EQ(packet->next, nullptr);
        } else {
            ASSERT_EQ(context.entries().size(), 1u); // the stream's own entry only
            // begin_commands was given no flags, so 0x22 is what the recorder itself sets for a
            // stream.
            EXPECT_EQ(context.entries()[0].flags, 0x22u);
        }
        for (const Field &f : c.fields) {
            // Narrow fields are widened to u64, so one comparison serves the three widths; a width
            // other than 1 or 4 is read as 8 bytes.
            u64 value = f.width == 1 ? at<u8>(payload, f.offset)
                        : f.width == 4 ? at<u32>(payload, f.offset)
                                       : at<u64>(payload, f.offset);
            EXPECT_EQ(value, f.value) << "offset " << f.offset;
        }
    }
}

// Walks the stream's chain packet by packet to show that the refused call in the middle left no
// packet behind and did not break the links around it.
TEST_F(RenderContextTest, InStreamMarkersAndLimits)
{
    Errors errors;
    context.begin_commands(0x80000000000000ull, GPU_ALL);
    context.mark_invalidate_targets(0xbeeff00d);
    context.set_max_resolve_count(-1);
    context.set_render_target(8, nullptr, 0, 0); // no ninth slot: refused as a programmer error
    context.end_commands();
    ASSERT_EQ(context.entries().size(), 1u);
    const RenderPacket *p = context.entries()[0].packet;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, 16u);
    EXPECT_EQ(at<u32>(const_cast<RenderPacket *>(p)->payload(), 0), 0xbeeff00du);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(p->next->kind, 18u);
    EXPECT_EQ(at<i32>(p->next->payload(), 0), -1);
    // Three commands were issued but the chain ends after two packets, since the refused render
    // target must not be recorded half-way.
    EXPECT_EQ(p->next->next, nullptr);
    EXPECT_EQ(errors.asserts.size(), 1u);
}

// Follows a render call from template passes to entries: one packet is written for the job, and
// one entry pointing at it is added for each pass drawn in the current config.
TEST_F(RenderContextTest, RenderSharesOnePacketAmongDrawnPasses)
{
    Shader s;
    s.add_pass(u64(1) << 55 | 1);
    s.add_pass(0); // not drawn in this layer config
    s.add_pass(u64(2) << 55 | 3 | SORT_KEY_MERGEABLE);
    // A recorder that looked at slot 0 instead of the config's slot would draw this pass and
    // produce a different set of entries.
    s.desc.passes[1].slots[0].sort_key = 5; // drawn in another config only
    Record record;
    // These bits do not overlap the pass keys, so after the OR both parts can still be told apart
    // in the entry's key.
    const u64 key = u64(3) << 46;

    DrawRecord *job = context.render(record.r, &s.binding, key, 0, 0.0f, 0xff000000);
    ASSERT_NE(job, nullptr);
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].sort_key, (u64(1) << 55 | 1) | key);
    EXPECT_EQ(e[1].sort_key, (u64(2) << 55 | 3 | SORT_KEY_MERGEABLE) | key);
    EXPECT_EQ(e[0].packet, e[1].packet);
    EXPECT_EQ(e[0].flags, 0xff000028u);
    EXPECT_EQ(e[0].packet->payload(), reinterpret_cast<char *>(job));
    EXPECT_EQ(e[0].packet->kind, 17u);

    // The record, then the data image at the first multiple of 16 at or after its 100 bytes.
    EXPECT_EQ(e[0].packet->size, 24u + 112 + 48);
    // The comparison stops at byte 68 and resumes at 88, because the recorder writes its own
    // fields in between: the constants offset, the shader handle and the template pointer.
    EXPECT_EQ(std::memcmp(job, record.bytes, 68), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(job) + 88, record.bytes + 88, 12), 0);
    // The offset counts from the start of the record and not from the packet header: 100 rounded
    // up to a multiple of 16 is 112.
    EXPECT_EQ(job->constants_offset, 112u);
    EXPECT_EQ(job->shader_handle, 0x0a000007u);
    EXPECT_EQ(job->shader_template, &s.shader);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(job) + 112, s.data, 48), 0);

    // Copies: the caller's record and values may change after recording.
    record.r.primitive_count = 99;
    // Changes the source image after recording; the job's byte at 112 must still be 0x40, which
    // proves the image was copied and not referenced.
    s.data[0] = 0;
    EXPECT_EQ(job->primitive_count, 10u);
    EXPECT_EQ(at<char>(job, 112), char(0x40));

    // pass_sort_keys names the same keys and records nothing.
    Array<u64> keys(*default_allocator());
    context.pass_sort_keys(keys, &s.binding, key, 0, 0.0f);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], e[0].sort_key);
    EXPECT_EQ(keys[1], e[1].sort_key);
    EXPECT_EQ(context.entries().size(), 2u);
}

// Varies the record size, the data image and the queue independently, to pin down where constants
// go and which flags the entry carries.
TEST_F(RenderContextTest, RenderConstantsAndQueues)
{
    struct Case {
        const char *name;
        u32 record_size;
        u32 data_size; // 0: the block has no data image
        u8 compute;
        u32 packet_size;
        u32 constants_offset;
        u32 flags;
    };
    // A packet is the 24-byte header, the record rounded up to 16, then the data image. A record
    // of 88 bytes takes 96 and one of 100 takes 112. The rounding stays when there is no image,
    // and a constants offset of 0 then says so.
    const Case cases[] = {
        {"header only, 16-aligned already", 96, 32, 0, 24 + 96 + 32, 96, 0x28},
        {"handles push the constants to 112", 100, 48, 0, 24 + 112 + 48, 112, 0x28},
        {"no data image: the device reads the template's", 100, 0, 0, 24 + 112, 0, 0x28},
        {"compute queue", 88, 16, 1, 24 + 96 + 16, 96, 0x48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        context.reset();
        Shader s(c.data_size);
        if (!c.data_size)
            s.block.data = nullptr;
        s.add_pass(u64(1) << 55 | 1);
        Record record;
        record.r.size = c.record_size;
        // The record itself chooses the queue: entry flags change from 0x28 to 0x48, so the queue
        // bit goes from 0x20 to 0x40 while the render job bit 0x08 stays.
        record.r.compute = c.compute;
        record.r.constants_offset = 0xdead; // the recorder's fields are overwritten
        DrawRecord *job = context.render(record.r, &s.binding, 0, 0, 0.0f, 0);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(packet_of(job)->size, c.packet_size);
        EXPECT_EQ(job->constants_offset, c.constants_offset);
        EXPECT_EQ(context.entries()[0].flags, c.flags);
        if (c.data_size) {
            EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(job) + c.constants_offset, s.data, c.data_size), 0);
        }
    }
}

// Covers the ways a render call can end up with no drawn pass. In each it must return null, add no
// entry, take no packet memory and log no error.
TEST_F(RenderContextTest, RenderDrawsNothingWithoutADrawnPass)
{
    Errors errors;
    Shader s;
    s.add_pass(0);
    s.add_pass(u64(1) << 55, 0x4); // masked out below
    // Gives the first pass a key in slot 0 while its slot for the current config stays 0, so
    // reading the wrong slot would make it drawn.
    s.desc.passes[0].slots[0].sort_key = 7;
    Record record;
    ShaderTemplate empty_template;
    ShaderInstanceLayer no_template{nullptr, nullptr};
    ShaderInstanceLayer no_desc{&empty_template, &s.block};
    // Comparing the allocator's total before and after shows that the recorder decides whether a
    // pass is drawn before it asks for memory.
    u64 before = packets->total_allocated();

    EXPECT_EQ(context.render(record.r, &s.binding, 0, 0x3, 0.5f, 0), nullptr);
    EXPECT_EQ(context.render(record.r, nullptr, 0, ~0ull, 0.5f, 0), nullptr);
    EXPECT_EQ(context.render(record.r, &no_template, 0, ~0ull, 0.5f, 0), nullptr);
    EXPECT_EQ(context.render(record.r, &no_desc, 0, ~0ull, 0.5f, 0), nullptr);
    // Without a layer config, or one whose index has no slot, no pass is drawn.
    LayerConfigSetEntry ninth(*default_allocator());
    // Slots run from 0 to MAX_LAYER_CONFIGS - 1, so this index is the first one past the end. The
    // recorder must treat it as having no slot instead of reading beyond the array.
    ninth.index = MAX_LAYER_CONFIGS;
    const LayerConfigSetEntry *configs[] = {nullptr, &ninth};
    for (const LayerConfigSetEntry *config : configs) {
        context.set_layer_config(config, nullptr);
        EXPECT_EQ(context.render(record.r, &s.binding, 0, ~0ull, 0.5f, 0), nullptr);
    }
    EXPECT_TRUE(context.entries().empty());
    EXPECT_EQ(packets->total_allocated(), before);
    // Drawing nothing is an ordinary outcome for a layer, so it must not be reported as an error.
    EXPECT_TRUE(errors.logged.empty());
}

// A pass is drawn when its own mask is 0 or when it shares at least one bit with the caller's
// mask: 0x6 and 0x2 share 0x2, while 0x6 and 0x9 share nothing.
TEST_F(RenderContextTest, PassMaskRule)
{
    struct Case {
        u64 pass_mask; // of the pass
        u64 caller_mask;
        bool drawn;
    };
    const Case cases[] = {
        {0, 0, true},          // no condition: drawn whatever the caller asks
        {0, 0x10, true},       //
        {0x6, 0x2, true},      // a shared bit
        {0x6, 0x9, false},     // none shared
        {0x6, 0, false},       // a caller without flags draws only unconditional passes
        {1ull << 63, ~0ull, true},
    };
    for (const Case &c : cases) {
        context.reset();
        Shader s;
        s.add_pass(u64(1) << 55, c.pass_mask);
        Record record;
        bool drawn = context.render(record.r, &s.binding, 0, c.caller_mask, 0.0f, 0) != nullptr;
        EXPECT_EQ(drawn, c.drawn) << std::hex << c.pass_mask << " " << c.caller_mask;
        EXPECT_EQ(context.entries().size(), c.drawn ? 1u : 0u);
    }
}

// The depth is multiplied by 65536, truncated to an integer and cut to its low 16 bits, which go
// to bits 3 to 18 of the key. Back-to-front inverts those 16 bits, and explicit order adds none.
// For 0.25 this gives 0x4000, or 0xbfff when inverted.
TEST_F(RenderContextTest, DepthBitsBySortMode)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 depth;
        u32 mode;
        u64 bits;
    };
    // Depths outside 0 to 1 wrap instead of being clamped: 2.5 scales to 0x28000, of which 0x8000
    // remains, and -0.25 scales to -16384, whose low 16 bits are 0xc000.
    const Case cases[] = {
        {0.25f, LAYER_SORT_FRONT_BACK, 0x20000},       // 0x4000 << 3
        {0.25f, LAYER_SORT_BACK_FRONT, 0xbfffull << 3}, //
        {0.25f, LAYER_SORT_EXPLICIT, 0},                //
        {1.0f, LAYER_SORT_FRONT_BACK, 0},               // 65536: only the low 16 bits count
        {1.0f, LAYER_SORT_BACK_FRONT, 0xffffull << 3},  //
        {1.0f, LAYER_SORT_EXPLICIT, 0},                 //
        {0.99999f, LAYER_SORT_FRONT_BACK, 0xfffful << 3},
        {-0.25f, LAYER_SORT_FRONT_BACK, 0xc000ull << 3}, // truncation toward zero, then the low bits
        {2.5f, LAYER_SORT_FRONT_BACK, 0x8000ull << 3},
        {1e20f, LAYER_SORT_FRONT_BACK, 0},              // beyond a 32-bit integer: defined, no bits
        {nan, LAYER_SORT_FRONT_BACK, 0},                //
        {nan, LAYER_SORT_BACK_FRONT, 0xffffull << 3},   //
    };
    // The key uses bits 55 and 1, both outside the depth range of bits 3 to 18, so the expected
    // key is a plain OR of the two parts.
    const u64 pass_key = u64(1) << 55 | 2;
    for (const Case &c : cases) {
        context.reset();
        Shader s;
        s.add_pass(pass_key, 0, c.mode);
        Record record;
        ASSERT_NE(context.render(record.r, &s.binding, 0, 0, c.depth, 0), nullptr);
        EXPECT_EQ(context.entries()[0].sort_key, pass_key | c.bits) << c.depth << " mode " << c.mode;
        // Keys asked for in advance must match those of the recorded entries, depth bits included,
        // or a caller could not use them to place other work around a draw.
        Array<u64> keys(*default_allocator());
        context.pass_sort_keys(keys, &s.binding, 0, 0, c.depth);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0], pass_key | c.bits);
    }
}

// Tests the depth conversion where the scaled value meets the limits of a signed 32-bit integer,
// in both depth-dependent sort modes.
TEST_F(RenderContextTest, DepthBitsAtTheEdgesOfA32BitConversion)
{
    // Scaled depths just inside the 32-bit range keep their low bits; at and past its ends they read as 0x80000000.
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct Case {
        f32 depth;
        u64 front_back, back_front;
    };
    // C++ leaves the conversion of an out-of-range float to an integer undefined, so the recorder
    // needs a fixed result for these depths. 0x80000000 has 16 zero low bits, giving 0 front to
    // back and 0xffff back to front. Just below the limit, 0x7fffff80 still yields 0xff80.
    const Case cases[] = {
        {32767.998046875f, 0xff80ull << 3, 0x007full << 3},  // 2^31 - 128, the largest float below 2^31
        {-32767.998046875f, 0x0080ull << 3, 0xff7full << 3}, // -(2^31 - 128)
        {-32768.0f, 0, 0xffffull << 3},                      // -2^31 itself
        {32768.0f, 0, 0xffffull << 3},                       // 2^31: out of range
        {-1e20f, 0, 0xffffull << 3},
        {inf, 0, 0xffffull << 3},
        {-inf, 0, 0xffffull << 3},
    };
    const u64 pass_key = u64(1) << 55 | 2;
    for (const Case &c : cases)
        for (u32 mode : {LAYER_SORT_FRONT_BACK, LAYER_SORT_BACK_FRONT}) {
            context.reset();
            Shader s;
            s.add_pass(pass_key, 0, mode);
            Record record;
            ASSERT_NE(context.render(record.r, &s.binding, 0, 0, c.depth, 0), nullptr);
            u64 bits = mode == LAYER_SORT_FRONT_BACK ? c.front_back : c.back_front;
            EXPECT_EQ(context.entries()[0].sort_key, pass_key | bits) << c.depth << " mode " << mode;
        }
}

// Reserves space for buffer contents that the caller writes after the call, and checks the size
// worked out from the description, the payload layout and the returned pointer.
TEST_F(RenderContextTest, ReserveBufferUpdate)
{
    // With 100 indices, the 1 behind the count selects 4-byte indices and so 400 bytes; the narrow
    // buffer has 0 there and needs 200.
    IndexBufferDescription index{HANDLE_INDEX_BUFFER << 24 | 4, {0, 0}, 100, 1, 0, 0};
    IndexBufferDescription narrow{HANDLE_INDEX_BUFFER << 24 | 5, {0, 0}, 100, 0, 0, 0};
    // Ten vertices of 12 bytes make the 120 bytes expected for the whole buffer.
    VertexBufferDescription vertex{HANDLE_VERTEX_BUFFER << 24 | 6, {1, 2}, 10, 12, 0, 0, 0};
    // The first number is already a size in bytes: the whole buffer reserves 64, and the 8 does
    // not multiply it.
    RawBufferDescription raw{HANDLE_RAW_BUFFER << 24 | 7, 64, 8, nullptr};
    TextureDescription texture = texture_description();
    struct Case {
        const char *name;
        const void *description;
        // A size of 0xffffffff asks for the whole buffer as computed from the description, while 0
        // records nothing and returns null.
        u32 offset, size;
        u32 kind;   // 0xffffffff: nothing recorded
        u32 prefix; // of the description in the payload
        u32 bytes;  // reserved
    };
    const Case cases[] = {
        {"whole 32-bit index buffer", &index, 0, 0xffffffff, 8, 32, 400},
        {"whole 16-bit index buffer", &narrow, 0, 0xffffffff, 8, 32, 200},
        {"whole vertex buffer", &vertex, 0, 0xffffffff, 7, 40, 120},
        {"vertex range", &vertex, 24, 36, 7, 40, 36},
        {"whole raw buffer", &raw, 0, 0xffffffff, 9, 32, 64},
        {"size 0", &index, 0, 0, 0xffffffff, 0, 0},
        {"a texture is no buffer", &texture, 0, 16, 0xffffffff, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        context.reset();
        char *area = static_cast<char *>(
            context.reserve_buffer_update(c.description, 77, c.offset, c.size, nullptr, 0, 0xff000000));
        if (c.kind == 0xffffffff) {
            EXPECT_EQ(area, nullptr);
            EXPECT_TRUE(context.entries().empty());
            continue;
        }
        ASSERT_NE(area, nullptr);
        ASSERT_EQ(context.entries().size(), 1u);
        const RenderContextEntry &e = context.entries()[0];
        EXPECT_EQ(e.sort_key, 77u);
        EXPECT_EQ(e.flags, 0xff000024u);
        char *payload = e.packet->payload();
        EXPECT_EQ(e.packet->kind, c.kind);
        // The payload is the copied description, 16 bytes holding the update's offset, size and
        // data position, then the reserved bytes. The vertex range needs 24 + 40 + 16 + 36, which
        // is 116.
        EXPECT_EQ(e.packet->size, 24 + c.prefix + 16 + c.bytes);
        EXPECT_EQ(std::memcmp(payload, c.description, c.prefix), 0);
        EXPECT_EQ(at<u32>(payload, c.prefix), c.offset);
        EXPECT_EQ(at<u32>(payload, c.prefix + 4), c.bytes);
        // The position of the data is stored relative to the payload, so it stays right wherever
        // the packet was allocated.
        EXPECT_EQ(at<u32>(payload, c.prefix + 8), c.prefix + 16);
        EXPECT_EQ(area, payload + c.prefix + 16);
        std::memset(area, 0x5a, c.bytes); // the whole area is the caller's (ASan checks the bound)
        context.unmap(area);
    }
}

// A binding ties an update to the passes of a template: it gets their keys, so it sorts along with
// the draws of those passes.
TEST_F(RenderContextTest, UpdatesWithABindingGetAnEntryPerDrawnPass)
{
    Shader s;
    // The first pass has no mask and is drawn for any caller; the second needs bit 0x8. The buffer
    // update passes 0x8 and gets both passes, the texture update passes 0 and gets the first
    // alone, which makes three entries.
    s.add_pass(u64(1) << 55 | 1, 0, LAYER_SORT_FRONT_BACK);
    s.add_pass(u64(2) << 55 | 2, 0x8);
    IndexBufferDescription index{HANDLE_INDEX_BUFFER << 24 | 4, {0, 0}, 8, 0, 0, 0};
    TextureDescription texture = texture_description();
    texture.core.format = PIXEL_FORMAT_R8G8B8A8;

    void *area = context.reserve_buffer_update(&index, 0x100, 0, 0xffffffff, &s.binding, 0x8, 0);
    ASSERT_NE(area, nullptr);
    context.update_texture_region(texture, {0, 0, 0}, 0x200, nullptr, {1, 1, 1}, &s.binding, 0, 0);
    auto e = entries();
    ASSERT_EQ(e.size(), 3u); // both passes for the buffer; the masked one not for the texture
    // No depth bits, even for a front-to-back pass.
    EXPECT_EQ(e[0].sort_key, (u64(1) << 55 | 1) | 0x100);
    EXPECT_EQ(e[1].sort_key, (u64(2) << 55 | 2) | 0x100);
    // Two passes share one packet, so the caller fills a single area and both entries see the same
    // contents.
    EXPECT_EQ(e[0].packet, e[1].packet);
    EXPECT_EQ(e[2].sort_key, (u64(1) << 55 | 1) | 0x200);
    EXPECT_EQ(e[2].packet->kind, 10u);
    for (const RenderContextEntry &entry : e)
        EXPECT_EQ(entry.flags, 0x24u);
}

// Passes an untyped description for each resource type. The recorder must work out the type from
// the handle in its first four bytes, then store either a data pointer or a copy of the data,
// depending on the type.
TEST_F(RenderContextTest, UpdateResourceByType)
{
    char bytes[400];
    for (u32 i = 0; i < sizeof(bytes); ++i)
        bytes[i] = char(i * 3 + 1);
    // 24 bytes are the contents of the vertex buffer described below, three vertices of 8 bytes.
    Array<char> array(*default_allocator());
    array.append(bytes, 24);

    // The data pointer of whole vertex and index buffer updates, by data mode; none where the mode gives none.
    struct DataCase {
        // In mode 0 the reference is the address of an Array whose data() is used, and in mode 1
        // it is the data's own address. A zero reference in mode 0, or another mode such as 7,
        // gives a null data pointer.
        u32 mode;
        u64 reference;
        const void *data;
    };
    const DataCase data_cases[] = {
        {0, reinterpret_cast<u64>(&array), array.data()},
        {1, reinterpret_cast<u64>(bytes), bytes},
        {0, 0, nullptr},
        {7, reinterpret_cast<u64>(bytes), nullptr},
    };
    for (const DataCase &c : data_cases) {
        context.reset();
        VertexBufferDescription vertex{HANDLE_VERTEX_BUFFER << 24 | 1, {1, 2}, 3, 8, c.mode, c.reference, 99};
        IndexBufferDescription index{HANDLE_INDEX_BUFFER << 24 | 2, {3, 4}, 100, 1, c.mode, c.reference};
        context.update_resource(&vertex, 0);
        context.update_resource(&index, 0xff000000);
        auto e = entries();
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0].packet->kind, 0u);
        EXPECT_EQ(e[0].packet->size, 24u + 48);
        EXPECT_EQ(std::memcmp(e[0].packet->payload(), &vertex, 40), 0);
        // Vertex and index packets hold a pointer behind the copied description, not the contents.
        // The caller's data therefore has to stay valid until the device has executed the packet.
        EXPECT_EQ(at<const void *>(e[0].packet->payload(), 40), c.data) << "mode " << c.mode;
        EXPECT_EQ(e[1].packet->kind, 1u);
        EXPECT_EQ(e[1].packet->size, 24u + 40);
        EXPECT_EQ(std::memcmp(e[1].packet->payload(), &index, 32), 0);
        EXPECT_EQ(at<const void *>(e[1].packet->payload(), 32), c.data) << "mode " << c.mode;
        EXPECT_EQ(e[0].sort_key, 0u);
        EXPECT_EQ(e[0].flags, 0x24u);
        EXPECT_EQ(e[1].flags, 0xff000024u);
    }

    context.reset();
    // The description declares two mip levels and gets two data pointers. The packet stores 40
    // fixed bytes and then 8 per pointer; the texels themselves are not copied.
    TextureDescription texture =
        texture_description(HANDLE_TEXTURE << 24 | 3, {PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 1, 4, 4, 1, 2});
    texture.data.push_back(bytes);
    texture.data.push_back(bytes + 64);
    // A local struct laid out like a constant buffer description in 24 bytes: handle, unused word,
    // address of the values, their size, unused word.
    struct {
        u32 handle, zero;
        u64 values;
        u32 size, zero2;
    } constants{HANDLE_CONSTANT_BUFFER << 24 | 4, 0, reinterpret_cast<u64>(bytes + 8), 32, 0};
    // Raw buffer contents are copied into the packet. With a null data pointer the space is still
    // reserved and must read as zeroes, which the second description tests.
    RawBufferDescription raw{HANDLE_RAW_BUFFER << 24 | 5, 20, 8, bytes + 16};
    RawBufferDescription raw_without_data{HANDLE_RAW_BUFFER << 24 | 6, 12, 8, nullptr};
    char vertex_description[VERTEX_DESCRIPTION_SIZE];
    std::memcpy(vertex_description, bytes, sizeof(vertex_description));
    u32 vertex_description_handle = HANDLE_VERTEX_DESCRIPTION << 24 | 7;
    // The handle replaces the first four bytes because the type is read from there. The other
    // bytes are a pattern without meaning, enough to show that the whole description is copied
    // unchanged.
    std::memcpy(vertex_description, &vertex_description_handle, 4);
    // These are bare handles with no description behind them, so the recorder must decide from the
    // handle alone that there is nothing to record and read no further.
    u32 no_type = HANDLE_NONE << 24 | 8, back_buffer = HANDLE_BACK_BUFFER << 24 | 9;

    context.update_resource(&texture, 0);
    context.update_resource(&constants, 0);
    context.update_resource(&raw, 0);
    context.update_resource(&raw_without_data, 0);
    context.update_resource(vertex_description, 0);
    context.update_resource(&no_type, 0);
    context.update_resource(&back_buffer, 0);
    auto e = entries();
    // Seven updates were requested and five recorded: the handle without a type and the back
    // buffer add no entry.
    ASSERT_EQ(e.size(), 5u);
    for (const RenderContextEntry &entry : e) {
        EXPECT_EQ(entry.sort_key, 0u);
        EXPECT_EQ(entry.flags, 0x24u);
    }
    char *p = e[0].packet->payload();
    EXPECT_EQ(e[0].packet->kind, 3u);
    EXPECT_EQ(e[0].packet->size, 24u + 40 + 16);
    EXPECT_EQ(at<u32>(p, 0), texture.handle);
    EXPECT_EQ(at<u32>(p, 16), 4u);
    EXPECT_EQ(at<u32>(p, 32), 2u);
    EXPECT_EQ(at<u32>(p, 36), 40u);
    EXPECT_EQ(at<const void *>(p, 40), bytes);
    EXPECT_EQ(at<const void *>(p, 48), bytes + 64);

    p = e[1].packet->payload();
    EXPECT_EQ(e[1].packet->kind, 5u);
    EXPECT_EQ(e[1].packet->size, 24u + 32 + 32);
    EXPECT_EQ(std::memcmp(p, &constants, 24), 0);
    // The copied values start 32 bytes into the payload, behind the 24-byte description and two
    // further words. The packet is therefore 24 + 32 + 32 bytes.
    EXPECT_EQ(at<u32>(p, 24), 32u);
    EXPECT_EQ(std::memcmp(p + 32, bytes + 8, 32), 0);

    p = e[2].packet->payload();
    EXPECT_EQ(e[2].packet->kind, 4u);
    EXPECT_EQ(e[2].packet->size, 24u + 40 + 20);
    EXPECT_EQ(std::memcmp(p, &raw, 32), 0);
    EXPECT_EQ(at<u32>(p, 32), 40u);
    EXPECT_EQ(std::memcmp(p + 40, bytes + 16, 20), 0);

    p = e[3].packet->payload();
    EXPECT_EQ(e[3].packet->size, 24u + 40 + 12);
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(p[40 + i], 0);

    EXPECT_EQ(e[4].packet->kind, 2u);
    EXPECT_EQ(e[4].packet->size, 24u + VERTEX_DESCRIPTION_SIZE);
    EXPECT_EQ(std::memcmp(e[4].packet->payload(), vertex_description, VERTEX_DESCRIPTION_SIZE), 0);
}

// The resource update is recorded last, after a stream and a draw, and must still come out first
// because its key is 0. Draws may then rely on the updated resource.
TEST_F(RenderContextTest, ResourceUpdatesSortBeforeEverything)
{
    Shader s;
    s.add_pass(1); // the smallest key a pass can have
    Record record;
    RawBufferDescription raw{HANDLE_RAW_BUFFER << 24 | 5, 8, 8, nullptr};
    context.begin_commands(u64(1) << 55, 0);
    context.end_commands();
    context.render(record.r, &s.binding, 0, 0, 0.0f, 0);
    context.update_resource(&raw, 0);

    Array<RenderContextEntry> sorted(*default_allocator());
    RenderContext *contexts[] = {&context};
    RenderDevice::gather_and_sort(contexts, 1, sorted);
    ASSERT_EQ(sorted.size(), 3u);
    // The empty stream's entry has no packet, so this check guards the read below in case that
    // entry sorted first.
    ASSERT_NE(sorted[0].packet, nullptr);
    EXPECT_EQ(sorted[0].packet->kind, 4u);
    EXPECT_EQ(sorted[0].sort_key, 0u);
}

// Goes through the life of a stream: begin adds the entry, commands extend a chain, and end hands
// the chain to the entry. Commands that have their own entry stay outside any chain.
TEST_F(RenderContextTest, CommandStreams)
{
    // Begin then end: one entry with no packet, which executes nothing.
    context.begin_commands(0x42, GPU_ALL);
    EXPECT_TRUE(context.in_command_stream());
    context.end_commands();
    EXPECT_FALSE(context.in_command_stream());
    auto e = entries();
    // The entry exists even though nothing was recorded inside, so code that walks entries has to
    // expect a null packet.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].sort_key, 0x42u);
    EXPECT_EQ(e[0].packet, nullptr);
    EXPECT_EQ(e[0].flags, 0xff000022u);

    // Packets inside a stream are chained in recording order and the stream's entry gets the first.
    context.begin_commands(0x43, 0);
    context.set_view_count(1);
    context.clear(CLEAR_SURFACE);
    context.set_max_resolve_count(3);
    context.end_commands();
    e = entries();
    ASSERT_EQ(e.size(), 2u);
    std::vector<u32> kinds;
    for (const RenderPacket *p = e[1].packet; p; p = p->next)
        kinds.push_back(p->kind);
    EXPECT_EQ(kinds, (std::vector<u32>{22, 15, 18}));

    // Outside a stream packets are not chained; an end without a begin leaves the last entry's packet alone.
    TextureDescription texture = texture_description();
    // An extent of zero still records a packet, which becomes entry 2 behind the two streams. The
    // mip command then adds entry 3, and neither packet may be linked to the other.
    context.update_texture_region(texture, {0, 0, 0}, 1, nullptr, {0, 0, 0}, nullptr, 0, 0);
    RenderResource target(HANDLE_RENDER_TARGET << 24);
    context.generate_mips(&target, 2, 0);
    RenderPacket *last = context.entries().back().packet;
    context.end_commands();
    // The static form takes the context by pointer and accepts null, so it can be called whether
    // or not there is a context or an open stream.
    RenderContext::end_commands_ref(&context);
    RenderContext::end_commands_ref(nullptr);
    EXPECT_EQ(context.entries().back().packet, last);
    EXPECT_EQ(context.entries()[2].packet->next, nullptr);
    EXPECT_EQ(last->next, nullptr);

    // Reset drops stream and entries and the render layer index; the layer config stays.
    context.set_render_layer_index(4);
    // This stream is left open on purpose, with a packet already in its chain, so that reset has
    // pending state to drop.
    context.begin_commands(0x44, 0);
    context.clear(CLEAR_DEPTH);
    context.reset();
    EXPECT_TRUE(context.entries().empty());
    EXPECT_FALSE(context.in_command_stream());
    EXPECT_EQ(context.render_layer_index(), -1);
    EXPECT_EQ(context.layer_config(), &config);
    context.begin_commands(0x45, 0);
    context.end_commands();
    EXPECT_EQ(context.entries()[0].packet, nullptr); // nothing of the dropped stream leaks into the next one
}

// Breaks the two ordering rules of streams, opening one inside another and adding an entry while
// one is open. Each must report a failed check and still leave every packet with its rightful
// entry.
TEST_F(RenderContextTest, StreamRuleBreaksAreCheckedAndContained)
{
    Errors errors;
    // A stream opened inside another closes the first, which keeps its packets.
    context.begin_commands(1, 0);
    context.clear(CLEAR_SURFACE);
    context.begin_commands(2, 0);
    context.clear(CLEAR_DEPTH);
    context.end_commands();
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    ASSERT_NE(e[0].packet, nullptr);
    EXPECT_EQ(at<u32>(e[0].packet->payload(), 0), u32(CLEAR_SURFACE));
    EXPECT_EQ(e[0].packet->next, nullptr);
    ASSERT_NE(e[1].packet, nullptr);
    EXPECT_EQ(at<u32>(e[1].packet->payload(), 0), u32(CLEAR_DEPTH));

    // An entry added inside a stream: the stream's own entry still gets the stream.
    context.reset();
    context.begin_commands(3, 0);
    context.clear(CLEAR_STENCIL);
    // The fence appends its entry behind the stream's, so ending the stream cannot simply use the
    // last entry; the context must know which one the stream belongs to.
    context.signal_fence(1, 4, 0, 0);
    context.end_commands();
    e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].sort_key, 3u);
    EXPECT_EQ(e[0].packet->kind, 15u);
    // One failed check for the nested begin and one for the fence recorded inside an open stream.
    EXPECT_EQ(errors.asserts.size(), 2u);
}

// Mode 2 is traced entry by entry, then the remaining modes run through a table. The call leaves
// its stream open for the caller's own set-up, so the caller has to end it.
TEST_F(RenderContextTest, StereoViewports)
{
    const NormalizedViewport viewport{0, 0, 1, 1, 0, 1};
    // The low 55 bits of the end key are all set, so it sorts after every other key that shares
    // the same top bits.
    const u64 key = u64(3) << 55, end_key = key | 0x7fffffffffffffull;

    context.set_stereo_viewports(2, key, end_key, viewport);
    EXPECT_TRUE(context.in_command_stream());
    context.clear(CLEAR_SURFACE); // the caller's set-up goes into the stream
    RenderContext::end_commands_ref(&context);
    auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].sort_key, key);
    EXPECT_EQ(e[0].flags, 0xff000021u);
    EXPECT_EQ(e[0].packet->kind, 25u);
    EXPECT_EQ(at<u32>(e[0].packet->payload(), 0), 2u);
    EXPECT_EQ(at<u32>(e[0].packet->payload(), 4), 0u);
    EXPECT_EQ(at<u8>(e[0].packet->payload(), 8), 1u);
    // The all-ones end key would also contain the mergeable bit, so it must be cleared in the
    // entry that switches the stereo mode back.
    EXPECT_EQ(e[1].sort_key, end_key & ~SORT_KEY_MERGEABLE);
    EXPECT_EQ(e[1].flags, 0xff000021u);
    EXPECT_EQ(at<u32>(e[1].packet->payload(), 0), 1u);
    EXPECT_EQ(at<u32>(e[1].packet->payload(), 4), 1u);
    EXPECT_EQ(at<u8>(e[1].packet->payload(), 8), 0u);
    // The stream has the same key as the entry that switches the mode on and is recorded after it.
    EXPECT_EQ(e[2].sort_key, key);
    EXPECT_EQ(e[2].flags, 0xff000022u);
    const RenderPacket *p = e[2].packet;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, 13u);
    EXPECT_EQ(at<u32>(const_cast<RenderPacket *>(p)->payload(), 0), 2u);
    NormalizedViewport halves[2];
    std::memcpy(halves, const_cast<RenderPacket *>(p)->payload() + 8, sizeof(halves));
    // The full-width viewport is split down the middle: x 0 with width 0.5 for the first half, x
    // 0.5 with width 0.5 for the second. Height and depth range are unchanged.
    const f32 expected[2][6] = {{0, 0, 0.5f, 1, 0, 1}, {0.5f, 0, 0.5f, 1, 0, 1}};
    for (u32 i = 0; i < 2; ++i)
        EXPECT_EQ(std::memcmp(&halves[i], expected[i], sizeof(expected[i])), 0) << "viewport " << i;
    // Order in the chain is viewports, scissor rectangles, then whatever the caller adds, so the
    // caller's clear runs with both already set.
    p = p->next;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, 14u);
    NormalizedRect rects[2];
    std::memcpy(rects, const_cast<RenderPacket *>(p)->payload() + 8, sizeof(rects));
    EXPECT_EQ(rects[1].x, 0.5f);
    EXPECT_EQ(rects[1].width, 0.5f);
    EXPECT_EQ(rects[1].height, 1.0f);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(p->next->kind, 15u);

    struct Case {
        u32 mode;
        u32 viewports; // 0: nothing recorded
    };
    // Its six values are not the defaults of a full viewport, so a mode that ignored the argument
    // or split it would be noticed.
    const NormalizedViewport quarter{0.25f, 0.5f, 0.5f, 0.25f, 0.1f, 0.9f};
    // Modes 1 and 3 record the viewport whole and add no stereo entries. Modes 0 and 4 are outside
    // the accepted range, so they open no stream.
    for (Case c : {Case{1, 1}, Case{3, 1}, Case{0, 0}, Case{4, 0}}) {
        context.reset();
        context.set_stereo_viewports(c.mode, key, end_key, quarter);
        // Called for the refused modes too: with no open stream it must do nothing, which lets
        // callers end unconditionally.
        RenderContext::end_commands_ref(&context);
        if (!c.viewports) {
            EXPECT_TRUE(context.entries().empty()) << "mode " << c.mode;
            continue;
        }
        ASSERT_EQ(context.entries().size(), 1u) << "mode " << c.mode;
        const RenderContextEntry &entry = context.entries()[0];
        EXPECT_EQ(entry.flags, 0xff000022u);
        EXPECT_EQ(entry.packet->kind, 13u);
        EXPECT_EQ(at<u32>(entry.packet->payload(), 0), 1u);
        EXPECT_EQ(std::memcmp(entry.packet->payload() + 8, &quarter, sizeof(quarter)), 0);
        ASSERT_NE(entry.packet->next, nullptr);
        EXPECT_EQ(entry.packet->next->kind, 14u);
        const f32 rect[4] = {0.25f, 0.5f, 0.5f, 0.25f};
        EXPECT_EQ(std::memcmp(entry.packet->next->payload() + 8, rect, sizeof(rect)), 0);
    }
}

// The payload reserves exactly 128 bytes for callback data. One byte more is refused before
// anything is recorded, and the logged message names the size.
TEST_F(RenderContextTest, CallbackDataLimit)
{
    Errors errors;
    char data[129] = {};
    RenderCallbackFunction function = [](void *, u64, u64, void *) -> u64 { return 0; };
    EXPECT_FALSE(context.callback(1, function, data, 129, 0));
    EXPECT_TRUE(context.entries().empty());
    ASSERT_EQ(errors.logged.size(), 1u);
    EXPECT_NE(errors.logged[0].find("129"), std::string::npos);

    EXPECT_TRUE(context.callback(1, function, data, 128, 0));
    // No data at all is valid, and the packet is still 160 bytes because the data area has a fixed
    // size.
    EXPECT_TRUE(context.callback(2, function, nullptr, 0, 0));
    ASSERT_EQ(context.entries().size(), 2u);
    EXPECT_EQ(context.entries()[1].packet->size, 160u);
    EXPECT_EQ(errors.logged.size(), 1u);
}

// Every packet allocation is made to fail, and each recorder must log one error, add no entry and
// report failure where it has a return value.
TEST_F(RenderContextTest, NoPacketMemory)
{
    Errors errors;
    test::TestAllocator refusing("refusing");
    refusing.fail_all();
    context.set_packet_allocator(&refusing);
    Shader s;
    s.add_pass(1);
    Record record;
    IndexBufferDescription index{HANDLE_INDEX_BUFFER << 24 | 4, {0, 0}, 100, 1, 0, 0};
    TextureDescription texture = texture_description();
    RenderCallbackFunction function = [](void *, u64, u64, void *) -> u64 { return 0; };

    EXPECT_EQ(context.render(record.r, &s.binding, 0, 0, 0.0f, 0), nullptr);
    EXPECT_EQ(context.reserve_buffer_update(&index, 0, 0, 0xffffffff, nullptr, 0, 0), nullptr);
    EXPECT_EQ(context.update_texture_region(texture, {0, 0, 0}, 0, nullptr, {1, 1, 1}, nullptr, 0, 0), nullptr);
    EXPECT_FALSE(context.callback(0, function, nullptr, 0, 0));
    // These two return nothing, so a caller learns of the failure only from the log.
    context.update_resource(&index, 0);
    context.signal_fence(1, 0, 0, 0);
    EXPECT_TRUE(context.entries().empty());
    // Opening a stream needs no packet, so its entry is still added. The clear inside fails, and
    // the stream ends up like an empty one.
    context.begin_commands(0, 0);
    context.clear(CLEAR_SURFACE);
    context.end_commands();
    ASSERT_EQ(context.entries().size(), 1u);
    EXPECT_EQ(context.entries()[0].packet, nullptr);
    // One message for each of the seven failed packets: the draw, the buffer and texture
    // reservations, the callback, the resource update, the fence and the clear.
    EXPECT_EQ(errors.logged.size(), 7u);
    EXPECT_NE(errors.logged[0].find("RenderContext"), std::string::npos);
    // The refusing allocator is a local and is destroyed before the fixture's context, so the
    // context must not be left holding it.
    context.set_packet_allocator(packets);
}

TEST_F(RenderContextTest, JobPacketsHoldTheirBytesAtEverySizeAndAcrossBlocks)
{
    // Record tails of 0 to 150 bytes and data images of 0 to 256 bytes, in blocks an earlier frame left full of
    // garbage, through several blocks, with 16-byte moves and (where the processor has them) 32-byte ones, for
    // templates of one pass and of two, then the same from an allocator that is not a tagged heap. Each packet must
    // hold the record's header (its own bytes, padding included, with the recorder's three fields), its tail, zeroes
    // to the 16-byte boundary, then the data, whichever way its memory came; each entry its packet and flags.
    // As many threads as the fixture's heap: tests run before this one in the process may hold the low indices.
    TaggedHeap dirty{backing, 4096, 0x20000};
    TaggedHeapAllocator *earlier = dirty.acquire_allocator(dirty.new_tag());
    // Fills eight whole blocks with 0xee and gives them back below. A byte the recorder forgets to
    // write then shows up as 0xee instead of an accidental zero.
    for (u32 b = 0; b < 8; ++b)
        std::memset(earlier->allocate(0x20000, 16).pointer, 0xee, 0x20000);
    dirty.free_tag(earlier->tag());
    dirty.release_tag(earlier->tag());
    dirty.release_allocator(earlier);
    // A new tag on the same heap stands for the next frame and is served from the blocks just
    // freed.
    TaggedHeapAllocator *frame = dirty.acquire_allocator(dirty.new_tag());
    test::TestAllocator plain("plain packets"); // fills its blocks with a pattern

    // The lengths sit just below, at and just above the edges of 16-byte and 32-byte moves. With
    // the 88-byte header, a tail of 8 ends exactly on a 16-byte boundary and a tail of 12 leaves
    // 12 bytes to clear.
    const u32 tails[] = {0, 1, 3, 4, 7, 8, 12, 15, 16, 17, 31, 32, 37, 100, 150};
    const u32 data_sizes[] = {0, 4, 12, 16, 20, 24, 31, 32, 33, 48, 63, 64, 100, 129, 192, 200, 256};
    Record record;
    // The fields from handle_count up to the recorder's own keep the values the Record constructor
    // gave them; everything before gets a distinct non-zero byte.
    for (u32 i = 0; i < offsetof(DrawRecord, handle_count); ++i)
        record.bytes[i] = char(0x11 + i); // compute byte included: the jobs go to the compute queue
    for (u32 i = offsetof(DrawRecord, shader_handle); i < DrawRecord::HEADER_SIZE; ++i)
        record.bytes[i] = char(0x80 + i); // the recorder's fields and the padding word between them
    for (u32 i = 0; i < 160; ++i)
        record.bytes[DrawRecord::HEADER_SIZE + i] = char(0xa0 + i);
    // The move width is a global shared by the whole process. The widest value the processor
    // supports is kept here, both as a limit for the loop and to put it back at the end.
    const u32 widest = render_context_detail::g_move_bytes;
    u32 jobs = 0, first_plain = 0;
    for (Allocator *memory : {static_cast<Allocator *>(frame), static_cast<Allocator *>(&plain)}) {
        context.set_packet_allocator(memory);
        // Entries from this index on point into the plain allocator. It is above 0, because the
        // tagged heap ran first, so the clean-up loop may look at the entry before.
        if (memory == &plain)
            first_plain = context.entries().size();
        for (u32 move_bytes : {16u, 32u}) {
            if (move_bytes > widest)
                continue;
            render_context_detail::g_move_bytes = move_bytes;
            // Eight rounds from the tagged heap are enough to cross block boundaries. The plain
            // allocator has no blocks to cross, so one round does.
            for (u32 round = 0; round < (memory == frame ? 8 : 1); ++round)
                for (u32 tail : tails)
                    for (u32 data_size : data_sizes) {
                        // One pass or two, in turn (255 cases a round: each case gets both over the rounds).
                        const u32 passes = 1 + jobs % 2;
                        Shader s(data_size);
                        s.add_pass(1);
                        if (passes == 2)
                            s.add_pass(2);
                        record.r.size = DrawRecord::HEADER_SIZE + tail;
                        // The job number makes each record unique and also serves as the caller's
                        // sort key, so a result can be tied to the call that produced it.
                        record.r.first_index = jobs;
                        u32 entry_count = context.entries().size();
                        DrawRecord *job = context.render(record.r, &s.binding, jobs, 0, 0.0f, GPU_0);
                        ASSERT_NE(job, nullptr);
                        const char *p = reinterpret_cast<const char *>(job);
                        // Rounds header plus tail up to 16: a tail of 12 gives (88 + 12 + 15) / 16
                        // * 16, which is 112, and a tail of 8 gives 96.
                        u32 constants_at = (DrawRecord::HEADER_SIZE + tail + 15) / 16 * 16;
                        SCOPED_TRACE(testing::Message() << "moves " << move_bytes << ", tail " << tail << ", data "
                                                        << data_size << ", passes " << passes << ", job " << jobs);
                        ASSERT_EQ(packet_of(p)->size, sizeof(RenderPacket) + constants_at + data_size);
                        ASSERT_EQ(job->first_index, jobs);
                        ASSERT_EQ(std::memcmp(p, record.bytes, offsetof(DrawRecord, constants_offset)), 0);
                        // With a data size of 0 the block still has a non-null data pointer, so
                        // the layout's size must be what decides that there are no constants.
                        ASSERT_EQ(job->constants_offset, data_size ? constants_at : 0);
                        ASSERT_EQ(job->shader_handle, s.shader.handle);
                        // The padding word between the shader handle and the template pointer is
                        // carried over from the caller's record, so the recorder may not leave it
                        // unset or clear it.
                        ASSERT_EQ(std::memcmp(p + 76, record.bytes + 76, 4), 0);
                        ASSERT_EQ(job->shader_template, &s.shader);
                        ASSERT_EQ(
                            std::memcmp(p + DrawRecord::HEADER_SIZE, record.bytes + DrawRecord::HEADER_SIZE, tail), 0);
                        for (u32 b = DrawRecord::HEADER_SIZE + tail; b < constants_at; ++b)
                            ASSERT_EQ(p[b], 0) << "byte " << b;
                        ASSERT_EQ(std::memcmp(p + constants_at, s.data, data_size), 0);
                        ASSERT_EQ(context.entries().size(), entry_count + passes);
                        for (u32 e = entry_count; e < entry_count + passes; ++e) {
                            const RenderContextEntry &entry = context.entries()[e];
                            // Passes come in template order with keys 1 and 2, each combined with
                            // the job number by OR.
                            ASSERT_EQ(entry.sort_key, u64(1 + e - entry_count) | jobs);
                            ASSERT_EQ(entry.packet, packet_of(p));
                            ASSERT_EQ(entry.flags, GPU_0 | ENTRY_RENDER_JOB | QUEUE_COMPUTE);
                            // The last four bytes of an entry are padding without a name, so they
                            // are copied out by offset. They must be zero, or entries would carry
                            // leftover memory.
                            u32 padding;
                            std::memcpy(&padding, reinterpret_cast<const char *>(&entry) + 20, 4);
                            ASSERT_EQ(padding, 0u);
                        }
                        ++jobs;
                    }
        }
    }
    render_context_detail::g_move_bytes = widest;
    // Makes sure the run really spanned several blocks; otherwise the cases at block boundaries
    // would pass without having been tried.
    EXPECT_GE(frame->total_allocated(), 4u * 0x20000);
    EXPECT_EQ(dirty.chunk_count(), 8u); // every packet of the frame landed in the earlier frame's blocks
    // Takes the context off both test allocators before their memory goes. The old entries still
    // hold packet addresses, which from here on are only compared and passed to deallocate.
    context.set_packet_allocator(packets);
    dirty.free_tag(frame->tag());
    dirty.release_tag(frame->tag());
    dirty.release_allocator(frame);
    // Each plain job's packet is its first entry's, the one after it of a two-pass job shares it.
    for (u32 e = first_plain; e < context.entries().size(); ++e)
        if (context.entries()[e].packet != context.entries()[e - 1].packet)
            plain.deallocate(context.entries()[e].packet);
}

// The context gets no allocator of its own from the test, so a successful draw shows that the
// device passed on the frame's allocator when it handed the context out.
TEST_F(RenderContextTest, DevicePoolHandsOutTheFramePacketAllocator)
{
    test::RecordingRenderDevice device;
    device.set_frame_packet_allocator(packets);
    RenderContext *c = device.new_render_context();
    ASSERT_NE(c, nullptr);
    c->set_layer_config(&config, nullptr);
    c->set_render_layer_index(0);
    Shader s;
    s.add_pass(1);
    Record record;
    ASSERT_NE(c->render(record.r, &s.binding, 0, 0, 0.0f, 0), nullptr);
    // Releasing resets the context but does not destroy it: the device keeps it for reuse, which
    // is why it can still be examined below. The layer config survives, as it does in reset.
    device.release_render_context(c);
    EXPECT_TRUE(c->entries().empty());
    EXPECT_EQ(c->render_layer_index(), -1);
    EXPECT_EQ(c->layer_config(), &config);
}

TEST_F(RenderContextTest, PacketsComeFromTheAllocatorSetLast)
{
    // A context keeps room of its frame's tagged heap for the packets to come; a new frame's allocator must be asked
    // for memory at once, since the room of the frame before goes with that frame's tag.
    Shader s;
    s.add_pass(1);
    Record record;
    // Makes the context take room from the first allocator, most of which is still unused when the
    // allocator is changed.
    ASSERT_NE(context.render(record.r, &s.binding, 0, 0, 0.0f, 0), nullptr);
    TaggedHeapAllocator *next = heap.acquire_allocator(heap.new_tag());
    context.set_packet_allocator(next);
    DrawRecord *job = context.render(record.r, &s.binding, 0, 0, 0.0f, 0);
    ASSERT_NE(job, nullptr);
    // One unit taken from the new allocator shows that this small job did not come out of the old
    // one's leftover room.
    EXPECT_EQ(next->total_allocated(), heap.unit());
    EXPECT_EQ(job->first_index, record.r.first_index);
    // The context must let go of the second allocator before its tag is freed; the fixture's
    // destructor cleans up only its own tag.
    context.set_packet_allocator(packets);
    heap.free_tag(next->tag());
    heap.release_tag(next->tag());
    heap.release_allocator(next);
}

// Each thread writes to a context of its own and reads the shared shader and config, so the packet
// allocator is the one thing they change together. Damage from it would show as wrong job numbers
// or constants.
TEST_F(RenderContextTest, ContextsOnSeveralThreadsShareTheFrameAllocator)
{
    // Each thread fills its own context from the one frame allocator; every job must come back intact.
    constexpr u32 THREADS = 4, JOBS = 300;
    Shader s;
    s.add_pass(u64(1) << 55 | 1, 0, LAYER_SORT_FRONT_BACK);
    // Held through pointers, so the contexts keep their addresses while the vector grows and the
    // sort can be given a plain list of them.
    std::vector<std::unique_ptr<RenderContext>> contexts;
    for (u32 t = 0; t < THREADS; ++t) {
        contexts.push_back(std::make_unique<RenderContext>(*default_allocator()));
        contexts.back()->set_packet_allocator(packets);
        contexts.back()->set_layer_config(&config, nullptr);
    }
    std::vector<std::thread> threads;
    for (u32 t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Every thread has its own record, because the job number in it is rewritten before
            // each call.
            Record record;
            for (u32 i = 0; i < JOBS; ++i) {
                // Thread and job share one number: thread 2, job 5 is stored as 0x20005.
                record.r.first_index = t << 16 | i;
                // The thread number lies above the job number, so sorting groups jobs by thread.
                // The pass key already sets bit 0, so jobs 2 and 3 get equal keys, and the order
                // expected below relies on the sort keeping recording order for equal keys.
                contexts[t]->render(record.r, &s.binding, u64(t) << 40 | i, 0, 0.0f, 0);
            }
        });
    // The contexts may be read only once all threads have finished recording.
    for (std::thread &t : threads)
        t.join();

    Array<RenderContextEntry> sorted(*default_allocator());
    std::vector<RenderContext *> all;
    for (auto &c : contexts)
        all.push_back(c.get());
    RenderDevice::gather_and_sort(all.data(), THREADS, sorted);
    // The threads ignore render's result, so a job lost to a failed allocation would be noticed
    // here as a missing entry.
    ASSERT_EQ(sorted.size(), THREADS * JOBS);
    for (u32 n = 0; n < sorted.size(); ++n) {
        // Position 605 must hold thread 2, job 5, since each thread contributes 300 consecutive
        // entries.
        u32 t = n / JOBS, i = n % JOBS;
        auto *job = reinterpret_cast<DrawRecord *>(sorted[n].packet->payload());
        ASSERT_EQ(job->first_index, t << 16 | i) << "entry " << n;
        ASSERT_EQ(std::memcmp(reinterpret_cast<char *>(job) + job->constants_offset, s.data, 48), 0);
    }
}

} // namespace render_context_test
} // namespace ironfern
