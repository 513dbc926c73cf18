/*
 * Casts rays straight down from z = 10 through a small scene and checks which actor blocks, where,
 * and which is merely touched. The query shapes are filtered by actor kind, by filter words and by
 * a callback, while the scene itself is not stepped. The last ray has a direction that is not a
 * unit vector and has to be refused with a report.
 */
#include "physx_fixture.h"

namespace ironfern::test {
namespace {

using PhysxRaycastTest = PhysxTest;

// Lets the dynamics through as touches and everything else block.
class DynamicsTouch final : public PxQueryFilterCallback {
public:
    PxQueryHitType::Enum preFilter(const PxFilterData &, const PxShape *, const PxRigidActor *actor,
                                   PxHitFlags &) override
    {
        // A touch is recorded and the ray goes on; a block ends it.
        return actor->is<PxRigidDynamic>() ? PxQueryHitType::eTOUCH : PxQueryHitType::eBLOCK;
    }
    PxQueryHitType::Enum postFilter(const PxFilterData &, const PxQueryHit &) override
    {
        return PxQueryHitType::eBLOCK;
    }
};

TEST_F(PhysxRaycastTest, RaysHitTheQueryShapesTheFilterAdmits)
{
    make_scene();
    PxRigidStatic *ground = add_static_box({0, 0, -1}, {10, 10, 1});
    PxShape *ground_shape = nullptr;
    ground->getShapes(&ground_shape, 1);
    // Filter words are ANDed pairwise and a shape passes if any result is non-zero: a query for 1
    // finds the ground's 1 but not the ball's 2.
    ground_shape->setQueryFilterData(PxFilterData(1, 0, 0, 0));
    PxRigidDynamic *ball = add_dynamic(PxSphereGeometry(0.5f), {0, 0, 2});
    ball->setActorFlag(PxActorFlag::eDISABLE_GRAVITY, true);
    PxShape *ball_shape = nullptr;
    ball->getShapes(&ball_shape, 1);
    ball_shape->setQueryFilterData(PxFilterData(2, 0, 0, 0));
    // Simulation only: never hit by rays.
    PxRigidStatic *hidden = physics->createRigidStatic(PxTransform(PxVec3(0, 0, 5)));
    hidden->createShape(PxBoxGeometry(1, 1, 0.1f), *material,
                        PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE)));
    scene->addActor(*hidden);
    actors.push_back(hidden);

    DynamicsTouch touch_dynamics;
    const PxQueryFlags both(static_cast<PxU16>(PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC));
    struct Case {
        const char *what;
        PxReal length;
        PxQueryFilterData filter;
        PxQueryFilterCallback *callback;
        PxActor *block; // null: none
        PxReal block_z; // where it was hit
        PxActor *touch; // null: none
    };
    // The ball's top is at 2 + 0.5 = 2.5, which is 7.5 from the origin of the ray, so length 7
    // stops short while 20 also reaches the ground's top at distance 10.
    const Case cases[] = {
        {"closest of all", 20, PxQueryFilterData(), nullptr, ball, 2.5f, nullptr},
        {"statics only", 20, PxQueryFilterData(PxQueryFlags(PxQueryFlag::eSTATIC)), nullptr, ground, 0.0f, nullptr},
        {"by query filter data", 20, PxQueryFilterData(PxFilterData(1, 0, 0, 0), both), nullptr, ground, 0.0f, nullptr},
        {"too short", 7, PxQueryFilterData(), nullptr, nullptr, 0.0f, nullptr},
        {"dynamics touch, ground blocks", 20,
         PxQueryFilterData(PxFilterData(), PxQueryFlags(static_cast<PxU16>(both.bits() | PxQueryFlag::ePREFILTER))),
         &touch_dynamics, ground, 0.0f, ball},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PxRaycastHit touches[4];
        // Touches need a caller's buffer; the blocking hit has its own slot in the result and
        // takes none of the four.
        PxRaycastBuffer hits(touches, 4);
        const bool any = scene->raycast({0, 0, 10}, {0, 0, -1}, c.length, hits, PxHitFlags(PxHitFlag::eDEFAULT),
                                        c.filter, c.callback);
        EXPECT_EQ(any, c.block != nullptr || c.touch != nullptr);
        EXPECT_EQ(hits.hasBlock, c.block != nullptr);
        if (c.block) {
            EXPECT_EQ(hits.block.actor, c.block);
            EXPECT_NEAR(hits.block.position.z, c.block_z, 1e-3f);
            EXPECT_NEAR(hits.block.distance, 10.0f - c.block_z, 1e-3f);
            EXPECT_NEAR(hits.block.normal.z, 1.0f, 1e-3f);
        }
        // ASSERT, because touches[0] is read next.
        ASSERT_EQ(hits.nbTouches, c.touch ? 1u : 0u);
        if (c.touch) {
            EXPECT_EQ(hits.touches[0].actor, c.touch);
        }
    }
    errors.reports.clear();
    PxRaycastBuffer none;
    EXPECT_FALSE(scene->raycast({0, 0, 10}, {0, 0, -2}, 5, none));
    EXPECT_TRUE(errors.any_containing("raycast"));
}

} // namespace
} // namespace ironfern::test
