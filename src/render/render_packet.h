// The header every recorded packet starts with, for render contexts and resource contexts alike: a singly linked
// chain in recording order. Packets live in a tagged-heap allocator and are freed with its tag, never one by one.
// The payload follows the header at payload_offset (always 24). Plain data, written by the recording thread only.
// A packet whose memory could not be had is simply not recorded (the recorder logs it).
#pragma once

#include "foundation/allocator.h"
#include "foundation/types.h"

namespace ironfern {

struct RenderPacket {
    RenderPacket *next;
    u32 kind;
    u32 size;           // header included
    u32 payload_offset; // 24
    u32 padding;

    char *payload() { return reinterpret_cast<char *>(this) + payload_offset; }
};

static_assert(sizeof(RenderPacket) == 24);

// A packet of kind with room for payload_size bytes, unlinked, from allocator (8-aligned, size rounded up to 8);
// null when the total does not fit the header's 32-bit size, there is no allocator, or the memory cannot be had.
// The header of a packet of `total` bytes (header included) placed at `memory`; null stays null.
inline RenderPacket *start_render_packet(void *memory, u32 kind, u64 total)
{
    auto *packet = static_cast<RenderPacket *>(memory);
    if (packet)
        *packet = {nullptr, kind, u32(total), sizeof(RenderPacket), 0};
    return packet;
}

inline RenderPacket *allocate_render_packet(Allocator *allocator, u32 kind, u64 payload_size)
{
    const u64 total = sizeof(RenderPacket) + payload_size;
    if (total > 0xffffffffull || !allocator)
        return nullptr;
    return start_render_packet(allocator->allocate((total + 7) & ~u64(7), 8).pointer, kind, total);
}

} // namespace ironfern
