// A unit's physics objects: actors, joints, the vehicle, movers and cloths, made and released through the world's
// physics world and found by name; and the write-back of simulated poses into the scene graph. Without a physics
// world nothing is made. Names that resource data gives but the unit lacks are skipped with a warning rather than
// used as indices: mods can ship such data.
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_pool.h"
#include "physics/joint.h"
#include "physics/physics_world.h"
#include "physics/unit_physics_data.h"
#include "render/unit_resource.h"
#include "world/cloth_table.h"
#include "scene/matrix_product.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstdio>
#include <cstring>

namespace ironfern {
namespace unit_physics_detail {

const char CATEGORY[] = "Unit";
// The chassis actor and node of a vehicle description: words 2 and 6 of its record.
u32 vehicle_name(const VehicleDescription &d) { return d.header[0]; }
u32 vehicle_actor(const VehicleDescription &d) { return d.header[1]; }
u32 vehicle_node(const VehicleDescription &d) { return d.a_word; }

Vector3 translation(const Matrix4x4 &m) { return {m.m[12], m.m[13], m.m[14]}; }

// Three words of a joint template as a row vector times m: a point (w = 1) moves with m, a direction (w = 0) only
// turns.
void transform_words(u32 *words, const Matrix4x4 &m, f32 w)
{
    // The template keeps its floats as raw 32-bit words, so they are copied out and back by
    // memcpy. The result needs its own array because each output component reads all three inputs.
    // With a translation of (5, 0, 0) and no rotation, the point (1, 2, 3) becomes (6, 2, 3),
    // while a direction stays (1, 2, 3).
    f32 v[3];
    std::memcpy(v, words, sizeof(v));
    f32 out[3];
    for (int k = 0; k < 3; ++k)
        out[k] = v[0] * m.m[k] + v[1] * m.m[4 + k] + v[2] * m.m[8 + k] + w * m.m[12 + k];
    std::memcpy(words, out, sizeof(out));
}

// The frame of a joint end fixed to the world: its anchor as a point and its two axes as directions.
void frame_to_world(JointTemplate &joint, int end, const Matrix4x4 &m)
{
    transform_words(joint.values + JOINT_ANCHOR[end], m, 1.0f);
    transform_words(joint.values + JOINT_X_AXIS[end], m, 0.0f);
    transform_words(joint.values + JOINT_Y_AXIS[end], m, 0.0f);
}

} // namespace unit_physics_detail

namespace upd = unit_physics_detail;

// One index covers two tables: the resource's actors come first and the physics data's follow.
// With 3 resource actors, record 1 of the physics data is index 4. The first match wins, so a
// resource actor hides a physics-data actor of the same name. The result can lie outside the
// actors array while the physics is not made, which is why callers compare it with actors.size().
u32 Unit::find_actor_index(IdString32 actor_name) const
{
    const u32 resource_count = m_resource->actors.size();
    for (u32 i = 0; i < resource_count; ++i)
        if (m_resource->actors[i]->name == actor_name.id)
            return i;
    if (physics_data)
        for (u32 i = 0; i < physics_data->actor_count; ++i)
            if (physics_data->actors[i].name == actor_name.id)
                return resource_count + i;
    return NOT_FOUND;
}

// Reports a missing joint as -1, unlike the actor, mover and cloth lookups, which return
// NOT_FOUND.
i32 Unit::find_joint_index(IdString32 joint_name) const
{
    for (u32 i = 0; i < m_resource->joints.size(); ++i)
        if (m_resource->joints[i].name == joint_name.id)
            return i32(i);
    return -1;
}

u32 Unit::num_movers() const
{
    return m_resource->movers.size();
}

// Searches the resource's table, so an index comes back even while the movers array is empty.
u32 Unit::find_mover_index(IdString32 mover_name) const
{
    for (u32 i = 0; i < m_resource->movers.size(); ++i)
        if (m_resource->movers[i].name == mover_name.id)
            return i;
    return NOT_FOUND;
}

// Not const, because it pads the cloths array with null up to the table's length before it
// searches, even when the name is then not found. An empty table leaves the array alone.
u32 Unit::find_cloth_index(IdString32 cloth_name)
{
    const ClothTable table(m_resource->cloth_data.data(), m_resource->cloth_data.size());
    const u32 count = table.count();
    if (count == 0)
        return NOT_FOUND;
    // Cloths are addressed by table index whether or not they could be made.
    for (u32 i = cloths.size(); i < count; ++i)
        cloths.push_back(nullptr);
    for (u32 i = 0; i < count; ++i) {
        const char *name = table.name(i);
        if (name && IdString32(name) == cloth_name)
            return i;
    }
    return NOT_FOUND;
}

// Has no effect: create_physics makes no clothing whose state could be set.
void Unit::set_cloth_state(u32, bool, u8) {}

// The order matters. The physics data comes first because its actors extend the actor array, and
// the actors come before the vehicle and the joints, which look their bodies up in that array. Old
// actor and joint pointers are overwritten without being released, so a second call needs
// destroy_physics before it, as rebuild_physics does.
void Unit::create_physics()
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return;
    // 1.
    if (m_resource->physics_data.size() != 0 && !physics_data)
        physics_data = physics->instantiate_physics_data(m_resource->physics_data, m_resource->name);
    // 2.
    const u32 resource_count = m_resource->actors.size();
    const u32 count = resource_count + (physics_data ? physics_data->actor_count : 0);
    actors.resize(count);
    for (u32 i = 0; i < count; ++i) {
        actors[i] = nullptr;
        // An actor that is not wanted at spawn still keeps its slot, with null in it, so that
        // indices stay valid and create_actor can fill it later.
        const bool at_spawn =
            i < resource_count ? m_resource->actors[i]->enabled != 0 : physics_data->actors[i - resource_count].create_at_spawn;
        if (at_spawn)
            actors[i] = make_actor(i);
    }
    // 3. The stored flag asks for the vehicle at spawn.
    if (m_resource->vehicles.size() == 1 && m_resource->vehicles[0]->flag != 0 && !vehicle)
        vehicle = make_vehicle();
    // 4.
    joints.resize(m_resource->joints.size());
    for (u32 i = 0; i < joints.size(); ++i) {
        joints[i] = nullptr;
        joints[i] = make_joint(i);
    }
    // 5.
    movers.resize(m_resource->movers.size());
    // Every mover starts at the root node's position, or at the origin for a unit without nodes.
    const Vector3 root = scene_graph.node_count ? upd::translation(scene_graph.world[0]) : Vector3{0, 0, 0};
    for (u32 i = 0; i < movers.size(); ++i)
        movers[i] = physics->create_mover(m_resource->movers[i], root, this);
    // The first mover becomes the current one; the others exist but are not activated here.
    if (movers.size() != 0)
        set_mover(movers[0]);
    // 6. Clothing comes only with a clothing renderer, which no physics world here has (clothing_renderer() is
    // null): the clothing table is skipped and the meshes it names stay as they are.
}

// Takes apart what create_physics made. The vehicle goes before the actors because it was built on
// its chassis actor, and the physics data goes after the actors made from its records.
void Unit::destroy_physics()
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return;
    // Each pointer is cleared as it is released: pooling and destruction both come here.
    if (vehicle) {
        physics->destroy_vehicle(vehicle);
        vehicle = nullptr;
    }
    // Goes through destroy_actor because the index decides which of the two release calls an actor
    // needs. The array is cleared only afterwards, as destroy_actor refuses an index beyond its
    // size.
    for (u32 i = 0; i < actors.size(); ++i)
        destroy_actor(i);
    actors.clear();
    // The loop takes the pointers by reference, so that setting one to null changes the array and
    // not a copy.
    for (Joint *&joint : joints) {
        if (joint)
            physics->destroy_joint(joint);
        joint = nullptr;
    }
    joints.clear();
    // The current mover is deactivated and forgotten while it still exists; after the loop below,
    // current_mover would point to a destroyed one.
    set_mover(nullptr);
    for (Mover *&mover : movers) {
        if (mover)
            physics->destroy_mover(mover);
        mover = nullptr;
    }
    // The null also lets the next create_physics instantiate the data again, since it does so only
    // when the pointer is null.
    if (physics_data) {
        physics->destroy_physics_data(physics_data);
        physics_data = nullptr;
    }
    for (Clothing *&cloth : cloths) {
        if (cloth)
            physics->destroy_clothing(cloth);
        cloth = nullptr;
    }
    cloths.clear();
}

// Returns the physics to its spawn state, not to the state just before the call: an actor or
// vehicle made later comes back only if its spawn flag is set, all the resource's joints are tried
// again, and the first mover is current.
void Unit::rebuild_physics()
{
    destroy_physics();
    create_physics();
}

// Only makes the actor; storing it in the actors array is left to the caller. It needs a physics
// world and an index within the two tables, and checks neither.
Actor *Unit::make_actor(u32 index)
{
    PhysicsWorld &physics = *m_world->physics_world();
    const u32 resource_count = m_resource->actors.size();
    if (index < resource_count) {
        const UnitActorTemplate &description = *m_resource->actors[index];
        if (description.node >= scene_graph.node_count) {
            log_warning(upd::CATEGORY,
                        format_message("Actor `%s` in unit `%s` cannot be created because its scene graph node %u "
                                       "doesn't exist",
                                       format_id32(IdString32::from_id(description.name)),
                                       format_id64(IdString64::from_id(m_resource->name)), description.node));
            return nullptr;
        }
        return physics.create_resource_actor(description, scene_graph.world[description.node], level, this, scene_graph,
                                    i32(description.node), m_resource->name);
    }
    const u32 record = index - resource_count;
    const UnitPhysicsActor &actor = physics_data->actors[record];
    // This node index is signed, so a negative one is caught before the cast would turn it into a
    // large unsigned number.
    if (actor.node < 0 || u32(actor.node) >= scene_graph.node_count) {
        // The physics data names its node by index: the message gives the index.
        char node[16];
        std::snprintf(node, sizeof(node), "%d", actor.node);
        log_warning(upd::CATEGORY,
                    format_message("Actor `%s` in unit `%s` cannot be created because it is connected to the scene "
                                   "graph node `%s` which doesn't exist",
                                   format_id32(IdString32::from_id(actor.name)),
                                   format_id64(IdString64::from_id(m_resource->name)), node));
        return nullptr;
    }
    Actor *made = physics.create_unit_actor(*physics_data, record, scene_graph, level, this);
    if (!made)
        log_warning(upd::CATEGORY,
                    format_message("Actor `%s` in unit `%s` cannot be created because the physX rigid body creation "
                                   "failed.",
                                   format_id32(IdString32::from_id(actor.name)),
                                   format_id64(IdString64::from_id(m_resource->name))));
    return made;
}

// Fills the slot at most once: a live actor is returned as it is, and the velocity factor then has
// no effect. A factor of 0 leaves the new actor without a velocity from its node. A failed
// creation leaves null in the slot, so a later call tries again.
Actor *Unit::create_actor(u32 index, f32 velocity_factor)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || index >= actors.size())
        return nullptr;
    if (actors[index])
        return actors[index];
    Actor *actor = make_actor(index);
    actors[index] = actor;
    if (!actor || velocity_factor == 0.0f)
        return actor;
    const ActorState state = physics->actor_state(actor);
    // Only a dynamic body that is not kinematic is given a velocity, and the motion can be read
    // only from a node that the scene graph has.
    if (!state.dynamic || state.kinematic || state.node < 0 || u32(state.node) >= scene_graph.node_count)
        return actor;
    const DeltaMotion motion = scene_graph.delta_motion(u32(state.node), m_world->delta_time());
    // The node's motion over the world's time step is scaled by the factor: at 0.5, a linear
    // velocity of (4, 0, 0) becomes (2, 0, 0). The angular part is scaled the same way.
    const Vector3 linear = {motion.linear.x * velocity_factor, motion.linear.y * velocity_factor,
                            motion.linear.z * velocity_factor};
    const Vector3 angular = {motion.angular.x * velocity_factor, motion.angular.y * velocity_factor,
                             motion.angular.z * velocity_factor};
    physics->set_actor_velocity(actor, linear, angular);
    return actor;
}

void Unit::destroy_actor(u32 index)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || index >= actors.size() || !actors[index])
        return;
    // Actors of the two tables were made by different calls and are released by the matching ones.
    // The index alone tells them apart, so a slot must never hold an actor of the other table.
    if (index < m_resource->actors.size())
        physics->destroy_actor(actors[index]);
    else
        physics->destroy_unit_actor(actors[index]);
    actors[index] = nullptr;
}

// Makes the named actors with their node's full velocity and sets the kinematic state by list. The
// dynamic list is handled first, so a name in both lists ends up kinematic: the second pass gets
// the existing actor from create_actor and only switches it.
void Unit::create_actors_by_name(const Array<IdString32> &dynamic_names, const Array<IdString32> &kinematic_names)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return;
    const Array<IdString32> *lists[2] = {&dynamic_names, &kinematic_names};
    for (int list = 0; list < 2; ++list) {
        for (IdString32 actor_name : *lists[list]) {
            const u32 index = find_actor_index(actor_name);
            if (index == NOT_FOUND || index >= actors.size())
                continue;
            // A node scaled to nothing cannot carry a body.
            i32 node = -1;
            // An index past the resource's actors can only have come from the physics data, so
            // physics_data is not null in the other branch.
            if (index < m_resource->actors.size())
                node = i32(m_resource->actors[index]->node);
            else
                node = physics_data->actors[index - m_resource->actors.size()].node;
            if (node >= 0 && u32(node) < scene_graph.node_count) {
                const f32 *m = scene_graph.world[node].m;
                bool flat = false;
                // One axis of length 0 is enough to refuse the actor. For the rows (1, 0, 0), (0,
                // 0, 0) and (0, 0, 1) the second sum is 0, so the name is skipped.
                for (int r = 0; r < 3; ++r)
                    flat |= m[4 * r] * m[4 * r] + m[4 * r + 1] * m[4 * r + 1] + m[4 * r + 2] * m[4 * r + 2] == 0.0f;
                if (flat)
                    continue;
            }
            // The state is set on an actor that already existed too, so the call can switch a live
            // actor between dynamic and kinematic.
            if (Actor *actor = create_actor(index, 1.0f))
                physics->set_actor_kinematic(actor, list == 1);
        }
    }
}

// Both lists are treated alike. A name given twice does no harm, because the first pass clears the
// slot and the second finds null there.
void Unit::destroy_actors_by_name(const Array<IdString32> &first_names, const Array<IdString32> &second_names)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return;
    for (const Array<IdString32> *names : {&first_names, &second_names})
        for (IdString32 actor_name : *names) {
            const u32 index = find_actor_index(actor_name);
            if (index >= actors.size() || !actors[index])
                continue;
            physics->set_actor_kinematic(actors[index], false);
            destroy_actor(index);
        }
}

// Only makes the vehicle; the callers store it. They also make sure that there is a physics world
// and exactly one description, since element 0 is read without a check. The actor array must
// already be sized, or the chassis lookup fails its range test.
Vehicle *Unit::make_vehicle()
{
    PhysicsWorld &physics = *m_world->physics_world();
    const VehicleDescription &description = *m_resource->vehicles[0];
    const u32 chassis = find_actor_index(IdString32::from_id(upd::vehicle_actor(description)));
    const i32 node = scene_graph.node_index(IdString32::from_id(upd::vehicle_node(description)));
    if (chassis == NOT_FOUND || chassis >= actors.size() || node < 0) {
        log_warning(upd::CATEGORY, format_message("Vehicle `%s` in unit `%s` is not created: its chassis actor `%s` "
                                                  "or node `%s` is not in the unit",
                                                  format_id32(IdString32::from_id(upd::vehicle_name(description))),
                                                  format_id64(IdString64::from_id(m_resource->name)),
                                                  format_id32(IdString32::from_id(upd::vehicle_actor(description))),
                                                  format_id32(IdString32::from_id(upd::vehicle_node(description)))));
        return nullptr;
    }
    // The chassis need not have been made at spawn: create_actor returns the live one or makes it
    // now, without a velocity.
    Actor *actor = create_actor(chassis, 0.0f);
    // A chassis from the physics data has no resource template, so null is passed for it.
    const UnitActorTemplate *actor_description = chassis < m_resource->actors.size() ? m_resource->actors[chassis] : nullptr;
    return physics.create_vehicle(actor, actor_description, description, scene_graph.world[node], level, this,
                                  scene_graph, m_resource->name);
}

// Returns a vehicle only when this call made it. With one already present the result is null,
// unlike create_actor, which returns the existing actor.
Vehicle *Unit::create_vehicle()
{
    if (!m_world->physics_world() || vehicle || m_resource->vehicles.size() != 1)
        return nullptr;
    vehicle = make_vehicle();
    return vehicle;
}

// The pointer is cleared so that create_vehicle, which refuses while one is set, can make a new
// one.
void Unit::destroy_vehicle()
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || !vehicle)
        return;
    physics->destroy_vehicle(vehicle);
    vehicle = nullptr;
}

Joint *Unit::make_joint(u32 index)
{
    // With no actors given, both ends follow the names in the template.
    Actor *given[2] = {nullptr, nullptr};
    return make_joint(m_resource->joints[index], given);
}

// Ends without a given actor take the one the copy names, or the world (the end's frame then goes into world space
// with the root's pose).
Joint *Unit::make_joint(JointTemplate copy, Actor *const (&given)[2])
{
    PhysicsWorld &physics = *m_world->physics_world();
    // The template is a copy, so moving an end's frame by this matrix does not change the resource
    // that other units share.
    const Matrix4x4 root = scene_graph.node_count ? scene_graph.world[0] : Matrix4x4::identity();
    Actor *ends[2] = {given[0], given[1]};
    const u32 names[2] = {copy.first_actor, copy.second_actor};
    for (int end = 0; end < 2; ++end) {
        if (ends[end])
            continue;
        // A name of 0 stands for the world. With first_actor 0 and second_actor naming an actor of
        // the unit, end 0 has its frame moved by the root's pose, while end 1 keeps its frame and
        // takes the actor from the array.
        if (names[end] == 0) {
            upd::frame_to_world(copy, end, root);
            continue;
        }
        const u32 actor = find_actor_index(IdString32::from_id(names[end]));
        if (actor == NOT_FOUND || actor >= actors.size()) {
            log_warning(upd::CATEGORY, format_message("Joint `%s` in unit `%s` is not created: its actor `%s` is not "
                                                      "in the unit",
                                                      format_id32(IdString32::from_id(copy.name)),
                                                      format_id64(IdString64::from_id(m_resource->name)),
                                                      format_id32(IdString32::from_id(names[end]))));
            return nullptr;
        }
        ends[end] = actors[actor];
    }
    return physics.create_unit_joint(copy, ends[0], ends[1]);
}

// Makes a joint from the resource's template with some values replaced. The joint is only
// returned, not entered in the joints array, so destroy_joint and destroy_physics do not release
// it.
Joint *Unit::create_custom_joint(u32 index, const JointOverrides &overrides)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || index >= m_resource->joints.size())
        return nullptr;
    // A given actor is only used while it is a live actor of this world: the pointer comes from outside.
    for (Actor *actor : overrides.actors)
        if (actor && physics->actor_pool().find_live(actor) != actor) {
            log_warning(upd::CATEGORY, "A custom joint is not created: an actor given is not one of the world's");
            return nullptr;
        }
    JointTemplate copy = m_resource->joints[index];
    // A replaced anchor goes in before make_joint runs, so for an end fixed to the world it is
    // also read in the root's space: an anchor of (1, 0, 0) under an unrotated, unscaled root at
    // (10, 0, 0) ends at (11, 0, 0).
    for (int end = 0; end < 2; ++end)
        if (const Vector3 *anchor = overrides.anchors[end])
            std::memcpy(copy.values + JOINT_ANCHOR[end], anchor, sizeof(Vector3));
    // The flag is set together with the value, and only when one is given; otherwise the
    // template's own value and flag stand.
    if (overrides.global_anchor) {
        copy.global_anchor = *overrides.global_anchor;
        copy.flags |= JOINT_GLOBAL_ANCHOR;
    }
    if (overrides.global_axis) {
        copy.global_axis = *overrides.global_axis;
        copy.flags |= JOINT_GLOBAL_AXIS;
    }
    return make_joint(copy, overrides.actors);
}

// Returns the joint in the slot if it still holds. A broken one is destroyed first, which empties
// the slot so that the next step makes a new one. If that fails the slot stays null, and a later
// call tries again.
Joint *Unit::create_joint(u32 index)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || index >= joints.size())
        return nullptr;
    if (joints[index] && physics->joint_broken(joints[index]))
        destroy_joint(index);
    if (!joints[index])
        joints[index] = make_joint(index);
    return joints[index];
}

// The slot is emptied but kept, so the other joints keep their indices and create_joint can fill
// it again.
void Unit::destroy_joint(u32 index)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || index >= joints.size() || !joints[index])
        return;
    physics->destroy_joint(joints[index]);
    joints[index] = nullptr;
}

// Switches the current mover; null only deactivates the old one. The old mover must still exist
// when this is called, because its position is read for the new one. Passing the current mover
// again puts it back where it stands and activates it.
void Unit::set_mover(Mover *mover)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return;
    // 1.
    Mover *old = current_mover;
    if (old)
        physics->deactivate_mover(old);
    current_mover = mover;
    // 2.
    if (!mover)
        return;
    // 3. The replacement stands where the old mover stood.
    const Vector3 position = old ? physics->mover_position(old)
                                 : (scene_graph.node_count ? upd::translation(scene_graph.world[0]) : Vector3{0, 0, 0});
    // The position is set before the activation, so that the mover does not become active at the
    // place where it was last left.
    physics->place_mover(mover, position);
    // 4.
    physics->activate_mover(mover);
}

// Affects only actors from the physics data and needs that data, a physics world and at least one
// node, since a node's world matrix is read for the frame.
void Unit::apply_initial_actor_velocities(bool flag)
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics || !physics_data || scene_graph.node_count == 0)
        return;
    const u32 reference = physics_reference_node(scene_graph.names, scene_graph.node_count);
    const Matrix4x4 frame = matrix_product(physics_data->reference_transform, scene_graph.world[reference]);
    const u32 resource_count = m_resource->actors.size();
    // The loop counts records of the physics data, while the actor array is offset by the
    // resource's actors: with 3 of those, record 0 is in slot 3. Records whose actor is not live
    // are passed over.
    for (u32 i = 0; i < physics_data->actor_count; ++i)
        if (resource_count + i < actors.size() && actors[resource_count + i])
            physics->set_initial_velocity(*physics_data, i, frame, flag);
}

void Unit::teleport_actors()
{
    PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return;
    // Declared before the array that allocates from it, so that it is destroyed after the array.
    TempAllocator scratch;
    Array<Unit *> family(scratch);
    family.push_back(this);
    // The list grows while it is walked: each unit adds its children at the end until no new ones
    // come. The size is read again on every pass and units are reached by index, because growth
    // can move the array's storage and would break a range loop. A unit with children A and B,
    // where A has a child C, gives itself, A, B, C.
    for (u32 i = 0; i < family.size(); ++i)
        family[i]->collect_children(family);
    for (Unit *unit : family)
        for (Actor *actor : unit->actors) {
            if (!actor)
                continue;
            const ActorState state = physics->actor_state(actor);
            // Only kinematic bodies are marked; freely simulated and static ones are left as they
            // are.
            if (state.dynamic && state.kinematic)
                actor->teleport = 1;
        }
}

} // namespace ironfern
