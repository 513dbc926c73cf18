#include "flow_nodes/physics_node_objects.h"
#include "flow_nodes/physics_nodes.h"

#include "physics/mover.h"
#include "world/level.h"
#include "world/unit.h"

#include <cstring>

namespace ironfern {
namespace physics_event_nodes_detail {

// The owners hand a node its physics record as a value of type 0 (the record's data after its header); a level
// hands its trigger volume the volume's actor as a value of this type once.
constexpr u32 RECORD_VALUE_TYPE = 0;
constexpr u32 HANDLE = PhysicsHandle::STORED_SIZE;
constexpr u32 CONTACT_ENDED = 2;

// Output events of each type: the numbers stored in actors and movers come from data and are kept below these.
constexpr u32 CONTACT_OUTPUTS = 3;
constexpr u32 TRIGGER_OUTPUTS = 2;
constexpr u32 MOVER_OUTPUTS = 1;

template <class T> T record_at(const u8 *record, u32 offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

Actor *record_actor(PhysicsWorld *physics, const u8 *record, u32 offset)
{
    return physics ? physics->resolve_actor_handle(PhysicsHandle::load(record + offset)) : nullptr;
}

Mover *record_mover(PhysicsWorld *physics, const u8 *record, u32 offset)
{
    return physics ? physics->mover_pool().resolve(PhysicsHandle::load(record + offset)) : nullptr;
}

// A set-variable callback's slots: past the node's own slots the entries are null or its static block, which lies
// outside the instance data, so only a slot whose value lies wholly inside the instance data is written.
class PhysicsEventSlots {
public:
    PhysicsEventSlots(const FlowInstance *instance, void **slots) : m_instance(instance), m_slots(slots) {}
    void *at(u32 i, u32 bytes) const
    {
        void *slot = i < FLOW_SET_VARIABLE_SLOTS ? m_slots[i] : nullptr;
        return flow_slot_fits(m_instance, slot, bytes) ? slot : nullptr;
    }
    template <class T> void write(u32 i, const T &value) const
    {
        if (void *slot = at(i, sizeof(T)))
            std::memcpy(slot, &value, sizeof(T));
    }
    void write_object(u32 i, const void *pointer) const { write(i, pointer); }

private:
    const FlowInstance *m_instance;
    void **m_slots;
};

u32 unit_handle_of(const Actor *actor)
{
    return actor && actor->unit ? u32(actor->unit->handle) : 0u;
}

// Every event type: a node inside a sub-flow first takes its parent's current values, then the output whose number
// is the input event fires, when the type has it.
template <u32 OUTPUTS> void physics_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    instance->refresh_from_parent();
    fire_flow_output(instance, context, context->input_event, OUTPUTS);
}

// Slots 0 actor, 1 other actor, 2 the other actor's unit, 3 position, 4 normal, 5 separation, 6 force. A contact
// that ended carries no contact point: its values read as 0.
void actor_contact_variable(FlowInstance *instance, void **slots, u32 type, const void *value)
{
    if (type != RECORD_VALUE_TYPE || !value)
        return;
    const auto *record = static_cast<const u8 *>(value);
    PhysicsWorld *physics = flow_physics_world(instance);
    const PhysicsEventSlots s(instance, slots);
    const Actor *other = record_actor(physics, record, HANDLE);
    s.write_object(0, record_actor(physics, record, 0));
    s.write_object(1, other);
    s.write<u32>(2, unit_handle_of(other));
    const bool ended = record_at<u32>(record, 72) == CONTACT_ENDED;
    const Vector3 zero{0.0f, 0.0f, 0.0f};
    s.write(3, ended ? zero : record_at<Vector3>(record, 32));
    s.write(4, ended ? zero : record_at<Vector3>(record, 44));
    s.write(5, ended ? 0.0f : record_at<f32>(record, 56));
    s.write(6, ended ? zero : record_at<Vector3>(record, 60));
}

// Slots 0 the other actor's unit, 1 the other actor, 2 the trigger actor.
void actor_trigger_variable(FlowInstance *instance, void **slots, u32 type, const void *value)
{
    if (type != RECORD_VALUE_TYPE || !value)
        return;
    const auto *record = static_cast<const u8 *>(value);
    PhysicsWorld *physics = flow_physics_world(instance);
    const PhysicsEventSlots s(instance, slots);
    const Actor *other = record_actor(physics, record, HANDLE);
    s.write_object(2, record_actor(physics, record, 0));
    s.write_object(1, other);
    s.write<u32>(0, unit_handle_of(other));
}

// Slots 0 the actor's unit, 1 the actor, 2 the mover, 3 position, 4 normal, 5 the sweep's direction, 6 its length.
void mover_hit_actor_variable(FlowInstance *instance, void **slots, u32 type, const void *value)
{
    if (type != RECORD_VALUE_TYPE || !value)
        return;
    const auto *record = static_cast<const u8 *>(value);
    PhysicsWorld *physics = flow_physics_world(instance);
    const PhysicsEventSlots s(instance, slots);
    const Actor *actor = record_actor(physics, record, HANDLE);
    s.write_object(1, actor);
    s.write<u32>(0, unit_handle_of(actor));
    s.write_object(2, record_mover(physics, record, 0));
    s.write(3, record_at<Vector3>(record, 32));
    s.write(4, record_at<Vector3>(record, 44));
    s.write(5, record_at<Vector3>(record, 56));
    s.write(6, record_at<f32>(record, 68));
}

// Slots 0 the other mover's unit, 1 the other mover, 2 the mover.
void mover_hit_mover_variable(FlowInstance *instance, void **slots, u32 type, const void *value)
{
    if (type != RECORD_VALUE_TYPE || !value)
        return;
    const auto *record = static_cast<const u8 *>(value);
    PhysicsWorld *physics = flow_physics_world(instance);
    const PhysicsEventSlots s(instance, slots);
    const Mover *other = record_mover(physics, record, HANDLE);
    s.write_object(2, record_mover(physics, record, 0));
    s.write_object(1, other);
    const Unit *unit = other ? other->unit() : nullptr;
    s.write<u32>(0, unit ? u32(unit->handle) : 0u);
}

// Slots 0 the entering or leaving actor's unit, 1 that actor, 2 the volume's own actor. The level hands the volume's
// actor over once; every later value is a trigger record. Slot 0 keeps its value for an actor without a unit.
void level_trigger_variable(FlowInstance *instance, void **slots, u32 type, const void *value)
{
    if (!value)
        return;
    const PhysicsEventSlots s(instance, slots);
    if (type == Level::TRIGGER_ACTOR_VALUE_TYPE) {
        s.write_object(2, value);
        return;
    }
    if (type != RECORD_VALUE_TYPE)
        return;
    const Actor *other = record_actor(flow_physics_world(instance), static_cast<const u8 *>(value), HANDLE);
    s.write_object(1, other);
    if (other && other->unit)
        s.write<u32>(0, u32(other->unit->handle));
}

// Input event 0 switches the volume's collision on, any other off; the body is woken so that the change counts at
// once. Nothing fires.
void level_trigger_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Actor *actor = count > 2 ? flow_slot_actor(instance, slots[2]) : nullptr;
    if (!actor)
        return;
    actor->set_collision_enabled(context->input_event == 0);
    if (PxRigidDynamic *body = actor_dynamic_body(*actor))
        body->wakeUp();
}

} // namespace physics_event_nodes_detail

void register_physics_event_nodes()
{
    namespace d = physics_event_nodes_detail;
    namespace t = physics_node_types;
    set_flow_node_event(t::ACTOR_CONTACT, d::physics_event<d::CONTACT_OUTPUTS>);
    set_flow_node_set_variable(t::ACTOR_CONTACT, d::actor_contact_variable);
    set_flow_node_event(t::ACTOR_TRIGGER, d::physics_event<d::TRIGGER_OUTPUTS>);
    set_flow_node_set_variable(t::ACTOR_TRIGGER, d::actor_trigger_variable);
    set_flow_node_event(t::MOVER_HIT_ACTOR, d::physics_event<d::MOVER_OUTPUTS>);
    set_flow_node_set_variable(t::MOVER_HIT_ACTOR, d::mover_hit_actor_variable);
    set_flow_node_event(t::MOVER_HIT_MOVER, d::physics_event<d::MOVER_OUTPUTS>);
    set_flow_node_set_variable(t::MOVER_HIT_MOVER, d::mover_hit_mover_variable);
    set_flow_node_trigger(t::LEVEL_TRIGGER_VOLUME, d::level_trigger_trigger);
    set_flow_node_event(t::LEVEL_TRIGGER_VOLUME, d::physics_event<d::TRIGGER_OUTPUTS>);
    set_flow_node_set_variable(t::LEVEL_TRIGGER_VOLUME, d::level_trigger_variable);
}

} // namespace ironfern
