// A non-owning view of a bone pose, the form every pose operation takes, and the callback through which pose
// modifiers act on a blender's layered pose.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class CurveValueTable;

struct PoseView {
    u32 bone_count = 0;
    Quaternion *rotations = nullptr; // bone-local, x y z w
    Vector3 *positions = nullptr;
    Vector3 *scales = nullptr;
    CurveValueTable *curves = nullptr;
};

// Called by a blender for each animation it blends: (context, the animation's sampled pose, the layered pose it may
// change, the layer weight). A callback without a function is never called.
struct BlendCallback {
    using Function = void (*)(void *context, const PoseView &sampled, PoseView &layered, f32 layer_weight);
    Function function = nullptr;
    alignas(8) u8 context[24] = {};
};

} // namespace ironfern
