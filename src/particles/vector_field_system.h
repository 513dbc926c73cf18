// A world's vector fields, as the engine has them before vector fields exist: no field is ever made, so update
// evaluates nothing, draws no lines and no id finds a field. Made and destroyed by its world from the world's allocator; main thread.
// The vector-field subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"
#include "foundation/math_types.h"

namespace ironfern {

class LineObjectManager;
class World;
struct VectorField;

class VectorFieldSystem : public InstanceCounter<VectorFieldSystem> {
public:
    VectorFieldSystem(World &, LineObjectManager &) {}
    void update(f32) {}
    const VectorField *find(u32 /*field_id*/) const { return nullptr; }
    // n samples of the field at n positions, within the box of the request.
    void evaluate(const VectorField *, const Vector3 & /*box_min*/, const Vector3 & /*box_max*/,
                  const Vector4 * /*positions*/, u32 /*n*/, Vector4 * /*out_samples*/) const
    {
    }
};

} // namespace ironfern
