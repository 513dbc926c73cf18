/*
 * Reads header fields and table entries straight from the stored bytes of a clip. The sections lie
 * back to back, so each start follows from the counts before it.
 */
#include "animation/animation_resource.h"

#include <cstring>

namespace ironfern {

namespace animation_resource_detail {

template <class T> T read_field(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

} // namespace animation_resource_detail

using animation_resource_detail::read_field;

u32 AnimationResource::bone_count() const { return read_field<u32>(bytes() + BONE_COUNT_OFFSET); }
f32 AnimationResource::length() const { return read_field<f32>(bytes() + LENGTH_OFFSET); }
u32 AnimationResource::block_offset() const { return read_field<u32>(bytes() + BLOCK_OFFSET_OFFSET); }
u32 AnimationResource::curve_count() const { return read_field<u32>(bytes() + CURVE_COUNT_OFFSET); }
u32 AnimationResource::event_count() const { return read_field<u32>(bytes() + EVENT_COUNT_OFFSET); }

AnimationResource::Sections AnimationResource::sections() const
{
    const u8 *events = bytes() + HEADER_SIZE;
    // With 2 events and 3 curves the events start at byte 32, the curve keys at 48 and the key
    // data at 72.
    const u8 *curve_keys = events + u64(event_count()) * 8;
    return {events, curve_keys, curve_keys + u64(curve_count()) * 8};
}

// No range test: i must be below event_count().
AnimationEvent AnimationResource::event(u32 i) const
{
    const u8 *p = bytes() + HEADER_SIZE + u64(i) * 8;
    return {read_field<f32>(p), read_field<u32>(p + 4)};
}

} // namespace ironfern
