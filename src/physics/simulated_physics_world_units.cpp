// Unit physics data and instance actors of the simulated physics world: a unit resource's baked collection made live
// for one unit (its tables read through UnitPhysicsDataView), the placing of its ready-made rigid actors at their
// scene-graph nodes (scaled to the nodes' scale, joints framed in world space) and their removal, which undoes the
// scale and leaves the library's actor to the collection, and the initial velocities of the data's records.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/actor_scaling.h"
#include "physics/actor_shape_rules.h"
#include "physics/joint.h"
#include "physics/physics_properties.h"
#include "physics/physics_scene_instance.h"
#include "physics/shape_info.h"
#include "physics/shared_collection_registry.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/unit_physics_data.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_collection.h"
#include "platform/physx/px_physics.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

namespace ironfern {

// What the unit sees (UnitPhysicsData) and what the world keeps of it: the view of the resource's blob, which shape
// answers read, and the live collection.
struct UnitPhysicsInstance : UnitPhysicsData {
    explicit UnitPhysicsInstance(Allocator &allocator) : records(allocator) {}

    UnitPhysicsDataView view;
    PhysicsSceneInstance instance;
    Array<UnitPhysicsActor> records;
    u64 unit_name = 0;
};

namespace simulated_physics_world_units_detail {

// The instance's rigid actor of record, or null when its id names none.
PxRigidActor *record_actor(const UnitPhysicsInstance &data, u32 record)
{
    if (record >= data.view.actor_count() || !data.instance.collection)
        return nullptr;
    PxBase *found = data.instance.collection->find(data.view.actor(record).serial_id);
    return found ? found->is<PxRigidActor>() : nullptr;
}

// A vector as a row times the 3x3 part of m.
Vector3 rotate_row(const Vector3 &v, const Matrix4x4 &m)
{
    return {v.x * m.m[0] + v.y * m.m[4] + v.z * m.m[8], v.x * m.m[1] + v.y * m.m[5] + v.z * m.m[9],
            v.x * m.m[2] + v.y * m.m[6] + v.z * m.m[10]};
}

PxTransform px_pose(const RigidPose &pose)
{
    return PxTransform(PxVec3(pose.position.x, pose.position.y, pose.position.z),
                       PxQuat(pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w));
}

} // namespace simulated_physics_world_units_detail

namespace spwu = simulated_physics_world_units_detail;

UnitPhysicsData *SimulatedPhysicsWorld::instantiate_physics_data(const Array<u8> &blob, u64 unit_name)
{
    finish_simulation();
    PxPhysics *physics = m_sdk->physics();
    if (!m_scene || !physics)
        return nullptr;
    UnitPhysicsDataView view;
    // Bytes that do not hold their tables are refused by the view, with the error naming the unit.
    if (!view.set(blob.data(), blob.size(), unit_name) || !view.is_set())
        return nullptr;
    if (!m_unit_collections)
        m_unit_collections = proxy.make_new<SharedCollectionRegistry>(proxy, *physics);

    // What instantiation reads, copied out of the blob (its records need not be aligned).
    Array<SceneShapeOverride> shape_overrides(proxy);
    for (u32 i = 0; i < view.shape_override_count(); ++i) {
        const UnitPhysicsShapeOverride o = view.shape_override(i);
        shape_overrides.push_back({o.shape_serial_id, o.shape_template});
    }
    Array<SceneMaterialOverride> material_overrides(proxy);
    for (u32 i = 0; i < view.material_override_count(); ++i) {
        const UnitPhysicsMaterialOverride o = view.material_override(i);
        material_overrides.push_back({o.material_serial_id, o.material});
    }
    Array<u32> joint_ids(proxy);
    for (u32 j = 0; j < view.joint_count(); ++j)
        joint_ids.push_back(view.joint(j).serial_id);
    // Every actor's joint list in one array; the actors point into it once it has stopped growing.
    Array<u32> joint_lists(proxy);
    Array<SceneActorSource> actors(proxy);
    for (u32 a = 0; a < view.actor_count(); ++a) {
        const UnitPhysicsActorRecord record = view.actor(a);
        actors.push_back({record.serial_id, nullptr, record.joint_count});
        for (u32 k = 0; k < record.joint_count; ++k)
            joint_lists.push_back(view.actor_joint(record, k));
    }
    for (u32 a = 0, at = 0; a < actors.size(); at += actors[a].joint_count, ++a)
        actors[a].joints = joint_lists.data() + at;

    PhysicsSceneSource source;
    const UnitPhysicsBytes shared = view.shared_collection();
    const UnitPhysicsBytes own = view.own_collection();
    source.shared_data = shared.data;
    source.shared_size = shared.size;
    source.own_data = own.data;
    source.own_size = own.size;
    source.shape_overrides = shape_overrides.data();
    source.shape_override_count = shape_overrides.size();
    source.material_overrides = material_overrides.data();
    source.material_override_count = material_overrides.size();
    source.actors = actors.data();
    source.actor_count = actors.size();
    source.joint_ids = joint_ids.data();
    source.joint_count = joint_ids.size();

    UnitPhysicsInstance *data = proxy.make_new<UnitPhysicsInstance>(proxy);
    data->view = view;
    data->unit_name = unit_name;
    const PhysicsSceneContext context = {
        proxy, *physics, *m_unit_collections, physics_properties(), convert_joint_units, nullptr};
    if (!ironfern::instantiate_physics_data(context, data->instance, source, data, unit_name)) {
        proxy.make_delete(data);
        return nullptr;
    }
    for (u32 a = 0; a < view.actor_count(); ++a) {
        const UnitPhysicsActorRecord record = view.actor(a);
        data->records.push_back(
            {record.name, record.node, (record.flags & UnitPhysicsActorRecord::CREATE_AT_SPAWN) != 0});
    }
    data->actors = data->records.data();
    data->actor_count = data->records.size();
    data->reference_transform = view.reference_pose();
    m_unit_data.push_back(data);
    return data;
}

void SimulatedPhysicsWorld::destroy_physics_data(UnitPhysicsData *released)
{
    finish_simulation();
    for (u32 i = 0; i < m_unit_data.size(); ++i) {
        UnitPhysicsInstance *data = m_unit_data[i];
        if (data != released)
            continue;
        m_unit_data[i] = m_unit_data.back();
        m_unit_data.pop_back();
        // Actors still placed would keep records that point at released bodies.
        PxCollection &collection = *data->instance.collection;
        for (PxU32 k = 0; k < collection.getNbObjects(); ++k) {
            PxRigidActor *rigid = collection.getObject(k).is<PxRigidActor>();
            if (rigid && rigid->userData)
                remove_unit_actor(static_cast<Actor *>(rigid->userData));
        }
        const PhysicsSceneContext context = {proxy, *m_sdk->physics(), *m_unit_collections, physics_properties()};
        ironfern::destroy_physics_data(context, data->instance);
        proxy.make_delete(data);
        return;
    }
}

void SimulatedPhysicsWorld::release_all_unit_physics_data()
{
    while (m_unit_data.size() != 0)
        destroy_physics_data(m_unit_data.back());
    if (m_unit_collections)
        proxy.make_delete(m_unit_collections);
    m_unit_collections = nullptr;
}

Actor *SimulatedPhysicsWorld::create_unit_actor(UnitPhysicsData &unit_data, u32 record, SceneGraph &graph, Level *level,
                                                Unit *unit)
{
    finish_simulation();
    UnitPhysicsInstance &data = static_cast<UnitPhysicsInstance &>(unit_data);
    PxRigidActor *rigid = spwu::record_actor(data, record);
    // A body that is placed already belongs to another record of the world.
    if (!rigid || rigid->userData)
        return nullptr;
    const UnitPhysicsActorRecord r = data.view.actor(record);
    if (r.node < 0 || u32(r.node) >= graph.node_count)
        return nullptr;
    const Matrix4x4 &node_world = graph.world[r.node];
    Vector3 scale;
    rigid->setGlobalPose(spwu::px_pose(matrix_to_transform(node_world, scale)), false);
    if (rigid->getNbShapes() == 0)
        return nullptr;

    if (r.joint_count != 0) {
        const u32 reference = physics_reference_node(graph.names, graph.node_count);
        const Matrix4x4 placement = matrix_product(data.view.reference_pose(), graph.world[reference]);
        for (u32 k = 0; k < r.joint_count; ++k) {
            const u32 j = data.view.actor_joint(r, k);
            if (j >= data.view.joint_count())
                continue;
            const UnitPhysicsJointRecord joint = data.view.joint(j);
            if (PxBase *object = data.instance.collection->find(joint.serial_id))
                place_instance_joint(*object, matrix_product(joint.frame, placement));
        }
    }

    ShapeInfo *shape_info = proxy.make_new<SceneShapeInfo>(data.view, record);
    Actor *actor = m_actors.allocate();
    actor->world = this;
    actor->rigid = rigid;
    actor->level = level;
    actor->unit = unit;
    actor->name = r.name;
    actor->resource_name = data.unit_name;
    actor->shape_info = shape_info;
    actor->scene_graph = &graph;
    actor->node = r.node;
    rigid->userData = actor;
    // What was applied, clamped: removal divides by it.
    actor->scale = scale_actor(*rigid, scale);
    m_scene->addActor(*rigid);
    if (PxRigidDynamic *body = rigid->is<PxRigidDynamic>()) {
        if (body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
            add_kinematic(*actor);
        else
            add_awake(*actor);
    }
    for (u32 k = 0; k < 5; ++k)
        actor->event_ids[k] = r.event_ids[k];
    return actor;
}

PxRigidActor *SimulatedPhysicsWorld::remove_unit_actor(Actor *actor)
{
    if (!actor || actor->tag != Actor::TAG)
        return nullptr;
    // The shapes change under a step in flight otherwise.
    finish_simulation();
    PxRigidActor *rigid = actor->rigid;
    const Vector3 s = actor->scale;
    if (rigid)
        scale_actor(*rigid, {1.0f / s.x, 1.0f / s.y, 1.0f / s.z});
    actor->scale = {1.0f, 1.0f, 1.0f};
    detach_actor(*actor);
    return rigid;
}

void SimulatedPhysicsWorld::destroy_unit_actor(Actor *actor)
{
    if (!actor || actor->tag != Actor::TAG)
        return;
    // Only instance actors answer from their data's shape records; their bodies are the collection's.
    if (dynamic_cast<SceneShapeInfo *>(actor->shape_info))
        remove_unit_actor(actor);
    else
        destroy_actor(actor);
}

void SimulatedPhysicsWorld::set_initial_velocity(UnitPhysicsData &unit_data, u32 record, const Matrix4x4 &frame,
                                                 bool flag)
{
    finish_simulation();
    UnitPhysicsInstance &data = static_cast<UnitPhysicsInstance &>(unit_data);
    PxRigidActor *rigid = spwu::record_actor(data, record);
    PxRigidDynamic *body = rigid ? rigid->is<PxRigidDynamic>() : nullptr;
    // A body that is not placed has no simulation to wake in.
    if (!body || !body->getScene() || body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
        return;
    const UnitPhysicsActorRecord r = data.view.actor(record);
    const bool slept = body->isSleeping();
    const Vector3 linear = spwu::rotate_row(r.linear_velocity, frame);
    const Vector3 angular = spwu::rotate_row(r.angular_velocity, frame);
    body->setLinearVelocity(PxVec3(linear.x, linear.y, linear.z), flag);
    body->setAngularVelocity(PxVec3(angular.x, angular.y, angular.z), flag);
    Actor *actor = static_cast<Actor *>(body->userData);
    if (slept && !body->isSleeping() && actor)
        add_awake(*actor);
}

} // namespace ironfern
