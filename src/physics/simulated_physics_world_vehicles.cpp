// The world's vehicles: creation from a unit resource's description over the unit's chassis actor, the per-substep
// update (smoothed inputs, one batch of suspension rays, the drive), the friction of tire types on the vehicle
// surface materials, and what the unit's pose write-back reads.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_template.h"
#include "physics/engine_filter.h"
#include "physics/physics_properties.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/vehicle.h"
#include "physics/vehicle_description_view.h"
#include "platform/physx/px_scene.h"
#include "scene/scene_graph.h"

#include <algorithm>
#include <cmath>

namespace ironfern {
namespace simulated_physics_world_vehicles_detail {

const char CATEGORY[] = "Physics";
constexpr f32 MIN_SCALE = 0.000001f;
constexpr u32 MAX_SHAPES = 256;

// The suspension rays block on shapes that are of a collision type the vehicle itself is not.
PxQueryHitType::Enum suspension_prefilter(const PxFilterData &query, const PxFilterData &shape)
{
    const u64 mask = (u64(query.word2) | u64(query.word3) << 32) & (u64(shape.word0) | u64(shape.word1) << 32);
    return (mask & FILTER_TYPE_BITS) != 0 ? PxQueryHitType::eBLOCK : PxQueryHitType::eNONE;
}

f32 row_length(const Matrix4x4 &m, u32 row)
{
    const f32 *r = m.m + row * 4;
    return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
}

PxVec3 px(const Vector3 &v)
{
    return {v.x, v.y, v.z};
}

// The chassis node's pose without its scale: rows 0 and 1 orthonormalised, z their cross product.
PxTransform start_transform(const Matrix4x4 &m)
{
    PxVec3 x(m.m[0], m.m[1], m.m[2]);
    const f32 lx = x.magnitude();
    x = lx < 0.0001f ? PxVec3(0.0f) : x * (1.0f / lx);
    PxVec3 y(m.m[4], m.m[5], m.m[6]);
    y -= x * x.dot(y);
    const f32 ly = y.magnitude();
    y = ly < 0.0001f ? PxVec3(0.0f) : y * (1.0f / ly);
    const PxVec3 z = x.cross(y);
    PxMat33 rotation(x, y, z);
    PxQuat q(rotation);
    if (!q.isUnit())
        q = PxQuat();
    return PxTransform(PxVec3(m.m[12], m.m[13], m.m[14]), q.getNormalized());
}

// The size of a shape's axis-aligned bounds in its own frame: a convex mesh's vertices without the mesh scale;
// boxes, spheres and capsules (along x) by their dimensions; zero for anything else.
PxVec3 shape_extents(const PxShape *shape)
{
    if (!shape)
        return PxVec3(0.0f);
    PxConvexMeshGeometry convex;
    if (shape->getConvexMeshGeometry(convex) && convex.convexMesh) {
        const PxVec3 *v = convex.convexMesh->getVertices();
        const PxU32 n = convex.convexMesh->getNbVertices();
        if (n == 0 || !v)
            return PxVec3(0.0f);
        PxVec3 lo = v[0], hi = v[0];
        for (PxU32 i = 1; i < n; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[i][a]);
                hi[a] = std::max(hi[a], v[i][a]);
            }
        return hi - lo;
    }
    PxBoxGeometry box;
    if (shape->getBoxGeometry(box))
        return box.halfExtents * 2.0f;
    PxSphereGeometry sphere;
    if (shape->getSphereGeometry(sphere))
        return PxVec3(sphere.radius * 2.0f);
    PxCapsuleGeometry capsule;
    if (shape->getCapsuleGeometry(capsule))
        return PxVec3((capsule.radius + capsule.halfHeight) * 2.0f, capsule.radius * 2.0f, capsule.radius * 2.0f);
    return PxVec3(0.0f);
}

PxVec3 chassis_inertia(const VehicleDescriptionView &d, const PxVec3 &size)
{
    if (d.inertia.x > 0.0f && d.inertia.y > 0.0f && d.inertia.z > 0.0f)
        return px(d.inertia);
    const f32 k = d.chassis_mass * d.inertia_factor;
    const PxVec3 a = d.per_axis_inertia_scale_given ? px(d.inertia_scale) : PxVec3(1.0f, 1.0f, d.up_inertia_scale);
    return {(size.y * size.y + size.z * size.z) * k * a.x, (size.x * size.x + size.z * size.z) * k * a.y,
            (size.x * size.x + size.y * size.y) * k * a.z};
}

PxVehicleConcreteType::Enum drive_type(u32 kind)
{
    if (kind == VEHICLE_NWHEELED)
        return PxVehicleConcreteType::eVehicleDriveNW;
    return kind == VEHICLE_TANK ? PxVehicleConcreteType::eVehicleDriveTank : PxVehicleConcreteType::eVehicleDrive4W;
}

bool refuse_actor(const VehicleDescriptionView &d, u64 unit_name)
{
    log_error(CATEGORY,
              format_message("Vehicle `%s` actor `%s` is not rigid_dynamic in `%s`. This vehicle can't be "
                             "created!",
                             format_id32(IdString32::from_id(d.name)), format_id32(IdString32::from_id(d.actor)),
                             format_id64(IdString64::from_id(unit_name))));
    return false;
}

} // namespace simulated_physics_world_vehicles_detail

namespace spwv = simulated_physics_world_vehicles_detail;

Vehicle *SimulatedPhysicsWorld::create_vehicle(Actor *chassis, const UnitActorTemplate *chassis_description,
                                               const VehicleDescription &description, const Matrix4x4 &node_world,
                                               Level *level, Unit *unit, SceneGraph &graph, u64 unit_name)
{
    if (!m_scene)
        return nullptr;
    // The view is large (twenty wheels) and only needed here.
    TempAllocator scratch;
    VehicleDescriptionView &d = *scratch.make_new<VehicleDescriptionView>();
    if (!read_vehicle_description(description, unit_name, d))
        return nullptr;
    finish_simulation();
    refresh_materials();

    const f32 sx = spwv::row_length(node_world, 0), sy = spwv::row_length(node_world, 1),
              sz = spwv::row_length(node_world, 2);
    if (!(std::min(sx, std::min(sy, sz)) >= spwv::MIN_SCALE)) {
        log_error(spwv::CATEGORY,
                  format_message("Vehicle `%s` can't be created because scale [%f %f %f] is too small (all 3 "
                                 "components should be greater than %f).",
                                 format_id32(IdString32::from_id(d.name)), double(sx), double(sy), double(sz),
                                 double(spwv::MIN_SCALE)));
        return nullptr;
    }
    PxRigidDynamic *body = chassis && chassis->rigid ? chassis->rigid->is<PxRigidDynamic>() : nullptr;
    if (!body) {
        spwv::refuse_actor(d, unit_name);
        return nullptr;
    }

    // Shapes tie to wheels and the chassis through their nodes. Names the graph lacks resolve to -1 and never
    // match anything, so an absent wheel node cannot take an absent chassis node's shape.
    const i32 chassis_node = graph.node_index(IdString32::from_id(d.chassis_node));
    i32 wheel_nodes[VehicleDescriptionView::MAX_WHEELS];
    i32 wheel_shapes[VehicleDescriptionView::MAX_WHEELS];
    for (u32 j = 0; j < d.wheel_count; ++j) {
        wheel_nodes[j] = graph.node_index(IdString32::from_id(d.wheels[j].node));
        wheel_shapes[j] = -1;
    }
    i32 chassis_shape = -1;
    const u32 shape_count = chassis_description ? std::min(chassis_description->shapes.size(), spwv::MAX_SHAPES) : 0;
    for (u32 i = 0; i < shape_count; ++i) {
        const i32 node = graph.node_index(IdString32::from_id(chassis_description->shapes[i].shape_value));
        if (node < 0)
            continue;
        for (u32 j = 0; j < d.wheel_count; ++j)
            if (wheel_nodes[j] == node) {
                wheel_shapes[j] = i32(i);
                break;
            }
        if (node == chassis_node)
            chassis_shape = i32(i);
    }
    PxShape *shapes[spwv::MAX_SHAPES] = {};
    const u32 body_shapes = body->getShapes(shapes, spwv::MAX_SHAPES);
    for (u32 j = 0; j < d.wheel_count; ++j)
        if (wheel_shapes[j] < 0 || u32(wheel_shapes[j]) >= body_shapes) {
            log_error(spwv::CATEGORY,
                      format_message("Vehicle `%s` in `%s` can't be created: wheel %u has no shape on node `%s`.",
                                     format_id32(IdString32::from_id(d.name)),
                                     format_id64(IdString64::from_id(unit_name)), j,
                                     format_id32(IdString32::from_id(d.wheels[j].node))));
            return nullptr;
        }
    if (chassis_shape >= 0 && u32(chassis_shape) >= body_shapes)
        chassis_shape = -1;

    Vehicle *vehicle = m_vehicle_pool ? m_vehicle_pool->allocate() : nullptr;
    if (!vehicle) {
        m_vehicle_pool = proxy.make_new<VehiclePool>(proxy);
        m_vehicle_query = proxy.make_new<VehicleQuery>(proxy);
        vehicle = m_vehicle_pool->allocate();
    }
    vehicle->world = this;
    vehicle->name = d.name;
    vehicle->actor_name = d.actor;
    vehicle->level = level;
    vehicle->unit = unit;
    vehicle->scene_graph = &graph;
    vehicle->chassis_node = chassis_node;
    vehicle->chassis = m_actors.handle(chassis);
    for (u32 b = 0; b < d.chassis_binding_count; ++b)
        vehicle->chassis_bindings.push_back(
            {u32(graph.node_index(IdString32::from_id(d.chassis_bindings[2 * b]))), d.chassis_bindings[2 * b + 1]});
    for (u32 j = 0; j < d.wheel_count; ++j) {
        WheelNodes *nodes = proxy.make_new<WheelNodes>(proxy);
        nodes->node = wheel_nodes[j];
        for (u32 b = 0; b < d.wheels[j].binding_count; ++b)
            nodes->bindings.push_back({u32(graph.node_index(IdString32::from_id(d.wheels[j].bindings[2 * b]))),
                                       d.wheels[j].bindings[2 * b + 1]});
        vehicle->wheels.push_back(nodes);
    }

    // The simulated side.
    PhysxVehicle &v = vehicle->physx;
    v.actor = body;
    v.create_at_spawn = d.create_at_spawn;
    v.name = d.name;
    v.chassis_shape_index = chassis_shape >= 0 ? u32(chassis_shape) : 0;
    v.chassis_shape = chassis_shape >= 0 ? shapes[chassis_shape] : nullptr;
    const PxVec3 scale(sx, sy, sz);
    for (u32 j = 0; j < d.wheel_count; ++j) {
        const Vector3 c = d.wheels[j].centre;
        const Vector3 o = d.wheel_origin;
        v.wheels.push_back(
            {wheel_shapes[j], shapes[wheel_shapes[j]], {(c.x - o.x) * sx, (c.y - o.y) * sy, (c.z - o.z) * sz}});
        v.results.push_back(PxWheelQueryResult{});
    }

    // Suspension rays skip the vehicle's own collision types unless a wheel names its filter.
    u32 w0 = 0, w1 = 0;
    if (v.chassis_shape) {
        w0 |= v.chassis_shape->getQueryFilterData().word0;
        w1 |= v.chassis_shape->getQueryFilterData().word1;
    }
    for (const VehicleWheel &wheel : v.wheels) {
        w0 |= wheel.shape->getQueryFilterData().word0;
        w1 |= wheel.shape->getQueryFilterData().word1;
    }
    PxFilterData derived;
    derived.word2 = ~w0;
    derived.word3 = ~w1 & 0x3fffffffu;

    const PxVec3 com = spwv::px(d.centre_of_mass);
    PxVehicleWheelSimData sims[VehicleDescriptionView::MAX_WHEELS];
    for (u32 j = 0; j < d.wheel_count; ++j) {
        const VehicleWheelView &wd = d.wheels[j];
        PxVehicleWheelSimData &s = sims[j];
        const PxVec3 size = spwv::shape_extents(v.wheels[j].shape);
        s.wheel.mRadius = 0.5f * std::max(size.y, size.z) * wd.radius_factor;
        s.wheel.mWidth = size.x;
        s.wheel.mMass = wd.mass;
        s.wheel.mMOI = wd.inertia > 0.0f ? wd.inertia : 0.5f * wd.mass * s.wheel.mRadius * s.wheel.mRadius;
        s.wheel.mDampingRate = wd.damping;
        s.wheel.mMaxBrakeTorque = wd.max_brake_torque;
        s.wheel.mMaxHandBrakeTorque = wd.max_handbrake_torque;
        s.wheel.mMaxSteer = wd.max_steer;
        s.suspension.mMaxCompression = wd.max_compression;
        s.suspension.mMaxDroop = wd.max_droop;
        s.suspension.mSpringStrength = wd.spring_strength;
        s.suspension.mSpringDamperRate = wd.spring_damper;
        s.suspension.mSprungMass = wd.sprung_mass != 0.0f ? wd.sprung_mass : d.chassis_mass / f32(d.wheel_count);
        s.suspension.mCamberAtRest = wd.camber[0];
        s.suspension.mCamberAtMaxCompression = wd.camber[1];
        s.suspension.mCamberAtMaxDroop = wd.camber[2];
        s.tire.mLatStiffX = wd.lateral_stiffness_x;
        s.tire.mLatStiffY = wd.lateral_stiffness_y;
        s.tire.mLongitudinalStiffnessPerUnitGravity = wd.longitudinal_stiffness_per_gravity;
        for (u32 k = 0; k < wd.friction_vs_slip_count; ++k)
            s.tire.mFrictionVsSlipGraph[k / 2][k % 2] = wd.friction_vs_slip[k];
        const PhysicsProperties *properties = physics_properties();
        s.tire.mType = properties ? properties->tire_type_index(wd.tire_type) : 0;
        s.travelDirection = spwv::px(wd.travel_direction);
        const PxVec3 c = spwv::px(v.wheels[j].centre) - com + spwv::px(wd.centre_adjustment);
        s.centreOffset = c;
        s.suspForceAppPointOffset = {c.x + wd.suspension_force_point.x, c.y + wd.suspension_force_point.y,
                                     wd.suspension_force_point.z};
        s.tireForceAppPointOffset = {c.x + wd.tire_force_point.x, c.y + wd.tire_force_point.y, wd.tire_force_point.z};
        s.shapeIndex = v.wheels[j].shape_index;
        s.queryFilterData = derived;
        if (wd.raycast_filter != 0) {
            if (const CollisionFilter *filter = find_collision_filter(wd.raycast_filter))
                s.queryFilterData = filter_data(filter->is, filter->collides_with);
            else
                log_warning(spwv::CATEGORY,
                            format_message("Vehicle `%s`: no collision filter `%s` for wheel %u; its suspension ray "
                                           "skips the vehicle's own collision types.",
                                           format_id32(IdString32::from_id(d.name)),
                                           format_id32(IdString32::from_id(wd.raycast_filter)), j));
        }
        // Only the N-wheeled kind reads the driven byte; a four-wheel drive drives its first four.
        s.driven = d.kind == VEHICLE_NWHEELED ? wd.driven : (d.kind == VEHICLE_TANK || j < 4);
    }

    // Mass and inertia; values the simulation cannot take leave the actor's own.
    const PxVec3 inertia = spwv::chassis_inertia(d, spwv::shape_extents(v.chassis_shape));
    if (d.chassis_mass > 0.0f && std::isfinite(d.chassis_mass))
        body->setMass(d.chassis_mass);
    if (inertia.isFinite() && inertia.x > 0.0f && inertia.y > 0.0f && inertia.z > 0.0f)
        body->setMassSpaceInertiaTensor(inertia);
    if (com.isFinite())
        body->setCMassLocalPose(PxTransform(com));

    PxVehicleDrive *drive = PxVehicleDrive::create(spwv::drive_type(d.kind), body, sims, d.wheel_count);
    drive->engine.mPeakTorque = d.peak_torque;
    drive->engine.mMaxOmega = d.max_rotation_speed;
    drive->engine.mDampingRateFullThrottle = d.damping_full_throttle;
    drive->engine.mDampingRateZeroThrottleClutchEngaged = d.damping_zero_throttle_engaged;
    drive->engine.mDampingRateZeroThrottleClutchDisengaged = d.damping_zero_throttle_disengaged;
    drive->gears.mFinalRatio = d.final_ratio;
    drive->gears.mSwitchTime = d.switch_time;
    drive->gears.mNbRatios = d.gear_ratio_count;
    for (u32 g = 0; g < d.gear_ratio_count; ++g)
        drive->gears.mRatios[g] = d.gear_ratios[g];
    drive->clutch.mStrength = d.clutch_strength;
    drive->clutch.mAccuracyMode = PxVehicleClutchAccuracyMode::eBEST_POSSIBLE;
    drive->clutch.mEstimateIterations = 5;
    if (d.wheel_count >= 4) {
        // From the scaled wheel centres: the front and rear axles' widths and the distance between them.
        drive->ackermann.mAccuracy = d.ackermann_accuracy;
        drive->ackermann.mFrontWidth = std::fabs(v.wheels[1].centre.x - v.wheels[0].centre.x);
        drive->ackermann.mRearWidth = std::fabs(v.wheels[3].centre.x - v.wheels[2].centre.x);
        drive->ackermann.mAxleSeparation = std::fabs(v.wheels[0].centre.y - v.wheels[2].centre.y);
    }
    if (d.kind == VEHICLE_WHEELED) {
        drive->differential.mType = d.differential;
        drive->differential.mFrontRearSplit = d.differential_values[0];
        drive->differential.mFrontLeftRightSplit = d.differential_values[1];
        drive->differential.mRearLeftRightSplit = d.differential_values[2];
        drive->differential.mCentreBias = d.differential_values[3];
        drive->differential.mFrontBias = d.differential_values[4];
        drive->differential.mRearBias = d.differential_values[5];
    }
    if (d.tire_load_filter_given)
        drive->tireLoadFilter = {d.tire_load_filter[0], d.tire_load_filter[1], d.tire_load_filter[2],
                                 d.tire_load_filter[3]};
    drive->tankModel = d.tank_model == TANK_SPECIAL ? PxVehicleDriveTankControlModel::eSPECIAL
                                                    : PxVehicleDriveTankControlModel::eSTANDARD;
    v.drive = drive;

    // Smoothing: the tank keeps the accelerator's rates and has its own for the other four channels.
    v.smoothing.mRiseRates[0] = d.rise_rates[0];
    v.smoothing.mFallRates[0] = d.fall_rates[0];
    for (u32 c = 1; c < 5; ++c) {
        v.smoothing.mRiseRates[c] = d.kind == VEHICLE_TANK ? d.tank_rise_rates[c - 1] : d.rise_rates[c];
        v.smoothing.mFallRates[c] = d.kind == VEHICLE_TANK ? d.tank_fall_rates[c - 1] : d.fall_rates[c];
    }
    if (d.kind != VEHICLE_TANK) {
        for (u32 p = 0; p < d.steer_pair_count; ++p)
            v.steer_table.addPair(d.steer_table[2 * p], d.steer_table[2 * p + 1]);
        while (v.steer_table.mNbDataPairs < 8 && d.steer_pair_count > 0)
            v.steer_table.addPair(d.steer_table[2 * d.steer_pair_count - 2], d.steer_table[2 * d.steer_pair_count - 1]);
    }

    drive->setToRestState();
    drive->forceGearChange(2);
    body->setGlobalPose(spwv::start_transform(node_world), true);
    drive->setUseAutoGears(d.automatic_gears);

    m_vehicles.push_back(vehicle);
    rebuild_vehicle_query();
    return vehicle;
}

void SimulatedPhysicsWorld::destroy_vehicle(Vehicle *vehicle)
{
    if (!vehicle || vehicle->tag != Vehicle::TAG || vehicle->world != this)
        return;
    for (u32 i = 0; i < m_vehicles.size(); ++i) {
        if (m_vehicles[i] != vehicle)
            continue;
        for (u32 k = i + 1; k < m_vehicles.size(); ++k)
            m_vehicles[k - 1] = m_vehicles[k];
        m_vehicles.pop_back();
        break;
    }
    m_vehicle_pool->free(vehicle);
}

void SimulatedPhysicsWorld::destroy_vehicles()
{
    m_vehicles.clear();
    if (m_vehicle_query) {
        delete m_vehicle_query->batch;
        proxy.make_delete(m_vehicle_query);
        m_vehicle_query = nullptr;
    }
    proxy.make_delete(m_vehicle_pool);
    m_vehicle_pool = nullptr;
    if (m_friction_pairs)
        m_friction_pairs->release();
    m_friction_pairs = nullptr;
}

void SimulatedPhysicsWorld::rebuild_vehicle_query()
{
    u32 n = 0;
    for (const Vehicle *vehicle : m_vehicles)
        n += vehicle->physx.wheels.size();
    VehicleQuery &q = *m_vehicle_query;
    q.results.resize(n);
    q.hits.resize(n);
    q.entries = n;
    delete q.batch;
    q.batch = new PxBatchQuery(*m_scene, q.results.data(), q.hits.data(), n, &spwv::suspension_prefilter);
}

u32 SimulatedPhysicsWorld::vehicle_query_entries() const
{
    return m_vehicle_query ? m_vehicle_query->entries : 0;
}

void SimulatedPhysicsWorld::refresh_materials()
{
    const PhysicsProperties *properties = physics_properties();
    const u32 surfaces = properties ? properties->surface_materials.size() : 0;
    for (u32 i = 0; i < surfaces; ++i)
        get_material(material_template(properties->surface_material(i)));
    if (m_friction_pairs || m_materials.size() == 0)
        return;

    TempAllocator scratch;
    Array<const PxMaterial *> materials(scratch);
    Array<PxU32> types(scratch);
    for (u32 i = 0; i < surfaces; ++i) {
        const u32 slot = m_materials.find(material_template(properties->surface_material(i)));
        if (slot == m_materials.END || !m_materials.value(slot))
            continue;
        materials.push_back(m_materials.value(slot));
        types.push_back(i);
    }
    const u32 tire_types = properties ? properties->tire_types.size() : 0;
    m_friction_pairs = PxVehicleDrivableSurfaceToTireFrictionPairs::allocate(tire_types, materials.size());
    m_friction_pairs->setup(tire_types, materials.size(), materials.data(), types.data());
    for (u32 k = 0; k < materials.size(); ++k)
        for (u32 t = 0; t < tire_types; ++t) {
            u32 count = 0;
            const f32 *values = properties->find_tire_friction(properties->tire_type(t), &count);
            // A table shorter than the surface list leaves the missing surfaces at 1.
            if (values && types[k] < count)
                m_friction_pairs->setTypePairFriction(types[k], t, values[types[k]]);
        }
}

void SimulatedPhysicsWorld::update_vehicles(f32 step)
{
    if (m_vehicles.size() == 0 || !m_vehicle_query || !m_vehicle_query->batch)
        return;
    TempAllocator scratch;
    Array<PxVehicleDrive *> drives(scratch);
    Array<PxVehicleWheelQueryResult> results(scratch);
    drives.set_capacity(std::max(10u, m_vehicles.size()));
    results.set_capacity(std::max(10u, m_vehicles.size()));
    for (Vehicle *vehicle : m_vehicles) {
        PhysxVehicle &v = vehicle->physx;
        if (!vehicle->body() || !v.drive || v.actor->getScene() != m_scene ||
            v.actor->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
            continue;
        if (v.input_smoothing) {
            const bool tank = v.drive->getVehicleType() == PxVehicleConcreteType::eVehicleDriveTank;
            PxVehicleDriveSmoothAnalogRawInputsAndSetAnalogInputs(v.smoothing, tank ? nullptr : &v.steer_table,
                                                                  v.raw_inputs, step, vehicle->is_in_air(), *v.drive);
        }
        drives.push_back(v.drive);
        results.push_back({v.results.data(), v.results.size()});
    }
    if (drives.size() == 0)
        return;
    PxVehicleSuspensionRaycasts(*m_vehicle_query->batch, drives.size(), drives.data(), m_vehicle_query->entries,
                                m_vehicle_query->results.data());
    if (m_friction_pairs)
        PxVehicleUpdates(step, PxVec3(0.0f, 0.0f, -9.82f), *m_friction_pairs, drives.size(), drives.data(),
                         results.data());
}

// ---------------------------------------------------------------------------------------------------------------
// What the write-back reads
// ---------------------------------------------------------------------------------------------------------------

RigidPose SimulatedPhysicsWorld::vehicle_pose(const Vehicle *vehicle) const
{
    return vehicle ? vehicle->pose() : RigidPose{{0, 0, 0, 1}, {0, 0, 0}};
}

i32 SimulatedPhysicsWorld::vehicle_chassis_node(const Vehicle *vehicle) const
{
    return vehicle ? vehicle->chassis_node : -1;
}

u32 SimulatedPhysicsWorld::vehicle_chassis_bindings(const Vehicle *vehicle, const VehicleNodeBinding *&out) const
{
    out = vehicle ? vehicle->chassis_bindings.data() : nullptr;
    return vehicle ? vehicle->chassis_bindings.size() : 0;
}

u32 SimulatedPhysicsWorld::vehicle_wheel_count(const Vehicle *vehicle) const
{
    return vehicle ? vehicle->wheel_count() : 0;
}

bool SimulatedPhysicsWorld::vehicle_wheel_pose(const Vehicle *vehicle, u32 wheel, RigidPose &out) const
{
    return vehicle && vehicle->wheel_pose(wheel, out);
}

i32 SimulatedPhysicsWorld::vehicle_wheel_node(const Vehicle *vehicle, u32 wheel) const
{
    return vehicle && wheel < vehicle->wheels.size() ? vehicle->wheels[wheel]->node : -1;
}

u32 SimulatedPhysicsWorld::vehicle_wheel_bindings(const Vehicle *vehicle, u32 wheel,
                                                  const VehicleNodeBinding *&out) const
{
    if (!vehicle || wheel >= vehicle->wheels.size()) {
        out = nullptr;
        return 0;
    }
    out = vehicle->wheels[wheel]->bindings.data();
    return vehicle->wheels[wheel]->bindings.size();
}

PhysicsHandle SimulatedPhysicsWorld::vehicle_handle(Vehicle *vehicle)
{
    return vehicle && m_vehicle_pool ? m_vehicle_pool->handle(vehicle) : PhysicsHandle{};
}

Vehicle *SimulatedPhysicsWorld::resolve_vehicle_handle(const PhysicsHandle &handle) const
{
    return m_vehicle_pool ? m_vehicle_pool->resolve(handle) : nullptr;
}

} // namespace ironfern
