/*
 * Converts between DDS files and texture descriptions. Reading goes from the fixed header through
 * the format match and the size checks to one allocation, which a single pass over the stream
 * fills while the description gets a pointer to each surface inside it. Writing checks the whole
 * description first, then emits the magic, a header built word by word and the surfaces in list
 * order. Both directions share the header offsets, and the writer's pixel format table has to stay
 * readable by format_of.
 */
#include "render/dds_file.h"

#include "resource/output_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {
namespace dds_file_detail {

constexpr u32 MAGIC = 0x20534444; // "DDS "
constexpr u32 HEADER_SIZE = 124;
constexpr u32 CAPS2_CUBE = 0x200;
constexpr u32 CAPS2_VOLUME = 0x200000;
// Reads and writes go through u32 counts; pieces of this size keep even a 4 GiB surface within them.
constexpr u32 PIECE = 1u << 30;

// Puts the first character in the lowest byte, which is how word() sees the text on a
// little-endian machine; "DDS " packed this way is 0x20534444, the value of MAGIC.
constexpr u32 fourcc(const char (&text)[5])
{
    return u32(u8(text[0])) | u32(u8(text[1])) << 8 | u32(u8(text[2])) << 16 | u32(u8(text[3])) << 24;
}

// Header words by their offset from the start of the header.
enum HeaderWord : u32 {
    SIZE = 0,
    FLAGS = 4,
    HEIGHT = 8,
    WIDTH = 12,
    PITCH = 16,
    DEPTH = 20,
    MIP_COUNT = 24,
    PF_SIZE = 72,
    PF_FLAGS = 76,
    PF_FOURCC = 80,
    PF_BIT_COUNT = 84,
    PF_RED = 88,
    PF_GREEN = 92,
    PF_BLUE = 96,
    PF_ALPHA = 100,
    CAPS = 104,
    CAPS2 = 108,
};

u32 word(const u8 *header, u32 offset)
{
    // Copied rather than read through a u32 pointer, since a byte buffer promises no alignment.
    u32 value;
    std::memcpy(&value, header + offset, 4);
    return value;
}

void set_word(u8 *header, u32 offset, u32 value) { std::memcpy(header + offset, &value, 4); }

// The format a header's pixel format names, or UNKNOWN.
PixelFormat format_of(const u8 *header)
{
    // The order of the tests matters. A 16-bit float file written below has code 111 and a red
    // mask of 0xffff, so the numeric codes must be tried before the masks, or it would be taken
    // for R16_UNORM.
    const u32 code = word(header, PF_FOURCC);
    if (code == fourcc("DXT1"))
        return PIXEL_FORMAT_BC1;
    if (code == fourcc("DXT3"))
        return PIXEL_FORMAT_BC2;
    if (code == fourcc("DXT5"))
        return PIXEL_FORMAT_BC3;
    if (code == fourcc("ATI1"))
        return PIXEL_FORMAT_BC4;
    if (code == fourcc("ATI2"))
        return PIXEL_FORMAT_BC5;
    const u32 red = word(header, PF_RED), green = word(header, PF_GREEN), blue = word(header, PF_BLUE),
              alpha = word(header, PF_ALPHA);
    // An alpha mask of 0 is accepted too, so files whose fourth byte is unused read as the same
    // format.
    if (word(header, PF_BIT_COUNT) == 32 && red == 0x00ff0000 && green == 0x0000ff00 && blue == 0x000000ff &&
        (alpha == 0 || alpha == 0xff000000))
        return PIXEL_FORMAT_R8G8B8A8;
    switch (code) {
    case 111: return PIXEL_FORMAT_R16F;
    case 114: return PIXEL_FORMAT_R32F;
    case 113: return PIXEL_FORMAT_R16G16B16A16F;
    case 116: return PIXEL_FORMAT_R32G32B32A32F;
    default: break;
    }
    if (red == 0xffff && green == 0 && blue == 0 && alpha == 0)
        return PIXEL_FORMAT_R16_UNORM;
    // This is how the writer's R16G16F comes back: its code 112 is not in the switch above, so the
    // red and green masks identify it.
    if (red == 0xffff && green == 0xffff && blue == 0 && alpha == 0)
        return PIXEL_FORMAT_R16G16F;
    return PIXEL_FORMAT_UNKNOWN;
}

// Position of the highest set bit: 1024 gives 10 and 1 gives 0. Zero also gives 0.
u32 floor_log2(u32 value)
{
    u32 log = 0;
    while (value >>= 1)
        ++log;
    return log;
}

// One surface as a file stores it: no dimension counts less than 1.
u64 surface_size(PixelFormat format, u32 width, u32 height)
{
    // Small levels shift down to 0 in one dimension before the other: an 8x2 texture at level 2 is
    // 2x0, stored as 2x1.
    return pixel_format_surface_size(format, width ? width : 1, height ? height : 1);
}

// Stops at the first failed piece; a size of 0 reads nothing.
bool read_piecewise(StreamReader &reader, u8 *destination, u64 size)
{
    for (u64 at = 0; at < size && !reader.failed();) {
        const u32 piece = size - at < PIECE ? u32(size - at) : PIECE;
        reader.read_bytes(destination + at, piece);
        at += piece;
    }
    return !reader.failed();
}

} // namespace dds_file_detail

const char *read_dds(StreamReader &reader, TextureDescription &description, Allocator &pixel_allocator)
{
    using namespace dds_file_detail;
    u8 file_start[4 + HEADER_SIZE];
    reader.read_bytes(file_start, sizeof(file_start));
    if (reader.failed() || word(file_start, 0) != MAGIC)
        return DDS_UNSUPPORTED;
    const u8 *header = file_start + 4;
    if (word(header, SIZE) != HEADER_SIZE)
        return DDS_UNSUPPORTED;
    const PixelFormat format = format_of(header);
    if (format == PIXEL_FORMAT_UNKNOWN)
        return DDS_UNSUPPORTED;

    const u32 width = word(header, WIDTH), height = word(header, HEIGHT), depth = word(header, DEPTH);
    if (width < 1 || width > DDS_MAX_DIMENSION || height < 1 || height > DDS_MAX_DIMENSION)
        return DDS_UNSUPPORTED;
    const u32 caps2 = word(header, CAPS2);
    u32 image_type = TEXTURE_2D, layers = 1;
    // Cube is tested first, so a header with both bits set is read as a cube and its depth is
    // ignored.
    if (caps2 & CAPS2_CUBE) {
        image_type = TEXTURE_CUBE;
        layers = 6;
    } else if (caps2 & CAPS2_VOLUME) {
        // A volume of no slices has no surfaces, yet would be registered and streamed as a texture.
        if (depth < 1 || depth > DDS_MAX_DEPTH)
            return DDS_UNSUPPORTED;
        image_type = TEXTURE_VOLUME;
        layers = depth;
    }
    // A count of 0 means that only the top level is present.
    const u32 mip_levels = word(header, MIP_COUNT) ? word(header, MIP_COUNT) : 1;
    u32 largest = width > height ? width : height;
    if (image_type == TEXTURE_VOLUME && depth > largest)
        largest = depth;
    // The chain may go no further than the level where the largest dimension reaches 1: 256x64
    // allows floor_log2(256) + 1 = 9 levels. For a volume the depth counts as well, so 4x4x16
    // allows 5.
    if (mip_levels > floor_log2(largest) + 1)
        return DDS_UNSUPPORTED;

    // Every size is bounded above (16384^2 x 16 bytes x 2048 slices < 2^44), so u64 sums cannot wrap.
    u64 total = 0;
    u32 surfaces = 0;
    if (image_type == TEXTURE_VOLUME) {
        for (u32 k = 0; k < mip_levels; ++k) {
            // The slice count halves with each level but stays at least 1: a depth of 8 with three
            // levels gives 8 + 4 + 2 = 14 surfaces.
            const u32 slices = depth >> k ? depth >> k : 1;
            total += surface_size(format, width >> k, height >> k) * slices;
            surfaces += slices;
        }
    } else {
        for (u32 k = 0; k < mip_levels; ++k)
            total += surface_size(format, width >> k, height >> k);
        total *= layers;
        surfaces = layers * mip_levels;
    }
    // Comes before the allocation, so a short file cannot ask for a huge block: a 16384x16384
    // R8G8B8A8 header claims 1 GiB and is refused unless that much is left in the stream. Bytes
    // beyond the total are accepted and left unread.
    if (total > reader.remaining())
        return DDS_UNSUPPORTED;

    // One block holds every surface. The caller gets no separate handle to it; the first pointer
    // appended below is its start, and that is what has to be freed.
    MemoryBlock block = pixel_allocator.allocate(total, 4);
    if (!block.pointer)
        return "Out of memory";
    u8 *bytes = static_cast<u8 *>(block.pointer);

    description.core.format = format;
    description.core.image_type = image_type;
    description.core.width = width;
    description.core.height = height;
    description.core.layers = layers;
    description.core.mip_levels = mip_levels;
    description.data.grow(description.data.size() + surfaces);

    // The surfaces lie in the file in the order the pointer list wants them, so one read fills the block.
    u64 at = 0;
    if (image_type == TEXTURE_VOLUME) {
        for (u32 k = 0; k < mip_levels; ++k) {
            const u64 size = surface_size(format, width >> k, height >> k);
            for (u32 slice = 0, slices = depth >> k ? depth >> k : 1; slice < slices; ++slice, at += size)
                description.data.push_back(bytes + at);
        }
    } else {
        // All levels of one layer come before the next layer, so in a cube with 3 levels the top
        // level of the second face is the fourth pointer. Volumes go the other way round: all
        // slices of one level, then the next level.
        for (u32 layer = 0; layer < layers; ++layer)
            for (u32 k = 0; k < mip_levels; ++k) {
                description.data.push_back(bytes + at);
                at += surface_size(format, width >> k, height >> k);
            }
    }
    read_piecewise(reader, bytes, total);
    return nullptr;
}

bool write_dds(const TextureDescription &description, OutputStream &stream)
{
    using namespace dds_file_detail;
    const TextureDescriptionCore &core = description.core;
    const u32 bytes_per_pixel = pixel_format_bytes_per_pixel(core.format);
    // The surfaces of these are not width x height x bytes per pixel, and a cube's or volume's file order is not the
    // list's: written that way the file would not read back.
    if (core.image_type != TEXTURE_2D || pixel_format_is_block_compressed(core.format) || bytes_per_pixel == 0)
        return false;
    const u32 mip_levels = core.mip_levels ? core.mip_levels : 1;
    const u64 surfaces = u64(core.layers) * mip_levels;
    // The limit of 32 keeps the shifts by k below the width of a u32, where the result would be
    // undefined.
    if (mip_levels > 32 || surfaces > description.data.size())
        return false;
    // Every pointer is checked before the first write, so a gap late in the list does not leave
    // half a file in the stream.
    for (u64 i = 0; i < surfaces; ++i)
        if (!description.data[u32(i)])
            return false;

    u8 header[HEADER_SIZE] = {};
    set_word(header, SIZE, HEADER_SIZE);
    set_word(header, FLAGS, core.mip_levels > 1 ? 0x21007 : 0x1007);
    set_word(header, HEIGHT, core.height);
    set_word(header, WIDTH, core.width);
    // The product is taken in u64 so that it cannot wrap before the division; 1024 pixels of 32
    // bits give 4096 bytes.
    set_word(header, PITCH, u32(u64(core.width) * pixel_format_bits_per_pixel(core.format) / 8));
    set_word(header, MIP_COUNT, mip_levels);
    set_word(header, PF_SIZE, 32);
    struct PixelFormatFields {
        PixelFormat format;
        u32 flags, fourcc, bit_count, red, green, blue, alpha;
    };
    // Each row must lead format_of back to the same format, so a change here needs a matching test
    // there.
    static constexpr PixelFormatFields FIELDS[] = {
        {PIXEL_FORMAT_R8G8B8A8, 0x41, 0, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
        {PIXEL_FORMAT_R32F, 0x4, 114, 0, 0, 0, 0, 0},
        {PIXEL_FORMAT_R32G32B32A32F, 0x41, 116, 32, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
        {PIXEL_FORMAT_R16F, 0x20004, 111, 16, 0xffff, 0, 0, 0},
        {PIXEL_FORMAT_R16G16B16A16F, 0x4, 113, 0, 0, 0, 0, 0},
        {PIXEL_FORMAT_R16_UNORM, 0x20000, 0, 16, 0xffff, 0, 0, 0},
        {PIXEL_FORMAT_R16G16F, 0x44, 112, 17, 0xffff, 0xffff, 0, 0},
    };
    for (const PixelFormatFields &f : FIELDS) {
        if (f.format != core.format)
            continue;
        set_word(header, PF_FLAGS, f.flags);
        set_word(header, PF_FOURCC, f.fourcc);
        set_word(header, PF_BIT_COUNT, f.bit_count);
        set_word(header, PF_RED, f.red);
        set_word(header, PF_GREEN, f.green);
        set_word(header, PF_BLUE, f.blue);
        set_word(header, PF_ALPHA, f.alpha);
    }
    set_word(header, CAPS, 0x1000);

    const u32 magic = MAGIC;
    stream.write(&magic, 4);
    stream.write(header, HEADER_SIZE);
    u32 next = 0;
    for (u32 layer = 0; layer < core.layers; ++layer)
        for (u32 k = 0; k < mip_levels; ++k, ++next) {
            const u64 w = core.width >> k, h = core.height >> k;
            // Computed in u64, with each dimension at least 1: 256x64 at level 7 counts as 2x1.
            const u64 size = (w ? w : 1) * (h ? h : 1) * bytes_per_pixel;
            const u8 *bytes = static_cast<const u8 *>(description.data[next]);
            for (u64 at = 0; at < size;) {
                const u32 piece = size - at < PIECE ? u32(size - at) : PIECE;
                stream.write(bytes + at, piece);
                at += piece;
            }
        }
    // Write errors are only looked at here, so a false answer from this line can leave part of the
    // file in the stream.
    return !stream.failed();
}

} // namespace ironfern
