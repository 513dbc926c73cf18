// Wind on rigid bodies: drag against the wind sampled at each awake body, queued for every substep of the next
// update. One frame of it never pushes a light body past the wind's own speed.
#include "physics/simulated_physics_world.h"

#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/vector_field_sampler.h"
#include "physics/wind_drag.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_shape.h"

#include <cmath>

namespace ironfern {
namespace simulated_physics_world_wind_detail {

bool finite(const Vector4 &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace simulated_physics_world_wind_detail

void SimulatedPhysicsWorld::apply_wind(const VectorField &field, const CollisionFilter &filter)
{
    apply_rigid_body_wind(field, filter);
    m_clothing->apply_wind(m_wind_sampler, field);
}

void SimulatedPhysicsWorld::apply_rigid_body_wind(const VectorField &field, const CollisionFilter &filter)
{
    namespace wind = simulated_physics_world_wind_detail;
    if (m_awake.empty() || !m_wind_sampler)
        return;
    TempAllocator scratch;
    const u32 n = m_awake.size();
    Array<Vector4> positions(scratch);
    Array<Vector4> samples(scratch);
    // The body and its velocity are read while the centre of mass brings the body into the cache.
    Array<PxRigidBody *> bodies(scratch);
    Array<PxVec3> velocities(scratch);
    positions.resize(n);
    samples.resize(n);
    bodies.resize(n);
    velocities.resize(n);
    Vector3 low = {0.0f, 0.0f, 0.0f}, high = {0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < n; ++i) {
        const Vector3 c = m_awake[i]->world_center_of_mass();
        PxRigidBody *body = m_awake[i]->rigid ? m_awake[i]->rigid->is<PxRigidBody>() : nullptr;
        bodies[i] = body;
        velocities[i] = body ? body->getLinearVelocity() : PxVec3(0.0f, 0.0f, 0.0f);
        positions[i] = {c.x, c.y, c.z, 1.0f};
        samples[i] = {0.0f, 0.0f, 0.0f, 0.0f};
        low = i ? Vector3{std::fmin(low.x, c.x), std::fmin(low.y, c.y), std::fmin(low.z, c.z)} : c;
        high = i ? Vector3{std::fmax(high.x, c.x), std::fmax(high.y, c.y), std::fmax(high.z, c.z)} : c;
    }
    m_wind_sampler->evaluate(&field, low, high, positions.data(), n, samples.data());

    const f32 frame = f32(m_settings.max_substeps) / f32(m_settings.step_frequency);
    PxShape *shapes[16];
    for (u32 i = 0; i < n; ++i) {
        Actor *actor = m_awake[i];
        PxRigidBody *body = bodies[i];
        // A broken sample would queue forces that poison the body for good.
        if (!body || !wind::finite(samples[i]))
            continue;
        const PxVec3 velocity = velocities[i];
        const PxVec3 relative = PxVec3(samples[i].x, samples[i].y, samples[i].z) - velocity;
        const f32 speed = relative.magnitude();
        if (!std::isfinite(speed) || speed == 0.0f)
            continue;
        const PxVec3 direction = relative * (1.0f / speed);
        const Vector3 centre = {positions[i].x, positions[i].y, positions[i].z};
        const PhysicsHandle handle = m_actors.handle(actor);
        const u32 first = m_forces.size();
        f32 total = 0.0f;
        const PxU32 shape_count = body->getNbShapes();
        for (PxU32 start = 0; start < shape_count; start += 16) {
            const PxU32 got = body->getShapes(shapes, 16, start);
            for (PxU32 s = 0; s < got; ++s) {
                if (!wind_reaches(filter, shapes[s]->getSimulationFilterData()))
                    continue;
                const WindDrag drag = wind_drag(shapes[s]->getGeometry());
                if (drag.area == 0.0f)
                    continue;
                const f32 force = wind_force(drag, speed);
                total += force;
                queue_force(handle, {direction.x * force, direction.y * force, direction.z * force},
                            {centre.x, centre.y, centre.z + drag.height * 0.5f});
            }
        }
        // The speed the forces would give the body over the frame's substeps: above the wind's, they are cut back
        // to reach it.
        const f32 limit = frame * (total / body->getMass());
        if (speed < limit) {
            const f32 cut = speed / limit;
            for (u32 f = first; f < m_forces.size(); ++f)
                m_forces[f].force = {m_forces[f].force.x * cut, m_forces[f].force.y * cut, m_forces[f].force.z * cut};
        }
    }
}

} // namespace ironfern
