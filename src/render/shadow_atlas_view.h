// One shadow view an atlased shadow map publishes for the lighting modifiers: where in the atlas a world position
// lands, the pose the view was drawn from and its depth bias. A light owns one such view (six for an omni light, one
// per cube face); a consumer reads a view only while `active` is set, since the matrix and the bias are left over
// from an earlier run otherwise. Plain value: written on the renderer thread by the modifier that owns the array,
// read later on the same thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

struct ShadowView {
    // Row-vector matrix from a world position to atlas texture coordinates (x and y over the whole atlas) and depth.
    Matrix4x4 world_to_atlas;
    // World pose of the light, or of the cube face for an omni light.
    Matrix4x4 pose;
    // World-space depth bias.
    f32 depth_bias;
    // 1 when the view was drawn into the atlas in the last run.
    u8 active;
};

} // namespace ironfern
