/*
 * Turns PhysX callbacks into fixed-size byte payloads posted to the world's event buffer. Contacts
 * and triggers pass through the same stages: pairs with removed shapes or actors outside a scene
 * are dropped, library actors are mapped to engine actors, event ids are tested, and only then are
 * handles taken and a record posted. Waking and sleeping also maintain the world's awake list,
 * both skipping kinematic bodies by the same test.
 */
#include "physics/simulation_event_recorder.h"

#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/px_scene.h"

#include <cstring>

namespace ironfern {
namespace simulation_event_recorder_detail {

// The engine record of a library actor; null for actors the engine did not make (or has detached).
Actor *engine_actor(const PxActor *actor)
{
    if (!actor)
        return nullptr;
    // The tag is read through the cast pointer, so any non-null userData must point at memory
    // readable as an Actor.
    auto *record = static_cast<Actor *>(actor->userData);
    return record && record->tag == Actor::TAG ? record : nullptr;
}

bool is_kinematic(PxActor *actor)
{
    PxRigidDynamic *body = actor->is<PxRigidDynamic>();
    return body && body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC);
}

bool has_event(const Actor &a, const Actor &b, u32 slot)
{
    // One listener is enough: the pair counts when either actor has an id in the slot.
    return a.event_ids[slot] != Actor::NO_EVENT || b.event_ids[slot] != Actor::NO_EVENT;
}

void put(u8 *at, const PxVec3 &v)
{
    const f32 values[3] = {v.x, v.y, v.z};
    std::memcpy(at, values, sizeof(values));
}

} // namespace simulation_event_recorder_detail

namespace ser = simulation_event_recorder_detail;

void SimulationEventRecorder::onWake(PxActor **actors, PxU32 count)
{
    for (PxU32 i = 0; i < count; ++i) {
        Actor *actor = ser::engine_actor(actors[i]);
        if (!actor || ser::is_kinematic(actors[i]))
            continue;
        m_world->add_awake(*actor);
        u8 payload[WAKE_SIZE] = {};
        m_world->actor_pool().handle(actor).store(payload);
        // Wakes are posted without testing an event id, unlike contacts and triggers.
        m_world->post_event(payload, PhysicsWorld::WAKE_TAG, WAKE_SIZE);
    }
}

void SimulationEventRecorder::onSleep(PxActor **actors, PxU32 count)
{
    for (PxU32 i = 0; i < count; ++i) {
        Actor *actor = ser::engine_actor(actors[i]);
        if (actor && !ser::is_kinematic(actors[i]))
            m_world->remove_awake(*actor);
    }
}

void SimulationEventRecorder::onContact(const PxContactPairHeader &header, const PxContactPair *pairs, PxU32 count)
{
    // The pointers of a removed actor may no longer be followed, so the whole report is dropped,
    // including any end of touch in it.
    if (header.flags & PxContactPairHeaderFlags(static_cast<PxU16>(PxContactPairHeaderFlag::eREMOVED_ACTOR_0 |
                                                                   PxContactPairHeaderFlag::eREMOVED_ACTOR_1)))
        return;
    // Contact points carry impulses; dividing by the step makes them forces: 0.5 over a step of
    // 0.02 gives 25.
    const f32 inverse_step = 1.0f / m_world->last_step();
    TempAllocator memory;
    Array<PxContactPairPoint> points(memory);
    for (PxU32 p = 0; p < count; ++p) {
        const PxContactPair &pair = pairs[p];
        // Has to come before getActor below, because a removed shape may already be released.
        if (pair.flags.isSet(PxContactPairFlag::eREMOVED_SHAPE_0) ||
            pair.flags.isSet(PxContactPairFlag::eREMOVED_SHAPE_1) || !pair.shapes[0] || !pair.shapes[1])
            continue;
        PxRigidActor *rigid0 = pair.shapes[0]->getActor();
        PxRigidActor *rigid1 = pair.shapes[1]->getActor();
        if (!rigid0 || !rigid1 || !rigid0->getScene() || !rigid1->getScene())
            continue;
        Actor *a = ser::engine_actor(rigid0);
        Actor *b = ser::engine_actor(rigid1);
        if (!a || !b)
            continue;
        // The actor-pair flags make begin and end speak for the two actors rather than their
        // shapes: a second shape that starts touching while the first still does gives no begin.
        // Persist has no such condition and can come once per shape pair.
        const bool begin = pair.events.isSet(PxPairFlag::eNOTIFY_TOUCH_FOUND) &&
                           pair.flags.isSet(PxContactPairFlag::eACTOR_PAIR_HAS_FIRST_TOUCH);
        const bool persist = pair.events.isSet(PxPairFlag::eNOTIFY_TOUCH_PERSISTS);
        const bool end = pair.events.isSet(PxPairFlag::eNOTIFY_TOUCH_LOST) &&
                         pair.flags.isSet(PxContactPairFlag::eACTOR_PAIR_LOST_TOUCH);
        const bool post_begin = begin && ser::has_event(*a, *b, Actor::CONTACT_BEGIN);
        const bool post_persist = persist && ser::has_event(*a, *b, Actor::CONTACT_PERSIST);
        const bool post_end = end && ser::has_event(*a, *b, Actor::CONTACT_END);
        if (!post_begin && !post_persist && !post_end)
            continue;

        // At least ten slots, so the buffer is not empty even for a pair without contacts.
        points.resize(pair.contactCount > 10 ? pair.contactCount : 10);
        const PxU32 found = pair.extractContacts(points.data(), points.size());
        u8 payload[CONTACT_SIZE] = {};
        m_world->actor_pool().handle(a).store(payload);
        m_world->actor_pool().handle(b).store(payload + 16);
        // Begin and persist are posted only with an extracted point, end only without one.
        if (found) {
            PxU32 deepest = 0;
            for (PxU32 i = 1; i < found; ++i)
                if (points[i].separation > points[deepest].separation)
                    deepest = i;
            const PxContactPairPoint &point = points[deepest];
            ser::put(payload + 32, point.position);
            ser::put(payload + 44, point.normal);
            std::memcpy(payload + 56, &point.separation, 4);
            ser::put(payload + 60, point.impulse * inverse_step);
            for (u32 kind = 0; kind < 2; ++kind) {
                if (!(kind == 0 ? post_begin : post_persist))
                    continue;
                std::memcpy(payload + 72, &kind, 4);
                m_world->post_event(payload, PhysicsWorld::CONTACT_TAG, CONTACT_SIZE);
            }
        } else if (post_end) {
            // Position, separation and force stay zero here, and the normal is a fixed unit Z so
            // that it still has length one.
            ser::put(payload + 44, PxVec3(0.0f, 0.0f, 1.0f));
            const u32 kind = 2;
            std::memcpy(payload + 72, &kind, 4);
            m_world->post_event(payload, PhysicsWorld::CONTACT_TAG, CONTACT_SIZE);
        }
    }
}

void SimulationEventRecorder::onTrigger(PxTriggerPair *pairs, PxU32 count)
{
    // Only the ids of the first actor are tested, and a status other than found or lost posts
    // nothing.
    auto post = [this](Actor &first, Actor &second, PxPairFlag::Enum status) {
        u32 kind;
        if (status == PxPairFlag::eNOTIFY_TOUCH_FOUND)
            kind = 0;
        else if (status == PxPairFlag::eNOTIFY_TOUCH_LOST)
            kind = 1;
        else
            return;
        if (first.event_ids[kind == 0 ? Actor::TRIGGER_ENTER : Actor::TRIGGER_LEAVE] == Actor::NO_EVENT)
            return;
        u8 payload[TRIGGER_SIZE] = {};
        m_world->actor_pool().handle(&first).store(payload);
        m_world->actor_pool().handle(&second).store(payload + 16);
        std::memcpy(payload + 32, &kind, 4);
        m_world->post_event(payload, PhysicsWorld::TRIGGER_TAG, TRIGGER_SIZE);
    };
    for (PxU32 p = 0; p < count; ++p) {
        const PxTriggerPair &pair = pairs[p];
        if (pair.flags.isSet(PxTriggerPairFlag::eREMOVED_SHAPE_TRIGGER) ||
            pair.flags.isSet(PxTriggerPairFlag::eREMOVED_SHAPE_OTHER))
            continue;
        if (!pair.triggerActor || !pair.otherActor || !pair.triggerActor->getScene() || !pair.otherActor->getScene())
            continue;
        Actor *trigger = ser::engine_actor(pair.triggerActor);
        Actor *other = ser::engine_actor(pair.otherActor);
        if (!trigger || !other)
            continue;
        post(*trigger, *other, pair.status);
        // If the other shape is a trigger too, the roles are swapped for a second record, which
        // depends on the other actor's own ids. Pairs are not merged: a body entering with three
        // shapes can give three enter records.
        if (pair.otherShape && pair.otherShape->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE))
            post(*other, *trigger, pair.status);
    }
}

} // namespace ironfern
