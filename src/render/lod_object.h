// The game-side level-of-detail object of a unit: a copy of its description's bounds, culling flags and node, and
// the description itself (steps of the unit's mesh indices). The unit makes one per description, registers it with
// the world's RenderWorldProxy together with the unit's meshes, and frees it. Main thread only. The choice of
// steps is the render side's, which comes with the render world; visibility changes are posted to it.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class SceneGraph;
class StateReflectionStream;
struct LODDescription;

class LODObject {
public:
    explicit LODObject(const LODDescription &description);
    LODObject(const LODObject &) = delete;
    LODObject &operator=(const LODObject &) = delete;

    // Posted to the render side (sub-operation 0); nothing is kept here.
    void set_visibility(u8 visible);
    u32 name() const;

    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    const LODDescription *description;
    f32 bounding_volume[7];
    u32 culling_flags;
    const SceneGraph *scene_graph = nullptr;
    u32 node;
};

} // namespace ironfern
