// The three per-frame bridges from systems that report through byte buffers (animation state machines, physics,
// particles) to flow events, update lists and answers. The walks copy what they need before anything runs: flow
// that an event triggers may destroy units, append to the buffer being walked or queue more events. A unit reached
// by an event is resolved again right before its event, so a unit destroyed by an earlier event runs nothing.
#include "world/world.h"

#include "animation/animation_state_machine_set.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "particles/particle_world.h"
#include "particles/vector_field_system.h"
#include "physics/physics_world.h"
#include "scene/line_object.h"
#include "scene/unit_manager.h"
#include "world/tagged_records.h"
#include "world/unit.h"

namespace ironfern {
namespace world_event_bridges_detail {

// Payload bytes each record kind reads.
constexpr u32 ANIMATION_EVENT_SIZE = 16;
constexpr u32 WAKE_SIZE = 16;
constexpr u32 CONTACT_SIZE = 76;
// The phase ends the checked part of a contact record: 72 plus 4 bytes gives CONTACT_SIZE.
constexpr u32 CONTACT_PHASE_OFFSET = 72;
constexpr u32 CONTACT_VECTOR_OFFSETS[2] = {44, 60};
constexpr u32 TRIGGER_SIZE = 36;
constexpr u32 TRIGGER_KIND_OFFSET = 32;
// The whole record: the flow node it reaches reads its contact fields, up to its end.
constexpr u32 MOVER_SIZE = 72;
constexpr u32 MOVER_TO_MOVER_SIZE = 32;
constexpr u32 LINE_SIZE = 24;
constexpr u32 RAYCAST_SIZE = 44;
constexpr u32 HEIGHT_GRID_SIZE = 12;
// The fixed part of a field request, up to and including the count at byte 40; the positions
// follow it directly.
constexpr u32 FIELD_REQUEST_SIZE = 44;
constexpr u32 FIELD_POSITION_SIZE = 16;
constexpr u32 DEBUG_LINE_COLOUR = 0xffffff00u;

// Keeps a handle instead of a pointer, because the unit may be gone by the time its event is
// delivered.
struct PendingUnitEvent {
    UnitHandle handle;
    u32 event;
};

Unit *live_unit(UnitHandle handle)
{
    UnitManager *units = unit_manager();
    return units ? units->lookup(handle) : nullptr;
}

// The actor's unit again, as it stands after the events that ran before: null when it went meanwhile.
Unit *still_live(Unit *unit, UnitHandle handle)
{
    // The handle must have been taken before any event could destroy the unit. The pointer is
    // compared but not dereferenced here, so a stale one does no harm.
    return unit && live_unit(handle) == unit ? unit : nullptr;
}

Vector3 read_vector(const TaggedRecord &record, u32 offset)
{
    return record.read<Vector3>(offset);
}

} // namespace world_event_bridges_detail

namespace web = world_event_bridges_detail;

// Works in two passes: the first turns the buffer into a list of handles and events, the second
// runs flow from that list. No flow runs while the reader is still inside the buffer.
void World::dispatch_state_machine_events()
{
    if (!m_animation_state_machines)
        return;
    Array<u8> &buffer = m_animation_state_machines->event_buffer();
    TempAllocator2048 scratch;
    Array<web::PendingUnitEvent> pending(scratch);
    TaggedRecordReader reader(buffer.data(), buffer.size());
    TaggedRecord record;
    while (reader.next(record)) {
        if (record.tag != AnimationStateMachineSet::EVENT_TAG)
            continue;
        // A record too short to read ends the walk, but the events gathered before it are still
        // delivered below.
        if (record.size < web::ANIMATION_EVENT_SIZE) {
            reader.stop();
            break;
        }
        const u32 event = record.read<u32>(0);
        // The unit is dereferenced for its handle, so units named in the buffer must still exist
        // when this walk runs.
        const Unit *unit = record.read<Unit *>(8);
        if (unit)
            pending.push_back({unit->handle, event});
    }
    // Cleared before delivery, not after: events that flow appends during the loop below then stay
    // in the buffer for the next dispatch.
    buffer.clear();
    for (const web::PendingUnitEvent &p : pending)
        if (Unit *unit = web::live_unit(p.handle))
            m_flow_actions.unit_event(m_flow_actions.user, *unit, p.event);
}

void World::dispatch_physics_events(PhysicsWorld &physics_world)
{
    // The walk reads a buffer of its own: flow run by an event may make the physics world append to its buffer.
    // What it appends waits for the next dispatch; the storage comes back when nothing was appended.
    Array<u8> &buffer = physics_world.events();
    // Uses the buffer's own allocator, since the two arrays trade storage.
    Array<u8> walking(buffer.allocator());
    walking.swap(buffer);
    walk_physics_events(physics_world, walking.data(), walking.size());
    if (buffer.size() == 0) {
        // Without this clear, the swap would put the delivered records back into the buffer and
        // they would run again on the next dispatch.
        walking.clear();
        walking.swap(buffer);
    }
}

// Handles the records in buffer order. A known record that is too short ends the whole walk, while
// an actor that does not resolve or an index out of range skips just that record. Unknown tags are
// passed over.
void World::walk_physics_events(PhysicsWorld &physics_world, const u8 *data, u32 size)
{
    TempAllocator scratch;
    Array<u8> mirrored(scratch);
    // Slot -1 means the unit has nothing to run for this event. The callback holds a pointer to
    // the payload, not a copy, and the mirrored bytes are overwritten by a later contact, so the
    // payload is good only for the duration of the call.
    auto deliver = [this](Unit *unit, UnitHandle handle, i32 slot, const TaggedRecord &record, const u8 *payload) {
        unit = web::still_live(unit, handle);
        if (!unit || slot == -1)
            return;
        const PhysicsFlowCallbackRecord callback{record.tag, payload};
        m_flow_actions.unit_physics_event(m_flow_actions.user, *unit, u32(slot), callback);
    };
    auto handle_of = [](const Unit *unit) { return unit ? unit->handle : NO_UNIT_HANDLE; };

    TaggedRecordReader reader(data, size);
    TaggedRecord record;
    while (reader.next(record)) {
        switch (record.tag) {
        case PhysicsWorld::WAKE_TAG: {
            if (record.size < web::WAKE_SIZE)
                return;
            PhysicsEventActor actor;
            if (physics_world.resolve_actor(record.payload, actor) && actor.unit)
                queue_physics_unit(actor.unit);
            break;
        }
        case PhysicsWorld::CONTACT_TAG: {
            if (record.size < web::CONTACT_SIZE)
                return;
            const u32 phase = record.read<u32>(web::CONTACT_PHASE_OFFSET);
            PhysicsEventActor a, b;
            // The phase indexes contact_slots, so it is checked before use. Both actors must
            // resolve before either side is told.
            if (phase > 2 || !physics_world.resolve_actor(record.payload, a) ||
                !physics_world.resolve_actor(record.payload + PhysicsWorld::REFERENCE_SIZE, b))
                break;
            // Taken before A's event runs: that flow may destroy B, and reading the handle from
            // B's unit afterwards would touch a dead object.
            const UnitHandle b_handle = handle_of(b.unit);
            deliver(a.unit, handle_of(a.unit), a.contact_slots[phase], record, record.payload);
            if (b.contact_slots[phase] == -1)
                break;
            // B hears the contact from its side: the actors swapped and both vectors negated.
            mirrored.resize(record.size);
            // The whole record is copied first, so bytes that are neither swapped nor negated,
            // such as the phase, reach B unchanged.
            std::memcpy(mirrored.data(), record.payload, record.size);
            u8 *m = mirrored.data();
            // Both references are read from the original record, not from the copy; swapping
            // within the copy would overwrite the first before it was moved.
            std::memcpy(m, record.payload + PhysicsWorld::REFERENCE_SIZE, PhysicsWorld::REFERENCE_SIZE);
            std::memcpy(m + PhysicsWorld::REFERENCE_SIZE, record.payload, PhysicsWorld::REFERENCE_SIZE);
            for (u32 offset : web::CONTACT_VECTOR_OFFSETS) {
                // A vector (1, 2, 3) in the record reaches B as (-1, -2, -3).
                Vector3 v = web::read_vector(record, offset);
                v = {-v.x, -v.y, -v.z};
                std::memcpy(m + offset, &v, sizeof(v));
            }
            deliver(b.unit, b_handle, b.contact_slots[phase], record, m);
            break;
        }
        case PhysicsWorld::TRIGGER_TAG: {
            if (record.size < web::TRIGGER_SIZE)
                return;
            const u32 kind = record.read<u32>(web::TRIGGER_KIND_OFFSET);
            PhysicsEventActor actor;
            // The kind indexes trigger_slots, so values above 1 are dropped before the lookup.
            if (kind > 1 || !physics_world.resolve_actor(record.payload, actor))
                break;
            const i32 slot = actor.trigger_slots[kind];
            if (slot == -1)
                break;
            // An actor that carries a level sends its event to the level's flow; otherwise it goes
            // through deliver, which drops it when there is no unit.
            if (actor.level) {
                const PhysicsFlowCallbackRecord callback{record.tag, record.payload};
                m_flow_actions.level_physics_event(m_flow_actions.user, *actor.level, u32(slot), callback);
            } else {
                deliver(actor.unit, handle_of(actor.unit), slot, record, record.payload);
            }
            break;
        }
        case PhysicsWorld::MOVER_TAG: {
            if (record.size < web::MOVER_SIZE)
                return;
            PhysicsEventMover mover;
            if (physics_world.resolve_mover(record.payload, mover))
                deliver(mover.unit, handle_of(mover.unit), mover.mover_slot, record, record.payload);
            break;
        }
        case PhysicsWorld::MOVER_TO_MOVER_TAG: {
            if (record.size < web::MOVER_TO_MOVER_SIZE)
                return;
            PhysicsEventMover a, b;
            // Only the first mover is told, yet the second must resolve too or the event is
            // dropped.
            if (physics_world.resolve_mover(record.payload, a) &&
                physics_world.resolve_mover(record.payload + PhysicsWorld::REFERENCE_SIZE, b))
                deliver(a.unit, handle_of(a.unit), a.mover_to_mover_slot, record, record.payload);
            break;
        }
        default: break;
        }
    }
}

// Answers each request as it is reached. A record too short for its contents ends the walk and
// leaves later requests unanswered; a missing system or field skips only the request that needs
// it.
void World::process_particle_requests(const u8 *requests, u32 size)
{
    TempAllocator scratch;
    Array<Vector4> positions(scratch);
    Array<Vector4> samples(scratch);
    TaggedRecordReader reader(requests, size);
    TaggedRecord record;
    while (reader.next(record)) {
        switch (record.tag) {
        case ParticleWorld::DEBUG_LINES_TAG: {
            if (record.size < 4)
                return;
            const u32 count = record.read<u32>(0);
            // The product is taken in 64 bits because it could wrap in 32: a count of 178956971
            // times 24 would become 8 and pass the check with a tiny record.
            if (4 + u64(count) * web::LINE_SIZE > record.size)
                return;
            // The lines go to the permanent object, which the per-frame update draws but does not
            // clear, so they stay until clear_permanent_lines. Without that object the loop ends
            // at once.
            for (u32 i = 0; m_permanent_lines && i < count; ++i) {
                const u32 at = 4 + i * web::LINE_SIZE;
                m_permanent_lines->add_line(web::read_vector(record, at), web::read_vector(record, at + 12),
                                            web::DEBUG_LINE_COLOUR);
            }
            break;
        }
        case ParticleWorld::RAYCAST_TAG: {
            if (record.size < web::RAYCAST_SIZE)
                return;
            ParticleRaycastHit hit{};
            // No result is sent back when either world is absent or the cast returns false.
            // Otherwise the 64-bit value at the start of the request is returned with the hit.
            if (m_physics_world && m_particle_world &&
                m_physics_world->particle_raycast(web::read_vector(record, 16), web::read_vector(record, 28),
                                                  record.read<u32>(40), hit))
                m_particle_world->deliver_raycast_result(record.read<u64>(0), hit);
            break;
        }
        case ParticleWorld::HEIGHT_GRID_TAG: {
            if (record.size < web::HEIGHT_GRID_SIZE)
                return;
            if (m_physics_world)
                m_physics_world->fill_height_grid(record.read<u64>(0), record.read<f32>(8));
            break;
        }
        case ParticleWorld::FIELD_SAMPLES_TAG: {
            if (record.size < web::FIELD_REQUEST_SIZE)
                return;
            const u32 n = record.read<u32>(40);
            // Three positions need 44 + 48 = 92 bytes; the sum is 64-bit so that a huge count
            // cannot wrap past the check.
            if (web::FIELD_REQUEST_SIZE + u64(n) * web::FIELD_POSITION_SIZE > record.size)
                return;
            const VectorField *field = m_vector_fields ? m_vector_fields->find(record.read<u32>(12)) : nullptr;
            if (!field || !m_particle_world)
                break;
            positions.resize(n);
            samples.resize(n);
            // An empty array may have a null data pointer, which memcpy must not be given even for
            // zero bytes. A request with no positions still goes on to get an empty answer.
            if (n)
                std::memcpy(positions.data(), record.payload + web::FIELD_REQUEST_SIZE,
                            u64(n) * web::FIELD_POSITION_SIZE);
            m_vector_fields->evaluate(field, web::read_vector(record, 16), web::read_vector(record, 28),
                                      positions.data(), n, samples.data());
            // The samples live in scratch storage that the next field request reuses.
            m_particle_world->deliver_field_samples(record.read<u64>(0), samples.data(), n);
            break;
        }
        default: break;
        }
    }
}

} // namespace ironfern
