#include "sound/vorbis_memory.h"

#include "foundation/allocator.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

namespace ironfern {

namespace {

constexpr u32 VORBIS_FIRST_BUFFER = 256u << 10;
constexpr u32 VORBIS_BUFFER_BOUND = 16u << 20;

template <class Open> VorbisHandle open_growing(Allocator &allocator, Open open)
{
    VorbisHandle handle;
    for (u32 bytes = VORBIS_FIRST_BUFFER; bytes <= VORBIS_BUFFER_BOUND; bytes *= 2) {
        handle.memory = allocator.allocate(bytes, 16).pointer;
        if (!handle.memory) {
            handle.error = VORBIS_outofmem;
            return handle;
        }
        const stb_vorbis_alloc buffer = {static_cast<char *>(handle.memory), int(bytes)};
        handle.error = 0;
        handle.decoder = open(&buffer, &handle.error);
        if (handle.decoder)
            return handle;
        allocator.deallocate(handle.memory);
        handle.memory = nullptr;
        if (handle.error != VORBIS_outofmem)
            return handle;
    }
    return handle;
}

} // namespace

VorbisHandle open_vorbis_memory(Allocator &allocator, const u8 *data, u32 size)
{
    if (size > 0x7fffffffu)
        return {nullptr, nullptr, VORBIS_unexpected_eof};
    return open_growing(allocator, [&](const stb_vorbis_alloc *buffer, int *error) {
        return stb_vorbis_open_memory(data, int(size), error, buffer);
    });
}

VorbisHandle open_vorbis_pushdata(Allocator &allocator, const u8 *data, u32 size, u32 &out_consumed)
{
    out_consumed = 0;
    if (size > 0x7fffffffu)
        size = 0x7fffffffu;
    return open_growing(allocator, [&](const stb_vorbis_alloc *buffer, int *error) {
        int used = 0;
        stb_vorbis *decoder = stb_vorbis_open_pushdata(data, int(size), &used, error, buffer);
        if (decoder)
            out_consumed = u32(used);
        return decoder;
    });
}

void close_vorbis(Allocator &allocator, VorbisHandle &handle)
{
    if (handle.decoder)
        stb_vorbis_close(handle.decoder);
    if (handle.memory)
        allocator.deallocate(handle.memory);
    handle = VorbisHandle();
}

} // namespace ironfern
