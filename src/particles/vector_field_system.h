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
    virtual ~VectorFieldSystem() = default;
    // The field of that name, made empty when there is none yet; null while no field can be made. A test or tool may
    // lend another system to answer these lookups (null takes them back); a lent one is not owned.
    virtual VectorField *find_or_create(u32 name) { return m_lent ? m_lent->find_or_create(name) : nullptr; }
    void lend_lookups(VectorFieldSystem *lent) { m_lent = lent; }
    void update(f32) {}
    const VectorField *find(u32 /*field_id*/) const { return nullptr; }
    // n samples of the field at n positions, within the box of the request.
    void evaluate(const VectorField *, const Vector3 & /*box_min*/, const Vector3 & /*box_max*/,
                  const Vector4 * /*positions*/, u32 /*n*/, Vector4 * /*out_samples*/) const
    {
    }

private:
    VectorFieldSystem *m_lent = nullptr;
};

} // namespace ironfern
