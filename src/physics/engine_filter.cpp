/*
 * Decides whether two shapes interact and what the simulation reports and solves for them.
 * engine_filter_shader drops the pair, hands it to EngineFilterCallback or answers at once; the
 * callback and the direct path both take their flags from engine_pair_flags, so a pair gets the
 * same flags either way.
 */
#include "physics/engine_filter.h"

namespace ironfern {

PxPairFlags engine_pair_flags(PxFilterObjectAttributes attributes0, const PxFilterData &data0,
                              PxFilterObjectAttributes attributes1, const PxFilterData &data1)
{
    if (PxFilterObjectIsTrigger(attributes0) || PxFilterObjectIsTrigger(attributes1))
        return PxPairFlags(PxPairFlag::eTRIGGER_DEFAULT);
    const u64 is0 = filter_is(data0);
    const u64 is1 = filter_is(data1);
    PxPairFlags flags = PxPairFlags(PxPairFlag::eDETECT_DISCRETE_CONTACT) | PxPairFlag::eNOTIFY_TOUCH_FOUND |
                        PxPairFlag::eNOTIFY_TOUCH_PERSISTS | PxPairFlag::eNOTIFY_TOUCH_LOST |
                        PxPairFlag::eNOTIFY_CONTACT_POINTS;
    if ((is0 | is1) & FILTER_CCD_BIT)
        flags |= PxPairFlag::eDETECT_CCD_CONTACT;
    // Needs the bit on both sides, where continuous detection needs it on one: a pair with a
    // single response bit is reported but not pushed apart.
    if (is0 & is1 & FILTER_RESPONSE_BIT)
        flags |= PxPairFlag::eSOLVE_CONTACT;
    return flags;
}

PxFilterFlags engine_filter_shader(PxFilterObjectAttributes attributes0, PxFilterData data0,
                                   PxFilterObjectAttributes attributes1, PxFilterData data1, PxPairFlags &pair_flags,
                                   const void *, PxU32)
{
    const u64 shared =
        (filter_collides_with(data0) & filter_is(data1)) | (filter_is(data0) & filter_collides_with(data1));
    // The mask matters because bit 62 means response in `is` and callback in `collides_with`;
    // unmasked, a shape asking for response would match one asking for the callback with no type
    // in common.
    if (!(shared & FILTER_TYPE_BITS))
        return PxFilterFlags(PxFilterFlag::eSUPPRESS);
    if ((filter_collides_with(data0) | filter_collides_with(data1)) & FILTER_CALLBACK_BIT)
        return PxFilterFlags(PxFilterFlag::eCALLBACK);
    pair_flags = engine_pair_flags(attributes0, data0, attributes1, data1);
    return PxFilterFlags(PxFilterFlag::eDEFAULT);
}

PxFilterFlags EngineFilterCallback::pairFound(PxU32, PxFilterObjectAttributes attributes0, PxFilterData data0,
                                              const PxActor *, const PxShape *, PxFilterObjectAttributes attributes1,
                                              PxFilterData data1, const PxActor *, const PxShape *,
                                              PxPairFlags &pair_flags)
{
    pair_flags = engine_pair_flags(attributes0, data0, attributes1, data1);
    return PxFilterFlags(PxFilterFlag::eDEFAULT);
}

} // namespace ironfern
