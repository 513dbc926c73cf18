#include "sound/vorbis_memory.h"

#include "foundation/allocator.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <cstring>

namespace ironfern {

namespace {

constexpr u32 VORBIS_FIRST_BUFFER = 256u << 10;
constexpr u32 VORBIS_BUFFER_BOUND = 16u << 20;

u32 read_le32(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// stb_vorbis reads the comment count before allocating the list and, when that allocation fails, walks the missing
// list as it gives up, so the list must never fail: the count is read here first and the buffer made large enough
// for it. The count is looked for at the start of the second page, where encoders put the comment header; a count
// outside that page, or more comments than the data has bytes for, refuses the stream. Answers the first buffer
// size, or 0 to refuse.
u32 first_buffer_size(const u8 *data, u32 size)
{
    u64 page = 0;
    for (u32 p = 0; p < 2; ++p) {
        if (page + 27 > size || memcmp(data + page, "OggS", 4) != 0)
            return VORBIS_FIRST_BUFFER; // stb_vorbis refuses it before the comments
        const u32 segments = data[page + 26];
        if (page + 27 + segments > size)
            return VORBIS_FIRST_BUFFER;
        u64 body = 0;
        for (u32 s = 0; s < segments; ++s)
            body += data[page + 27 + s];
        if (p == 1) {
            const u64 start = page + 27 + segments;
            const u64 end = start + body < size ? start + body : size;
            if (start + 11 > end || data[start] != 3 || memcmp(data + start + 1, "vorbis", 6) != 0)
                return VORBIS_FIRST_BUFFER;
            const u64 vendor_end = start + 11 + u64(read_le32(data + start + 7));
            if (vendor_end + 4 > end)
                return 0;
            const u32 count = read_le32(data + vendor_end);
            if (i32(count) <= 0)
                return VORBIS_FIRST_BUFFER;
            const u64 needed = 8ull * count + (end - start) + VORBIS_FIRST_BUFFER;
            if (u64(count) * 4 > size || needed > VORBIS_BUFFER_BOUND)
                return 0;
            u32 bytes = VORBIS_FIRST_BUFFER;
            while (bytes < needed)
                bytes *= 2;
            return bytes;
        }
        page += 27 + segments + body;
    }
    return VORBIS_FIRST_BUFFER;
}

template <class Open> VorbisHandle open_growing(Allocator &allocator, const u8 *data, u32 size, Open open)
{
    VorbisHandle handle;
    const u32 first = first_buffer_size(data, size);
    if (first == 0) {
        handle.error = VORBIS_invalid_setup;
        return handle;
    }
    for (u32 bytes = first; bytes <= VORBIS_BUFFER_BOUND; bytes *= 2) {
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
    return open_growing(allocator, data, size, [&](const stb_vorbis_alloc *buffer, int *error) {
        return stb_vorbis_open_memory(data, int(size), error, buffer);
    });
}

VorbisHandle open_vorbis_pushdata(Allocator &allocator, const u8 *data, u32 size, u32 &out_consumed)
{
    out_consumed = 0;
    if (size > 0x7fffffffu)
        size = 0x7fffffffu;
    return open_growing(allocator, data, size, [&](const stb_vorbis_alloc *buffer, int *error) {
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
