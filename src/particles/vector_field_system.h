// A world's vector fields, as the engine has them before vector fields exist: no field is ever made, so update
// evaluates nothing and draws no lines. Made and destroyed by its world from the world's allocator; main thread.
// The vector-field subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class LineObjectManager;
class World;

class VectorFieldSystem : public InstanceCounter<VectorFieldSystem> {
public:
    VectorFieldSystem(World &, LineObjectManager &) {}
    void update(f32) {}
};

} // namespace ironfern
