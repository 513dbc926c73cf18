// Wind on rigid bodies: drag against the wind sampled at each awake body, queued for every substep of the next
// update. One frame of it never pushes a light body past the wind's own speed.
#include "physics/simulated_physics_world.h"

#include "physics/actor.h"
#include "physics/vector_field_sampler.h"
#include "physics/wind_drag.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_rigid_body_ext.h"
#include "platform/physx/px_shape.h"

#include <cmath>
#include <limits>

namespace ironfern {
namespace simulated_physics_world_wind_detail {

bool finite(const Vector4 &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The bounds of the centres, a number winning over a NaN: from infinities, as single min and max instructions (a
// comparison with a NaN keeps the bound), and NaN where no centre had a number.
inline f32 least(f32 bound, f32 c)
{
    return c < bound ? c : bound;
}
inline f32 most(f32 bound, f32 c)
{
    return c > bound ? c : bound;
}
inline void settle(f32 &low, f32 &high)
{
    if (low > high)
        low = high = std::numeric_limits<f32>::quiet_NaN();
}

// Each shape of the body with drag, in shape order.
template <class F> void for_each_wind_shape(const PxRigidBody &body, F &&f)
{
    PxShape *shapes[16];
    const PxU32 count = body.getNbShapes();
    for (PxU32 start = 0; start < count; start += 16) {
        const PxU32 got = body.getShapes(shapes, 16, start);
        for (PxU32 s = 0; s < got; ++s) {
            const WindDrag drag = wind_drag(shapes[s]->getGeometry());
            if (drag.area != 0.0f)
                f(wind_shape(drag, shapes[s]->getSimulationFilterData()));
        }
    }
}

template <class Kept> void read_wind_shapes(Kept &kept, const PxRigidBody &body, u64 stamp)
{
    u32 count = 0;
    for_each_wind_shape(body, [&](const WindShape &shape) {
        if (count < Kept::WIND_SHAPES)
            kept.shapes[count] = shape;
        count = count < Kept::WIND_SHAPES + 1 ? count + 1 : count;
    });
    kept.count = count;
    kept.stamp = stamp;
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
    const u32 n = m_awake.size();
    Array<PxRigidBodyReading> &readings = m_wind_readings;
    Array<Vector4> &positions = m_wind_positions;
    Array<Vector4> &samples = m_wind_samples;
    readings.resize(n);
    positions.resize(n);
    samples.resize(n);
    PxRigidBodyExt::readBodies(m_awake_bodies.data(), n, readings.data());
    constexpr f32 INF = std::numeric_limits<f32>::infinity();
    Vector3 low = {INF, INF, INF}, high = {-INF, -INF, -INF};
    for (u32 i = 0; i < n; ++i) {
        const PxVec3 &p = readings[i].cmass_position;
        const Vector3 c = m_awake_bodies[i] ? Vector3{p.x, p.y, p.z} : m_awake[i]->world_center_of_mass();
        positions[i] = {c.x, c.y, c.z, 1.0f};
        samples[i] = {0.0f, 0.0f, 0.0f, 0.0f};
        low = {wind::least(low.x, c.x), wind::least(low.y, c.y), wind::least(low.z, c.z)};
        high = {wind::most(high.x, c.x), wind::most(high.y, c.y), wind::most(high.z, c.z)};
    }
    wind::settle(low.x, high.x);
    wind::settle(low.y, high.y);
    wind::settle(low.z, high.z);
    m_wind_sampler->evaluate(&field, low, high, positions.data(), n, samples.data());

    const f32 frame = f32(m_settings.max_substeps) / f32(m_settings.step_frequency);
    // The forces are written straight into the queue's arrays, sized for the kept shapes of every body up front
    // (further room is made only for a body with more shapes than are kept) and cut to what was written at the end:
    // a push per force would load each array's size again after every store.
    const u32 first_queued = m_forces.size();
    u32 end = first_queued;
    QueuedForce *queued = nullptr;
    PxRigidDynamic **queued_bodies = nullptr;
    PxVec3 *queued_values = nullptr, *queued_points = nullptr;
    auto make_room = [&](u32 more) {
        if (end + more <= m_forces.size() && queued)
            return;
        const u32 size = end + more > m_forces.size() ? end + more : m_forces.size();
        m_forces.resize(size);
        m_force_bodies.resize(size);
        m_force_values.resize(size);
        m_force_points.resize(size);
        queued = m_forces.data();
        queued_bodies = m_force_bodies.data();
        queued_values = m_force_values.data();
        queued_points = m_force_points.data();
    };
    make_room(n * AwakeWind::WIND_SHAPES);
    for (u32 i = 0; i < n; ++i) {
        PxRigidDynamic *body = m_awake_bodies[i];
        // A broken sample would queue forces that poison the body for good.
        if (!body || !wind::finite(samples[i]))
            continue;
        const PxRigidBodyReading &reading = readings[i];
        const PxVec3 relative = PxVec3(samples[i].x, samples[i].y, samples[i].z) - reading.linear_velocity;
        const f32 speed = relative.magnitude();
        if (!std::isfinite(speed) || speed == 0.0f)
            continue;
        AwakeWind &kept = m_awake_wind[i];
        if (kept.stamp != reading.shape_stamp)
            wind::read_wind_shapes(kept, *body, reading.shape_stamp);
        if (kept.handle.id == PhysicsHandle::NO_ID)
            kept.handle = m_actors.handle(m_awake[i]);
        const PxVec3 direction = relative * (1.0f / speed);
        const Vector3 centre = {positions[i].x, positions[i].y, positions[i].z};
        const u32 first = end;
        f32 total = 0.0f;
        auto push = [&](const WindShape &shape) {
            if (!wind_reaches(filter, shape))
                return;
            const f32 force = wind_force(shape.drag, speed);
            total += force;
            const Vector3 value = {direction.x * force, direction.y * force, direction.z * force};
            const Vector3 point = {centre.x, centre.y, centre.z + shape.drag.height * 0.5f};
            queued[end] = {kept.handle, value, point};
            queued_bodies[end] = body;
            queued_values[end] = PxVec3(value.x, value.y, value.z);
            queued_points[end] = PxVec3(point.x, point.y, point.z);
            ++end;
        };
        if (kept.count <= AwakeWind::WIND_SHAPES) {
            for (u32 s = 0; s < kept.count; ++s)
                push(kept.shapes[s]);
        } else {
            make_room(body->getNbShapes() + (n - 1 - i) * AwakeWind::WIND_SHAPES);
            wind::for_each_wind_shape(*body, push);
        }
        // The speed the forces would give the body over the frame's substeps: above the wind's, they are cut back
        // to reach it.
        const f32 limit = frame * (total / reading.mass);
        if (speed < limit)
            scale_queued_forces(first, end, speed / limit);
    }
    m_forces.resize(end);
    m_force_bodies.resize(end);
    m_force_values.resize(end);
    m_force_points.resize(end);
    hold_queued_forces(first_queued);
}

} // namespace ironfern
