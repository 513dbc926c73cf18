// Stand-ins for the joint operations that actor scaling and instance placement call, until the joint code is in:
// without joints there is nothing to scale or place.
#include "physics/actor_scaling.h"

namespace ironfern {

void scale_actor_joints(PxRigidActor &, const Vector3 &) {}

void place_instance_joint(PxBase &, const Matrix4x4 &) {}

} // namespace ironfern
