// DDS files: what ImageMagick writes, hand-built cubes, volumes and hostile headers, and writer round trips.
#include "render/dds_file.h"
#include "render/render_resource_context.h"
#include "resource/array_output_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "foundation/memory.h"
#include "support/test_allocator.h"
#include "writers/texture_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

namespace ironfern::render_test {
namespace dds_file_test {

using test::DdsHeaderFields;
using test::dds_fourcc;
using test::TestAllocator;

// Checks the DDS reader and writer with headers built by hand, files the writer made and files
// ImageMagick made. All input goes through read_file: its Read tells the error, whether the reader
// failed and how many bytes stayed unread, while the texture itself lands in the caller's
// description. Pixel memory comes from an allocator of its own, so tests can count allocations and
// free the one block through data[0], where it starts. Surfaces carry known bytes, so a pointer to
// the wrong place shows as a wrong value. The ImageMagick tests share a fixture that skips them
// when the tool is absent.
struct Read {
    const char *error;
    bool reader_failed;
    u64 left; // bytes of the input not consumed
};

// Reads file into d; pixel blocks come from pixels.
Read read_file(const std::vector<u8> &file, TextureDescription &d, Allocator &pixels)
{
    // A separate allocator keeps the stream's memory out of the counts taken on pixels. It is
    // declared first so that it is destroyed last, after the reader and the stream built on it.
    TestAllocator stream_allocator("stream");
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        stream_allocator.make_new<MemoryInputStream>(file.data(), file.size()), stream_allocator);
    StreamReader reader(stream_allocator, stream);
    const char *error = read_dds(reader, d, pixels);
    return {error, reader.failed(), reader.remaining()};
}

// The core is zeroed and the list is empty, so a test can tell that a refused read changed
// nothing. The allocator serves the list of pointers, not the pixels.
TextureDescription empty_description(Allocator &allocator)
{
    return TextureDescription{TextureDescription::NO_HANDLE, {}, Array<const void *>(allocator)};
}

// Surfaces filled with the byte of their index in the list, so a pointer shows which surface it names.
std::vector<u8> numbered_surfaces(const std::vector<u64> &sizes)
{
    std::vector<u8> bytes;
    // Values start at 1, so zeroed memory cannot pass for surface 0. Sizes {64, 16, 4} give 64
    // bytes of 1, 16 of 2 and 4 of 3.
    for (size_t i = 0; i < sizes.size(); ++i)
        bytes.insert(bytes.end(), sizes[i], u8(i + 1));
    return bytes;
}

// Looks at the first and last byte of each surface: a pointer that is off, or a wrong size before
// it, lands on a neighbour's number. Sizes must not be 0, since the last byte is found at size -
// 1.
void expect_numbered(const TextureDescription &d, const std::vector<u64> &sizes)
{
    // This has to be an ASSERT, because the loop indexes d.data by the expected sizes and must not
    // run past a shorter list.
    ASSERT_EQ(d.data.size(), sizes.size());
    for (u32 i = 0; i < sizes.size(); ++i) {
        const u8 *surface = static_cast<const u8 *>(d.data[i]);
        EXPECT_EQ(surface[0], u8(i + 1)) << "surface " << i;
        EXPECT_EQ(surface[sizes[i] - 1], u8(i + 1)) << "surface " << i;
    }
}

TEST(ReadDds, CubeFacesInOrderEachFromItsLargestLevel)
{
    DdsHeaderFields f = test::dds_bgra_fields(4, 4);
    f.mip_count = 3;
    // 0x200 marks a cube, and the six bits from 0x400 to 0x8000 name its faces, all present here.
    f.caps2 = 0xfe00;
    std::vector<u64> sizes;
    // A face stores its whole chain before the next face starts. Levels of 4 x 4, 2 x 2 and 1 x 1
    // pixels at 4 bytes make 64 + 16 + 4 = 84 bytes, and six faces make 18 surfaces.
    for (u32 face = 0; face < 6; ++face)
        sizes.insert(sizes.end(), {64, 16, 4});
    TestAllocator pixels("pixels");
    TextureDescription d = empty_description(*default_allocator());
    Read r = read_file(test::write_dds_file(f, numbered_surfaces(sizes)), d, pixels);
    ASSERT_EQ(r.error, nullptr);
    EXPECT_EQ(r.left, 0u);
    EXPECT_EQ(d.core.image_type, u32(TEXTURE_CUBE));
    EXPECT_EQ(d.core.layers, 6u);
    EXPECT_EQ(d.core.mip_levels, 3u);
    expect_numbered(d, sizes);
    // One 4-byte-aligned block holds every surface.
    EXPECT_EQ(pixels.live_blocks(), 1u);
    EXPECT_EQ(pixels.last_alignment(), 4u);
    // Surface 17 is the 1 x 1 level of the last face. In 6 * 84 = 504 packed bytes it starts at
    // 500; padding between surfaces would move it.
    EXPECT_EQ(static_cast<const u8 *>(d.data[17]) - static_cast<const u8 *>(d.data[0]), 6 * 84 - 4);
    // The first surface starts the block, so freeing its pointer frees all 18. The description
    // holds pointers to const, hence the cast.
    pixels.deallocate(const_cast<void *>(d.data[0]));
}

TEST(ReadDds, VolumeLevelByLevelWithHalvingSlices)
{
    DdsHeaderFields f;
    f.width = f.height = 8;
    f.depth = 4;
    f.mip_count = 3;
    f.caps2 = 0x200000;
    f.fourcc = 113; // four 16-bit floats: 8 bytes per pixel
    // Level 0 has four 8 x 8 slices of 8 * 8 * 8 = 512 bytes, level 1 two 4 x 4 slices of 128, and
    // level 2 one 2 x 2 slice of 32. All slices of a level come before the next level, unlike the
    // faces of a cube.
    const std::vector<u64> sizes = {512, 512, 512, 512, 128, 128, 32};
    TestAllocator pixels("pixels");
    TextureDescription d = empty_description(*default_allocator());
    Read r = read_file(test::write_dds_file(f, numbered_surfaces(sizes)), d, pixels);
    ASSERT_EQ(r.error, nullptr);
    EXPECT_EQ(r.left, 0u);
    EXPECT_EQ(d.core.format, u32(PIXEL_FORMAT_R16G16B16A16F));
    EXPECT_EQ(d.core.image_type, u32(TEXTURE_VOLUME));
    // The layer count is the depth of level 0, not the seven surfaces in the list.
    EXPECT_EQ(d.core.layers, 4u);
    expect_numbered(d, sizes);
    pixels.deallocate(const_cast<void *>(d.data[0]));
}

TEST(ReadDds, FormatsByFourCcThenMasks)
{
    struct Case {
        const char *what;
        u32 fourcc, bit_count, red, green, blue, alpha;
        PixelFormat format;
    };
    // Codes such as 111 sit in the FourCC field as plain numbers, not as four letters. 32-bit BGR
    // maps to PIXEL_FORMAT_R8G8B8A8 with or without an alpha mask, but alpha in the low byte, or
    // red and blue swapped, matches no format.
    const Case cases[] = {
        {"DXT1", dds_fourcc("DXT1"), 0, 0, 0, 0, 0, PIXEL_FORMAT_BC1},
        {"DXT3", dds_fourcc("DXT3"), 0, 0, 0, 0, 0, PIXEL_FORMAT_BC2},
        {"DXT5", dds_fourcc("DXT5"), 0, 0, 0, 0, 0, PIXEL_FORMAT_BC3},
        {"ATI1", dds_fourcc("ATI1"), 0, 0, 0, 0, 0, PIXEL_FORMAT_BC4},
        {"ATI2", dds_fourcc("ATI2"), 0, 0, 0, 0, 0, PIXEL_FORMAT_BC5},
        {"BGRA with alpha", 0, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, PIXEL_FORMAT_R8G8B8A8},
        {"BGRX", 0, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, PIXEL_FORMAT_R8G8B8A8},
        {"a FourCC before the masks", dds_fourcc("DXT5"), 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, PIXEL_FORMAT_BC3},
        {"111", 111, 0, 0, 0, 0, 0, PIXEL_FORMAT_R16F},
        {"114", 114, 0, 0, 0, 0, 0, PIXEL_FORMAT_R32F},
        {"113", 113, 0, 0, 0, 0, 0, PIXEL_FORMAT_R16G16B16A16F},
        {"116", 116, 0, 0, 0, 0, 0, PIXEL_FORMAT_R32G32B32A32F},
        {"one 16-bit channel", 0, 16, 0xffff, 0, 0, 0, PIXEL_FORMAT_R16_UNORM},
        {"two 16-bit channels", 0, 32, 0xffff, 0xffff, 0, 0, PIXEL_FORMAT_R16G16F},
        {"alpha in the low byte", 0, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0x000000ff, PIXEL_FORMAT_UNKNOWN},
        {"24-bit BGR", 0, 24, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, PIXEL_FORMAT_UNKNOWN},
        {"RGBA order", 0, 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000, PIXEL_FORMAT_UNKNOWN},
        {"an unknown FourCC", dds_fourcc("DX10"), 0, 0, 0, 0, 0, PIXEL_FORMAT_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DdsHeaderFields f;
        f.width = f.height = 4;
        f.mip_count = 0; // read as one level
        f.fourcc = c.fourcc;
        f.bit_count = c.bit_count;
        f.red_mask = c.red;
        f.green_mask = c.green;
        f.blue_mask = c.blue;
        f.alpha_mask = c.alpha;
        // PIXEL_FORMAT_UNKNOWN marks a header that must be refused. Its file still gets 4 * 4 * 4
        // = 64 bytes, enough for a 32-bit image, so that the refusal comes from the format and not
        // from missing data.
        const u64 size = c.format == PIXEL_FORMAT_UNKNOWN ? 64 : pixel_format_surface_size(c.format, 4, 4);
        TestAllocator pixels("pixels");
        TextureDescription d = empty_description(*default_allocator());
        Read r = read_file(test::write_dds_file(f, std::vector<u8>(size, 7)), d, pixels);
        if (c.format == PIXEL_FORMAT_UNKNOWN) {
            EXPECT_STREQ(r.error, "Unsupported DDS type");
            EXPECT_EQ(d.core.format, u32(PIXEL_FORMAT_UNKNOWN));
            EXPECT_EQ(pixels.allocations(), 0u);
            continue;
        }
        ASSERT_EQ(r.error, nullptr);
        EXPECT_EQ(d.core.format, c.format);
        EXPECT_EQ(d.core.mip_levels, 1u);
        EXPECT_EQ(d.core.layers, 1u);
        EXPECT_EQ(d.data.size(), 1u);
        EXPECT_EQ(r.left, 0u);
        pixels.deallocate(const_cast<void *>(d.data[0]));
    }
}

// A refused file leaves the description as it was, allocates nothing and reads nothing past the header.
TEST(ReadDds, HostileHeadersAreRefusedBeforeAnyAllocation)
{
    auto bgra = [](u32 w, u32 h) { return test::dds_bgra_fields(w, h); };
    // The payload that follows the header is pixel_bytes long. For a limit just exceeded it is
    // complete, as with 16385 * 4 bytes for a width of 16385, so that the limit alone can cause
    // the refusal.
    struct Case {
        const char *what;
        DdsHeaderFields fields;
        u64 pixel_bytes;
        bool accepted;
    };
    // Some entries are patched by index below, so inserting one in the middle means moving those
    // indices. The huge size has 2^60 pixels, a product that wraps to 0 in 32 bits and would then
    // seem to fit in 4 bytes.
    std::vector<Case> cases = {
        {"the smallest file", bgra(1, 1), 4, true},
        {"the widest", bgra(16384, 1), 16384 * 4, true},
        {"a full mip chain of 8 x 2", bgra(8, 2), 64 + 16 + 8 + 4, true},
        {"wrong magic", bgra(1, 1), 4, false},
        {"header size 123", bgra(1, 1), 4, false},
        {"width 0", bgra(0, 1), 4, false},
        {"height 0", bgra(1, 0), 4, false},
        {"width 16385", bgra(16385, 1), 16385 * 4, false},
        {"height 16385", bgra(1, 16385), 16385 * 4, false},
        {"huge both ways", bgra(0x40000000, 0x40000000), 4, false},
        {"one level past the chain", bgra(8, 2), 64 + 16 + 8 + 4 + 4, false},
        {"mip count all ones", bgra(4, 4), 64, false},
        {"one byte short", bgra(4, 4), 63, false},
        {"a volume 2049 deep", bgra(1, 1), 2049 * 4, false},
        {"a cube of one face's data", bgra(4, 4), 64, false},
        {"a volume of no slices", bgra(4, 4), 64, false},
    };
    // 8 x 2 halves to 4 x 1, 2 x 1 and 1 x 1, so 4 levels are the full chain. Case 10 asks for 5
    // and has the extra 4 bytes, so its count is what gets refused.
    cases[2].fields.mip_count = 4;
    // The right magic is 0x20534444, the letters DDS and a space as a little-endian word; this one
    // differs in its first byte.
    cases[3].fields.magic = 0x20534445;
    cases[4].fields.size = 123;
    cases[10].fields.mip_count = 5;
    cases[11].fields.mip_count = 0xffffffff;
    cases[13].fields.caps2 = 0x200000;
    cases[13].fields.depth = 2049;
    // Six 4 x 4 faces need 6 * 64 = 384 bytes, and this file has 64.
    cases[14].fields.caps2 = 0xfe00;
    cases[15].fields.caps2 = 0x200000;
    cases[15].fields.depth = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestAllocator pixels("pixels");
        TextureDescription d = empty_description(*default_allocator());
        const std::vector<u8> file = test::write_dds_file(c.fields, std::vector<u8>(c.pixel_bytes, 0x5a));
        Read r = read_file(file, d, pixels);
        if (c.accepted) {
            ASSERT_EQ(r.error, nullptr);
            EXPECT_EQ(r.left, 0u);
            // This compares with the count in the header, so an accepted case must state at least
            // 1: a stored 0 is read as one level and would not match.
            EXPECT_EQ(d.core.mip_levels, c.fields.mip_count);
            pixels.deallocate(const_cast<void *>(d.data[0]));
            continue;
        }
        EXPECT_STREQ(r.error, "Unsupported DDS type");
        // This holds for the file one byte short too: the shortage has to be noticed by comparing
        // sizes, before a read runs off the end.
        EXPECT_FALSE(r.reader_failed);
        // 128 is the 4-byte magic plus the 124-byte header. A wrong magic or header size is also
        // refused only after all of it has been read.
        EXPECT_EQ(r.left, file.size() - 128);
        EXPECT_EQ(pixels.allocations(), 0u);
        EXPECT_EQ(d.core.format, u32(PIXEL_FORMAT_UNKNOWN));
        EXPECT_EQ(d.core.width, 0u);
        EXPECT_TRUE(d.data.empty());
    }
}

TEST(ReadDds, AHeaderCutShortFailsTheReader)
{
    const std::vector<u8> file = test::write_dds_file(test::dds_bgra_fields(1, 1), {1, 2, 3, 4});
    // The cuts leave nothing, part of the magic, part of the header, and one byte less than the
    // full 128. The error text is the one a bad header gets, so reader_failed is what tells the
    // two apart.
    for (size_t cut : {size_t(0), size_t(3), size_t(100), size_t(127)}) {
        TestAllocator pixels("pixels");
        TextureDescription d = empty_description(*default_allocator());
        Read r = read_file(std::vector<u8>(file.begin(), file.begin() + cut), d, pixels);
        EXPECT_STREQ(r.error, "Unsupported DDS type") << cut;
        EXPECT_TRUE(r.reader_failed) << cut;
        EXPECT_EQ(pixels.allocations(), 0u);
    }
}

TEST(ReadDds, AnAllocatorThatRefusesLeavesTheDescriptionAlone)
{
    TestAllocator pixels("pixels");
    // The header is valid, so the read gets as far as asking for pixel memory. For the description
    // to stay empty, it may be filled in only once that request has succeeded.
    pixels.fail_all();
    TextureDescription d = empty_description(*default_allocator());
    Read r = read_file(test::write_dds_file(test::dds_bgra_fields(1, 1), {1, 2, 3, 4}), d, pixels);
    EXPECT_STREQ(r.error, "Out of memory");
    EXPECT_EQ(d.core.format, u32(PIXEL_FORMAT_UNKNOWN));
    EXPECT_TRUE(d.data.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------------------------------------------

std::vector<u8> written(const TextureDescription &d, bool &ok)
{
    TestAllocator allocator("output");
    ArrayOutputStream out(allocator);
    ok = write_dds(d, out);
    std::vector<u8> bytes(out.data_size());
    // An empty vector may have a null data pointer, so nothing is copied then. The bytes must
    // leave the stream here, because out and its allocator end with this function.
    if (!bytes.empty())
        out.copy_data(bytes.data());
    return bytes;
}

// Copies instead of casting, since the offset need not be aligned for a u32. The word comes out in
// the machine's byte order, so the expected values hold on a little-endian machine. The caller
// must make sure that offset + 4 lies within bytes.
u32 word_at(const std::vector<u8> &bytes, size_t offset)
{
    u32 value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST(WriteDds, A256By128TextureOfOneLevel)
{
    // 256 * 128 * 4 = 131072 bytes. The description keeps a bare pointer to them, so pixels has to
    // outlive the write.
    const std::string pattern = test::patterned_bytes(131072, 9);
    const std::vector<u8> pixels(pattern.begin(), pattern.end());
    TextureDescription d{0, {PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 0, 256, 128, 1, 1}, Array<const void *>(*default_allocator())};
    d.data.push_back(pixels.data());
    bool ok = false;
    const std::vector<u8> file = written(d, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(file.size(), 128u + 131072);
    EXPECT_EQ(std::memcmp(file.data(), "DDS ", 4), 0);
    // Header offsets count from behind the 4-byte magic.
    const size_t h = 4;
    EXPECT_EQ(word_at(file, h + 0), 124u);
    // Caps, height and width (1, 2, 4) plus pixel format (0x1000). The mip count bit 0x20000 joins
    // them when there is more than one level, as the next test checks.
    EXPECT_EQ(word_at(file, h + 4), 0x1007u);
    EXPECT_EQ(word_at(file, h + 8), 128u);
    EXPECT_EQ(word_at(file, h + 12), 256u);
    EXPECT_EQ(word_at(file, h + 16), 1024u);
    EXPECT_EQ(word_at(file, h + 24), 1u);
    EXPECT_EQ(word_at(file, h + 72), 32u);
    // 0x40 says that masks describe the colours, and 0x01 that there is alpha.
    EXPECT_EQ(word_at(file, h + 76), 0x41u);
    EXPECT_EQ(word_at(file, h + 104), 0x1000u);
    EXPECT_EQ(word_at(file, h + 108), 0u);
    EXPECT_EQ(std::memcmp(file.data() + 128, pixels.data(), pixels.size()), 0);
}

TEST(WriteDds, ReadsBackEveryFormatItNames)
{
    const PixelFormat formats[] = {PIXEL_FORMAT_R8G8B8A8, PIXEL_FORMAT_R32F,          PIXEL_FORMAT_R32G32B32A32F,
                                   PIXEL_FORMAT_R16F,     PIXEL_FORMAT_R16G16B16A16F, PIXEL_FORMAT_R16_UNORM,
                                   PIXEL_FORMAT_R16G16F};
    for (PixelFormat format : formats) {
        SCOPED_TRACE(format);
        // 8 x 2 with its full chain of 4 levels: 8 x 2, 4 x 1, 2 x 1 (raised), 1 x 1.
        const u32 bpp = pixel_format_bytes_per_pixel(format);
        const std::vector<u64> sizes = {16ull * bpp, 4ull * bpp, 2ull * bpp, 1ull * bpp};
        std::vector<std::string> levels;
        TextureDescription d{0, {format, TEXTURE_2D, 0, 8, 2, 1, 4}, Array<const void *>(*default_allocator())};
        for (size_t k = 0; k < sizes.size(); ++k)
            levels.push_back(test::patterned_bytes(sizes[k], u32(k + 1)));
        // Pointers are taken only when levels has stopped growing. A reallocation moves the
        // strings, and short ones, such as the 2-byte last level of R16F, may keep their
        // characters inside the string object, so earlier pointers would dangle.
        for (const std::string &level : levels)
            d.data.push_back(level.data());
        bool ok = false;
        const std::vector<u8> file = written(d, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(word_at(file, 4 + 4), 0x21007u);

        TestAllocator pixels("pixels");
        TextureDescription back = empty_description(*default_allocator());
        Read r = read_file(file, back, pixels);
        ASSERT_EQ(r.error, nullptr);
        EXPECT_EQ(r.left, 0u);
        EXPECT_EQ(back.core.format, format);
        EXPECT_EQ(back.core.width, 8u);
        EXPECT_EQ(back.core.height, 2u);
        EXPECT_EQ(back.core.mip_levels, 4u);
        ASSERT_EQ(back.data.size(), 4u);
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(std::memcmp(back.data[k], levels[k].data(), sizes[k]), 0) << "level " << k;
        pixels.deallocate(const_cast<void *>(back.data[0]));
    }
}

TEST(WriteDds, RefusesWhatItCannotSizeAndWritesNothing)
{
    std::vector<u8> bytes(4096, 1);
    struct Case {
        const char *what;
        TextureDescriptionCore core;
        u32 pointers;
    };
    // The volume and the cube come with full lists, 4 slices and 6 faces, so the image type is the
    // reason they are refused. The last case names 3 levels but has 2 pointers, and writing it
    // would run past the list.
    const Case cases[] = {
        {"DXT1", {PIXEL_FORMAT_BC1, TEXTURE_2D, 0, 8, 8, 1, 1}, 1},
        {"DXT5", {PIXEL_FORMAT_BC3, TEXTURE_2D, 0, 8, 8, 1, 1}, 1},
        {"ETC2", {PIXEL_FORMAT_ETC2_RGB8, TEXTURE_2D, 0, 8, 8, 1, 1}, 1},
        {"PVRTC", {PIXEL_FORMAT_PVRTC_RGB_4BPP, TEXTURE_2D, 0, 8, 8, 1, 1}, 1},
        {"UNKNOWN", {PIXEL_FORMAT_UNKNOWN, TEXTURE_2D, 0, 8, 8, 1, 1}, 1},
        {"a volume", {PIXEL_FORMAT_R8G8B8A8, TEXTURE_VOLUME, 0, 4, 4, 4, 1}, 4},
        {"a cube", {PIXEL_FORMAT_R8G8B8A8, TEXTURE_CUBE, 0, 4, 4, 6, 1}, 6},
        {"a list one level short", {PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 0, 4, 4, 1, 3}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextureDescription d{0, c.core, Array<const void *>(*default_allocator())};
        for (u32 i = 0; i < c.pointers; ++i)
            d.data.push_back(bytes.data());
        // Starts as true, so the check below proves that write_dds itself reported the failure.
        bool ok = true;
        EXPECT_TRUE(written(d, ok).empty());
        EXPECT_FALSE(ok);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Files made by ImageMagick's convert, from its built-in patterns
// ---------------------------------------------------------------------------------------------------------------

std::string find_convert()
{
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "";
    // Takes PATH one folder at a time from the left and returns the first executable match. An
    // empty entry means the current directory: "/a::/b" tries /a/convert, ./convert and
    // /b/convert. When no colon is left, substr takes the whole rest, and clearing rest ends the
    // loop.
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (folder.empty() ? "." : folder) + "/convert";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

class ImageMagickDds : public ::testing::Test {
protected:
    void SetUp() override
    {
        convert = find_convert();
        // Skipping in SetUp keeps the test body from running, so the bodies can rely on convert
        // being set.
        if (convert.empty())
            GTEST_SKIP() << "ImageMagick's convert is not on PATH (scripts/bootstrap installs the imagemagick package)";
    }

    // Runs convert with arguments and the output file; answers the file's bytes.
    std::vector<u8> make(std::vector<std::string> arguments)
    {
        const std::string output = directory / "out.dds";
        arguments.insert(arguments.begin(), convert);
        arguments.push_back(output);
        test::RunResult run = test::run_program(arguments, directory.path());
        // A fatal ASSERT can stand only in a function that returns void, so this is an EXPECT.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::string bytes = directory.read("out.dds");
        // Each call uses the same name. Removing the file keeps a later run that wrote nothing
        // from being judged by this output.
        std::filesystem::remove(output);
        return std::vector<u8>(bytes.begin(), bytes.end());
    }

    // Reads file and checks that its pixel data is exactly the rest of the file.
    void read_whole(const std::vector<u8> &file, TextureDescription &d)
    {
        ASSERT_GT(file.size(), 128u);
        Read r = read_file(file, d, pixels);
        ASSERT_EQ(r.error, nullptr);
        EXPECT_EQ(r.left, 0u);
        // Adds one surface per level, which fits the single 2D images made here. A 64 x 64 BC1
        // chain has 2048 + 512 + 128 + 32 + 8 + 8 + 8 = 2744 bytes, because levels smaller than 4
        // x 4 still take a whole block.
        u64 total = 0;
        for (u32 k = 0; k < d.core.mip_levels; ++k)
            total += pixel_format_surface_size(d.core.format, std::max(1u, d.core.width >> k),
                                               std::max(1u, d.core.height >> k));
        EXPECT_EQ(total, file.size() - 128);
    }

    std::string convert;
    test::TempDirectory directory;
    // Declared before pixels, so it still exists when pixels is destroyed and gives its blocks
    // back.
    TestAllocator pixel_backing{"pixels"};
    // Frees what the reads took when the test ends.
    BlockListAllocator pixels{pixel_backing};
    TextureDescription d = empty_description(*default_allocator());
};

TEST_F(ImageMagickDds, BlockCompressedWithFullMipChains)
{
    struct Case {
        const char *compression;
        PixelFormat format;
    };
    for (const Case &c : {Case{"dxt1", PIXEL_FORMAT_BC1}, Case{"dxt5", PIXEL_FORMAT_BC3}}) {
        SCOPED_TRACE(c.compression);
        // DXT5 is written only for pictures with an alpha channel.
        TextureDescription t = empty_description(*default_allocator());
        read_whole(make({"-size", "64x64", "pattern:checkerboard", "-alpha", "set", "-define",
                         std::string("dds:compression=") + c.compression}),
                   t);
        EXPECT_EQ(t.core.format, c.format);
        EXPECT_EQ(t.core.width, 64u);
        // The sides run 64, 32, 16, 8, 4, 2, 1.
        EXPECT_EQ(t.core.mip_levels, 7u);
        EXPECT_EQ(t.data.size(), 7u);
    }
}

TEST_F(ImageMagickDds, ThirtyTwoBitWithAlphaKeepsTheFileBytes)
{
    read_whole(make({"-size", "8x4", "xc:red", "-alpha", "set", "-define", "dds:compression=none"}), d);
    EXPECT_EQ(d.core.format, u32(PIXEL_FORMAT_R8G8B8A8));
    EXPECT_EQ(d.core.mip_levels, 4u); // 8 x 4, 4 x 2, 2 x 1, 1 x 1
    // B, G, R, A as the masks say.
    const u8 *pixel = static_cast<const u8 *>(d.data[0]);
    EXPECT_EQ(std::vector<u8>(pixel, pixel + 4), (std::vector<u8>{0x00, 0x00, 0xff, 0xff}));
    // Shrinking a plain red picture keeps it red, so the 1 x 1 level has the same four bytes.
    const u8 *smallest = static_cast<const u8 *>(d.data[3]);
    EXPECT_EQ(std::vector<u8>(smallest, smallest + 4), (std::vector<u8>{0x00, 0x00, 0xff, 0xff}));
}

TEST_F(ImageMagickDds, OpaqueTwentyFourBitIsRefused)
{
    const std::vector<u8> file = make({"-size", "8x4", "xc:red", "-alpha", "off", "-define", "dds:compression=none"});
    ASSERT_GT(file.size(), 128u);
    // Offset 84 of the header is the bit count. Checking it first ensures that ImageMagick really
    // wrote 24 bits, so the refusal below has the intended cause.
    EXPECT_EQ(word_at(file, 4 + 84), 24u);
    Read r = read_file(file, d, pixels);
    EXPECT_STREQ(r.error, "Unsupported DDS type");
    EXPECT_EQ(pixel_backing.allocations(), 0u);
}

TEST_F(ImageMagickDds, NoMipmapsGivesOneLevel)
{
    read_whole(make({"-size", "64x64", "pattern:checkerboard", "-define", "dds:compression=dxt1", "-define",
                     "dds:mipmaps=0"}),
               d);
    EXPECT_EQ(d.core.mip_levels, 1u);
    EXPECT_EQ(d.data.size(), 1u);
}

TEST_F(ImageMagickDds, ThirtyByTwentyInDxt1AndRgba)
{
    TextureDescription dxt1 = empty_description(*default_allocator());
    // Width 30 is no multiple of 4, so blocks round up to 8 x 5 and the first level takes 40 * 8 =
    // 320 bytes.
    read_whole(make({"-size", "30x20", "pattern:checkerboard", "-define", "dds:compression=dxt1"}), dxt1);
    EXPECT_EQ(dxt1.core.format, u32(PIXEL_FORMAT_BC1));
    EXPECT_EQ(dxt1.core.width, 30u);
    EXPECT_EQ(dxt1.core.height, 20u);

    TextureDescription rgba = empty_description(*default_allocator());
    read_whole(make({"-size", "30x20", "gradient:red-blue", "-alpha", "set", "-define", "dds:compression=none"}),
               rgba);
    EXPECT_EQ(rgba.core.format, u32(PIXEL_FORMAT_R8G8B8A8));
    EXPECT_EQ(rgba.core.width, 30u);
    EXPECT_EQ(rgba.core.height, 20u);
    // The top row is red, the bottom row nearly blue: bytes B, G, R, A.
    const u8 *top = static_cast<const u8 *>(rgba.data[0]);
    // The last of 20 rows starts 19 * 30 * 4 = 2280 bytes in, as rows have no padding.
    const u8 *bottom = top + 19 * 30 * 4;
    EXPECT_EQ(top[2], 0xff);
    EXPECT_EQ(top[0], 0x00);
    EXPECT_GT(bottom[0], 0xf0);
    EXPECT_LT(bottom[2], 0x10);
}

} // namespace dds_file_test
} // namespace ironfern::render_test
