// Scaling an existing rigid actor in place: its shapes (with the per-shape factors of its local poses), its mass at
// the density it had, and the joints attached to it. Used to fit the ready-made actors of a unit's physics instance
// to the unit's scale when they are placed and to undo that when they are taken out. Main thread; the actor must
// not be in a simulation step in flight. Nothing fails: components too close to zero are clamped with a warning.
//   const Vector3 applied = scale_actor(rigid, {2, 2, 2});  ...  scale_actor(rigid, {1 / applied.x, ...});
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class PxRigidActor;

// The smallest magnitude a scale component may have.
inline constexpr f32 SMALLEST_ACTOR_SCALE = 1e-5f;

// Scales the actor's shapes by scale and returns the scale applied: components below SMALLEST_ACTOR_SCALE in
// magnitude become it (keeping their sign), one warning each. Exactly (1, 1, 1) changes nothing. Sphere radii take
// the cube root of the scale's volume, boxes and translations the shape factors, capsules keep their total length
// along x and take the mean of y and z for their radius; mesh scales are set to the factors (not multiplied), so
// undoing and redoing a scale ends where the first one did; planes and height fields stay as they are.
Vector3 scale_actor(PxRigidActor &actor, const Vector3 &scale);

} // namespace ironfern
