// What an actor bound to an entity follows and moves: the entity's transform, or one node of the entity's scene
// graph. The entity library's components implement it. Main thread only.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class EntityPoses {
public:
    // The world matrix the entity's actor follows, null when the entity has none; node is the node of a scene
    // graph and means nothing to a plain transform.
    virtual const Matrix4x4 *entity_world(u32 entity, u32 node) const = 0;
    virtual void set_entity_world_pose(u32 entity, u32 node, const Quaternion &rotation, const Vector3 &position) = 0;

protected:
    ~EntityPoses() = default;
};

} // namespace ironfern
