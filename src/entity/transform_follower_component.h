// A component whose instances keep something of their own under their entity's world transform (a whole unit, for
// one): the transform component tells it each time an instance's entity is placed anew. The world makes the one
// component that follows and hands it to the transform component. Main thread only.
#pragma once

#include "entity/single_instance_component_manager.h"

namespace ironfern {

struct Matrix4x4;

class TransformFollowerComponent : public SingleInstanceComponentManager {
public:
    using SingleInstanceComponentManager::SingleInstanceComponentManager;

    // The instance's entity now stands at world.
    virtual void transform_changed(u32 instance, const Matrix4x4 &world) = 0;
};

} // namespace ironfern
