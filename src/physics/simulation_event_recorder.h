// What the scene reports during a fetch, turned into records of the world's event buffer: contacts (with the point
// of greatest separation and its force), trigger enter and leave, and bodies waking (which also joins them to the
// world's awake list; falling asleep leaves it). Only actors with the matching event ids are reported; handles in
// records are taken through the world's pool, which gives the actors their ids. Runs inside fetchResults on the
// main thread. Record layouts (payload offsets):
//   contact (80 bytes): handles 0 and 16, position 32, normal 44, separation 56, force 60, kind 72 (0 begin,
//     1 persist, 2 end), 4 spare bytes;
//   trigger (40 bytes): trigger actor 0, other actor 16, kind 32 (0 enter, 1 leave), 4 spare bytes;
//   wake (16 bytes): the actor.
#pragma once

#include "foundation/types.h"
#include "platform/physx/px_simulation.h"

namespace ironfern {

class SimulatedPhysicsWorld;

class SimulationEventRecorder final : public PxSimulationEventCallback {
public:
    static constexpr u32 CONTACT_SIZE = 80;
    static constexpr u32 TRIGGER_SIZE = 40;
    static constexpr u32 WAKE_SIZE = 16;

    explicit SimulationEventRecorder(SimulatedPhysicsWorld &world) : m_world(&world) {}

    void onConstraintBreak(PxConstraintInfo *, PxU32) override {}
    void onWake(PxActor **actors, PxU32 count) override;
    void onSleep(PxActor **actors, PxU32 count) override;
    void onContact(const PxContactPairHeader &header, const PxContactPair *pairs, PxU32 count) override;
    void onTrigger(PxTriggerPair *pairs, PxU32 count) override;

private:
    SimulatedPhysicsWorld *m_world;
};

} // namespace ironfern
