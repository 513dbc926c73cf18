// One cullable object in packed form: how an object goes into and comes out of a culling store, and how a culling set
// keeps an object while it is hidden. A plain value; any thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

// Culling flags (the low byte of a store's flags word). Bit 1 means nothing to culling.
constexpr u32 CULLING_FLAG_ACTIVE = 0x1;
// Kept as visible by every culling pass, and a candidate of every occluder search.
constexpr u32 CULLING_FLAG_NEVER_CULLED = 0x4;

struct CullableObject {
    // Rows 0-2 the x, y and z axes (scale included), row 3 the translation.
    Matrix4x4 pose;
    // Local bounding box; the store writes 1.0 as the fourth components.
    Vector4 min;
    Vector4 max;
    // Not read or written by culling.
    f32 spare[4];
    u32 type_word;
    u32 id;
    u8 flags;
};

} // namespace ironfern
