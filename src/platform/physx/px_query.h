// Scene query types: what a ray cast asks (flags, filter data, an optional filter callback) and what it answers
// (blocking and touching hits collected by a hit callback). A shape takes part when it has eSCENE_QUERY_SHAPE, its
// actor's kind is asked for (eSTATIC / eDYNAMIC), and, when the query's filter data has a non-zero word, its query
// filter data shares a bit with it in some word; then the pre-filter (with ePREFILTER) may answer eNONE to skip it,
// eTOUCH to record it as a touch or eBLOCK to let it block.
#pragma once

#include "platform/physx/px_simulation.h"

namespace ironfern {

struct PxHitFlag {
    enum Enum : PxU16 {
        ePOSITION = 1 << 0,
        eDISTANCE = 1 << 1,
        eNORMAL = 1 << 2,
        eMESH_MULTIPLE = 1 << 4,
        eMESH_ANY = 1 << 5,
        eMESH_BOTH_SIDES = 1 << 6,
        // Sweeps: shapes the swept geometry already overlaps at its start are left out (else they are hits at
        // distance 0 with the normal against the direction).
        eASSUME_NO_INITIAL_OVERLAP = 1 << 9,
        eDEFAULT = ePOSITION | eDISTANCE | eNORMAL,
    };
};
using PxHitFlags = PxFlags<PxHitFlag::Enum, PxU16>;

struct PxQueryFlag {
    enum Enum : PxU16 {
        eSTATIC = 1 << 0,
        eDYNAMIC = 1 << 1,
        ePREFILTER = 1 << 2,
        ePOSTFILTER = 1 << 3,
        eANY_HIT = 1 << 4,
        eNO_BLOCK = 1 << 5,
    };
};
using PxQueryFlags = PxFlags<PxQueryFlag::Enum, PxU16>;

struct PxQueryHitType {
    enum Enum : PxU32 {
        eNONE = 0,
        eTOUCH = 1,
        eBLOCK = 2,
    };
};

struct PxQueryFilterData {
    PxQueryFilterData() = default;
    explicit PxQueryFilterData(PxQueryFlags f) : flags(f) {}
    PxQueryFilterData(const PxFilterData &d, PxQueryFlags f) : data(d), flags(f) {}
    PxFilterData data;
    PxQueryFlags flags = PxQueryFlags(static_cast<PxU16>(PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC));
};

struct PxQueryHit {
    PxRigidActor *actor = nullptr;
    PxShape *shape = nullptr;
    PxU32 faceIndex = 0xffffffffu;
};

struct PxRaycastHit : PxQueryHit {
    PxHitFlags flags;
    PxVec3 position;
    PxVec3 normal;
    PxReal distance = 0.0f;
    PxReal u = 0.0f, v = 0.0f;
};

struct PxSweepHit : PxQueryHit {
    PxHitFlags flags;
    PxVec3 position;
    PxVec3 normal;
    PxReal distance = 0.0f;
};

using PxOverlapHit = PxQueryHit;

class PxQueryFilterCallback {
public:
    virtual ~PxQueryFilterCallback() = default;
    virtual PxQueryHitType::Enum preFilter(const PxFilterData &filter_data, const PxShape *shape,
                                           const PxRigidActor *actor, PxHitFlags &query_flags) = 0;
    virtual PxQueryHitType::Enum postFilter(const PxFilterData &filter_data, const PxQueryHit &hit) = 0;
};

// Collects a query's hits: the closest blocking hit in block, touching hits nearer than it in touches (up to
// maxNbTouches; processTouches is handed a full buffer and answers whether to go on).
template <typename Hit> class PxHitCallback {
public:
    PxHitCallback(Hit *touch_buffer, PxU32 touch_capacity) : touches(touch_buffer), maxNbTouches(touch_capacity) {}
    virtual ~PxHitCallback() = default;
    virtual bool processTouches(const Hit *buffer, PxU32 count) = 0;
    bool hasAnyHits() const { return hasBlock || nbTouches > 0; }

    Hit block;
    bool hasBlock = false;
    Hit *touches;
    PxU32 maxNbTouches;
    PxU32 nbTouches = 0;
};

template <typename Hit> class PxHitBuffer : public PxHitCallback<Hit> {
public:
    explicit PxHitBuffer(Hit *touch_buffer = nullptr, PxU32 touch_capacity = 0)
        : PxHitCallback<Hit>(touch_buffer, touch_capacity)
    {}
    bool processTouches(const Hit *, PxU32) override { return false; }
    PxU32 getNbAnyHits() const { return this->nbTouches + (this->hasBlock ? 1u : 0u); }
    const Hit &getAnyHit(PxU32 index) const { return index < this->nbTouches ? this->touches[index] : this->block; }
};

using PxRaycastCallback = PxHitCallback<PxRaycastHit>;
using PxRaycastBuffer = PxHitBuffer<PxRaycastHit>;
using PxOverlapCallback = PxHitCallback<PxOverlapHit>;
using PxOverlapBuffer = PxHitBuffer<PxOverlapHit>;
using PxSweepCallback = PxHitCallback<PxSweepHit>;
using PxSweepBuffer = PxHitBuffer<PxSweepHit>;

} // namespace ironfern
