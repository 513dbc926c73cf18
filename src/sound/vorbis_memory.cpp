#include "sound/vorbis_memory.h"

#include "foundation/allocator.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <cstring>

namespace ironfern {

namespace {

constexpr u32 VORBIS_FIRST_BUFFER = 256u << 10;
constexpr u32 VORBIS_BUFFER_BOUND = 16u << 20;

// The bytes of one Ogg packet, followed across segments and pages; -1 past the packet or the data.
class OggPacketBytes {
public:
    OggPacketBytes(const u8 *data, u64 size) : m_data(data), m_size(size) {}

    bool open_page(u64 at)
    {
        if (at + 27 > m_size || memcmp(m_data + at, "OggS", 4) != 0)
            return false;
        m_page = at;
        m_segments = m_data[at + 26];
        m_segment = 0;
        m_position = at + 27 + m_segments;
        return m_position <= m_size;
    }
    // The offset just past the page's body, once every segment has been read.
    u64 page_end() const { return m_position; }
    u64 skip_page(u64 at) const
    {
        u64 end = at + 27 + m_data[at + 26];
        for (u32 s = 0; s < m_data[at + 26] && at + 27 + s < m_size; ++s)
            end += m_data[at + 27 + s];
        return end;
    }
    i32 next_byte()
    {
        while (m_left == 0) {
            if (m_packet_ended)
                return -1;
            if (m_segment == m_segments && !open_page(m_position))
                return -1;
            if (m_segment == m_segments)
                continue;
            m_left = m_data[m_page + 27 + m_segment++];
            m_packet_ended = m_left < 255;
        }
        if (m_position >= m_size)
            return -1;
        --m_left;
        return m_data[m_position++];
    }
    // A little-endian u32; false past the packet.
    bool next_u32(u32 &out)
    {
        out = 0;
        for (u32 i = 0; i < 4; ++i) {
            const i32 byte = next_byte();
            if (byte < 0)
                return false;
            out |= u32(byte) << (8 * i);
        }
        return true;
    }
    bool skip(u32 n)
    {
        for (u32 i = 0; i < n; ++i)
            if (next_byte() < 0)
                return false;
        return true;
    }

private:
    const u8 *m_data;
    u64 m_size;
    u64 m_page = 0;
    u32 m_segments = 0;
    u32 m_segment = 0;
    u64 m_position = 0;
    u32 m_left = 0;
    bool m_packet_ended = false;
};

// stb_vorbis trusts the lengths in the comment header: it sizes the vendor string and each comment by length + 1
// (which wraps for lengths near 2^31 and then writes far outside its memory), and walks a comment list it failed
// to allocate as it gives up. So the comment header is read here first: every length must fit the packet, and the
// buffer is made large enough that the list and the strings cannot fail. The comment header is the second packet,
// starting the second page, as the format requires. Answers the first buffer size, or 0 to refuse the stream.
u32 first_buffer_size(const u8 *data, u32 size)
{
    OggPacketBytes packet(data, size);
    if (!packet.open_page(0))
        return VORBIS_FIRST_BUFFER; // stb_vorbis refuses it before the comments
    const u64 second = packet.skip_page(0);
    if (!packet.open_page(second))
        return VORBIS_FIRST_BUFFER;
    u8 kind[7];
    for (u8 &byte : kind) {
        const i32 value = packet.next_byte();
        if (value < 0)
            return VORBIS_FIRST_BUFFER;
        byte = u8(value);
    }
    if (kind[0] != 3 || memcmp(kind + 1, "vorbis", 6) != 0)
        return VORBIS_FIRST_BUFFER;
    u32 vendor = 0, count = 0;
    if (!packet.next_u32(vendor) || vendor >= size || !packet.skip(vendor) || !packet.next_u32(count))
        return 0;
    u64 needed = u64(VORBIS_FIRST_BUFFER) + vendor + 8;
    if (i32(count) > 0) {
        if (count >= size)
            return 0;
        needed += 8ull * count;
        for (u32 c = 0; c < count; ++c) {
            u32 length = 0;
            if (!packet.next_u32(length) || length >= size || !packet.skip(length))
                return 0;
            needed += (u64(length) + 8) & ~u64(7);
        }
    }
    if (needed > VORBIS_BUFFER_BOUND)
        return 0;
    u32 bytes = VORBIS_FIRST_BUFFER;
    while (bytes < needed)
        bytes *= 2;
    return bytes;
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
