// The data of an "animation" resource, used in place: the resource manager keeps the bytes exactly as stored and
// nothing is loaded or converted. Every field is little-endian and read with unaligned copies. Clips are checked
// once where they enter the system (check_animation_resource); decoding then trusts them.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// One entry of a clip's event table: {f32 time in seconds, u32 IdString32 event id}, ascending by time.
// The query answer "none" reads as {0, 0}.
struct AnimationEvent {
    f32 time;
    u32 id;
};

struct AnimationResource {
    static constexpr u64 RESOURCE_TYPE = 0x931e336d7646cc26ull; // IdString64("animation")
    static constexpr u32 HEADER_SIZE = 32;

    // Byte offsets of the header fields.
    static constexpr u32 BONE_COUNT_OFFSET = 4;
    static constexpr u32 LENGTH_OFFSET = 8;
    static constexpr u32 BLOCK_OFFSET_OFFSET = 12;
    static constexpr u32 CURVE_COUNT_OFFSET = 16;
    static constexpr u32 EVENT_COUNT_OFFSET = 20;

    struct Sections {
        const u8 *event_table;    // event count × 8 bytes
        const u8 *curve_keys;     // curve count × u64
        const u8 *key_data;       // initial-value block, then the key stream
    };

    const u8 *bytes() const { return reinterpret_cast<const u8 *>(this); }
    u32 bone_count() const;
    f32 length() const;
    u32 block_offset() const;
    u32 curve_count() const;
    u32 event_count() const;
    Sections sections() const;
    // Event i of the table (unaligned read).
    AnimationEvent event(u32 i) const;

    // Clip event queries of timed transitions; a result of none is {0, 0}.
    static AnimationEvent nearest_event(const AnimationResource &clip, f32 time, bool loop);
    static AnimationEvent next_event(const AnimationResource &clip, f32 time, bool loop);
    static AnimationEvent find_event(const AnimationResource &clip, u32 event_id, f32 time, bool loop);
};

// Checks the header, tables, initial-value block and every record of the key stream of `size` bytes (bone and
// curve indices below the counts, records inside the buffer, an end record, packed rotations that decode to a
// real square root). False: the clip must not be decoded; `name` is used in the message (category "Animation").
bool check_animation_resource(const void *data, u64 size, const char *name);

// Load callback of the "animation" resource type: the bytes as stored, or null (logged) for a clip the check refuses.
class Allocator;
class StreamReader;
void *load_animation_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *context);

} // namespace ironfern
