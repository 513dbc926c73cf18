// What a scene asks and tells about pairs of shapes. For each new pair of shapes whose bounds meet, the scene calls
// the filter shader with both shapes' attributes and simulation filter data; its filter flags decide whether the pair
// is kept (eKILL / eSUPPRESS drop it, eCALLBACK hands it to the PxSimulationFilterCallback's pairFound), its pair flags
// what happens to a kept pair: eSOLVE_CONTACT makes the bodies push each other (without it they pass through but
// are still reported), the eNOTIFY_* flags which touch changes reach onContact / onTrigger and whether contact points
// come with them. A kept pair makes contacts only with eDETECT_DISCRETE_CONTACT or eDETECT_CCD_CONTACT. Answers are
// kept per pair until its bounds part or a shape's simulation filter data changes. The shader and the filter
// callback run inside simulate; the simulation event callbacks run inside fetchResults on the thread that calls it.
#pragma once

#include "platform/physx/px_actor.h"

namespace ironfern {

struct PxFilterFlag {
    enum Enum : PxU16 {
        eKILL = 1 << 0,
        eSUPPRESS = 1 << 1,
        eCALLBACK = 1 << 2,
        eNOTIFY = eCALLBACK,
        eDEFAULT = 0,
    };
};
using PxFilterFlags = PxFlags<PxFilterFlag::Enum, PxU16>;

struct PxPairFlag {
    enum Enum : PxU16 {
        eSOLVE_CONTACT = 1 << 0,
        eMODIFY_CONTACTS = 1 << 1,
        eNOTIFY_TOUCH_FOUND = 1 << 2,
        eNOTIFY_TOUCH_PERSISTS = 1 << 3,
        eNOTIFY_TOUCH_LOST = 1 << 4,
        eNOTIFY_CONTACT_POINTS = 1 << 9,
        eDETECT_DISCRETE_CONTACT = 1 << 10,
        eDETECT_CCD_CONTACT = 1 << 11,
        eCONTACT_DEFAULT = eSOLVE_CONTACT | eDETECT_DISCRETE_CONTACT,
        eTRIGGER_DEFAULT = eNOTIFY_TOUCH_FOUND | eNOTIFY_TOUCH_LOST | eDETECT_DISCRETE_CONTACT,
    };
};
using PxPairFlags = PxFlags<PxPairFlag::Enum, PxU16>;

// Attributes of one side of a pair as the shader sees it.
using PxFilterObjectAttributes = PxU32;
struct PxFilterObjectType {
    enum Enum : PxU32 {
        eRIGID_STATIC = 0,
        eRIGID_DYNAMIC = 1,
        eMAX_TYPE_COUNT = 16,
    };
};
struct PxFilterObjectFlag {
    enum Enum : PxU32 {
        eKINEMATIC = 1 << 4,
        eTRIGGER = 1 << 5,
    };
};
inline bool PxFilterObjectIsTrigger(PxFilterObjectAttributes a)
{
    return (a & PxFilterObjectFlag::eTRIGGER) != 0;
}
inline bool PxFilterObjectIsKinematic(PxFilterObjectAttributes a)
{
    return (a & PxFilterObjectFlag::eKINEMATIC) != 0;
}
inline PxFilterObjectType::Enum PxGetFilterObjectType(PxFilterObjectAttributes a)
{
    return static_cast<PxFilterObjectType::Enum>(a & (PxFilterObjectType::eMAX_TYPE_COUNT - 1));
}

using PxSimulationFilterShader = PxFilterFlags (*)(PxFilterObjectAttributes attributes0, PxFilterData filter_data0,
                                                   PxFilterObjectAttributes attributes1, PxFilterData filter_data1,
                                                   PxPairFlags &pair_flags, const void *constant_block,
                                                   PxU32 constant_block_size);

// Keeps pairs whose data share a bit in either direction (word0 & other word1), and every pair in which a shape's
// four words are all zero (filter data never set); solves and detects them.
PxFilterFlags PxDefaultSimulationFilterShader(PxFilterObjectAttributes attributes0, PxFilterData filter_data0,
                                              PxFilterObjectAttributes attributes1, PxFilterData filter_data1,
                                              PxPairFlags &pair_flags, const void *constant_block,
                                              PxU32 constant_block_size);

class PxSimulationFilterCallback {
public:
    virtual ~PxSimulationFilterCallback() = default;
    // A pair the shader answered with eCALLBACK; pair_flags come in as the shader set them.
    virtual PxFilterFlags pairFound(PxU32 pair_id, PxFilterObjectAttributes attributes0, PxFilterData filter_data0,
                                    const PxActor *actor0, const PxShape *shape0, PxFilterObjectAttributes attributes1,
                                    PxFilterData filter_data1, const PxActor *actor1, const PxShape *shape1,
                                    PxPairFlags &pair_flags) = 0;
    // Such a pair ended (bounds apart, or object_removed when a shape or actor left the scene).
    virtual void pairLost(PxU32 pair_id, PxFilterObjectAttributes attributes0, PxFilterData filter_data0,
                          PxFilterObjectAttributes attributes1, PxFilterData filter_data1, bool object_removed) = 0;
    // Asked once per simulate; true with new flags for pair_id to change a pair's flags (asked again until false).
    virtual bool statusChange(PxU32 &pair_id, PxPairFlags &pair_flags, PxFilterFlags &filter_flags) = 0;
};

struct PxContactPairHeaderFlag {
    enum Enum : PxU16 {
        eREMOVED_ACTOR_0 = 1 << 0,
        eREMOVED_ACTOR_1 = 1 << 1,
    };
};
using PxContactPairHeaderFlags = PxFlags<PxContactPairHeaderFlag::Enum, PxU16>;

struct PxContactPairHeader {
    PxRigidActor *actors[2] = {nullptr, nullptr};
    PxContactPairHeaderFlags flags;
};

struct PxContactPairFlag {
    enum Enum : PxU16 {
        eREMOVED_SHAPE_0 = 1 << 0,
        eREMOVED_SHAPE_1 = 1 << 1,
        eACTOR_PAIR_HAS_FIRST_TOUCH = 1 << 2,
        eACTOR_PAIR_LOST_TOUCH = 1 << 3,
        eINTERNAL_HAS_IMPULSES = 1 << 4,
    };
};
using PxContactPairFlags = PxFlags<PxContactPairFlag::Enum, PxU16>;

// One contact point: position in world space, normal pointing from the second shape towards the first, separation
// (negative when penetrating), and the impulse the solver applied at the point in this step (zero when not solved).
struct PxContactPairPoint {
    PxVec3 position;
    PxReal separation = 0.0f;
    PxVec3 normal;
    PxU32 internalFaceIndex0 = 0;
    PxVec3 impulse;
    PxU32 internalFaceIndex1 = 0;
};

struct PxContactPair {
    PxShape *shapes[2] = {nullptr, nullptr};
    // Points kept for extractContacts (only with eNOTIFY_CONTACT_POINTS).
    const PxContactPairPoint *contactPoints = nullptr;
    PxU16 contactCount = 0;
    PxContactPairFlags flags;
    // Which of touch found / persists / lost this report is about.
    PxPairFlags events;

    // Copies up to buffer_size points; answers how many were copied.
    PxU32 extractContacts(PxContactPairPoint *out_buffer, PxU32 buffer_size) const;
};

struct PxTriggerPairFlag {
    enum Enum : PxU8 {
        eREMOVED_SHAPE_TRIGGER = 1 << 0,
        eREMOVED_SHAPE_OTHER = 1 << 1,
    };
};
using PxTriggerPairFlags = PxFlags<PxTriggerPairFlag::Enum, PxU8>;

struct PxTriggerPair {
    PxShape *triggerShape = nullptr;
    PxRigidActor *triggerActor = nullptr;
    PxShape *otherShape = nullptr;
    PxRigidActor *otherActor = nullptr;
    // eNOTIFY_TOUCH_FOUND or eNOTIFY_TOUCH_LOST.
    PxPairFlag::Enum status = PxPairFlag::eNOTIFY_TOUCH_FOUND;
    PxTriggerPairFlags flags;
};

struct PxConstraintInfo {
    void *constraint = nullptr;
    void *externalReference = nullptr;
    PxU32 type = 0;
};

class PxSimulationEventCallback {
public:
    virtual ~PxSimulationEventCallback() = default;
    virtual void onConstraintBreak(PxConstraintInfo *constraints, PxU32 count) = 0;
    // Bodies with eSEND_SLEEP_NOTIFIES whose sleep state changed since the last fetch (a body added awake counts as
    // woken).
    virtual void onWake(PxActor **actors, PxU32 count) = 0;
    virtual void onSleep(PxActor **actors, PxU32 count) = 0;
    // All reported pairs of one pair of actors.
    virtual void onContact(const PxContactPairHeader &header, const PxContactPair *pairs, PxU32 count) = 0;
    virtual void onTrigger(PxTriggerPair *pairs, PxU32 count) = 0;
};

} // namespace ironfern
