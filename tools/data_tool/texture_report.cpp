/*
 * Takes a built texture resource apart: the fixed header is copied out, the DDS file behind it
 * goes through read_dds, and the streaming header is tested against the resulting description and
 * the stream data's size. The output line is printed in pieces, with the newline last. Streaming
 * faults therefore only clear the result and let the line finish.
 */
#include "texture_report.h"

#include "foundation/memory.h"
#include "render/dds_file.h"
#include "render/texture_resource.h"
#include "render/texture_streaming_header.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstdio>
#include <cstring>

namespace ironfern {

bool inspect_texture_resource(const std::vector<u8> &bytes, u64 stream_size)
{
    // 128 is the DDS magic (4 bytes) plus its header (124). The copy and the size subtraction
    // below rely on this test.
    if (bytes.size() < sizeof(TextureResourceHeader) + 128) {
        std::printf("    texture: too short for its header and a DDS file\n");
        return false;
    }
    TextureResourceHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    Allocator &allocator = *default_allocator();
    TextureDescription description{TextureDescription::NO_HANDLE, {}, Array<const void *>(allocator)};
    const char *why;
    {
        const u8 *dds = bytes.data() + sizeof header;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(dds, bytes.size() - sizeof header), allocator);
        StreamReader reader(allocator, stream);
        why = read_dds(reader, description, allocator);
    }
    if (why) {
        std::printf("    texture: its DDS file is refused: %s\n", why);
        return false;
    }
    const TextureDescriptionCore &core = description.core;
    std::printf("    texture: format %u, %u x %u, %u layers, %u mips in the resource", u32(core.format), core.width,
                core.height, core.layers, core.mip_levels);
    bool ok = true;
    if (header.streamable) {
        const TextureStreamingHeader streaming = read_texture_streaming_header(header);
        const char *refusal = texture_streaming_refusal(streaming, description);
        const u32 s = streaming.streamable_mips;
        // Taken in 64 bits so the sum cannot wrap: a last mip at offset 65536 with size 16384
        // needs 81920 bytes.
        const u64 end = s ? u64(streaming.mips[s - 1].offset) + streaming.mips[s - 1].size : 0;
        std::printf("; %u larger mips stream from %llu bytes of stream data", streaming.streamable_mips,
                    (unsigned long long)stream_size);
        if (refusal) {
            std::printf(" (the engine will not stream it: %s)", refusal);
            ok = false;
        } else if (end > stream_size) {
            std::printf(" (they need %llu)", (unsigned long long)end);
            ok = false;
        }
    }
    std::printf("\n");
    // The surfaces share one block that data[0] starts, so this one call frees them all.
    allocator.deallocate(const_cast<void *>(description.data[0]));
    return ok;
}

} // namespace ironfern
