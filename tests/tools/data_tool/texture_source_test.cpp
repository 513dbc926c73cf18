// Texture sources: a PNG gets its box-filtered mips and, as its sidecar asks, streams the larger ones; a DDS keeps
// its own; what they compile to passes the engine's DDS reader and streaming check; every fault names the file, and
// the sidecar's line and key.
#include "texture_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/dds_file.h"
#include "render/texture_resource.h"
#include "render/texture_streaming_header.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "writers/texture_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace texture_source_test {

// An 8-bit RGBA PNG whose texel (x, y) is (x, y, x + y, 255), each cut to a byte.
std::vector<u8> png_file(u32 width, u32 height)
{
    std::vector<u8> rgba(u64(width) * height * 4);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            u8 *t = &rgba[(u64(y) * width + x) * 4];
            t[0] = u8(x), t[1] = u8(y), t[2] = u8(x + y), t[3] = 255;
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
    std::vector<u8> file(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, rgba.data(), 0, nullptr));
    file.resize(size);
    return file;
}

struct Compiled {
    TextureResourceHeader header;
    std::vector<u8> dds;
};

Compiled split(const std::vector<u8> &resource)
{
    Compiled c;
    EXPECT_GE(resource.size(), sizeof(TextureResourceHeader));
    std::memcpy(&c.header, resource.data(), sizeof c.header);
    c.dds.assign(resource.begin() + sizeof(TextureResourceHeader), resource.end());
    return c;
}

// The engine's reading of the resource's DDS file and its verdict on the streaming header.
struct Read {
    TextureDescription description{TextureDescription::NO_HANDLE, {}, Array<const void *>(*default_allocator())};
    const char *refusal = "not read";
    ~Read()
    {
        if (description.data.size())
            default_allocator()->deallocate(const_cast<void *>(description.data[0]));
    }
};

void read_back(const Compiled &c, Read &out)
{
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        allocator.make_new<MemoryInputStream>(c.dds.data(), c.dds.size()), allocator);
    StreamReader reader(allocator, stream);
    ASSERT_EQ(read_dds(reader, out.description, allocator), nullptr);
    out.refusal = texture_streaming_refusal(read_texture_streaming_header(c.header), out.description);
}

TEST(TextureSource, APngStreamsItsLargerBoxFilteredMipsAsItsSidecarSays)
{
    std::vector<u8> bytes = png_file(300, 200);
    const std::string settings = "mips_in_resource = 3\ncategory = \"world\"\n";
    std::vector<u8> stream;
    ASSERT_TRUE(compile_texture_source("textures/wall.png", "png", bytes, "textures/wall.texture_settings",
                                       &settings, stream));
    const Compiled c = split(bytes);
    EXPECT_NE(c.header.streamable, 0);
    EXPECT_EQ(c.header.category, IdString32("world").id);
    // 300 x 200 has nine mips down to 1 x 1; the six largest stream, 4 x 3 and smaller stay.
    EXPECT_EQ(c.header.streaming_fields[0], 6u);
    EXPECT_EQ(c.header.streaming_fields[1], 300u);
    EXPECT_EQ(c.header.streaming_fields[2], 200u);
    Read read;
    read_back(c, read);
    EXPECT_EQ(read.refusal, nullptr);
    EXPECT_EQ(read.description.core.format, PIXEL_FORMAT_R8G8B8A8);
    EXPECT_EQ(read.description.core.width, 4u);
    EXPECT_EQ(read.description.core.height, 3u);
    EXPECT_EQ(read.description.core.mip_levels, 3u);
    const u64 sizes[6] = {300 * 200, 150 * 100, 75 * 50, 37 * 25, 18 * 12, 9 * 6};
    u64 total = 0;
    for (u64 s : sizes)
        total += 4 * s;
    ASSERT_EQ(stream.size(), total);
    // Mip 0 is the PNG in B, G, R, A; texel (1, 0) of mip 1 is the mean of texels (2..3, 0..1) of mip 0.
    const u8 texel_5_7[4] = {u8(5 + 7), 7, 5, 255};
    EXPECT_EQ(std::memcmp(&stream[(7 * 300 + 5) * 4], texel_5_7, 4), 0);
    const u8 *mip1 = &stream[4 * sizes[0]];
    const u8 mean[4] = {u8((2 + 3 + 3 + 4 + 2) / 4), 1, 3, 255}; // (x + y, y, x) over x 2..3, y 0..1, rounded
    EXPECT_EQ(std::memcmp(mip1 + 4, mean, 4), 0);
    EXPECT_EQ(read.description.data.size(), 3u);

    // Without a sidecar every mip stays in the resource and nothing streams.
    std::vector<u8> whole = png_file(300, 200);
    ASSERT_TRUE(compile_texture_source("textures/wall.png", "png", whole, "textures/wall.texture_settings", nullptr,
                                       stream));
    EXPECT_TRUE(stream.empty());
    const Compiled w = split(whole);
    EXPECT_EQ(w.header.streamable, 0);
    Read all;
    read_back(w, all);
    EXPECT_EQ(all.description.core.mip_levels, 9u);
    EXPECT_EQ(all.description.core.width, 300u);
}

TEST(TextureSource, ADdsKeepsItsMipsAndStreamsTheLargerOnes)
{
    // 8 x 8 RGBA with four mips, each level's bytes its own number.
    test::DdsHeaderFields fields = test::dds_bgra_fields(8, 8);
    fields.mip_count = 4;
    fields.flags |= 0x20000;
    std::vector<u8> pixels;
    for (u32 level = 0, side = 8; level < 4; ++level, side /= 2)
        pixels.insert(pixels.end(), u64(side) * side * 4, u8(level + 1));
    const std::vector<u8> file = test::write_dds_file(fields, pixels);

    std::vector<u8> bytes = file, stream;
    const std::string settings = "format = \"R8G8B8A8\"\nmips_in_resource = 2\n";
    ASSERT_TRUE(compile_texture_source("t.dds", "dds", bytes, "t.texture_settings", &settings, stream));
    const Compiled c = split(bytes);
    EXPECT_EQ(c.header.streaming_fields[0], 2u);
    ASSERT_EQ(stream.size(), (64u + 16u) * 4);
    EXPECT_EQ(stream.front(), 1);
    EXPECT_EQ(stream.back(), 2);
    Read read;
    read_back(c, read);
    EXPECT_EQ(read.refusal, nullptr);
    EXPECT_EQ(read.description.core.width, 2u);
    EXPECT_EQ(read.description.core.mip_levels, 2u);

    // Without a sidecar the file is kept byte for byte behind a header that does not stream.
    bytes = file;
    ASSERT_TRUE(compile_texture_source("t.dds", "dds", bytes, "t.texture_settings", nullptr, stream));
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(split(bytes).dds, file);
    EXPECT_EQ(split(bytes).header.streamable, 0);
}

TEST(TextureSource, FaultsNameTheFileAndTheSidecarsLineAndKey)
{
    const std::vector<u8> png = png_file(300, 200);
    std::vector<u8> dds = test::write_dds_file(test::dds_bgra_fields(4, 4), std::vector<u8>(64, 0));
    struct Case {
        const char *type;
        std::vector<u8> bytes;
        const char *settings; // null: no sidecar
        const char *message;
    } cases[] = {
        {"png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}, nullptr, "data_tool: textures/x.png: not a PNG file\n"},
        {"png", std::vector<u8>(png.begin(), png.begin() + 60), nullptr,
         "data_tool: textures/x.png: not a readable PNG file"},
        {"png", png, "category = \"world\"\nmips_in_resource = 12\n",
         "data_tool: textures/x.texture_settings:2: mips_in_resource: keeps 12 mips, but the texture has 9\n"},
        {"png", png, "mips_in_resource = 0.5\n",
         "data_tool: textures/x.texture_settings:1: mips_in_resource: not a whole number of mips of at least 1\n"},
        {"png", png, "\nformat = \"BC1\"\n",
         "data_tool: textures/x.texture_settings:2: format: a PNG texture is \"R8G8B8A8\", not \"BC1\"\n"},
        {"png", png, "mips = 3\n", "data_tool: textures/x.texture_settings:1: mips:"},
        {"dds", {'D', 'D', 'S', ' ', 1, 2}, nullptr, "data_tool: textures/x.dds: not a DDS file\n"},
        {"dds", std::vector<u8>(dds.begin(), dds.end() - 4), nullptr,
         "data_tool: textures/x.dds: not a DDS file the engine reads: Unsupported DDS type\n"},
        {"dds", dds, "format = \"BC3\"\n",
         "data_tool: textures/x.texture_settings:1: format: the DDS file holds \"R8G8B8A8\", not \"BC3\"\n"},
    };
    for (const Case &c : cases) {
        std::vector<u8> bytes = c.bytes, stream;
        const std::string settings = c.settings ? c.settings : "";
        testing::internal::CaptureStderr();
        const bool ok = compile_texture_source(std::string("textures/x.") + c.type, c.type, bytes,
                                               "textures/x.texture_settings", c.settings ? &settings : nullptr, stream);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.message;
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }
}

} // namespace texture_source_test
} // namespace ironfern::data_tool
