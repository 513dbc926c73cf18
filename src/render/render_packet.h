// The header every recorded packet starts with, for render contexts and resource contexts alike: a singly linked
// chain in recording order. Packets live in a tagged-heap allocator and are freed with its tag, never one by one.
// The payload follows the header at payload_offset (always 24). Plain data, written by the recording thread only.
// A packet whose memory could not be had is simply not recorded (the recorder logs it).
#pragma once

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

} // namespace ironfern
