/*
 * Copies stored contact points out to callers and gives the default answer on whether two shapes
 * interact. Triggers are settled before filter data is looked at, so filter words cannot suppress
 * them.
 */
#include "platform/physx/px_simulation.h"

namespace ironfern {

namespace {

bool filter_data_unset(const PxFilterData &data)
{
    return data.word0 == 0 && data.word1 == 0 && data.word2 == 0 && data.word3 == 0;
}

} // namespace

// Returns 0 when no points were kept or there is no buffer; otherwise the smaller of the two
// counts limits the copy.
PxU32 PxContactPair::extractContacts(PxContactPairPoint *out_buffer, PxU32 buffer_size) const
{
    if (!contactPoints || !out_buffer) {
        return 0;
    }
    const PxU32 n = contactCount < buffer_size ? contactCount : buffer_size;
    for (PxU32 i = 0; i < n; ++i) {
        out_buffer[i] = contactPoints[i];
    }
    return n;
}

PxFilterFlags PxDefaultSimulationFilterShader(PxFilterObjectAttributes attributes0, PxFilterData filter_data0,
                                              PxFilterObjectAttributes attributes1, PxFilterData filter_data1,
                                              PxPairFlags &pair_flags, const void *, PxU32)
{
    if (PxFilterObjectIsTrigger(attributes0) || PxFilterObjectIsTrigger(attributes1)) {
        pair_flags = PxPairFlags(PxPairFlag::eTRIGGER_DEFAULT);
        return PxFilterFlags(PxFilterFlag::eDEFAULT);
    }
    // Shapes nobody gave filter data keep the library's out-of-the-box answer: they collide with everything.
    if (!filter_data_unset(filter_data0) && !filter_data_unset(filter_data1) && (filter_data0.word0 & filter_data1.word1) == 0 &&
        (filter_data1.word0 & filter_data0.word1) == 0) {
        // Words 1 and 2 against 4 and 8 share nothing (1 & 8, 4 & 2), so the pair is dropped and
        // pair_flags stays unwritten.
        return PxFilterFlags(PxFilterFlag::eSUPPRESS);
    }
    pair_flags = PxPairFlags(PxPairFlag::eCONTACT_DEFAULT);
    return PxFilterFlags(PxFilterFlag::eDEFAULT);
}

} // namespace ironfern
