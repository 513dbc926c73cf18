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

// Category under which the two creation errors of the helpers and of `create_vehicle` are logged.
const char CATEGORY[] = "Physics";
// Lower bound for the length of each of the node's first three matrix rows; a node flattened to
// zero along one axis stays below it.
constexpr f32 MIN_SCALE = 0.000001f;
// Size of the fixed shape array on the stack in `create_vehicle`; shapes past it are not
// considered for wheels or chassis.
constexpr u32 MAX_SHAPES = 256;

// The suspension rays block on shapes that are of a collision type the vehicle itself is not.
PxQueryHitType::Enum suspension_prefilter(const PxFilterData &query, const PxFilterData &shape)
{
    // Each mask is 64 bits split over two 32-bit words, low word first. The ray's words 2 and 3
    // say what it may hit, the shape's words 0 and 1 what it is. With 0x6 in word2 and 0x4 in the
    // shape's word0 the common part is 0x4, which blocks if that bit lies in `FILTER_TYPE_BITS`.
    // Without a common type bit the ray passes through the shape.
    const u64 mask = (u64(query.word2) | u64(query.word3) << 32) & (u64(shape.word0) | u64(shape.word1) << 32);
    return (mask & FILTER_TYPE_BITS) != 0 ? PxQueryHitType::eBLOCK : PxQueryHitType::eNONE;
}

// Length of the xyz part of one row, the node's scale along that axis. Rows are four floats apart,
// so row 1 starts at m[4]; a row of (0, 2, 0) gives 2.
f32 row_length(const Matrix4x4 &m, u32 row)
{
    const f32 *r = m.m + row * 4;
    return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
}

// Also reports a missing chassis or one without a rigid body, since `create_vehicle` reduces all
// of these to a null body. The result is constantly false; the caller returns null by itself.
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

// Matches the description's wheels to shapes of the chassis body by node, then fills a pooled
// vehicle and sets up its PhysX side. Every refusal comes before the pool allocation, so a null
// return leaves no half-built vehicle in the pool or in `m_vehicles`.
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
    // The step in flight has to end first: the chassis body is set up below and the ray batch is
    // replaced.
    finish_simulation();
    // Gives the friction table a chance to exist before the first update, as `update_vehicles`
    // drives nothing without it.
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
        // -1 stands for no shape found yet; a wheel still at -1 after the matching refuses the
        // vehicle.
        wheel_shapes[j] = -1;
    }
    i32 chassis_shape = -1;
    // A shape's index in the template is used below as its index on the body, so both must list
    // shapes in the same order. Without a template the count is 0 and a description with wheels is
    // refused.
    const u32 shape_count = chassis_description ? std::min(chassis_description->shapes.size(), spwv::MAX_SHAPES) : 0;
    for (u32 i = 0; i < shape_count; ++i) {
        const i32 node = graph.node_index(IdString32::from_id(chassis_description->shapes[i].shape_value));
        if (node < 0)
            continue;
        // A shape goes to the first wheel on its node, so of two wheels naming one node the second
        // stays without. When several shapes share a node the last wins: shapes 0 and 3 on wheel
        // 1's node leave wheel 1 with 3.
        for (u32 j = 0; j < d.wheel_count; ++j)
            if (wheel_nodes[j] == node) {
                wheel_shapes[j] = i32(i);
                break;
            }
        // Tested apart from the wheels, so one shape can serve both a wheel and the chassis if
        // they share a node.
        if (node == chassis_node)
            chassis_shape = i32(i);
    }
    PxShape *shapes[spwv::MAX_SHAPES] = {};
    // Returns how many shapes were written, at most the array's size; template indices at or above
    // it have no counterpart on the body.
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
    // Unlike a wheel's, the chassis shape is optional: an index past the body's shapes becomes -1
    // and creation goes on.
    if (chassis_shape >= 0 && u32(chassis_shape) >= body_shapes)
        chassis_shape = -1;

    Vehicle *vehicle = m_vehicle_pool ? m_vehicle_pool->allocate() : nullptr;
    if (!vehicle) {
        // The pool and the ray query are made on demand here, together; `rebuild_vehicle_query`
        // below needs the query to exist.
        m_vehicle_pool = proxy.make_new<VehiclePool>(proxy);
        m_vehicle_query = create_vehicle_query(proxy);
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
    // Bindings lie flat as pairs: entry 2b is a node name, resolved to an index here, and entry 2b
    // + 1 is kept as it is. Binding 1 therefore reads entries 2 and 3.
    for (u32 b = 0; b < d.chassis_binding_count; ++b)
        vehicle->chassis_bindings.push_back(
            {u32(graph.node_index(IdString32::from_id(d.chassis_bindings[2 * b]))), d.chassis_bindings[2 * b + 1]});
    // Wheels are stored in description order, so wheel j of the description is also wheel j for
    // `vehicle_wheel_node` and `vehicle_wheel_bindings`.
    for (u32 j = 0; j < d.wheel_count; ++j) {
        WheelNodes *nodes = proxy.make_new<WheelNodes>(proxy);
        nodes->node = wheel_nodes[j];
        for (u32 b = 0; b < d.wheels[j].binding_count; ++b)
            nodes->bindings.push_back({u32(graph.node_index(IdString32::from_id(d.wheels[j].bindings[2 * b]))),
                                       d.wheels[j].bindings[2 * b + 1]});
        vehicle->wheels.push_back(nodes);
    }

    // The simulated side.
    VehicleWheel scratch_wheels[VehicleDescriptionView::MAX_WHEELS];
    // Wheel centres are made relative to the description's wheel origin: centre (1, 2, 0.5) with
    // origin (0, 0, 0.5) becomes (1, 2, 0).
    for (u32 j = 0; j < d.wheel_count; ++j) {
        const Vector3 c = d.wheels[j].centre, o = d.wheel_origin;
        scratch_wheels[j] = {wheel_shapes[j], nullptr, {c.x - o.x, c.y - o.y, c.z - o.z}};
    }
    setup_vehicle(vehicle->physx, d, node_world, *body, chassis_shape, scratch_wheels);

    // The vehicle must be set up and listed before the rebuild, which counts the PhysX wheels of
    // the listed vehicles to size the ray buffers.
    m_vehicles.push_back(vehicle);
    rebuild_vehicle_query();
    return vehicle;
}

// Ignores null, a wrong tag and vehicles of another world. The ray query keeps its size: after one
// of two four-wheeled vehicles goes, it still has 8 entries, enough for the 4 left, until the next
// creation resizes it.
void SimulatedPhysicsWorld::destroy_vehicle(Vehicle *vehicle)
{
    if (!vehicle || vehicle->tag != Vehicle::TAG || vehicle->world != this)
        return;
    for (u32 i = 0; i < m_vehicles.size(); ++i) {
        if (m_vehicles[i] != vehicle)
            continue;
        // Shifting instead of swapping with the last keeps the remaining vehicles in their update
        // order.
        for (u32 k = i + 1; k < m_vehicles.size(); ++k)
            m_vehicles[k - 1] = m_vehicles[k];
        m_vehicles.pop_back();
        break;
    }
    m_vehicle_pool->free(vehicle);
}

// The list goes before the pool its pointers lead into. The nulled members make updates and handle
// lookups return early, and let the next `create_vehicle` build pool, query and friction table
// anew.
void SimulatedPhysicsWorld::destroy_vehicles()
{
    m_vehicles.clear();
    destroy_vehicle_query(proxy, m_vehicle_query);
    m_vehicle_query = nullptr;
    proxy.make_delete(m_vehicle_pool);
    m_vehicle_pool = nullptr;
    if (m_friction_pairs)
        m_friction_pairs->release();
    m_friction_pairs = nullptr;
}

// Gives each wheel of the listed vehicles one ray result and one hit slot. Needs the scene and the
// query object to exist, and no step in flight.
void SimulatedPhysicsWorld::rebuild_vehicle_query()
{
    u32 n = 0;
    for (const Vehicle *vehicle : m_vehicles)
        n += vehicle->physx.wheels.size();
    VehicleQuery &q = *m_vehicle_query;
    q.results.resize(n);
    q.hits.resize(n);
    q.entries = n;
    // The batch holds raw pointers into both arrays, and resizing may have moved them, so a new
    // batch is made each time.
    delete q.batch;
    q.batch = new PxBatchQuery(*m_scene, q.results.data(), q.hits.data(), n, &spwv::suspension_prefilter);
}

// Capacity of the ray batch, not the number of rays cast; 0 before the first vehicle.
u32 SimulatedPhysicsWorld::vehicle_query_entries() const
{
    return m_vehicle_query ? m_vehicle_query->entries : 0;
}

// Builds a table of friction per surface and tire type from the cached materials; null when the
// cache is empty.
PxVehicleDrivableSurfaceToTireFrictionPairs *
SimulatedPhysicsWorld::build_friction_pairs(const MaterialCache &cache,
                                            PxVehicleDrivableSurfaceToTireFrictionPairs *previous)
{
    if (cache.size() == 0)
        return nullptr;
    const PhysicsProperties *properties = physics_properties();
    const u32 surfaces = properties ? properties->surface_materials.size() : 0;
    // Surface k is vehicle surface material k whenever the cache holds them all, as the refresh makes sure.
    TempAllocator scratch;
    Array<const PxMaterial *> materials(scratch);
    Array<PxU32> types(scratch);
    for (u32 i = 0; i < surfaces; ++i) {
        const u32 slot = cache.find(material_template(properties->surface_material(i)));
        if (slot == cache.END || !cache.value(slot))
            continue;
        // The two arrays stay parallel: `types[k]` keeps the position in the properties' surface
        // list of the material at k. With three surfaces all cached, the types are 0, 1, 2.
        materials.push_back(cache.value(slot));
        types.push_back(i);
    }
    // The old table may be gone from here on, so the caller has to store the returned one in its
    // place.
    if (previous)
        previous->release();
    const u32 tire_types = properties ? properties->tire_types.size() : 0;
    auto *pairs = PxVehicleDrivableSurfaceToTireFrictionPairs::allocate(tire_types, materials.size());
    pairs->setup(tire_types, materials.size(), materials.data(), types.data());
    // `properties` cannot be null inside this loop: without it there are no surfaces, hence no
    // materials to visit.
    for (u32 k = 0; k < materials.size(); ++k)
        for (u32 t = 0; t < tire_types; ++t) {
            u32 count = 0;
            // One row of values per tire type, indexed by surface. A tire type without a row keeps
            // the default for every surface.
            const f32 *values = properties->find_tire_friction(properties->tire_type(t), &count);
            // A table shorter than the surface list leaves the missing surfaces at 1.
            if (values && types[k] < count)
                pairs->setTypePairFriction(types[k], t, values[types[k]]);
        }
    return pairs;
}

void SimulatedPhysicsWorld::refresh_materials()
{
    const PhysicsProperties *properties = physics_properties();
    const u32 surfaces = properties ? properties->surface_materials.size() : 0;
    // Called for its effect on the cache, which the table below is built from; the returned
    // material is not needed.
    for (u32 i = 0; i < surfaces; ++i)
        get_material(material_template(properties->surface_material(i)));
    // An existing table is kept as it is, so this costs little on later creations.
    if (!m_friction_pairs)
        m_friction_pairs = build_friction_pairs(m_materials, nullptr);
}

// Runs one substep for the vehicles that can move: inputs are smoothed, all suspension rays are
// cast as one batch, then the drives advance on what the rays hit.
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
        // Vehicles without a live body or drive, outside this scene, or switched to kinematic are
        // left out, and their inputs are not smoothed either.
        if (!vehicle->body() || !v.drive || v.actor->getScene() != m_scene ||
            v.actor->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
            continue;
        smooth_vehicle_inputs(v, step);
        drives.push_back(v.drive);
        // Points at the vehicle's own storage, so the wheel results outlive this call's scratch
        // arrays. Entry i here must belong to drive i, hence the paired pushes.
        results.push_back({v.results.data(), v.results.size()});
    }
    if (drives.size() == 0)
        return;
    // Must precede the update, which reads the hits. The entry count is the buffers' capacity and
    // may exceed the wheels of the drives passed.
    PxVehicleSuspensionRaycasts(*m_vehicle_query->batch, drives.size(), drives.data(), m_vehicle_query->entries,
                                m_vehicle_query->results.data());
    // Gravity is a fixed 9.82 down the z axis here, not read from the scene.
    if (m_friction_pairs)
        PxVehicleUpdates(step, PxVec3(0.0f, 0.0f, -9.82f), *m_friction_pairs, drives.size(), drives.data(),
                         results.data());
}

// ---------------------------------------------------------------------------------------------------------------
// What the write-back reads
// ---------------------------------------------------------------------------------------------------------------

RigidPose SimulatedPhysicsWorld::vehicle_pose(const Vehicle *vehicle) const
{
    // Without a vehicle the answer is the identity: rotation (0, 0, 0, 1) first, then a zero
    // position.
    return vehicle ? vehicle->pose() : RigidPose{{0, 0, 0, 1}, {0, 0, 0}};
}

i32 SimulatedPhysicsWorld::vehicle_chassis_node(const Vehicle *vehicle) const
{
    // -1 means no vehicle, or a chassis node name the graph did not have.
    return vehicle ? vehicle->chassis_node : -1;
}

// Lends the vehicle's own array through `out`; the pointer must not be kept past the vehicle's
// destruction.
u32 SimulatedPhysicsWorld::vehicle_chassis_bindings(const Vehicle *vehicle, const NodeBinding *&out) const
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
    // With a null vehicle `out` is left untouched, so read it only after true.
    return vehicle && vehicle->wheel_pose(wheel, out);
}

i32 SimulatedPhysicsWorld::vehicle_wheel_node(const Vehicle *vehicle, u32 wheel) const
{
    // A wheel index past the end gives -1, as a null vehicle does.
    return vehicle && wheel < vehicle->wheels.size() ? vehicle->wheels[wheel]->node : -1;
}

u32 SimulatedPhysicsWorld::vehicle_wheel_bindings(const Vehicle *vehicle, u32 wheel,
                                                  const NodeBinding *&out) const
{
    // `out` is written on this path too, so callers never see a stale pointer next to a count of
    // 0.
    if (!vehicle || wheel >= vehicle->wheels.size()) {
        out = nullptr;
        return 0;
    }
    out = vehicle->wheels[wheel]->bindings.data();
    return vehicle->wheels[wheel]->bindings.size();
}

// A null vehicle, or a world that has no pool, gives a default handle.
PhysicsHandle SimulatedPhysicsWorld::vehicle_handle(Vehicle *vehicle)
{
    return vehicle && m_vehicle_pool ? m_vehicle_pool->handle(vehicle) : PhysicsHandle{};
}

Vehicle *SimulatedPhysicsWorld::resolve_vehicle_handle(const PhysicsHandle &handle) const
{
    // Without a pool, before the first vehicle or after `destroy_vehicles`, any handle resolves to
    // null.
    return m_vehicle_pool ? m_vehicle_pool->resolve(handle) : nullptr;
}

} // namespace ironfern
