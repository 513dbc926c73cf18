// Suspension rays cast for many wheels at once meet exactly what the same rays cast one by one meet, query-only
// shapes (turned boxes, capsules and spheres on other actors, other vehicles' wheels) included.
#include "physx_fixture.h"

#include "platform/physx/px_vehicle.h"

#include <cstring>

namespace ironfern::test {
namespace {

using PxSuspensionRaycastTest = PhysxTest;

// Leaves out one actor, as the suspension rays leave out their own vehicle.
struct IgnoreOne final : PxQueryFilterCallback {
    const PxRigidActor *ignore = nullptr;
    PxQueryHitType::Enum preFilter(const PxFilterData &, const PxShape *, const PxRigidActor *actor,
                                   PxHitFlags &) override
    {
        return actor == ignore ? PxQueryHitType::eNONE : PxQueryHitType::eBLOCK;
    }
    PxQueryHitType::Enum postFilter(const PxFilterData &, const PxQueryHit &) override
    {
        return PxQueryHitType::eBLOCK;
    }
};

TEST_F(PxSuspensionRaycastTest, BatchedRaysMeetWhatSingleRaysMeet)
{
    make_scene();
    PxU32 seed = 12345;
    auto next = [&](PxReal low, PxReal high) {
        seed = seed * 1664525u + 1013904223u;
        return low + (high - low) * PxReal(seed >> 8) / PxReal(1u << 24);
    };
    auto turn = [&] {
        return PxQuat(next(-3.0f, 3.0f), PxVec3(next(-1, 1), next(-1, 1), next(0.1f, 1)).getNormalized());
    };
    const PxShapeFlags query_only(static_cast<PxU8>(PxShapeFlag::eSCENE_QUERY_SHAPE));
    // Query-only shapes of every solid kind, turned, among the rays; one simulated box below them all.
    for (int i = 0; i < 120; ++i) {
        const PxVec3 at(next(-3.5f, 3.5f), next(-3.5f, 3.5f), next(-2.5f, 0.5f));
        PxRigidDynamic *target = physics->createRigidDynamic(PxTransform(at, turn()));
        const int kind = i % 3;
        if (kind == 0)
            target->createShape(PxSphereGeometry(next(0.1f, 0.5f)), *material, query_only);
        else if (kind == 1)
            target->createShape(PxBoxGeometry(next(0.1f, 0.6f), next(0.1f, 0.6f), next(0.05f, 0.3f)), *material,
                                query_only);
        else
            target->createShape(PxCapsuleGeometry(next(0.05f, 0.3f), next(0.2f, 0.8f)), *material, query_only);
        scene->addActor(*target);
        actors.push_back(target);
    }
    add_static_box(PxVec3(0, 0, -3.5f), PxVec3(10, 10, 0.5f));

    // Three vehicles of twenty wheels each, turned, each with a query-only wheel shape of its own.
    std::vector<PxVehicleDrive *> drives;
    for (int v = 0; v < 3; ++v) {
        PxRigidDynamic *body =
            physics->createRigidDynamic(PxTransform(PxVec3(next(-1, 1), next(-1, 1), 1.0f + PxReal(v)), turn()));
        body->createShape(PxBoxGeometry(1.0f, 2.0f, 0.3f), *material);
        body->createShape(PxSphereGeometry(0.4f), *material, query_only)->setLocalPose(PxTransform(PxVec3(1, 1, -1)));
        body->setCMassLocalPose(PxTransform(PxVec3(0.1f, -0.2f, 0.05f)));
        scene->addActor(*body);
        actors.push_back(body);
        PxVehicleWheelSimData wheels[PX_MAX_NB_WHEELS];
        for (PxVehicleWheelSimData &w : wheels) {
            w.wheel.mRadius = next(0.2f, 0.5f);
            w.suspension.mMaxCompression = next(0.1f, 0.5f);
            w.suspension.mMaxDroop = next(0.1f, 3.0f);
            w.centreOffset = PxVec3(next(-3, 3), next(-3, 3), next(-1, 0));
            w.travelDirection = PxVec3(next(-0.5f, 0.5f), next(-0.5f, 0.5f), -1.0f);
        }
        drives.push_back(PxVehicleDrive::create(PxVehicleConcreteType::eVehicleDriveNW, body, wheels, PX_MAX_NB_WHEELS));
        ASSERT_NE(drives.back(), nullptr);
    }

    constexpr PxU32 kRays = 3 * PX_MAX_NB_WHEELS;
    PxRaycastQueryResult results[kRays];
    PxRaycastHit hits[kRays];
    PxBatchQuery batch(*scene, results, hits, kRays, nullptr);
    PxVehicleSuspensionRaycasts(batch, PxU32(drives.size()), drives.data(), kRays, results);

    // The same rays one by one, as the vehicle casts them.
    int met = 0, query_only_met = 0;
    IgnoreOne ignore;
    const PxQueryFilterData data(
        PxQueryFlags(static_cast<PxU16>(PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC | PxQueryFlag::ePREFILTER)));
    for (PxU32 at = 0; at < kRays; ++at) {
        const PxVehicleDrive &drive = *drives[at / PX_MAX_NB_WHEELS];
        PxRigidDynamic *body = drive.getRigidDynamicActor();
        const PxVehicleWheelSimData &w = drive.wheel(at % PX_MAX_NB_WHEELS);
        const PxTransform frame = body->getGlobalPose() * body->getCMassLocalPose();
        const PxVec3 d = w.travelDirection.getNormalized();
        const PxReal up = w.suspension.mMaxCompression + w.wheel.mRadius;
        const PxReal length = up + w.suspension.mMaxDroop + w.wheel.mRadius;
        ignore.ignore = body;
        PxRaycastBuffer single;
        const bool hit = scene->raycast(frame.transform(w.centreOffset - d * up), frame.rotate(d), length, single,
                                        PxHitFlags(PxHitFlag::eDEFAULT), data, &ignore) &&
                         single.hasBlock;
        EXPECT_EQ(results[at].nbHits, hit ? 1u : 0u) << at;
        if (!hit || results[at].nbHits != 1)
            continue;
        const PxRaycastHit &b = results[at].hits[0];
        EXPECT_EQ(b.actor, single.block.actor) << at;
        EXPECT_EQ(b.shape, single.block.shape) << at;
        EXPECT_EQ(std::memcmp(&b.distance, &single.block.distance, sizeof b.distance), 0) << at;
        EXPECT_EQ(std::memcmp(&b.position, &single.block.position, sizeof b.position), 0) << at;
        ++met;
        query_only_met += !b.shape->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE);
    }
    // The scene gives the rays something of each sort to meet and to miss.
    EXPECT_GT(query_only_met, 5);
    EXPECT_GT(met, query_only_met);
    EXPECT_LT(met, int(kRays));
    for (PxVehicleDrive *drive : drives)
        drive->release();
}

} // namespace
} // namespace ironfern::test
