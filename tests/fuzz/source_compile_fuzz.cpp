// The data tool's reading of source files: the first byte picks what the rest is read as (a package listing, render
// configuration text, a strings table or a Lua script by its value modulo 4; exactly 4: a flow source against a small
// table of node types, a math expression among them; from 0xf0 on a master sound, even, or a sound bank, odd, whose
// files are looked for beside a small PCM "tone.wav" and a short Ogg Vorbis "loop.ogg"; from 0xe0 to 0xef a PNG, even,
// or DDS, odd, texture, with a texture-settings sidecar when bit 1 is set, its length the next byte; from 0xd0 to 0xdf
// a unit source, even, its text up to the first zero byte and after it the Wavefront OBJ file "fuzz.obj" beside it,
// with a 16-bit greyscale "hill.png" for height fields, or a physics properties source, odd; from 0xc0 to 0xcf an IESNA
// light profile, even, or baked lighting, odd), as a game's or a mod's source tree hands them over. Any input must end
// in a compiled resource or a reported error, never a crash or a read past it; a compiled strings table must stay
// inside its own bytes, a compiled flow must pass the engine's check of flows, a compiled bank must keep every sound
// through the engine's check with each streamed range inside its stream data, a compiled texture must read back through
// the engine's DDS reader and, when it streams, pass its streaming check with stream data that holds every streamed
// mip, a compiled unit must read back whole through the engine's unit reader, compiled physics properties through the
// engine's loader, and a compiled light profile's row and baked lighting's records must pass the engine's load checks.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "flow/flow_resource.h"
#include "flow_source.h"
#include "source_files.h"
#include "foundation/memory.h"
#include "physics/physics_properties.h"
#include "physics/physics_properties_loader.h"
#include "physics_properties_source.h"
#include "render/unit_resource.h"
#include "unit_source.h"
#include "render/baked_lighting_resource.h"
#include "render/dds_file.h"
#include "render/ies_resource.h"
#include "render/texture_resource.h"
#include "render/texture_streaming_header.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "sound/sound_bank_resource.h"
#include "sound/vorbis_fixtures.h"
#include "sound_source.h"
#include "texture_source.h"

#include <png.h>

#include <string>
#include <utility>
#include <vector>

#include <cstdlib>
#include <cstring>

namespace source_compile_fuzz {

using namespace ironfern;

void compile_texture(const u8 *data, size_t size)
{
    const bool png = !(data[0] & 1);
    size_t at = 1;
    std::string settings;
    const bool has_settings = data[0] & 2;
    if (has_settings) {
        if (size < 2)
            return;
        const size_t length = data[1] < size - 2 ? data[1] : size - 2;
        settings.assign(reinterpret_cast<const char *>(data + 2), length);
        at = 2 + length;
    }
    std::vector<u8> bytes(data + at, data + size);
    // A PNG may claim 16384 x 16384, which the tool rightly decodes: more memory than a fuzz run may take.
    if (png && bytes.size() >= 24) {
        const u32 width = u32(bytes[16]) << 24 | u32(bytes[17]) << 16 | u32(bytes[18]) << 8 | bytes[19];
        const u32 height = u32(bytes[20]) << 24 | u32(bytes[21]) << 16 | u32(bytes[22]) << 8 | bytes[23];
        if (u64(width) * height > 1024 * 1024)
            return;
    }
    std::vector<u8> stream;
    if (!data_tool::compile_texture_source(png ? "fuzz.png" : "fuzz.dds", png ? "png" : "dds", bytes,
                                           "fuzz.texture_settings", has_settings ? &settings : nullptr, stream))
        return;
    if (bytes.size() < sizeof(TextureResourceHeader))
        fuzz::fuzz_fail("source_compile", "a compiled texture holds its header");
    TextureResourceHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    Allocator &allocator = *default_allocator();
    TextureDescription description{TextureDescription::NO_HANDLE, {}, Array<const void *>(allocator)};
    {
        SharedRef<InputStream> input = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes.data() + sizeof header, bytes.size() - sizeof header),
            allocator);
        StreamReader reader(allocator, input);
        FUZZ_CHECK("source_compile", read_dds(reader, description, allocator) == nullptr);
    }
    if (header.streamable) {
        const TextureStreamingHeader streaming = read_texture_streaming_header(header);
        FUZZ_CHECK("source_compile", texture_streaming_refusal(streaming, description) == nullptr);
        const u32 s = streaming.streamable_mips;
        FUZZ_CHECK("source_compile", s > 0 && u64(streaming.mips[s - 1].offset) + streaming.mips[s - 1].size ==
                                                  stream.size());
    } else {
        FUZZ_CHECK("source_compile", stream.empty());
    }
    allocator.deallocate(const_cast<void *>(description.data[0]));
}

// Physics in game data: a unit source with its OBJ file and a height-field PNG, or a physics properties source.
void compile_physics_source(const u8 *data, size_t size)
{
    using namespace ironfern;
    Allocator &allocator = *default_allocator();
    const u8 *end = data + size;
    if (data[0] & 1) {
        std::vector<u8> bytes(data + 1, end);
        if (!data_tool::compile_physics_properties_source("fuzz.physics_properties", bytes))
            return;
        SharedRef<InputStream> input =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, input);
        PhysicsProperties properties(allocator);
        const char *error = nullptr;
        FUZZ_CHECK("source_compile", read_physics_properties(reader, properties, error));
        return;
    }
    const u8 *split = static_cast<const u8 *>(std::memchr(data + 1, 0, size - 1));
    std::vector<u8> bytes(data + 1, split ? split : end);
    const std::string obj(split ? reinterpret_cast<const char *>(split + 1) : "", split ? end - split - 1 : 0);
    static const std::string hill = [] {
        const u16 samples[9] = {0, 100, 200, 300, 400, 500, 600, 700, 65535};
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        image.width = 3;
        image.height = 3;
        image.format = PNG_FORMAT_LINEAR_Y;
        png_alloc_size_t length = 0;
        png_image_write_to_memory(&image, nullptr, &length, 0, samples, 0, nullptr);
        std::string file(length, '\0');
        png_image_write_to_memory(&image, file.data(), &length, 0, samples, 0, nullptr);
        file.resize(length);
        return file;
    }();
    const data_tool::ReadSourceFile read_file = [&obj](const std::string &path, std::string &out) {
        if (path == "fuzz.obj")
            out = obj;
        else if (path == "hill.png")
            out = hill;
        else
            return false;
        return true;
    };
    if (!data_tool::compile_unit_source("fuzz.unit", bytes, nullptr, read_file))
        return;
    SharedRef<InputStream> input =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, input);
    UnitResource *unit = allocator.make_new<UnitResource>(allocator);
    const char *error = nullptr;
    const bool read = unit->read(reader, error);
    allocator.make_delete(unit);
    FUZZ_CHECK("source_compile", read);
}

} // namespace source_compile_fuzz

IRONFERN_FUZZ_TARGET(source_compile)
{
    using namespace ironfern;
    if (size == 0)
        return;
    if (data[0] >= 0xe0 && data[0] < 0xf0) {
        source_compile_fuzz::compile_texture(data, size);
        return;
    }
    if (data[0] >= 0xd0 && data[0] < 0xe0) {
        source_compile_fuzz::compile_physics_source(data, size);
        return;
    }
    std::vector<u8> bytes(data + 1, data + size);
    if (data[0] >= 0xc0 && data[0] < 0xd0) {
        const bool profile = !(data[0] & 1);
        if (!data_tool::compile_source(profile ? "fuzz.ies" : "fuzz.baked_lighting", profile ? "ies" : "baked_lighting",
                                       bytes))
            return;
        Allocator &allocator = *default_allocator();
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        if (profile) {
            auto *loaded = static_cast<IesResource *>(ies_resource_load(nullptr, 1, reader, allocator, nullptr));
            FUZZ_CHECK("source_compile", loaded && loaded->row_fits);
            ies_resource_unload(nullptr, loaded, allocator, nullptr);
        } else {
            void *loaded = baked_lighting_resource_load(nullptr, 1, reader, allocator, nullptr);
            FUZZ_CHECK("source_compile", loaded != nullptr);
            baked_lighting_resource_unload(nullptr, loaded, allocator, nullptr);
        }
        return;
    }
    if (data[0] >= 0xf0) {
        if (!(data[0] & 1)) {
            data_tool::compile_sound_master_source("fuzz.sonella_master", bytes);
            return;
        }
        static const u8 TONE[] = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                  1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                                  4, 0, 0, 0, 1, 2, 3, 4};
        fuzz::write_scratch_file("tone.wav", TONE, sizeof TONE);
        fuzz::write_scratch_file("loop.ogg", vorbis_fixtures::short_ogg, vorbis_fixtures::short_ogg_len);
        std::vector<u8> stream;
        if (!data_tool::compile_sound_bank_source("fuzz.sonella_bank", fuzz::scratch_directory(), bytes, nullptr,
                                                  &stream))
            return;
        // The engine keeps every sound of a compiled bank, and each streamed range lies in the stream data.
        const u32 listed = SoundBankResource(bytes.data()).sound_count();
        if (!validate_sound_bank_resource(bytes.data(), bytes.size(), "compiled") ||
            SoundBankResource(bytes.data()).sound_count() != listed)
            std::abort();
        const SoundBankResource bank(bytes.data());
        for (u32 i = 0; i < bank.sound_count(); ++i)
            if (u64(bank.entry(i).stream_offset) + bank.entry(i).stream_size > stream.size())
                std::abort();
        return;
    }
    if (data[0] == 4) {
        static const std::vector<test::FlowNodeType> types = {
            {"Add", 0xadd, {{"a", 5}, {"b", 5}}, {{"sum", 5}}, {}, {}, 0, false},
            {"Act", 0xac7, {{"text", 7}}, {{"ok", 6}, {"id", 8}}, {"run", "stop"}, {"done", "failed"}, 8, false},
            {"Sub", 0x5b, {}, {}, {"in"}, {"out"}, 24, true},
            {"Expr", 0xe7, {{"a", 5}, {"b", 5}}, {{"out1", 5}, {"out2", 5}}, {"init"}, {}, 0, false, false, -1, false,
             true},
        };
        if (!data_tool::compile_flow_source("fuzz.flow", bytes, types))
            return;
        std::vector<u64> aligned(bytes.size() / 8 + 1);
        std::memcpy(aligned.data(), bytes.data(), bytes.size());
        FUZZ_CHECK("source_compile", validate_flow_resource(reinterpret_cast<u8 *>(aligned.data()), bytes.size(),
                                                            "fuzz"));
        return;
    }
    const u8 kind = data[0] % 4;
    if (kind == 0) {
        std::vector<std::pair<std::string, std::string>> listed;
        data_tool::parse_listing("fuzz.package", std::string(bytes.begin(), bytes.end()), listed);
        return;
    }
    const char *types[] = {"", "render_config", "strings", "lua"};
    if (!data_tool::compile_source(std::string("fuzz.") + types[kind], types[kind], bytes))
        return;
    if (kind == 2) {
        // Header words, then every offset of the table must land inside the bytes, on a terminated text.
        if (bytes.size() < 12)
            fuzz::fuzz_fail("source_compile", "a compiled strings table holds its header");
        u32 words[3];
        std::memcpy(words, bytes.data(), 12);
        const u64 cells = 3 + u64(words[1]) + words[2] + u64(words[1]) * words[2];
        if (cells * 4 > bytes.size())
            fuzz::fuzz_fail("source_compile", "a compiled strings table holds its offset table");
        for (u64 i = 3 + u64(words[1]) + words[2]; i < cells; ++i) {
            u32 offset;
            std::memcpy(&offset, bytes.data() + 4 * i, 4);
            if (offset && (offset >= bytes.size() || !std::memchr(bytes.data() + offset, 0, bytes.size() - offset)))
                fuzz::fuzz_fail("source_compile", "every text offset lands on a terminated text");
        }
    }
}
