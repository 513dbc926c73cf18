// The render side of a light: the description its game-side Light reports whole, where it sits (a node of a
// render-side scene graph, or its own pose when free-standing) and its material. The render world makes, updates and
// culls these on the renderer thread and keeps them in its light list; until the render world exists only the
// fields are here, so the code that reads lights (the global light choice) and tests can build them in memory.
// Plain data, renderer thread.
#pragma once

#include "foundation/math_types.h"
#include "render/light.h"
#include "render/render_object.h"

namespace ironfern {

class SceneGraph;

class RenderLight : public RenderObject {
public:
    static constexpr i32 FREE_STANDING = -1;
    static constexpr u32 CASTS_SHADOWS = 0x1u;
    static constexpr u32 DISABLED = 0x2u;
    static constexpr u32 BAKED = 0x4u;
    static constexpr u32 TYPE_DIRECTIONAL = 3;

    RenderLight() : RenderObject(RENDER_OBJECT_TYPE_LIGHT) {}

    // The scene graph's world matrix of the node; the light's own pose when free-standing, without a scene graph or
    // with a node the graph lacks.
    const Matrix4x4 &world_matrix() const;

    i32 node = FREE_STANDING;
    u32 scene_graph_handle = 0xffffffffu;
    const SceneGraph *scene_graph = nullptr;
    Matrix4x4 pose = Matrix4x4::identity();
    LightDescription description;
    const void *material = nullptr; // the render-side material, null for none
};

} // namespace ironfern
