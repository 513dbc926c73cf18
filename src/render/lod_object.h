// The game-side level-of-detail object of a unit: a copy of its description's bounds, culling flags and node, and
// the description itself (steps of the unit's mesh indices). The unit makes one per description after its meshes,
// registers it with the world's RenderWorldProxy together with the unit's meshes, and frees it. The choice of steps
// is the render side's (RenderLODObject); the setters post their changes to it:
//
//   sub-op  list           size  data after the type id and handle
//   0       create list    40    u32 culling flags of the description, u8 visible
//   1       update list 0  36    i32 static select (-1: by screen size)
//   2       update list 0  60    f32 min[3], f32 max[3], f32 radius
//   3       update list 0  40    u32 scene-graph render handle, u32 node
//
// An object that is not registered, or that a disabled proxy registered (no stream link then), posts nothing.
// Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class SceneGraph;
class StateReflectionStream;
struct LODDescription;

enum LODObjectMessage : u32 {
    LOD_SET_VISIBILITY = 0,
    LOD_SET_STATIC_SELECT = 1,
    LOD_SET_BOUNDING_VOLUME = 2,
    LOD_SET_ORIENTATION_NODE = 3,
};

class LODObject {
public:
    static constexpr i32 SELECT_BY_SCREEN_SIZE = -1;

    explicit LODObject(const LODDescription &description);
    LODObject(const LODObject &) = delete;
    LODObject &operator=(const LODObject &) = delete;

    // Posted with the description's culling flags; nothing is kept here.
    void set_visibility(u8 visible);
    // Step forced by script, or -1 to choose by screen size. A step the description does not have is warned
    // about and posted as -1.
    void set_static_select(i32 step);
    // The render side's bounds and radius; the copy here (bounding_volume) stays as it was.
    void set_bounding_volume(const f32 (&min)[3], const f32 (&max)[3], f32 radius);
    // The node of graph that places the object from now on (graph's render handle is posted).
    void set_orientation_node(const SceneGraph &graph, u32 node);

    u32 name() const;
    u32 step_count() const;
    bool can_post() const { return handle != -1 && stream_link && *stream_link; }

    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    const LODDescription *description;
    f32 bounding_volume[7];
    u32 culling_flags;
    const SceneGraph *scene_graph = nullptr;
    u32 node;

private:
    // data_size zeroed bytes after the type id and handle, in the create list or update list 0.
    char *post(u32 operation, u32 data_size, bool create_list);
};

} // namespace ironfern
