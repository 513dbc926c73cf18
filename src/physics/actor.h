// One rigid actor of a physics world, as far as the code outside physics sees it: the binding that makes a
// component actor follow an entity. The physics world owns the record from create_actor to destroy_actor; the
// actor component fills the binding right after creation, on the main thread, and the world reads it when it
// pushes kinematic poses and writes simulated ones back. With physics off no actor is ever made. The physics
// subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class SceneGraphComponent;
class TransformComponent;

struct Actor {
    // Either the transform (bound to the entity's transform) or the scene-graph component (bound to node_index of
    // the entity's graph) is set; both null for actors that follow no entity.
    TransformComponent *transform_component = nullptr;
    SceneGraphComponent *scene_graph_component = nullptr;
    u32 entity = 0;
    u32 node_index = 0;
};

} // namespace ironfern
