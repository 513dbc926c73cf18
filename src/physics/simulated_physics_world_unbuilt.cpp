// What the simulated world does not do yet, in one place: each answers as for a missing object, so callers take
// their no-object paths (no hit, nothing drawn).
#include "physics/simulated_physics_world.h"

namespace ironfern {

// Particle collision against the scene: comes with the particles' physics collision.
bool SimulatedPhysicsWorld::particle_raycast(const Vector3 &, const Vector3 &, u32, ParticleRaycastHit &)
{
    return false;
}

void SimulatedPhysicsWorld::fill_height_grid(u64, f32) {}

} // namespace ironfern
