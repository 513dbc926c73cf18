/*
 * Steps one PhysX scene at a fixed rate and carries poses both ways between simulated bodies and
 * scene nodes. An update ends the step still in flight, hands node poses to kinematic bodies, runs
 * the substeps and drops the queued forces; write_actor_poses later copies the awake bodies back
 * to their entities. The awake and kinematic lists decide who takes part, and each actor stores
 * its own index in them. m_in_flight is the shared gate: code that writes the scene calls
 * finish_simulation first, because an asynchronous world can leave its last substep running
 * between frames.
 */
#include "physics/simulated_physics_world.h"

#include "foundation/log.h"
#include "foundation/murmur_hash.h"
#include "physics/actor_description.h"
#include "physics/actor_shape_rules.h"
#include "physics/engine_filter.h"
#include "physics/entity_poses.h"
#include "physics/line_objects.h"
#include "physics/mover.h"
#include "physics/physics_debug_drawing.h"
#include "physics/physx_context.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulation_event_recorder.h"
#include "platform/physx/px_rigid_body_ext.h"
#include "scene/line_object.h"
#include "scene/scene_graph.h"

#include <cmath>

namespace ironfern {
namespace simulated_physics_world_detail {

const char CATEGORY[] = "Physics";
// The largest finite f32. The test in usable is strict, so this value itself is rejected along
// with the infinities.
constexpr f32 LARGEST = 3.4028235e38f;

u32 MaterialKeyHash::hash(const PhysicsMaterial &m)
{
    return murmur_hash_32(&m, sizeof(m), 0);
}

PxTransform to_px(const RigidPose &pose)
{
    return PxTransform(PxVec3(pose.position.x, pose.position.y, pose.position.z),
                       PxQuat(pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w));
}

// A NaN fails both comparisons, so the negated form rejects it too; testing v <= -LARGEST || v >=
// LARGEST instead would let NaN through to the scene.
bool usable(const Matrix4x4 &m)
{
    for (f32 v : m.m)
        if (!(v > -LARGEST && v < LARGEST))
            return false;
    return true;
}

// Null for a null actor, a static one, or a dynamic body without the kinematic flag, so callers
// need a single test before setting a target.
PxRigidDynamic *kinematic_body(PxRigidActor *rigid)
{
    PxRigidDynamic *body = rigid ? rigid->is<PxRigidDynamic>() : nullptr;
    return body && body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC) ? body : nullptr;
}

// Constant-time removal that does not keep the order: the last entry takes the freed place and
// learns its new index. Removing A from [A, B, C] gives [C, B], with C's index now 0. An actor
// that is not listed is left alone.
template <class T> void remove_listed(Array<Actor *> &list, Actor &actor, i32 Actor::*index)
{
    const i32 at = actor.*index;
    if (at < 0)
        return;
    Actor *last = list.back();
    list[u32(at)] = last;
    last->*index = at;
    list.pop_back();
    // Has to come last: when the actor is itself the last entry, the line that re-indexes the
    // moved entry has just written the old index back into it.
    actor.*index = Actor::NOT_LISTED;
}

// Kinematic bodies count as dynamic here, since they are PxRigidDynamic too; static actors and
// records without a library actor give null.
PxRigidDynamic *dynamic_body(const Actor *actor)
{
    return actor && actor->rigid ? actor->rigid->is<PxRigidDynamic>() : nullptr;
}

} // namespace simulated_physics_world_detail

namespace spw = simulated_physics_world_detail;

SimulatedPhysicsWorld::SimulatedPhysicsWorld(SimulatedPhysicsSdk &sdk, LineObjects &lines,
                                             const PhysicsWorldSettings &settings)
    : m_sdk(&sdk), m_actors(proxy), m_awake(proxy), m_kinematic(proxy), m_lines(&lines),
      m_forces(proxy), m_materials(proxy), m_world_actors(proxy), m_settings(settings)
{
    m_scene_lines = m_lines->create_line_object();
    m_ray_lines = m_lines->create_line_object();
    m_overlap_lines = m_lines->create_line_object();
    m_filter_callback = proxy.make_new<EngineFilterCallback>();
    m_event_recorder = proxy.make_new<SimulationEventRecorder>(*this);

    PxPhysics *physics = sdk.physics();
    // Without the library the world still exists, with line objects and callbacks but a null
    // m_scene; update, render_debug and set_gravity test for that.
    if (!physics)
        return;
    PxSceneDesc desc(physics->getTolerancesScale());
    desc.gravity = PxVec3(0.0f, 0.0f, -9.82f);
    desc.filterShader = &engine_filter_shader;
    desc.filterCallback = m_filter_callback;
    desc.simulationEventCallback = m_event_recorder;
    // Only the asynchronous step overlaps anything; every other step is fetched as soon as it is begun.
    desc.cpuDispatcher =
        m_settings.async_timestep ? sdk.context()->dispatcher() : sdk.context()->immediate_dispatcher();
    if (m_settings.swept_integration)
        desc.flags.set(PxSceneFlag::eENABLE_CCD);
    m_scene = physics->createScene(desc);
}

SimulatedPhysicsWorld::~SimulatedPhysicsWorld()
{
    // Teardown runs from dependents to what they depend on: the step in flight, then vehicles and
    // joints, then actors, then the scene, then the materials and callbacks. Releasing actors
    // while a step runs, or the callbacks before the scene that points at them, would leave the
    // library using freed objects.
    finish_simulation();
    free_pending_queries();
    destroy_vehicles();
    release_joints();
    release_all_unit_physics_data();
    for (Actor *actor : m_world_actors) {
        // Read before detach_actor, which takes the record out of the world and leaves releasing
        // the library's actor to the caller.
        PxRigidActor *rigid = actor->rigid;
        detach_actor(*actor);
        if (rigid)
            rigid->release();
    }
    m_world_actors.clear();
    // Actors whose owners did not release them (they should have): their library actors would outlive the
    // library otherwise.
    m_actors.for_each_live([this](Actor &actor) {
        PxRigidActor *rigid = actor.rigid;
        detach_actor(actor);
        if (rigid)
            rigid->release();
    });
    if (m_scene) {
        m_scene->release();
        m_scene = nullptr;
    }
    m_lines->destroy_line_object(m_scene_lines);
    m_lines->destroy_line_object(m_ray_lines);
    m_lines->destroy_line_object(m_overlap_lines);
    for (u32 slot = 0; slot < m_materials.slot_count(); ++slot)
        if (m_materials.slot_in_use(slot) && m_materials.value(slot))
            m_materials.value(slot)->release();
    proxy.make_delete(m_filter_callback);
    proxy.make_delete(m_event_recorder);
}

// ---------------------------------------------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------------------------------------------

void SimulatedPhysicsWorld::finish_simulation()
{
    if (!m_in_flight)
        return;
    // Cleared before the fetch because the event recorder runs inside it: a nested call to
    // finish_simulation then returns at once instead of fetching a second time.
    m_in_flight = false;
    m_scene->fetchResults(true);
}

// Looks for the matrix in a fixed order: the scene graph node if its index is in range, then the
// transform component, then the scene graph component. When there is no source or the matrix is
// unusable it returns false and leaves out untouched, and the callers keep the body where it is.
bool SimulatedPhysicsWorld::node_world(const Actor &actor, Matrix4x4 &out) const
{
    const Matrix4x4 *world = nullptr;
    if (actor.scene_graph && actor.node >= 0 && u32(actor.node) < actor.scene_graph->node_count)
        world = &actor.scene_graph->world[actor.node];
    else if (actor.transform_component)
        world = actor.transform_component->entity_world(actor.entity, 0);
    else if (actor.scene_graph_component)
        world = actor.scene_graph_component->entity_world(actor.entity, actor.node_index);
    if (!world)
        return false;
    if (!spw::usable(*world)) {
        log_warning(spw::CATEGORY, format_message("Bad Matrix4x4 input to physics for #ID[%016llx] #ID[%08x]",
                                                  static_cast<unsigned long long>(actor.resource_name), actor.name));
        return false;
    }
    out = *world;
    return true;
}

void SimulatedPhysicsWorld::update(f32 dt)
{
    if (!m_scene)
        return;
    // Emptied here rather than when drawing, so that the lines drawn during this frame survive
    // until they are dispatched.
    m_scene_lines->clear_lines();
    // The step left in flight by the last frame ends before the scene is written to; the library would buffer the
    // writes below for the next step anyway, so the order changes nothing the bodies do.
    finish_simulation();
    // Kinematic actors that collide follow their nodes by target, so that they push what is in their way.
    for (Actor *actor : m_kinematic) {
        // Actors without collision are moved by update_kinematic_actors instead.
        if (!actor->collision_enabled)
            continue;
        Matrix4x4 world;
        if (!node_world(*actor, world))
            continue;
        Vector3 scale;
        const PxTransform pose = spw::to_px(matrix_to_transform(world, scale));
        PxRigidDynamic *body = spw::kinematic_body(actor->rigid);
        // A target makes the body travel to the pose during the next step and push what it meets;
        // setGlobalPose puts it there at once. The teleport flag asks for the jump, and is cleared
        // only once a pose was applied, so a frame with a bad matrix leaves the request standing.
        if (!actor->teleport && body) {
            body->setKinematicTarget(pose);
        } else {
            actor->rigid->setGlobalPose(pose, true);
            actor->teleport = 0;
        }
    }

    const f32 step = m_steps.begin(dt, m_settings.step_frequency);
    // The asynchronous world draws here, between the fetch above and the first substep, since its
    // last substep may still be running when update returns and the render buffer belongs to the
    // finished step.
    if (m_settings.async_timestep)
        draw_visualisation();
    bool last = false;
    const i32 max_substeps = m_settings.max_substeps;
    // The queued forces are held by their bodies, which apply them as each substep begins.
    while (m_steps.more(max_substeps)) {
        m_steps.next(max_substeps, last);
        update_vehicles(step);
        m_in_flight = true;
        m_scene->simulate(step);
        // Each substep is fetched before the next begins, except the one marked last in an
        // asynchronous world. With three substeps, two are fetched here and the third stays in
        // flight until finish_simulation is next called.
        if (!(m_settings.async_timestep && last))
            finish_simulation();
    }
    // Runs even if the clock gave no substep, so a queued force lasts for one update and does not
    // wait for a step. m_forces and its three side arrays share their indices and must be emptied
    // together.
    PxRigidBodyExt::dropHeldForces(*m_scene);
    m_forces.clear();
    m_force_bodies.clear();
    m_force_values.clear();
    m_force_points.clear();
    m_steps.end(max_substeps);
    // Once per update with the whole dt, not once per substep.
    separate_active_movers(dt);
}

void SimulatedPhysicsWorld::update_kinematic_actors()
{
    // Kinematic actors without collision cannot push anything: they simply jump to their nodes, after the step in
    // flight (the scene is not written while it steps).
    for (Actor *actor : m_kinematic) {
        if (actor->collision_enabled)
            continue;
        // Inside the loop so that a world with no such actor does not wait for its step; after the
        // first actor the call returns at once.
        finish_simulation();
        // Raised before the matrix is looked up: if that fails, the flag stays set, and should
        // collision be enabled later, update jumps the body to its node rather than sweeping it
        // there from an old pose.
        actor->teleport = 1;
        Matrix4x4 world;
        if (!node_world(*actor, world))
            continue;
        Vector3 scale;
        actor->rigid->setGlobalPose(spw::to_px(matrix_to_transform(world, scale)), true);
        actor->teleport = 0;
    }
}

void SimulatedPhysicsWorld::render_debug()
{
    // An asynchronous world has already drawn in update, when no step was running.
    if (m_scene && !m_settings.async_timestep)
        draw_visualisation();
}

void SimulatedPhysicsWorld::draw_visualisation()
{
    const PxRenderBuffer &buffer = m_scene->getRenderBuffer();
    auto v = [](const PxVec3 &p) { return Vector3{p.x, p.y, p.z}; };
    for (PxU32 i = 0; i < buffer.getNbLines(); ++i) {
        const PxDebugLine &line = buffer.getLines()[i];
        m_scene_lines->add_line(v(line.pos0), v(line.pos1), line.color0);
    }
    for (PxU32 i = 0; i < buffer.getNbPoints(); ++i) {
        const PxDebugPoint &point = buffer.getPoints()[i];
        // A point becomes a line of zero length, as the line object is given lines only.
        m_scene_lines->add_line(v(point.pos), v(point.pos), point.color);
    }
    for (PxU32 i = 0; i < buffer.getNbTriangles(); ++i) {
        const PxDebugTriangle &t = buffer.getTriangles()[i];
        // The three edges of the triangle, each in the colour of the corner it starts from.
        m_scene_lines->add_line(v(t.pos0), v(t.pos1), t.color0);
        m_scene_lines->add_line(v(t.pos1), v(t.pos2), t.color1);
        m_scene_lines->add_line(v(t.pos2), v(t.pos0), t.color2);
    }
    if (m_sdk->debug_switch(SimulatedPhysicsSdk::DRAW_ACTORS) || m_debug_draw) {
        const PxActorTypeSelectionFlags kinds(PxU16(PxActorTypeSelectionFlag::eRIGID_STATIC |
                                                    PxActorTypeSelectionFlag::eRIGID_DYNAMIC));
        PxActor *actors[32];
        const PxU32 count = m_scene->getNbActors(kinds);
        // Actors are fetched in batches to fit the fixed array: 70 actors take three calls,
        // starting at 0, 32 and 64, and the last one returns 6.
        for (PxU32 start = 0; start < count; start += 32) {
            const PxU32 got = m_scene->getActors(kinds, actors, 32, start);
            for (PxU32 i = 0; i < got; ++i)
                if (const PxRigidActor *rigid = actors[i]->is<PxRigidActor>())
                    draw_actor_shapes(*rigid, debug_colour(*rigid), *m_scene_lines, m_debug_observer);
        }
        draw_vehicle_shapes(m_vehicles.data(), m_vehicles.size(), *m_scene_lines, m_debug_observer);
    }
    if (m_sdk->debug_switch(SimulatedPhysicsSdk::DRAW_MOVERS))
        for (const Mover *mover : m_movers.active())
            draw_mover(*mover, *m_scene_lines);
}

u32 SimulatedPhysicsWorld::debug_colour(const PxRigidActor &actor)
{
    const PxRigidDynamic *body = actor.is<PxRigidDynamic>();
    if (!body)
        return OTHER_ACTOR_COLOUR;
    const bool sleeping = body->isSleeping();
    if (body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
        return sleeping ? KINEMATIC_SLEEPING_COLOUR : KINEMATIC_AWAKE_COLOUR;
    return sleeping ? DYNAMIC_SLEEPING_COLOUR : DYNAMIC_AWAKE_COLOUR;
}

void SimulatedPhysicsWorld::draw_debug_lines(RenderWorldProxy &render_world)
{
    for (const LineObject *lines : {m_scene_lines, m_ray_lines, m_overlap_lines})
        if (lines)
            m_lines->dispatch(render_world, *lines);
}

// Visits the awake list only, so the entity of a body that is not listed keeps the pose it was
// last given. The transform component wins if an actor has both, and an actor with neither is
// skipped.
void SimulatedPhysicsWorld::write_actor_poses()
{
    for (Actor *actor : m_awake) {
        if (!actor->transform_component && !actor->scene_graph_component)
            continue;
        const PxTransform pose = actor->rigid->getGlobalPose();
        const Quaternion rotation = {pose.q.x, pose.q.y, pose.q.z, pose.q.w};
        const Vector3 position = {pose.p.x, pose.p.y, pose.p.z};
        if (actor->transform_component)
            actor->transform_component->set_entity_world_pose(actor->entity, 0, rotation, position);
        else
            actor->scene_graph_component->set_entity_world_pose(actor->entity, actor->node_index, rotation, position);
    }
}

void SimulatedPhysicsWorld::queue_force(const PhysicsHandle &actor, const Vector3 &force, const Vector3 &point)
{
    // The body is written: the engine fetches a step in flight first.
    finish_simulation();
    // Taken before the push, so that only the new entry is handed over: with three forces queued
    // already, first is 3 and one force goes to its body. Passing the earlier ones again would
    // apply them twice.
    const u32 first = m_forces.size();
    queue_force(actor, spw::dynamic_body(m_actors.resolve(actor)), force, point);
    hold_queued_forces(first);
}

void SimulatedPhysicsWorld::hold_queued_forces(u32 first)
{
    if (first < m_forces.size())
        PxRigidBodyExt::holdForcesAtPos(m_force_bodies.data() + first, m_force_values.data() + first,
                                        m_force_points.data() + first, m_forces.size() - first);
}

// Scales the half-open range first to end, in m_forces and in the PxVec3 copies the bodies
// receive, so the two stay equal; points are unchanged. It must run before hold_queued_forces for
// the same range, because that call hands the values over.
void SimulatedPhysicsWorld::scale_queued_forces(u32 first, u32 end, f32 scale)
{
    for (u32 f = first; f < end; ++f) {
        Vector3 &force = m_forces[f].force;
        force = {force.x * scale, force.y * scale, force.z * scale};
        m_force_values[f] = PxVec3(force.x, force.y, force.z);
    }
}

void SimulatedPhysicsWorld::set_gravity(const Vector3 &gravity)
{
    // Harmless without a scene: m_in_flight is set only in update, after its own scene check.
    finish_simulation();
    if (m_scene)
        m_scene->setGravity(PxVec3(gravity.x, gravity.y, gravity.z));
}

// ---------------------------------------------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------------------------------------------

void SimulatedPhysicsWorld::add_awake(Actor &actor)
{
    // The stored index doubles as the membership flag, so adding a listed actor again does
    // nothing.
    if (actor.awake_index != Actor::NOT_LISTED)
        return;
    actor.awake_index = i32(m_awake.size());
    m_awake.push_back(&actor);
    // Pushed in step with m_awake so that one index means the same actor in all three arrays. The
    // body is looked up once here, and the wind entry starts with stamp 0, which marks its shapes
    // as not yet read.
    m_awake_bodies.push_back(spw::dynamic_body(&actor));
    m_awake_wind.push_back({});
}

void SimulatedPhysicsWorld::remove_awake(Actor &actor)
{
    const i32 at = actor.awake_index;
    if (at < 0)
        return;
    // Repeats in the side arrays the move remove_listed makes in m_awake. Removing index 1 of 5
    // brings entry 4 to place 1 in each; leaving one array out would pair actors with other
    // actors' bodies.
    m_awake_bodies[u32(at)] = m_awake_bodies.back();
    m_awake_bodies.pop_back();
    m_awake_wind[u32(at)] = m_awake_wind.back();
    m_awake_wind.pop_back();
    spw::remove_listed<Actor>(m_awake, actor, &Actor::awake_index);
}

void SimulatedPhysicsWorld::add_kinematic(Actor &actor)
{
    if (actor.kinematic_index != Actor::NOT_LISTED)
        return;
    actor.kinematic_index = i32(m_kinematic.size());
    m_kinematic.push_back(&actor);
}

void SimulatedPhysicsWorld::remove_kinematic(Actor &actor)
{
    spw::remove_listed<Actor>(m_kinematic, actor, &Actor::kinematic_index);
}

void SimulatedPhysicsWorld::add_world_actor(Actor *actor)
{
    if (actor)
        m_world_actors.push_back(actor);
}

void SimulatedPhysicsWorld::remove_world_actor(Actor *actor)
{
    for (u32 i = 0; i < m_world_actors.size(); ++i) {
        if (m_world_actors[i] != actor)
            continue;
        // Shifts the later entries down, so unlike remove_listed this keeps the order, at a cost
        // linear in the list. Only the first match goes, an unknown actor is ignored, and the
        // actor itself is not destroyed.
        for (u32 k = i + 1; k < m_world_actors.size(); ++k)
            m_world_actors[k - 1] = m_world_actors[k];
        m_world_actors.pop_back();
        return;
    }
}

bool SimulatedPhysicsWorld::resolve_actor(const u8 *reference, PhysicsEventActor &out) const
{
    // The reference holds the bytes of a handle, not a pointer, so an actor that no longer
    // resolves gives false with out untouched.
    const Actor *actor = m_actors.resolve(PhysicsHandle::load(reference));
    if (!actor)
        return false;
    out.unit = actor->unit;
    out.level = actor->level_owned ? actor->level : nullptr;
    // Relies on the three contact ids following one another from CONTACT_BEGIN, and the two
    // trigger ids from TRIGGER_ENTER; reordering those constants would mix up the slots.
    for (u32 phase = 0; phase < 3; ++phase)
        out.contact_slots[phase] = i32(actor->event_ids[Actor::CONTACT_BEGIN + phase]);
    for (u32 kind = 0; kind < 2; ++kind)
        out.trigger_slots[kind] = i32(actor->event_ids[Actor::TRIGGER_ENTER + kind]);
    return true;
}

} // namespace ironfern
