// The "texture" resource's load and unload with a recording device: mip dropping by category, the GPU texture's
// creation and release, the hand-over to streaming, and what a refused or short file leaves behind.
#include <gtest/gtest.h>

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "recording_render_device.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/resource_streaming_manager.h"
#include "render/texture_streamer.h"
#include "render/texture_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/test_allocator.h"
#include "writers/texture_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::render_test {
namespace texture_resource_test {

using test::TestAllocator;

// Collects error lines as "category: text" while it lives. It leaves a null sink behind, so only
// one may be alive at a time.
struct ErrorLines {
    std::vector<std::string> lines;
    ErrorLines() { set_log_sink(&record, this); }
    ~ErrorLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<ErrorLines *>(user)->lines.push_back(std::string(category) + ": " + text);
    }
};

// A DDS file of a BC1 texture whose level k is filled with the byte k + 1.
std::vector<u8> bc1_file(u32 width, u32 height, u32 levels)
{
    test::DdsHeaderFields f;
    f.width = width;
    f.height = height;
    f.mip_count = levels;
    f.fourcc = test::dds_fourcc("DXT1");
    std::vector<u8> pixels;
    // Sizes halve per level but stop at 1, and BC1 stores whole 4 x 4 blocks of eight bytes: a 16
    // x 16 texture has levels of 128, 32, 8, 8 and 8 bytes. The fill byte makes a level
    // recognisable after others are dropped in front of it.
    for (u32 k = 0; k < levels; ++k)
        pixels.insert(pixels.end(), pixel_format_surface_size(PIXEL_FORMAT_BC1, std::max(1u, width >> k),
                                                              std::max(1u, height >> k)),
                      u8(k + 1));
    return test::write_dds_file(f, pixels);
}

// Puts the resource's own header, which holds the category and the streamable flag, around the DDS
// file.
std::vector<u8> texture(const std::vector<u8> &dds, u32 category = 0, bool streamable = false)
{
    test::TextureHeaderFields header;
    header.category = category;
    header.streamable = streamable;
    return test::write_texture_resource(header, dds);
}

// The start of a creation packet's payload. The pointer count says how many blocks of pixels came
// with the texture.
struct CreatedTexture {
    u32 words[8]; // handle, then format, image type, updatable, width, height, layers, mip levels
    u32 pointers;
};

CreatedTexture created(const test::RecordedPacket &packet)
{
    CreatedTexture c;
    // Eight words of four bytes, which is why the pointer count follows at offset 32.
    std::memcpy(c.words, packet.payload.data(), 32);
    std::memcpy(&c.pointers, packet.payload.data() + 32, 4);
    return c;
}

class TextureResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from newly initialised globals, so the mip drops it sets belong to it
        // alone.
        render_globals_init();
        device.set_tagged_heap(&heap);
        // Without this the loader would have no streaming manager to hand textures to.
        render_interface.set_resource_streaming_manager(&streaming);
    }
    void TearDown() override { render_globals_shutdown(); }

    // Loads bytes as the loader thread does, with a fresh context that is then executed and released.
    TextureDescription *load(const std::vector<u8> &bytes, u64 name, bool with_context = true)
    {
        // The packets seen after a load are then those of that load only.
        device.packets.clear();
        // Declared before the stream and the reader, so it outlives both; the stream's memory is
        // given back to it.
        TestAllocator stream_allocator("stream");
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            stream_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), stream_allocator);
        StreamReader reader(stream_allocator, stream);
        // A null context is a supported way to load: see the test that reads only the header.
        RenderResourceContext *context = with_context ? device.new_resource_context() : nullptr;
        void *data = texture_resource_load(&slot, name, reader, resources, context);
        // Load takes the address of the pointer to the render interface, not the interface itself.
        last_read_failed = reader.failed();
        last_position = reader.position();
        // The pixels belong to the context: read them before it goes.
        auto *d = static_cast<TextureDescription *>(data);
        // After the release below, the pointers in d->data must not be followed, though the
        // array's size can still be checked. No level is filled with 0, so 0 here means that there
        // was no pixel data.
        first_pixel_byte = d && !d->data.empty() ? *static_cast<const u8 *>(d->data[0]) : 0;
        if (context) {
            device.execute_resource_contexts(1, &context, 0);
            device.release_resource_context(context);
        }
        return static_cast<TextureDescription *>(data);
    }

    // The description is gone after this, so a test that needs its handle must copy it first.
    void unload(TextureDescription *description, bool with_context = true)
    {
        device.packets.clear();
        RenderResourceContext *context = with_context ? device.new_resource_context() : nullptr;
        texture_resource_unload(&slot, description, resources, context);
        if (context) {
            device.execute_resource_contexts(1, &context, 0);
            device.release_resource_context(context);
        }
    }

    // The order of the members is the order of construction: the heap needs its backing, the
    // streamer its allocator, and the manager the streamer.
    TestAllocator heap_backing{"heap"};
    TaggedHeap heap{heap_backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    TestAllocator resources{"texture resources"};
    TestAllocator streaming_allocator{"streaming"};
    // No render interface: the streamer's commands run at once.
    TextureStreamer streamer{streaming_allocator, nullptr, 0x10000, nullptr, nullptr};
    ResourceStreamingManager streaming{streaming_allocator, nullptr, &streamer, 0};
    u32 streamed_count()
    {
        u32 n = 0;
        // The index hides the fixture member of the same name inside this loop.
        for (u32 slot = 0; slot < streamer.slot_count(); ++slot)
            n += streamer.in_use(slot) ? 1 : 0;
        return n;
    }
    bool is_streamed(u64 name)
    {
        for (u32 slot = 0; slot < streamer.slot_count(); ++slot)
            if (streamer.in_use(slot) && streamer.resource_name(slot) == name)
                return true;
        return false;
    }
    RenderInterface render_interface{false};
    RenderInterface *slot = &render_interface;
    // Results of the last load, kept because its reader and its pixels are gone when load returns.
    // The next load overwrites them.
    bool last_read_failed = false;
    u64 last_position = 0;
    u8 first_pixel_byte = 0;
};

// Each drop halves the size and removes one level, so two drops take 1024 x 1024 with 11 levels to
// 256 x 256 with 9. The request is cut back where a limit is met: 64 x 64 stops at 8 x 8 after
// three, and 96 x 40 stops at 48 x 20 because a height of 10 is not a multiple of the four-texel
// block.
TEST_F(TextureResourceTest, TopLevelsDropAsTheCategoryAsksWithinTheLimits)
{
    struct Case {
        const char *what;
        u32 width, height, levels;
        bool in_table;
        i32 drop;
        u32 out_width, out_height, out_levels;
    };
    const Case cases[] = {
        {"two of 1024 x 1024", 1024, 1024, 11, true, 2, 256, 256, 9},
        {"five asked of 64 x 64, three possible", 64, 64, 7, true, 5, 8, 8, 4},
        {"96 x 40: 24 x 10 would split blocks", 96, 40, 3, true, 3, 48, 20, 2},
        {"negative: as many as the limits allow", 1024, 1024, 11, true, -1, 8, 8, 4},
        {"two levels keep both", 64, 64, 2, true, 1, 64, 64, 2},
        {"a category the table lacks", 64, 64, 7, false, 0, 64, 64, 7},
    };
    u32 n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new category per case keeps earlier table entries out of the way. The last case needs
        // this most, since its category must be missing from the table.
        const u32 category = IdString32(("category_" + std::to_string(n++)).c_str()).id;
        if (c.in_table)
            render_globals_set_texture_mip_drop(category, c.drop);
        const u64 name = IdString64("textures/stone").id;
        TextureDescription *d = load(texture(bc1_file(c.width, c.height, c.levels), category), name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->core.width, c.out_width);
        EXPECT_EQ(d->core.height, c.out_height);
        EXPECT_EQ(d->core.mip_levels, c.out_levels);
        EXPECT_EQ(d->category, category);
        EXPECT_EQ(d->resource_name, name);
        // The list starts at the first level kept.
        const u32 dropped = c.levels - c.out_levels;
        ASSERT_EQ(d->data.size(), c.out_levels);
        // Level k is filled with k + 1, so with two levels dropped the first byte is 3. This shows
        // that the large levels were skipped and not just left out of the count.
        EXPECT_EQ(first_pixel_byte, u8(dropped + 1));

        ASSERT_EQ(device.packets.size(), 1u);
        EXPECT_EQ(device.packets[0].kind, CREATE_TEXTURE);
        const CreatedTexture t = created(device.packets[0]);
        // The description and the device must agree on the handle, since the unload releases the
        // texture by it.
        EXPECT_EQ(t.words[0], d->handle);
        // All ones in the low 24 bits would mean that no handle was given.
        EXPECT_NE(d->handle & 0xffffff, 0xffffffu);
        EXPECT_EQ(t.words[1], u32(PIXEL_FORMAT_BC1));
        EXPECT_EQ(t.words[4], c.out_width);
        EXPECT_EQ(t.words[5], c.out_height);
        EXPECT_EQ(t.words[7], c.out_levels);
        // A plain 2D texture has one pointer for each level; cubes and volumes have more.
        EXPECT_EQ(t.pointers, c.out_levels);
        unload(d);
    }
    // Everything the loads took from the resource allocator must be back, or a description or its
    // list was leaked.
    EXPECT_EQ(resources.live_blocks(), 0u);
}

TEST_F(TextureResourceTest, CubesAndVolumesNeverDrop)
{
    const u32 category = IdString32("world").id;
    // The category asks for two drops, so sizes that stay at 64 with three levels show that the
    // request was passed over.
    render_globals_set_texture_mip_drop(category, 2);
    test::DdsHeaderFields cube = test::dds_bgra_fields(64, 64);
    cube.mip_count = 3;
    cube.caps2 = 0xfe00;
    test::DdsHeaderFields volume = test::dds_bgra_fields(64, 64);
    volume.mip_count = 3;
    volume.depth = 2;
    volume.caps2 = 0x200000;
    // One face with its three levels: (4096 + 1024 + 256) * 4 = 21504 bytes.
    const u64 level_bytes = (64 * 64 + 32 * 32 + 16 * 16) * 4;
    struct Case {
        test::DdsHeaderFields fields;
        u64 pixel_bytes;
        u32 pointers;
    };
    // A cube has a pointer for each face and level, 6 * 3 = 18. A volume has one for each depth
    // slice, and its depth halves with the levels: 2 + 1 + 1 = 4.
    for (const Case &c : {Case{cube, 6 * level_bytes, 18}, Case{volume, 2 * 64 * 64 * 4 + 32 * 32 * 4 + 16 * 16 * 4, 4}}) {
        TextureDescription *d =
            load(texture(test::write_dds_file(c.fields, std::vector<u8>(c.pixel_bytes, 1)), category), 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->core.width, 64u);
        EXPECT_EQ(d->core.mip_levels, 3u);
        EXPECT_EQ(d->data.size(), c.pointers);
        // at() throws if no packet was recorded, where indexing would read past the end.
        EXPECT_EQ(created(device.packets.at(0)).pointers, c.pointers);
        unload(d);
    }
}

TEST_F(TextureResourceTest, WithoutAContextOnlyTheHeaderIsRead)
{
    // The file names a category and is marked streamable, so the zeros and the empty streamer
    // below come from the missing context and not from the file.
    TextureDescription *d = load(texture(bc1_file(8, 8, 1), IdString32("c").id, true), 5, false);
    ASSERT_NE(d, nullptr);
    // The resource header ends at byte 152. The reader stopping there shows that the DDS data was
    // not touched.
    EXPECT_EQ(last_position, 152u);
    EXPECT_EQ(d->handle, TextureDescription::NO_HANDLE);
    EXPECT_EQ(d->core.format, u32(PIXEL_FORMAT_UNKNOWN));
    const TextureDescriptionCore &core = d->core;
    // The fields are joined with or, so the result is zero only if each of them is.
    EXPECT_EQ(core.width | core.height | core.layers | core.mip_levels | core.image_type | core.updatable, 0u);
    EXPECT_TRUE(d->data.empty());
    // Even an empty description has its list tied to the resource allocator.
    EXPECT_EQ(&d->data.allocator(), &resources);
    EXPECT_EQ(d->category, 0u);
    EXPECT_EQ(d->resource_name, 0u);
    EXPECT_EQ(streamed_count(), 0u);
    unload(d, false);
    EXPECT_EQ(resources.live_blocks(), 0u);
}

TEST_F(TextureResourceTest, StreamableTexturesAreHandedOverAndTakenBack)
{
    const u64 streamed = IdString64("textures/streamed").id, kept = IdString64("textures/kept").id;
    // 16 x 16 BC1 with five mips, the three smallest in the resource.
    std::vector<std::vector<u8>> levels;
    for (u32 k = 0; k < 5; ++k)
        levels.push_back(std::vector<u8>(pixel_format_surface_size(PIXEL_FORMAT_BC1, std::max(1u, 16u >> k),
                                                                   std::max(1u, 16u >> k)),
                                         u8(k + 1)));
    test::DdsHeaderFields fields;
    fields.width = fields.height = 16;
    fields.fourcc = test::dds_fourcc("DXT1");
    // The resource holds the 4 x 4, 2 x 2 and 1 x 1 levels; the 16 x 16 and 8 x 8 levels are left
    // to streaming.
    const test::StreamableTextureFiles files = test::write_streamable_texture(fields, levels, 3);
    TextureDescription *a = load(files.resource, streamed);
    // The same size but not marked streamable, so the flag decides the hand-over.
    TextureDescription *b = load(texture(bc1_file(16, 16, 3), 0, false), kept);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(is_streamed(streamed));
    EXPECT_FALSE(is_streamed(kept));
    EXPECT_EQ(streamed_count(), 1u);

    // Saved now, because the unload frees the description.
    const u32 handle = a->handle;
    unload(a);
    // The unload must take the texture back from the streamer as well as release it, or the
    // streamer would keep a slot for a texture that is gone.
    EXPECT_EQ(streamed_count(), 0u);
    ASSERT_EQ(device.packets.size(), 1u);
    EXPECT_EQ(device.packets[0].kind, RELEASE_TEXTURE);
    EXPECT_EQ(device.packets[0].handle(), handle);
    unload(b);
    EXPECT_EQ(resources.live_blocks(), 0u);
}

TEST_F(TextureResourceTest, ARefusedFileIsLoggedAndGetsNoGpuTextureNorStreaming)
{
    const u64 name = IdString64("textures/broken").id;
    // Alpha in the low byte: not a layout the reader knows.
    const std::vector<u8> dds = test::write_dds_file(test::dds_bgra_fields(4, 4, 0x000000ff), std::vector<u8>(64, 1));
    ErrorLines log;
    // Marked streamable, so that the empty streamer below shows the refusal itself stopping the
    // hand-over.
    TextureDescription *d = load(texture(dds, 0, true), name);
    // A refused file still gives a description, and the caller must unload it like any other.
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::string("Texture: Texture `") + format_id64(IdString64::from_id(name)) +
                                "`: Unsupported DDS type");
    EXPECT_TRUE(device.packets.empty());
    EXPECT_EQ(streamed_count(), 0u);
    EXPECT_EQ(d->core.format, u32(PIXEL_FORMAT_UNKNOWN));
    EXPECT_EQ(d->handle, TextureDescription::NO_HANDLE);
    EXPECT_TRUE(d->data.empty());
    unload(d);
    // No texture was created, so the unload must not record a release for the missing handle.
    EXPECT_TRUE(device.packets.empty());
    EXPECT_EQ(resources.live_blocks(), 0u);
}

TEST_F(TextureResourceTest, AFileCutShortMakesNothing)
{
    // Also streamable, so that each cut tests that nothing is handed over.
    const std::vector<u8> whole = texture(bc1_file(16, 16, 1), 0, true);
    struct Case {
        const char *what;
        size_t cut;
        // Tells the two ways of failing apart. In either header the stream runs out during a read;
        // with one pixel byte missing, the size is found too small first, so the reader itself
        // reports no failure.
        bool read_fails; // else the reader refuses the file before reading its pixels
    };
    const Case cases[] = {
        {"in the streaming header", 100, true},
        {"in the DDS header", 152 + 60, true},
        {"one pixel byte short", whole.size() - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ErrorLines log;
        // Copies the first c.cut bytes: 100 ends inside the 152-byte resource header, and 212 is
        // 60 bytes into the DDS data.
        TextureDescription *d = load(std::vector<u8>(whole.begin(), whole.begin() + c.cut), 3);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(last_read_failed, c.read_fails);
        EXPECT_TRUE(device.packets.empty());
        EXPECT_EQ(streamed_count(), 0u);
        // Each cut must leave an error in the log, whichever way it failed.
        EXPECT_FALSE(log.lines.empty());
        unload(d);
    }
    // A load that stops halfway must not leak: unloading its description gives back all it took.
    EXPECT_EQ(resources.live_blocks(), 0u);
}

} // namespace texture_resource_test
} // namespace ironfern::render_test
