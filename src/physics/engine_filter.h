// The engine's collision filtering, run by the scene for every new pair of shapes (on the library's threads: it
// uses only its arguments). Each shape's simulation filter data holds a CollisionFilter: words 0-1 the u64 `is`
// (word 0 the low half), words 2-3 the u64 `collides_with`. Bits 0-61 are collision types; in `is`, bit 62 asks for
// contact response and bit 63 for continuous detection; in `collides_with`, bit 62 hands the pair to the
// EngineFilterCallback.
//   - no type bit shared in either direction: suppressed;
//   - bit 62 of either `collides_with`: the callback decides (it applies the rule below);
//   - else a trigger pair gets the trigger default (found and lost, discrete detection, never continuous); any other
//     pair is detected (continuously when either asks), reported with its points, and solved only when both ask.
#pragma once

#include "platform/physx/px_simulation.h"

namespace ironfern {

inline constexpr u64 FILTER_TYPE_BITS = 0x3fffffffffffffffull;
inline constexpr u64 FILTER_RESPONSE_BIT = 1ull << 62;
inline constexpr u64 FILTER_CCD_BIT = 1ull << 63;
inline constexpr u64 FILTER_CALLBACK_BIT = 1ull << 62;

inline u64 filter_is(const PxFilterData &d)
{
    return u64(d.word0) | u64(d.word1) << 32;
}
inline u64 filter_collides_with(const PxFilterData &d)
{
    return u64(d.word2) | u64(d.word3) << 32;
}
inline PxFilterData filter_data(u64 is, u64 collides_with)
{
    PxFilterData d;
    d.word0 = u32(is);
    d.word1 = u32(is >> 32);
    d.word2 = u32(collides_with);
    d.word3 = u32(collides_with >> 32);
    return d;
}

PxFilterFlags engine_filter_shader(PxFilterObjectAttributes attributes0, PxFilterData data0,
                                   PxFilterObjectAttributes attributes1, PxFilterData data1, PxPairFlags &pair_flags,
                                   const void *constant_block, PxU32 constant_block_size);

// The pair flags of a pair that passes the filter.
PxPairFlags engine_pair_flags(PxFilterObjectAttributes attributes0, const PxFilterData &data0,
                              PxFilterObjectAttributes attributes1, const PxFilterData &data1);

class EngineFilterCallback final : public PxSimulationFilterCallback {
public:
    PxFilterFlags pairFound(PxU32 pair_id, PxFilterObjectAttributes attributes0, PxFilterData data0,
                            const PxActor *actor0, const PxShape *shape0, PxFilterObjectAttributes attributes1,
                            PxFilterData data1, const PxActor *actor1, const PxShape *shape1,
                            PxPairFlags &pair_flags) override;
    void pairLost(PxU32, PxFilterObjectAttributes, PxFilterData, PxFilterObjectAttributes, PxFilterData, bool) override
    {}
    bool statusChange(PxU32 &, PxPairFlags &, PxFilterFlags &) override { return false; }
};

} // namespace ironfern
