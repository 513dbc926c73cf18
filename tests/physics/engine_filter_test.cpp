// The engine's collision filter over pairs of shapes: suppression without a shared type, the hand-over to the
// callback, trigger pairs, and when pairs are solved and continuously detected.
#include "physics/engine_filter.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace engine_filter_test {

// Runs a table of shape pairs through engine_filter_shader and compares the returned filter flags
// and pair flags with the expected bits. A shape is given by two 64-bit masks, what it is and what
// it collides with, which filter_data packs into PxFilterData. A pair answered with eCALLBACK goes
// on to EngineFilterCallback::pairFound, which then makes the decision.
TEST(EngineFilterTest, PairsAreSuppressedHandedOverOrPassedWithTheirPairFlags)
{
    const u64 ALL = FILTER_TYPE_BITS;
    const u64 RESPONSE = FILTER_RESPONSE_BIT;
    const u64 CCD = FILTER_CCD_BIT;
    const PxU32 TRIGGER = PxFilterObjectFlag::eTRIGGER;
    const PxU16 CONTACT_NOTIFY = PxPairFlag::eNOTIFY_TOUCH_FOUND | PxPairFlag::eNOTIFY_TOUCH_PERSISTS |
                                 PxPairFlag::eNOTIFY_TOUCH_LOST | PxPairFlag::eNOTIFY_CONTACT_POINTS |
                                 PxPairFlag::eDETECT_DISCRETE_CONTACT;
    // `pair` is compared only where `filter` is eDEFAULT, so the 0 in suppressed and handed-over
    // rows is a filler and not an expectation.
    struct Case {
        const char *what;
        PxU32 attributes0;
        u64 is0, collides0;
        PxU32 attributes1;
        u64 is1, collides1;
        PxU16 filter;
        PxU16 pair;
    };
    // In "one direction is enough", 2 & 0 is empty but 1 & 1 is not, and one match lets the pair
    // through. Solving needs the response bit in both `is` masks, while continuous detection needs
    // its bit in only one.
    const Case cases[] = {
        {"no shared type", 0, 1 | RESPONSE, 2, 0, 4 | RESPONSE, 8, PxFilterFlag::eSUPPRESS, 0},
        {"engine bits alone share nothing", 0, RESPONSE | CCD, RESPONSE | CCD, 0, RESPONSE | CCD, RESPONSE,
         PxFilterFlag::eSUPPRESS, 0},
        {"one direction is enough", 0, 1, 0, 0, 2, 1, PxFilterFlag::eDEFAULT, CONTACT_NOTIFY},
        {"both ask for response: solved", 0, 1 | RESPONSE, ALL, 0, 1 | RESPONSE, ALL, PxFilterFlag::eDEFAULT,
         CONTACT_NOTIFY | PxPairFlag::eSOLVE_CONTACT},
        {"one asks for response: reported, not solved", 0, 1 | RESPONSE, ALL, 0, 1, ALL, PxFilterFlag::eDEFAULT,
         CONTACT_NOTIFY},
        {"either asks for continuous detection", 0, 1 | CCD, ALL, 0, 1, ALL, PxFilterFlag::eDEFAULT,
         CONTACT_NOTIFY | PxPairFlag::eDETECT_CCD_CONTACT},
        {"a trigger never detects continuously", TRIGGER, 1 | CCD | RESPONSE, ALL, 0, 1 | RESPONSE, ALL,
         PxFilterFlag::eDEFAULT, PxPairFlag::eTRIGGER_DEFAULT},
        {"the callback bit hands the pair over", 0, 1, ALL | (1ull << 62), 0, 1, ALL, PxFilterFlag::eCALLBACK, 0},
    };
    for (const Case &c : cases) {
        // The second pass swaps masks and attributes together, since the trigger attribute belongs
        // to its shape. The answer must not depend on which shape comes first.
        for (int swapped = 0; swapped < 2; ++swapped) {
            PxFilterData d0 = filter_data(c.is0, c.collides0);
            PxFilterData d1 = filter_data(c.is1, c.collides1);
            PxU32 a0 = c.attributes0;
            PxU32 a1 = c.attributes1;
            if (swapped) {
                std::swap(d0, d1);
                std::swap(a0, a1);
            }
            PxPairFlags pair;
            const PxFilterFlags filter = engine_filter_shader(a0, d0, a1, d1, pair, nullptr, 0);
            EXPECT_EQ(filter.bits(), c.filter) << c.what << (swapped ? " (swapped)" : "");
            if (c.filter == PxFilterFlag::eDEFAULT) {
                EXPECT_EQ(pair.bits(), c.pair) << c.what << (swapped ? " (swapped)" : "");
            }
            if (c.filter == PxFilterFlag::eCALLBACK) {
                EngineFilterCallback callback;
                PxPairFlags decided;
                EXPECT_EQ(callback.pairFound(0, a0, d0, nullptr, nullptr, a1, d1, nullptr, nullptr, decided).bits(),
                          PxFilterFlag::eDEFAULT);
                // Neither shape in this row carries the response or continuous bit, so the
                // callback decides on plain reporting without solving.
                EXPECT_EQ(decided.bits(), CONTACT_NOTIFY) << c.what;
            }
        }
    }
}

} // namespace engine_filter_test
} // namespace ironfern
