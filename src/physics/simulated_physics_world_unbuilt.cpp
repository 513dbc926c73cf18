// What the simulated world does not do yet, in one place: each answers as for a missing object, so callers take
// their no-object paths (no hit, no clothing, nothing drawn).
#include "physics/simulated_physics_world.h"

namespace ironfern {

// Clothing: no Linux build has an APEX scene, so there is no clothing to simulate, make, release or show.
void SimulatedPhysicsWorld::update_clothing(f32) {}

Cloth *SimulatedPhysicsWorld::create_clothing(const u8 *, u32, SceneGraph &, MeshObject *)
{
    return nullptr;
}

void SimulatedPhysicsWorld::destroy_clothing(Cloth *) {}

ApexRenderer *SimulatedPhysicsWorld::clothing_renderer()
{
    return nullptr;
}

void SimulatedPhysicsWorld::set_observer(const Matrix4x4 &) {}

// Wind from vector fields, with the queued forces it feeds: comes with the wind of scripts.
void SimulatedPhysicsWorld::apply_wind(const VectorField &, const CollisionFilter &) {}

// Particle collision against the scene: comes with the particles' physics collision.
bool SimulatedPhysicsWorld::particle_raycast(const Vector3 &, const Vector3 &, u32, ParticleRaycastHit &)
{
    return false;
}

void SimulatedPhysicsWorld::fill_height_grid(u64, f32) {}

// The debug lines reach the render side with the physics debug drawing.
void SimulatedPhysicsWorld::draw_debug_lines(RenderWorldProxy &) {}

} // namespace ironfern
