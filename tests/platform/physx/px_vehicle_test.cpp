// The vehicle library's value tables: the steer-by-speed lookup and the tire friction pairs.
#include "foundation/types.h"
#include "platform/physx/px_vehicle.h"

#include <gtest/gtest.h>

namespace ironfern::px_vehicle_test {

// Builds two small value tables in memory and checks what they answer inside, at and beyond their
// entries. The lookup is read empty, then filled pair by pair; the friction table is allocated,
// set up, written and read, in that order, and released at the end.
TEST(PxVehicleTables, TheSteerTableInterpolatesClampsAtItsEndsAndHoldsEightPairs)
{
    PxFixedSizeLookupTable8 table;
    EXPECT_EQ(table.getYVal(3.0f), 1.0f); // empty: steering is not scaled
    for (const auto &[x, y] : {std::pair{0.0f, 0.75f}, {5.0f, 0.75f}, {30.0f, 0.125f}})
        table.addPair(x, y);
    // 17.5 lies halfway between 5 and 30, so its factor lies halfway between 0.75 and 0.125, at
    // 0.4375.
    const std::pair<f32, f32> cases[] = {
        {-1.0f, 0.75f}, {2.5f, 0.75f}, {17.5f, 0.4375f}, {30.0f, 0.125f}, {100.0f, 0.125f}};
    for (const auto &[speed, factor] : cases)
        EXPECT_FLOAT_EQ(table.getYVal(speed), factor) << speed;
    // Three pairs are already in, so five of these ten fit and the rest must be dropped.
    for (u32 i = 0; i < 10; ++i)
        table.addPair(40.0f + f32(i), 0.0f);
    EXPECT_EQ(table.mNbDataPairs, 8u);
}

TEST(PxVehicleTables, FrictionPairsAnswerOneOutsideTheTableAndNoSurfaceForOtherMaterials)
{
    // These addresses are invented, so the table may compare them but must not dereference them.
    const PxMaterial *materials[2] = {reinterpret_cast<const PxMaterial *>(0x10),
                                      reinterpret_cast<const PxMaterial *>(0x20)};
    const PxU32 types[2] = {0, 2};
    PxVehicleDrivableSurfaceToTireFrictionPairs *pairs = PxVehicleDrivableSurfaceToTireFrictionPairs::allocate(2, 2);
    pairs->setup(2, 2, materials, types);
    pairs->setTypePairFriction(1, 1, 0.5f);
    pairs->setTypePairFriction(7, 0, 9.0f); // outside: ignored
    EXPECT_EQ(pairs->getTypePairFriction(1, 1), 0.5f);
    EXPECT_EQ(pairs->getTypePairFriction(0, 1), 1.0f);
    EXPECT_EQ(pairs->getTypePairFriction(7, 0), 1.0f);
    EXPECT_EQ(pairs->surfaceTypeOf(materials[1]), 2u);
    EXPECT_EQ(pairs->surfaceTypeOf(reinterpret_cast<const PxMaterial *>(0x30)), 0xffffffffu);
    EXPECT_EQ(pairs->surfaceTypeOf(nullptr), 0xffffffffu);
    pairs->release();
}

} // namespace ironfern::px_vehicle_test
