// The actor operations of the simulated physics world: building actors from descriptions (shape, mass and flag
// rules), releasing them, the kinematic switch, filter changes, and the material cache.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/actor_description.h"
#include "physics/actor_shape_rules.h"
#include "physics/engine_filter.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_event_recorder.h"
#include "platform/physx/px_physics.h"
#include "platform/physx/px_rigid_body_ext.h"

namespace ironfern {
namespace simulated_physics_world_actors_detail {

// Turns actor descriptions into bodies in the physics library's scene and keeps a matching Actor
// record for them. create_actor checks the values, makes the body with its shapes and mass, adds
// it to the scene and last links the two sides: the record holds rigid, and the body's userData
// points back to the record. detach_actor undoes that link, and destroy_actor also releases the
// body. Operations that change a body finish the running simulation step first, while the reading
// ones do not.
const char CATEGORY[] = "Physics";
// Bits of the filter words that come from shape flags and not from the collision filter;
// set_actor_collision_filter carries them over when the filter is replaced.
constexpr u64 ENGINE_BITS = FILTER_RESPONSE_BIT | FILTER_CCD_BIT;

PxVec3 px(const Vector3 &v)
{
    return PxVec3(v.x, v.y, v.z);
}

PxTransform px_pose(const RigidPose &pose)
{
    return PxTransform(px(pose.position), PxQuat(pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w));
}

// Vectors are rows multiplied from the left, so the product applies a first and then b, and the
// translation sits in elements 12 to 14.
Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out.m[4 * r + c] = a.m[4 * r] * b.m[c] + a.m[4 * r + 1] * b.m[4 + c] + a.m[4 * r + 2] * b.m[8 + c] +
                               a.m[4 * r + 3] * b.m[12 + c];
    return out;
}

// The matrix as a library pose: the rotation of its 3x3 part (normalised, the library wants unit rotations) and
// its fourth row.
PxTransform px_local_pose(const Matrix4x4 &m)
{
    // The rotation block skips elements 3, 7 and 11, the fourth column, which a rigid pose has no
    // use for.
    const Matrix3x3 block = {{m.m[0], m.m[1], m.m[2], m.m[4], m.m[5], m.m[6], m.m[8], m.m[9], m.m[10]}};
    const PxQuat q = [&] {
        const Quaternion r = Matrix3x3::to_quaternion(block);
        return PxQuat(r.x, r.y, r.z, r.w).getNormalized();
    }();
    return PxTransform(PxVec3(m.m[12], m.m[13], m.m[14]), q);
}

// Kinds that the library neither simulates on a dynamic body that is not kinematic nor computes a
// mass from. Convex meshes are solid and therefore not among them.
bool is_mesh_kind(u32 kind)
{
    return kind == SHAPE_TRIANGLE_MESH || kind == SHAPE_HEIGHT_FIELD || kind == SHAPE_PLANE;
}

// The geometry of a described shape under the shape factors; false when the kind is unknown.
bool make_geometry(const ShapeDescription &shape, const ShapeScale &scale, PxGeometryHolder &out)
{
    // What the values mean depends on the kind: a radius for a sphere, three half extents for a
    // box, radius and half height for a capsule, and the height, row and column scales for a
    // height field.
    const f32 *values = shape.geometry.values;
    switch (shape.kind) {
    case SHAPE_SPHERE: out.storeAny(PxSphereGeometry(scaled_sphere_radius(values[0], scale.factors))); return true;
    case SHAPE_BOX:
        out.storeAny(PxBoxGeometry(px(scaled_box_half_extents({values[0], values[1], values[2]}, scale.factors))));
        return true;
    case SHAPE_CAPSULE: {
        f32 radius = 0.0f;
        f32 half_height = 0.0f;
        scaled_capsule(values[0], values[1], scale.factors, radius, half_height);
        out.storeAny(PxCapsuleGeometry(radius, half_height));
        return true;
    }
    case SHAPE_TRIANGLE_MESH:
        // The mesh takes its scale through the geometry, so actors of different scale can share
        // one mesh. The cast drops const because the library's geometry wants a plain pointer.
        out.storeAny(PxTriangleMeshGeometry(static_cast<PxTriangleMesh *>(const_cast<void *>(shape.geometry.mesh)),
                                            PxMeshScale(px(scale.mesh_factors), PxQuat())));
        return true;
    case SHAPE_CONVEX_MESH:
        out.storeAny(PxConvexMeshGeometry(static_cast<PxConvexMesh *>(const_cast<void *>(shape.geometry.mesh)),
                                          PxMeshScale(px(scale.mesh_factors), PxQuat())));
        return true;
    case SHAPE_HEIGHT_FIELD: {
        f32 height = values[0];
        f32 row = values[1];
        f32 column = values[2];
        scaled_height_field(height, row, column, scale.factors);
        out.storeAny(PxHeightFieldGeometry(static_cast<PxHeightField *>(const_cast<void *>(shape.geometry.mesh)),
                                           PxMeshGeometryFlags(), height, row, column));
        return true;
    }
    // A plane geometry has no parameters; create_actor puts the plane's direction into the shape's
    // local pose through plane_frame.
    case SHAPE_PLANE: out.storeAny(PxPlaneGeometry()); return true;
    default: return false;
    }
}

bool within(f32 value, f32 low, f32 high)
{
    return value >= low && value <= high; // false for NaN
}

// The mass and inertia the template would set, and the meshes the shapes need; false (with the error for values
// out of range) when the actor must not be made.
bool actor_values_acceptable(const ActorDescription &description, bool simulated_body, u32 actor_name,
                             u64 resource_name)
{
    // A missing mesh refuses the whole actor without a log line. This holds for static actors too,
    // hence its place before the early return below.
    for (const ShapeDescription &shape : description.shapes)
        if ((shape.kind == SHAPE_TRIANGLE_MESH || shape.kind == SHAPE_CONVEX_MESH || shape.kind == SHAPE_HEIGHT_FIELD) &&
            !shape.geometry.mesh)
            return false;
    // Mass and inertia apply to dynamic bodies alone, so a static actor's template values are not
    // looked at.
    if (!simulated_body)
        return true;
    const ActorTemplate &t = description.actor_template;
    const char *what = nullptr;
    f32 value = 0.0f, low = 0.0f, high = 0.0f;
    const char *unit = "";
    // A mass of exactly 0 means that the template sets none, so it passes and create_actor turns
    // to its other mass rules. NaN differs from 0 and fails within, so it is refused. When the
    // mass is out of range the inertia is not tested, which leaves one error per actor.
    if (t.mass != 0.0f && !within(t.mass, PhysicsWorld::MIN_ACTOR_MASS, PhysicsWorld::MAX_ACTOR_MASS)) {
        what = "mass";
        unit = "kg";
        value = t.mass;
        low = PhysicsWorld::MIN_ACTOR_MASS;
        high = PhysicsWorld::MAX_ACTOR_MASS;
    } else if (t.inertia.x != 0.0f || t.inertia.y != 0.0f || t.inertia.z != 0.0f) {
        // The floor is applied before the range test because create_actor sets the floored values;
        // a zero component is judged by what the floor makes of it.
        const Vector3 inertia = inertia_with_floor(t.inertia, t.minimum_inertia_ratio);
        for (f32 component : {inertia.x, inertia.y, inertia.z})
            if (!within(component, PhysicsWorld::MIN_ACTOR_INERTIA, PhysicsWorld::MAX_ACTOR_INERTIA)) {
                what = "inertia component";
                unit = "kg m^2";
                value = component;
                low = PhysicsWorld::MIN_ACTOR_INERTIA;
                high = PhysicsWorld::MAX_ACTOR_INERTIA;
                break;
            }
    }
    if (!what)
        return true;
    log_error(CATEGORY, format_message("Invalid actor `%s` in `%s`: %s %g %s lies outside [%g, %g] %s. Actor not "
                                       "created.",
                                       format_id32(IdString32::from_id(actor_name)),
                                       format_id64(IdString64::from_id(resource_name)), what, double(value), unit,
                                       double(low), double(high), unit));
    return false;
}

} // namespace simulated_physics_world_actors_detail

namespace spwa = simulated_physics_world_actors_detail;

Actor *SimulatedPhysicsWorld::create_actor(const ActorDescription &description, ShapeInfo *shape_info,
                                           const Matrix4x4 &pose, Level *level, Unit *unit, u32 actor_name,
                                           u64 resource_name)
{
    // The library's scene must not be changed while a step runs, so the step is finished before a
    // body is made or added.
    finish_simulation();
    PxPhysics *physics = m_sdk->physics();
    if (!m_scene || !physics)
        return nullptr;
    // 1 and 2.
    Vector3 scale;
    // The library's poses carry no scale. It is split off here and goes into the geometry and
    // offsets of the shapes instead.
    const PxTransform actor_pose = spwa::px_pose(matrix_to_transform(pose, scale));
    const ActorTemplate &t = description.actor_template;
    // Template flags read in this method: 0x01 dynamic, 0x02 kinematic, 0x04 collision off, 0x08
    // contact response off, 0x10 gravity off. Kinematic counts together with dynamic alone: 0x03
    // gives a kinematic body, 0x02 a static one.
    const bool dynamic = (t.flags & 0x01) != 0;
    const bool kinematic = dynamic && (t.flags & 0x02) != 0;
    // Checked before the body exists, so a refusal leaves nothing to release.
    if (!spwa::actor_values_acceptable(description, dynamic, actor_name, resource_name))
        return nullptr;
    PxRigidDynamic *body = dynamic ? physics->createRigidDynamic(actor_pose) : nullptr;
    PxRigidActor *rigid = dynamic ? static_cast<PxRigidActor *>(body) : physics->createRigidStatic(actor_pose);
    if (!rigid)
        return nullptr;
    bool remembered_ccd = false;
    if (body) {
        remembered_ccd = body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eENABLE_CCD);
        if (kinematic && remembered_ccd)
            body->setRigidBodyFlag(PxRigidBodyFlag::eENABLE_CCD, false);
        // The kinematic flag has to be set before the shapes are made: the library refuses a
        // simulated triangle mesh, height field or plane on a dynamic body that is not kinematic.
        body->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, kinematic);
    }

    // 3.
    const char *names[2] = {nullptr, nullptr};
    // The names are looked up when a warning needs them, so a valid actor does not pay for it.
    auto name_texts = [&]() {
        names[0] = format_id32(IdString32::from_id(actor_name));
        names[1] = format_id64(IdString64::from_id(resource_name));
    };
    bool ccd_wish = false;
    bool any_mesh = false;
    bool any_simulation = false;
    DensityAverage density;
    for (const ShapeDescription &shape : description.shapes) {
        const ShapeScale factors = shape_scale(shape.local_pose, scale);
        const u32 flags = shape.shape_template.flags;
        const bool mesh_kind = spwa::is_mesh_kind(shape.kind);
        any_mesh = any_mesh || mesh_kind;
        bool trigger = (flags & SHAPE_TRIGGER) != 0;
        // Trigger shapes of actor components: the library refuses a trigger plane as it does the other mesh kinds;
        // a refused shape would be missing and the shapes after it would take its flag answers.
        if (trigger && spwa::is_mesh_kind(shape.kind)) {
            name_texts();
            log_warning(spwa::CATEGORY, format_message("Invalid actor `%s` in `%s`: Trigger shapes cannot be triangle "
                                                       "meshes or height fields. Make the shape static and disable "
                                                       "its trigger state.",
                                                       names[0], names[1]));
            trigger = false;
        }
        // The library does not let a shape be trigger and simulated at once. A triangle mesh
        // marked as a trigger on a plain dynamic body meets both corrections: the trigger is
        // dropped above, simulation becomes true here, and the mesh rule below turns it off again.
        // Two warnings are logged and the shape can still serve queries.
        bool simulation = !trigger && !(flags & SHAPE_NOT_SIMULATED);
        if (simulation && mesh_kind && dynamic && !kinematic) {
            name_texts();
            log_warning(spwa::CATEGORY, format_message("Invalid actor `%s` in `%s`: Actors with mesh shapes must be "
                                                       "static or kinematic. Simulation disabled.",
                                                       names[0], names[1]));
            simulation = false;
        }
        ccd_wish = ccd_wish || (flags & SHAPE_CCD) != 0;
        any_simulation = any_simulation || simulation;
        // Densities matter when the template sets no mass, and shapes that are not simulated add
        // nothing to them.
        if (dynamic && simulation && t.mass == 0.0f)
            density.add(shape.material.density);

        PxShapeFlags shape_flags(PxShapeFlag::eVISUALIZATION);
        if (!(flags & SHAPE_NOT_QUERIED))
            shape_flags |= PxShapeFlag::eSCENE_QUERY_SHAPE;
        if (simulation)
            shape_flags |= PxShapeFlag::eSIMULATION_SHAPE;
        if (trigger)
            shape_flags |= PxShapeFlag::eTRIGGER_SHAPE;

        PxGeometryHolder geometry;
        if (!spwa::make_geometry(shape, factors, geometry))
            continue;
        PxMaterial *material = get_material(shape.material);
        PxMaterial *materials[4] = {material, material, material, material};
        // The samples of a height field may name different entries of the shape's material list,
        // so one with several materials gets four entries, here four times the same material.
        const bool four = shape.kind == SHAPE_HEIGHT_FIELD && shape.geometry.multiple_materials;
        PxShape *made = rigid->createShape(geometry.any(), materials, four ? 4 : 1, shape_flags);
        if (!made)
            continue;

        // The size has gone into the geometry through the factors; here the scale moves the
        // shape's offset. With an actor scale of (2, 1, 1), a box offset by (3, 0, 0) ends up at
        // (6, 0, 0).
        Matrix4x4 local = shape.local_pose;
        if (shape.kind == SHAPE_HEIGHT_FIELD) {
            local.m[12] *= factors.factors.z;
            local.m[13] *= factors.factors.x;
            local.m[14] *= factors.factors.y;
        } else {
            local.m[12] *= scale.x;
            local.m[13] *= scale.y;
            local.m[14] *= scale.z;
        }
        // In row vector order the plane's own frame is applied first and the described local pose
        // after it.
        if (shape.kind == SHAPE_PLANE)
            local = spwa::multiply(
                plane_frame({shape.geometry.values[0], shape.geometry.values[1], shape.geometry.values[2]}), local);
        made->setLocalPose(spwa::px_local_pose(local));

        const CollisionFilter &filter = shape.shape_template.filter;
        // Queries see the filter as described; the engine's bits go into the simulation words
        // below.
        made->setQueryFilterData(filter_data(filter.is, filter.collides_with));
        u64 is = filter.is;
        if (!(flags & SHAPE_NO_CONTACT_RESPONSE))
            is |= FILTER_RESPONSE_BIT;
        if (flags & SHAPE_CCD)
            is |= FILTER_CCD_BIT;
        // FILTER_CALLBACK_BIT is masked out, so a described filter cannot set it in the simulation
        // words at creation.
        made->setSimulationFilterData(filter_data(is, filter.collides_with & ~FILTER_CALLBACK_BIT));
    }

    // 4.
    if (body) {
        // Mass comes after the shapes because the library works it out from the simulated shapes
        // attached to the body; without one the body keeps the library's defaults. The first rule
        // that fits wins: a unit inertia when a mesh kind is present, simulated or not, then the
        // template's inertia, then its mass, and last the collected density.
        if (any_simulation) {
            if (any_mesh)
                body->setMassSpaceInertiaTensor(PxVec3(1.0f, 1.0f, 1.0f));
            else if (t.inertia.x != 0.0f || t.inertia.y != 0.0f || t.inertia.z != 0.0f)
                body->setMassSpaceInertiaTensor(spwa::px(inertia_with_floor(t.inertia, t.minimum_inertia_ratio)));
            else if (t.mass > 0.0f)
                PxRigidBodyExt::setMassAndUpdateInertia(*body, t.mass);
            else if (density.density > 0.0f)
                PxRigidBodyExt::updateMassAndInertia(*body, density.density);
        }
        body->setLinearDamping(t.linear_damping);
        body->setAngularDamping(t.angular_damping);
        body->setRigidBodyFlag(PxRigidBodyFlag::eENABLE_CCD, ccd_wish);
    }

    // 5.
    rigid->setActorFlag(PxActorFlag::eSEND_SLEEP_NOTIFIES, true);
    rigid->setActorFlag(PxActorFlag::eDISABLE_GRAVITY, (t.flags & 0x10) != 0);
    m_scene->addActor(*rigid);

    // 6.
    Actor *actor = m_actors.allocate();
    actor->world = this;
    actor->rigid = rigid;
    actor->level = level;
    actor->unit = unit;
    actor->name = actor_name;
    actor->resource_name = resource_name;
    actor->shape_info = shape_info;
    // Query hits find their way back to the record through userData, which hit_handle reads.
    rigid->userData = actor;

    // 7.
    if (t.flags & 0x04)
        actor->set_collision_enabled(false);
    if (t.flags & 0x08)
        actor->set_contact_response_enabled(false);

    // 8 and 9.
    if (body) {
        // A dynamic body starts in one of two lists, kinematic or awake. set_actor_kinematic moves
        // it between them, and detach_actor takes it out of both. Static actors join neither.
        if (kinematic)
            add_kinematic(*actor);
        else
            add_awake(*actor);
    }
    actor->remembered_ccd = remembered_ccd;
    for (u32 k = 0; k < 5; ++k)
        actor->event_ids[k] = description.event_ids[k];
    return actor;
}

// Takes the actor out of the scene and the lists and frees its record, but does not release the
// library's body. A caller that wants the body gone must fetch the pointer beforehand, as
// destroy_actor does.
void SimulatedPhysicsWorld::detach_actor(Actor &actor)
{
    finish_simulation();
    // Ray caches compare their stamp with this count and drop their pointer once it has moved.
    ++m_removed_actors;
    PxRigidActor *rigid = actor.rigid;
    if (rigid) {
        if (rigid->is<PxRigidStatic>())
            ++m_static_changes;
        // The second argument makes the scene wake bodies that touched the removed one, so that a
        // stack resting on it starts to fall.
        if (rigid->getScene())
            m_scene->removeActor(*rigid, true);
        // Cleared before the record is freed, so the body cannot lead back to a record that may
        // then serve another actor.
        rigid->userData = nullptr;
    }
    remove_awake(actor);
    remove_kinematic(actor);
    m_actors.free(&actor);
}

void SimulatedPhysicsWorld::destroy_actor(Actor *actor)
{
    if (!actor || actor->tag != Actor::TAG)
        return;
    // A script may destroy an actor it handed to the world: the world must not release it a second time.
    remove_world_actor(actor);
    // Read before detach_actor, which frees the record that holds this pointer.
    PxRigidActor *rigid = actor->rigid;
    detach_actor(*actor);
    if (rigid)
        rigid->release();
}

// Reads without finishing the running step. A missing actor or body gives the default state, and a
// static body leaves dynamic, kinematic and sleeping at their defaults.
ActorState SimulatedPhysicsWorld::actor_state(const Actor *actor) const
{
    ActorState state;
    if (!actor || !actor->rigid)
        return state;
    state.node = actor->node;
    if (const PxRigidDynamic *body = actor->rigid->is<PxRigidDynamic>()) {
        state.dynamic = true;
        state.kinematic = body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC);
        state.sleeping = body->isSleeping();
    }
    return state;
}

RigidPose SimulatedPhysicsWorld::actor_pose(const Actor *actor) const
{
    // The rotation comes first in RigidPose: without a body the answer is the identity rotation at
    // the origin.
    if (!actor || !actor->rigid)
        return {{0, 0, 0, 1}, {0, 0, 0}};
    const PxTransform pose = actor->rigid->getGlobalPose();
    return {{pose.q.x, pose.q.y, pose.q.z, pose.q.w}, {pose.p.x, pose.p.y, pose.p.z}};
}

void SimulatedPhysicsWorld::set_actor_velocity(Actor *actor, const Vector3 &linear, const Vector3 &angular)
{
    finish_simulation();
    PxRigidDynamic *body = actor && actor->rigid ? actor->rigid->is<PxRigidDynamic>() : nullptr;
    // The library does not accept velocities for a kinematic body, so the call does nothing there,
    // as for a static or missing one.
    if (!body || body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
        return;
    body->setLinearVelocity(spwa::px(linear));
    body->setAngularVelocity(spwa::px(angular));
}

void SimulatedPhysicsWorld::set_actor_kinematic(Actor *actor, bool kinematic)
{
    finish_simulation();
    PxRigidDynamic *body = actor && actor->rigid ? actor->rigid->is<PxRigidDynamic>() : nullptr;
    // Static actors and calls that ask for the present mode end here, so a repeated call adds no
    // second list entry and posts no second wake event.
    if (!body || body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC) == kinematic)
        return;
    // Lists of the physical actors taken before no longer hold.
    change_actor_serial();
    if (kinematic) {
        remove_awake(*actor);
        add_kinematic(*actor);
        // CCD is remembered and then switched off before the body turns kinematic, as the library
        // does not support the two together. The way back runs in reverse: kinematic off first,
        // then CCD restored from the remembered value.
        actor->remembered_ccd = body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eENABLE_CCD);
        body->setRigidBodyFlag(PxRigidBodyFlag::eENABLE_CCD, false);
        body->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, true);
    } else {
        remove_kinematic(*actor);
        add_awake(*actor);
        // The body is put on the awake list directly here, and the wake event that goes with it is
        // posted by hand: a zeroed payload into which the actor's handle is stored.
        u8 payload[SimulationEventRecorder::WAKE_SIZE] = {};
        m_actors.handle(actor).store(payload);
        post_event(payload, WAKE_TAG, sizeof(payload));
        body->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, false);
        body->setRigidBodyFlag(PxRigidBodyFlag::eENABLE_CCD, actor->remembered_ccd != 0);
    }
}

void SimulatedPhysicsWorld::set_actor_collision_filter(Actor *actor, const CollisionFilter &filter)
{
    finish_simulation();
    if (!actor || !actor->rigid)
        return;
    // The new words replace the old ones apart from the engine's bits, which are kept. If a shape
    // has the CCD bit and the new is word is 0x4, the result is 0x4 with the CCD bit still set.
    auto replace = [&filter](const PxFilterData &old) {
        return filter_data((filter_is(old) & spwa::ENGINE_BITS) | filter.is,
                           (filter_collides_with(old) & spwa::ENGINE_BITS) | filter.collides_with);
    };
    PxShape *shapes[16];
    const PxU32 count = actor->rigid->getNbShapes();
    // Shapes are fetched sixteen at a time into a fixed array: 20 shapes take two rounds, 16 from
    // start 0 and 4 from start 16.
    for (PxU32 start = 0; start < count; start += 16) {
        const PxU32 got = actor->rigid->getShapes(shapes, 16, start);
        for (PxU32 i = 0; i < got; ++i) {
            shapes[i]->setQueryFilterData(replace(shapes[i]->getQueryFilterData()));
            shapes[i]->setSimulationFilterData(replace(shapes[i]->getSimulationFilterData()));
        }
    }
    if (actor->rigid->is<PxRigidStatic>())
        ++m_static_changes;
}

// Shapes with equal material descriptions share one library material, made at the first request.
// The result is stored even when creation fails, so a later request for the same values gets null
// back without a new attempt.
PxMaterial *SimulatedPhysicsWorld::get_material(const PhysicsMaterial &material)
{
    const u32 slot = m_materials.find(material);
    if (slot != m_materials.END)
        return m_materials.value(slot);
    PxMaterial *made =
        m_sdk->physics()->createMaterial(material.static_friction, material.dynamic_friction, material.restitution);
    if (made) {
        made->setFrictionCombineMode(PxCombineMode::Enum(combine_mode(material.friction_combine_mode)));
        made->setRestitutionCombineMode(PxCombineMode::Enum(combine_mode(material.restitution_combine_mode)));
    }
    m_materials.get_or_insert(material) = made;
    return made;
}

} // namespace ironfern
