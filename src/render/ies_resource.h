// The "ies" resource: a light profile baked offline into one row of R16F texels, placed in the texture atlas named
// "ies_atlas" under the resource's name so that shaders sample every loaded profile from one texture. Lights that
// name a profile find its slot in the atlas, and its cone through ies_profile_cone.
// File layout (little-endian, offsets from the first byte):
//    0 u32  not interpreted
//    4 f32  largest vertical angle, radians: the widest angle at which the profile emits light
//    8 u32  texel offset: where the row starts
//   12 u32  texel count: the row's width in texels (2 bytes each)
// Threads: load on the resource loader's thread (reads and checks only); bring_in and bring_out on the main thread
// (the atlas item goes in and out there); unload on the main thread. A profile whose row lies outside its bytes is
// loaded all the same, without a slot, with an error naming it; so is one that finds no atlas, a refusing atlas or
// no free slot (no message then).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

inline constexpr u64 IES_RESOURCE_TYPE = 0x8f7d5a2c0f967655ull;
// What marks an atlas slot's user data as a light profile.
inline constexpr u32 IES_PROFILE_TAG = 0x313ebdefu;
inline constexpr u32 IES_HEADER_SIZE = 16;

// The atlas user data of a profile: the tag, then the profile's bytes.
struct IesProfileRef {
    u32 tag;
    u32 padding;
    const u8 *profile;
};
static_assert(sizeof(IesProfileRef) == 16, "an atlas slot's user data is two 64-bit words");

struct IesResource {
    u64 name;
    u8 *profile;
    u64 size;
    bool row_fits;  // the texel row lies inside the bytes
    bool in_atlas;  // an atlas slot holds it (between bring_in and bring_out)
};

struct IesCone {
    bool narrow;
    f32 angle;
};

// Resource callbacks. load never refuses a resource the stream could give whole.
void *ies_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);
void ies_resource_bring_in(void *user_data, void *resource);
void ies_resource_bring_out(void *user_data, void *resource);
void ies_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

// The cone a profile covers: {largest angle <= pi/3 (also when it is not a number), twice the largest angle}; a null
// reference, or one whose tag is not IES_PROFILE_TAG, gives {false, 3.14159}.
IesCone ies_profile_cone(const IesProfileRef *ref);

} // namespace ironfern
