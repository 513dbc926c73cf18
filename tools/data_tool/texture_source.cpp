/*
 * Turns a PNG or DDS source, with an optional sidecar of settings, into the bytes of a texture
 * resource and, when some mips stream, its separate stream data. A PNG is decoded to four-byte
 * texels and its mip chain is computed here; a DDS file is checked with the engine's reader and
 * keeps its own mips. Settings are read only once the mip count is known, because it bounds them.
 * Both paths share streams() for the streaming decision and write_levels for the output. The
 * source bytes are replaced by the resource only after every check has passed, so a refused source
 * leaves the caller's buffers as they were.
 */
#include "texture_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/dds_file.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "source_values.h"
#include "writers/texture_writer.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ironfern::data_tool {
namespace texture_source_detail {

// Applies only to textures that stream; one kept whole may have more. A largest edge of 32768
// gives exactly 16 mips. The refusal messages below spell out the 16 themselves, so they must
// change along with this value.
constexpr u32 MAX_STREAMED_TEXTURE_MIPS = 16;

struct FormatName {
    // The name is the exact spelling a sidecar's "format" must use, and the one shown when the two
    // differ.
    PixelFormat format;
    const char *name;
};
// The formats the engine's DDS reader gives.
constexpr FormatName FORMAT_NAMES[] = {
    {PIXEL_FORMAT_R8G8B8A8, "R8G8B8A8"},
    {PIXEL_FORMAT_BC1, "BC1"},
    {PIXEL_FORMAT_BC2, "BC2"},
    {PIXEL_FORMAT_BC3, "BC3"},
    {PIXEL_FORMAT_BC4, "BC4"},
    {PIXEL_FORMAT_BC5, "BC5"},
    {PIXEL_FORMAT_R16F, "R16F"},
    {PIXEL_FORMAT_R32F, "R32F"},
    {PIXEL_FORMAT_R16G16B16A16F, "R16G16B16A16F"},
    {PIXEL_FORMAT_R32G32B32A32F, "R32G32B32A32F"},
    {PIXEL_FORMAT_R16_UNORM, "R16_UNORM"},
    {PIXEL_FORMAT_R16G16F, "R16G16F"},
};

// A format absent from the table gives "?" rather than null, so callers can compare the result and
// put it in a message without a test.
const char *format_name(PixelFormat format)
{
    for (const FormatName &f : FORMAT_NAMES)
        if (f.format == format)
            return f.name;
    return "?";
}

// The defaults are what a source without a sidecar gets: no format to check, all mips in the
// resource, category 0.
struct TextureSettings {
    // Kept apart from the text so that an empty "format" still counts as given and is refused as a
    // mismatch, instead of passing for an absent one.
    bool has_format = false;
    std::string format;
    u32 mips_in_resource = 0; // 0: all
    u32 category = 0;
};

// The sidecar's values; every fault is reported. mip_count bounds mips_in_resource.
bool read_settings(const std::string &relative, const std::string &text, u32 mip_count, TextureSettings &out)
{
    SourceText source(relative, text);
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    if (!root.is_object()) {
        source.fail("", "not an object of texture settings (format, mips_in_resource, category)");
        return false;
    }
    static const char *const KEYS[] = {"format", "mips_in_resource", "category", nullptr};
    // From here a fault does not return: each one marks the source failed, and the final ok()
    // gathers them, so a single run reports a bad key and a bad mip count together. This is why
    // the result of reading "format" can be ignored.
    source.only_keys(root, "", "texture settings", KEYS);
    out.has_format = root.find_member("format") != nullptr;
    source.text(root, "", "format", false, out.format);
    std::string category;
    // The category is stored as the 32-bit id of its text; an absent or empty one leaves 0.
    if (source.text(root, "", "category", false, category) && !category.empty())
        out.category = IdString32(category.c_str()).id;
    if (const ConfigValue *mips = root.find_member("mips_in_resource")) {
        const f64 n = mips->number();
        // Comparing with the floor refuses fractions such as 2.5. Zero is refused too, since 0 in
        // the settings stands for "all" and is reached only by leaving the key out.
        if (!mips->is_number() || n != std::floor(n) || n < 1)
            source.fail("mips_in_resource", "not a whole number of mips of at least 1");
        else if (n > mip_count)
            source.fail("mips_in_resource", "keeps " + std::to_string(u64(n)) + " mips, but the texture has " +
                                                std::to_string(mip_count));
        else
            out.mips_in_resource = u32(n);
    }
    return source.ok();
}

// B, G, R, A texels of a PNG file; false (reported) when it is not one or cannot be decoded.
bool read_png(const std::string &relative, const std::vector<u8> &bytes, u32 &out_width, u32 &out_height,
              std::vector<u8> &out_pixels)
{
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        std::fprintf(stderr, "data_tool: %s: not a PNG file\n", relative.c_str());
        return false;
    }
    png_image image;
    // libpng's simplified API needs the structure zeroed and its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "data_tool: %s: not a readable PNG file: %s\n", relative.c_str(), image.message);
        return false;
    }
    // The engine refuses larger textures; refusing them here also bounds what the decoder is asked to allocate.
    if (image.width > DDS_MAX_DIMENSION || image.height > DDS_MAX_DIMENSION) {
        std::fprintf(stderr, "data_tool: %s: %u x %u is larger than a texture may be (%u x %u)\n", relative.c_str(),
                     image.width, image.height, DDS_MAX_DIMENSION, DDS_MAX_DIMENSION);
        // A successful begin leaves decoder state attached to the image, so giving up before
        // finish_read has to free it.
        png_image_free(&image);
        return false;
    }
    // Must be set between begin and finish, and before PNG_IMAGE_SIZE, which works out the buffer
    // size from it. With BGRA each texel takes 4 bytes, so 256 x 128 needs 131072; the row stride
    // of 0 passed below means tightly packed rows, as half_mip expects.
    image.format = PNG_FORMAT_BGRA;
    out_pixels.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out_pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "data_tool: %s: not a readable PNG file: %s\n", relative.c_str(), image.message);
        png_image_free(&image);
        return false;
    }
    out_width = image.width;
    out_height = image.height;
    return true;
}

// The next mip of four-byte texels: each texel the mean of the 2x2 block above it, the block clamped to the edge
// (an odd edge's last texel and a dimension of 1 repeat what they cover).
std::vector<u8> half_mip(const std::vector<u8> &above, u32 width, u32 height)
{
    // Halving rounds down: a width of 5 gives 2 texels, averaging columns 0-1 and 2-3. With a
    // width of 1, x0 and x1 are both 0, so the column counts twice and the divisor stays 4.
    const u32 w = width > 1 ? width / 2 : 1, h = height > 1 ? height / 2 : 1;
    std::vector<u8> out(u64(w) * h * 4);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const u32 x0 = 2 * x < width ? 2 * x : width - 1, x1 = 2 * x + 1 < width ? 2 * x + 1 : x0;
            const u32 y0 = 2 * y < height ? 2 * y : height - 1, y1 = 2 * y + 1 < height ? 2 * y + 1 : y0;
            for (u32 c = 0; c < 4; ++c) {
                const u32 sum = above[(u64(y0) * width + x0) * 4 + c] + above[(u64(y0) * width + x1) * 4 + c] +
                                above[(u64(y1) * width + x0) * 4 + c] + above[(u64(y1) * width + x1) * 4 + c];
                // Adding 2 rounds to the nearest value, halves upward: 0, 0, 1, 1 sums to 2 and
                // gives 1. Four times 255 gives 1022 / 4 = 255, so the result always fits a byte.
                out[(u64(y) * w + x) * 4 + c] = u8((sum + 2) / 4);
            }
        }
    return out;
}

// Counts the levels down to 1 x 1, the first included: 8 x 2, 4 x 1, 2 x 1, 1 x 1 makes 4. The
// halving must stay the same as in half_mip and in compile_png's loop, or the levels would not
// match the count in the header.
u32 mip_count_of(u32 width, u32 height)
{
    u32 count = 1;
    while (width > 1 || height > 1) {
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
        ++count;
    }
    return count;
}

// Copied rather than read through a cast pointer, which could be misaligned. There is no bounds
// check: the caller must have made sure that offset + 4 lies within the file.
u32 header_word(const std::vector<u8> &file, u32 offset)
{
    u32 value;
    std::memcpy(&value, file.data() + offset, 4);
    return value;
}

// The header of a DDS file the engine's reader accepted, field by field.
test::DdsHeaderFields dds_fields(const std::vector<u8> &file)
{
    // Offsets count from the start of the file, so they include the 4-byte magic. The reserved
    // words and the pixel format's own size, bytes 32 to 79, are not carried over. The last word
    // read ends at byte 116, within the 128 that compile_dds requires.
    test::DdsHeaderFields f;
    f.magic = header_word(file, 0);
    f.size = header_word(file, 4);
    f.flags = header_word(file, 8);
    f.height = header_word(file, 12);
    f.width = header_word(file, 16);
    f.pitch = header_word(file, 20);
    f.depth = header_word(file, 24);
    f.mip_count = header_word(file, 28);
    f.pf_flags = header_word(file, 80);
    f.fourcc = header_word(file, 84);
    f.bit_count = header_word(file, 88);
    f.red_mask = header_word(file, 92);
    f.green_mask = header_word(file, 96);
    f.blue_mask = header_word(file, 100);
    f.alpha_mask = header_word(file, 104);
    f.caps = header_word(file, 108);
    f.caps2 = header_word(file, 112);
    return f;
}

// Writes the resource and stream data of a 2D texture of one layer from its levels, largest first.
void write_levels(const test::DdsHeaderFields &fields, const std::vector<std::vector<u8>> &levels,
                  const TextureSettings &settings, std::vector<u8> &out_resource, std::vector<u8> &out_stream)
{
    const u32 count = u32(levels.size());
    const u32 base = settings.mips_in_resource ? settings.mips_in_resource : count;
    // This test has to agree with streams(), which decides whether the callers apply the streaming
    // limits. Kept whole, the levels are joined largest first into one run of pixels, and the mip
    // count is set here from the levels themselves.
    if (base >= count) {
        std::vector<u8> pixels;
        for (const std::vector<u8> &level : levels)
            pixels.insert(pixels.end(), level.begin(), level.end());
        test::DdsHeaderFields whole = fields;
        whole.mip_count = count;
        test::TextureHeaderFields header;
        header.category = settings.category;
        out_resource = test::write_texture_resource(header, test::write_dds_file(whole, pixels));
        out_stream.clear();
        return;
    }
    test::StreamableTextureFiles files = test::write_streamable_texture(fields, levels, base, settings.category);
    out_resource = std::move(files.resource);
    out_stream = std::move(files.stream);
}

// Keeping as many mips as there are leaves nothing to stream: with 11 mips, a setting of 7
// streams, while 11 or an absent one does not.
bool streams(const TextureSettings &settings, u32 mip_count)
{
    return settings.mips_in_resource != 0 && settings.mips_in_resource < mip_count;
}

bool compile_png(const std::string &relative, std::vector<u8> &in_out_bytes, const std::string &settings_relative,
                 const std::string *settings_text, std::vector<u8> &out_stream)
{
    u32 width = 0, height = 0;
    std::vector<u8> pixels;
    if (!read_png(relative, in_out_bytes, width, height, pixels))
        return false;
    const u32 mip_count = mip_count_of(width, height);
    TextureSettings settings;
    if (settings_text && !read_settings(settings_relative, *settings_text, mip_count, settings))
        return false;
    if (settings.has_format && settings.format != "R8G8B8A8") {
        // Parsed a second time so that the fault is reported at the key's line. settings_text
        // cannot be null here, as has_format and mips_in_resource are set only by reading it.
        SourceText source(settings_relative, *settings_text);
        source.fail("format", "a PNG texture is \"R8G8B8A8\", not \"" + settings.format + "\"");
        return false;
    }
    if (streams(settings, mip_count) && mip_count > MAX_STREAMED_TEXTURE_MIPS) {
        SourceText source(settings_relative, *settings_text);
        source.fail("mips_in_resource", "a texture that streams has at most 16 mips; this one has " +
                                            std::to_string(mip_count));
        return false;
    }
    std::vector<std::vector<u8>> levels;
    levels.push_back(std::move(pixels));
    // Each level is made from the one before it, so w and h must hold the size of levels.back()
    // when half_mip is called and are halved only afterwards.
    for (u32 w = width, h = height; levels.size() < mip_count;) {
        levels.push_back(half_mip(levels.back(), w, h));
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    test::DdsHeaderFields fields = test::dds_bgra_fields(width, height);
    write_levels(fields, levels, settings, in_out_bytes, out_stream);
    return true;
}

bool compile_dds(const std::string &relative, std::vector<u8> &in_out_bytes, const std::string &settings_relative,
                 const std::string *settings_text, std::vector<u8> &out_stream)
{
    // The reader would log a short read of its own; a file without a whole header is no DDS file.
    if (in_out_bytes.size() < 128 || std::memcmp(in_out_bytes.data(), "DDS ", 4) != 0) {
        std::fprintf(stderr, "data_tool: %s: not a DDS file\n", relative.c_str());
        return false;
    }
    Allocator &allocator = *default_allocator();
    TextureDescription description{TextureDescription::NO_HANDLE, {}, Array<const void *>(allocator)};
    {
        // The stream reads in_out_bytes in place. The enclosing scope ends it and the reader
        // before that vector is replaced further down.
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(in_out_bytes.data(), in_out_bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        if (const char *why = read_dds(reader, description, allocator)) {
            std::fprintf(stderr, "data_tool: %s: not a DDS file the engine reads: %s\n", relative.c_str(), why);
            return false;
        }
    }
    // The pixels are one block, which the first surface starts.
    void *pixels = const_cast<void *>(description.data[0]);
    const TextureDescriptionCore &core = description.core;
    TextureSettings settings;
    // From here on faults clear ok instead of returning, because the pixel block has to be freed
    // at the end.
    bool ok = !settings_text || read_settings(settings_relative, *settings_text, core.mip_levels, settings);
    if (ok && settings.has_format && settings.format != format_name(core.format)) {
        SourceText source(settings_relative, *settings_text);
        source.fail("format", std::string("the DDS file holds \"") + format_name(core.format) + "\", not \"" +
                                  settings.format + "\"");
        ok = false;
    }
    if (ok && streams(settings, core.mip_levels)) {
        SourceText source(settings_relative, *settings_text);
        if (core.image_type != TEXTURE_2D || core.layers != 1) {
            source.fail("mips_in_resource", "only a 2D texture of one layer streams");
            ok = false;
        } else if (core.mip_levels > MAX_STREAMED_TEXTURE_MIPS) {
            source.fail("mips_in_resource", "a texture that streams has at most 16 mips; this one has " +
                                                std::to_string(core.mip_levels));
            ok = false;
        }
    }
    if (ok && streams(settings, core.mip_levels)) {
        std::vector<std::vector<u8>> levels;
        // With one layer, description.data[i] is simply mip i. The shift can reach zero, so each
        // edge is held at 1: mip 2 of an 8 x 2 texture is 2 x 1.
        for (u32 i = 0; i < core.mip_levels; ++i) {
            const u32 w = core.width >> i ? core.width >> i : 1, h = core.height >> i ? core.height >> i : 1;
            const u8 *at = static_cast<const u8 *>(description.data[i]);
            levels.emplace_back(at, at + pixel_format_surface_size(core.format, w, h));
        }
        // The output replaces the very file the fields come from. That works because dds_fields
        // returns copies and the levels hold their own bytes before write_levels starts.
        write_levels(dds_fields(in_out_bytes), levels, settings, in_out_bytes, out_stream);
    } else if (ok) {
        // Kept as the file is: every image type, its own header.
        test::TextureHeaderFields header;
        header.category = settings.category;
        in_out_bytes = test::write_texture_resource(header, in_out_bytes);
        out_stream.clear();
    }
    allocator.deallocate(pixels);
    return ok;
}

} // namespace texture_source_detail

bool is_texture_source_type(const std::string &type) { return type == "png" || type == "dds"; }

// Any type other than "png" is handled as DDS, so callers should ask is_texture_source_type first.
// A null settings pointer means there is no sidecar. On success out_stream is either filled or
// cleared, so stream data from an earlier call does not linger.
bool compile_texture_source(const std::string &relative, const std::string &type, std::vector<u8> &in_out_bytes,
                            const std::string &settings_relative, const std::string *settings,
                            std::vector<u8> &out_stream)
{
    namespace d = texture_source_detail;
    return type == "png" ? d::compile_png(relative, in_out_bytes, settings_relative, settings, out_stream)
                         : d::compile_dds(relative, in_out_bytes, settings_relative, settings, out_stream);
}

} // namespace ironfern::data_tool
