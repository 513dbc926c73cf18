// Streaming headers of compiled textures (from bundles and mods): the input is one compiled texture resource, its
// 152-byte header and then its DDS file. A header the checks accept must keep every load inside the stream data and
// the staging buffer: the texture is handed to a streamer, raised to its highest level over a zero-filled stream,
// and every mip pointer the recorded re-creation carries is read over the size the device would read. A refused
// header reserves nothing.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "foundation/tagged_heap.h"
#include "render/dds_file.h"
#include "render/null_render_device.h"
#include "render/render_packet.h"
#include "render/render_resource_context.h"
#include "render/texture_resource.h"
#include "render/texture_streamer.h"
#include "resource/async_file.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace ironfern::fuzz {
namespace texture_streaming_header_fuzz {

constexpr u64 STAGING = 256 * 1024;
constexpr u64 LARGEST_STREAM = 4 * 1024 * 1024;

struct Streams {
    MemoryFileSystem files;
    static AsyncFile *open(void *user, u64, u32 offset, u32 size, Allocator &allocator)
    {
        AsyncFile *file = allocator.make_new<AsyncFile>(static_cast<Streams *>(user)->files, "stream");
        file->set_range(offset, size);
        return file;
    }
};

} // namespace texture_streaming_header_fuzz
} // namespace ironfern::fuzz

IRONFERN_FUZZ_TARGET(texture_streaming_header)
{
    using namespace ironfern;
    using namespace ironfern::fuzz::texture_streaming_header_fuzz;
    fuzz::CheckedAllocator allocator("texture_streaming_header");
    TextureResourceHeader header{};
    std::memcpy(&header, data, size < sizeof header ? size : sizeof header);
    const u64 rest = size > sizeof header ? size - sizeof header : 0;
    TextureDescription d{0, {}, Array<const void *>(allocator)};
    {
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(data + (size - rest), rest), allocator);
        StreamReader reader(allocator, stream);
        if (read_dds(reader, d, allocator) != nullptr)
            return;
    }
    d.handle = 1;
    const void *pixels = d.data.empty() ? nullptr : d.data[0];
    const TextureStreamingHeader streaming = read_texture_streaming_header(header);
    const char *refusal = texture_streaming_refusal(streaming, d);

    std::vector<u8> stream_bytes;
    Streams streams;
    u64 span = 0;
    if (!refusal) {
        const u32 s = streaming.streamable_mips;
        FUZZ_CHECK("texture_streaming_header", s >= 1 && s + d.core.mip_levels <= TEXTURE_STREAMING_MAX_MIPS);
        span = u64(streaming.mips[s - 1].offset) + streaming.mips[s - 1].size;
        FUZZ_CHECK("texture_streaming_header", span <= 0xffffffffull);
        if (span <= LARGEST_STREAM) {
            stream_bytes.assign(span, 0);
            streams.files.add("stream", stream_bytes.data(), stream_bytes.size());
        }
    }
    {
        TaggedHeap heap(allocator, 4096, 0x20000);
        NullRenderDevice device;
        device.set_tagged_heap(&heap);
        TextureStreamer streamer(allocator, nullptr, STAGING, &Streams::open, &streams);
        if (!d.data.empty())
            streamer.add_texture(0x1234, d, header);
        FUZZ_CHECK("texture_streaming_header", streamer.slot_count() == (refusal || !header.streamable ? 0u : 1u));
        streamer.request_highest_mip_levels();
        RenderResourceContext *context = device.RenderDevice::new_resource_context();
        FUZZ_CHECK("texture_streaming_header", context != nullptr);
        streamer.update(*context);
        // Every pointer of a re-creation names bytes of the staging buffer that the device may read in full.
        for (RenderPacket *p = context->first_packet(); p; p = p->next) {
            const char *payload = p->payload();
            TextureDescriptionCore core;
            std::memcpy(&core, payload + 36, sizeof core);
            u32 n;
            std::memcpy(&n, payload + 64, 4);
            for (u32 i = 0; i < n; ++i) {
                const u8 *pointer;
                std::memcpy(&pointer, payload + 72 + 8 * i, 8);
                const u32 w = core.width >> i ? core.width >> i : 1, h = core.height >> i ? core.height >> i : 1;
                const u64 bytes = pixel_format_surface_size(core.format, w, h);
                FUZZ_CHECK("texture_streaming_header", bytes > 0 && bytes <= STAGING);
                volatile u8 edges = u8(pointer[0] ^ pointer[bytes - 1]);
                (void)edges;
            }
        }
        device.RenderDevice::release_resource_context(context);
        streamer.release_staging();
        FUZZ_CHECK("texture_streaming_header", streamer.pending_count() == 0);
        FUZZ_CHECK("texture_streaming_header", streamer.free_range_count() == 1);
    }
    if (pixels)
        allocator.deallocate(const_cast<void *>(pixels));
}
