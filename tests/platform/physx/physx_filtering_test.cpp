/*
 * Drops boxes and balls onto shapes whose filter words choose what a pair does, and checks both
 * the motion and the recorded events. The scene takes its filter shader when it is made; the
 * shader answers for a pair with flags, drops it, or hands it to the filter callback. Stepping
 * then moves the bodies and fills the fixture's event recorder. Positions tell whether contacts
 * were solved, the recorder whether they were reported. The closing test uses the layer's default
 * shader instead.
 */
#include "physx_fixture.h"

namespace ironfern::test {
namespace {

using PhysxFilteringTest = PhysxTest;

// word0 of a shape's simulation filter data picks what the pair does (the larger of the two words wins).
enum Mode : PxU32 { kSuppress = 0, kReportOnly = 1, kSolveAndReport = 2, kAskCallback = 3 };

// Contacts are detected and reported but not solved, since eSOLVE_CONTACT is left out; the shader
// or the filter callback adds it where the shapes should push each other apart.
constexpr PxU16 kReportFlags = PxPairFlag::eDETECT_DISCRETE_CONTACT | PxPairFlag::eNOTIFY_TOUCH_FOUND |
                               PxPairFlag::eNOTIFY_TOUCH_PERSISTS | PxPairFlag::eNOTIFY_TOUCH_LOST |
                               PxPairFlag::eNOTIFY_CONTACT_POINTS;

PxFilterFlags mode_shader(PxFilterObjectAttributes a0, PxFilterData d0, PxFilterObjectAttributes a1, PxFilterData d1,
                          PxPairFlags &flags, const void *, PxU32)
{
    // Triggers are answered before the words are compared, so a zone whose filter data was never
    // set still reports, whatever the mode of the shape crossing it.
    if (PxFilterObjectIsTrigger(a0) || PxFilterObjectIsTrigger(a1)) {
        flags = PxPairFlags(PxPairFlag::eTRIGGER_DEFAULT);
        return PxFilterFlags(PxFilterFlag::eDEFAULT);
    }
    // One shape is enough to raise the mode: ground with 3 and a box with the default 1 give 3,
    // and the pair goes to the callback.
    switch (std::max(d0.word0, d1.word0)) {
    case kReportOnly: flags = PxPairFlags(kReportFlags); return PxFilterFlags(PxFilterFlag::eDEFAULT);
    case kSolveAndReport:
        flags = PxPairFlags(static_cast<PxU16>(kReportFlags | PxPairFlag::eSOLVE_CONTACT));
        return PxFilterFlags(PxFilterFlag::eDEFAULT);
    case kAskCallback: flags = PxPairFlags(kReportFlags); return PxFilterFlags(PxFilterFlag::eCALLBACK);
    // The pair flags stay unset here, because a suppressed pair is not processed further.
    default: return PxFilterFlags(PxFilterFlag::eSUPPRESS);
    }
}

// Records each filter callback and turns solving on for the pairs it is given, so a box at rest
// proves that the callback's flags took effect.
class RecordingFilterCallback final : public PxSimulationFilterCallback {
public:
    PxFilterFlags pairFound(PxU32 pair_id, PxFilterObjectAttributes, PxFilterData, const PxActor *, const PxShape *s0,
                            PxFilterObjectAttributes, PxFilterData, const PxActor *, const PxShape *s1,
                            PxPairFlags &pair_flags) override
    {
        found.push_back(pair_id);
        // Only the latest pair's shapes are kept, which is enough for a test that expects a single
        // pair.
        shapes = {s0, s1};
        pair_flags.set(PxPairFlag::eSOLVE_CONTACT); // the callback decides to solve what the shader only reported
        return PxFilterFlags(PxFilterFlag::eDEFAULT);
    }
    void pairLost(PxU32 pair_id, PxFilterObjectAttributes, PxFilterData, PxFilterObjectAttributes, PxFilterData,
                  bool object_removed) override
    {
        lost.push_back({pair_id, object_removed});
    }
    bool statusChange(PxU32 &, PxPairFlags &, PxFilterFlags &) override
    {
        // Returning false tells the scene that no pair changed; the counter shows only that the
        // question was asked.
        ++status_asks;
        return false;
    }
    std::vector<PxU32> found;
    std::vector<std::pair<PxU32, bool>> lost;
    std::vector<const PxShape *> shapes;
    int status_asks = 0;
};

TEST_F(PhysxFilteringTest, TheShadersAnswerDecidesSolvingAndReporting)
{
    struct Case {
        Mode mode;
        bool rests;      // else it falls through the ground
        int found, lost; // touch reports
        bool persists;
    };
    const Case cases[] = {
        {kSuppress, false, 0, 0, false},     // no contact at all
        {kReportOnly, false, 1, 1, true},    // passes through, but touches are told
        {kSolveAndReport, true, 1, 0, true}, // rests, touching
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        make_scene(mode_shader);
        PxRigidStatic *ground = add_static_box({0, 0, -0.25f}, {10, 10, 0.25f}, PxFilterData(c.mode, 0, 0, 0));
        PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 1.5f}, PxFilterData(c.mode, 0, 0, 0));
        // In 1.5 s a free fall from 1.5 covers about 11 m, far below the -5 limit, while a solved
        // box stops with its centre at 0.5.
        step(90);
        if (c.rests) {
            EXPECT_NEAR(box->getGlobalPose().p.z, 0.5f, 0.01f);
        } else {
            EXPECT_LT(box->getGlobalPose().p.z, -5.0f);
        }
        EXPECT_EQ(events.count_events(PxPairFlag::eNOTIFY_TOUCH_FOUND), c.found);
        EXPECT_EQ(events.count_events(PxPairFlag::eNOTIFY_TOUCH_LOST), c.lost);
        // The number of persist reports depends on how many steps the touch lasts, so only their
        // presence is checked.
        EXPECT_EQ(events.count_events(PxPairFlag::eNOTIFY_TOUCH_PERSISTS) > 0, c.persists);
        for (const ContactRecord &r : events.contacts) {
            // The ground was made first, so it is the first of the pair; normals point from the box to it.
            EXPECT_EQ(r.actors[0], ground);
            EXPECT_EQ(r.actors[1], box);
            EXPECT_EQ(r.shapes[0]->getActor(), ground);
            const bool found = r.events.isSet(PxPairFlag::eNOTIFY_TOUCH_FOUND);
            EXPECT_EQ(r.flags.isSet(PxContactPairFlag::eACTOR_PAIR_HAS_FIRST_TOUCH), found);
            EXPECT_EQ(r.flags.isSet(PxContactPairFlag::eACTOR_PAIR_LOST_TOUCH),
                      r.events.isSet(PxPairFlag::eNOTIFY_TOUCH_LOST));
            // A lost touch has no contact points left, while a found or persisting one must bring
            // at least one.
            EXPECT_EQ(r.points.empty(), r.events.isSet(PxPairFlag::eNOTIFY_TOUCH_LOST));
            for (const PxContactPairPoint &p : r.points) {
                // An unsolved box sinks right through the ground, so the surface checks below
                // would not hold for its points.
                if (c.mode == kReportOnly) {
                    EXPECT_EQ(p.impulse, PxVec3(0, 0, 0)); // nothing solved
                    continue;
                }
                EXPECT_NEAR(p.normal.z, -1.0f, 1e-3f);
                EXPECT_LT(p.separation, 0.03f);
                EXPECT_NEAR(p.position.z, 0.0f, 0.05f);
            }
        }
        if (c.mode == kSolveAndReport) {
            // The step that stops the fall pushes the box up, along minus the normal.
            PxVec3 impulse;
            // The first record is the touch that ends the fall; the impulse is spread over its
            // points and has to be summed.
            for (const PxContactPairPoint &p : events.contacts.at(0).points) {
                impulse += p.impulse;
            }
            EXPECT_LT(impulse.z, -1.0f);
        }
        // Each case needs a fresh scene. The pointer is nulled and the list emptied so that
        // TearDown does not release them again, and the events are cleared so that counts do not
        // carry over.
        scene->release();
        scene = nullptr;
        for (PxActor *a : actors) {
            a->release();
        }
        actors.clear();
        events.clear();
    }
}

TEST_F(PhysxFilteringTest, CallbackPairsAreFoundAndLostThroughTheFilterCallback)
{
    RecordingFilterCallback callback;
    make_scene(mode_shader, &callback);
    PxRigidStatic *ground = add_static_box({0, 0, -0.25f}, {10, 10, 0.25f}, PxFilterData(kAskCallback, 0, 0, 0));
    // The box keeps the default word of 1; the ground's 3 is what sends the pair to the callback.
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 1.5f});
    step(90);
    ASSERT_EQ(callback.found.size(), 1u);
    PxShape *ground_shape = nullptr;
    ground->getShapes(&ground_shape, 1);
    EXPECT_EQ(callback.shapes[0], ground_shape);
    EXPECT_NEAR(box->getGlobalPose().p.z, 0.5f, 0.01f); // solved, as pairFound asked
    EXPECT_GT(callback.status_asks, 0);
    EXPECT_TRUE(callback.lost.empty());

    // Removing the actor ends the pair with object_removed set, under the same id that pairFound
    // received. The box is still in the actor list, so TearDown releases it.
    scene->removeActor(*box);
    ASSERT_EQ(callback.lost.size(), 1u);
    EXPECT_EQ(callback.lost[0], std::make_pair(callback.found[0], true));
    // Old contacts are dropped first, so that anything recorded in the next step could only come
    // from the removed box.
    events.clear();
    step();
    EXPECT_TRUE(events.contacts.empty());
}

TEST_F(PhysxFilteringTest, ChangingFilterDataAsksTheShaderAgain)
{
    make_scene(mode_shader);
    PxRigidStatic *ground = add_static_box({0, 0, -0.25f}, {10, 10, 0.25f}, PxFilterData(kSolveAndReport, 0, 0, 0));
    // The box starts 0.1 above its rest height, and half a second is enough to settle.
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 0.6f});
    step(30);
    EXPECT_NEAR(box->getGlobalPose().p.z, 0.5f, 0.01f);
    PxShape *shape = nullptr;
    ground->getShapes(&shape, 1);
    shape->setSimulationFilterData(PxFilterData(kSuppress, 0, 0, 0));
    // A sleeping box would stay where it is despite the new filter data, so it is woken before
    // stepping.
    box->wakeUp();
    step(60);
    EXPECT_LT(box->getGlobalPose().p.z, -3.0f); // a second of free fall
}

TEST_F(PhysxFilteringTest, TriggersReportEnterAndLeaveOfTheShapesCrossingThem)
{
    make_scene(mode_shader);
    PxRigidStatic *zone = physics->createRigidStatic(PxTransform(PxVec3(0, 0, 0)));
    // Only the trigger flag is set, so the zone is no obstacle; it spans z from -1 to 1 and 2 m to
    // each side.
    PxShape *zone_shape = zone->createShape(PxBoxGeometry(2, 2, 1), *material,
                                            PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eTRIGGER_SHAPE)));
    scene->addActor(*zone);
    actors.push_back(zone);
    PxRigidDynamic *ball = add_dynamic(PxSphereGeometry(0.25f), {0, 0, 3}, PxFilterData(kSolveAndReport, 0, 0, 0));
    // At x = 10 this ball passes well outside the zone and must add no trigger event.
    PxRigidDynamic *far_ball = add_dynamic(PxSphereGeometry(0.25f), {10, 0, 3});
    step(120);
    // One enter and one leave, in that order: the ball of radius 0.25 touches the zone between z =
    // 1.25 and z = -1.25.
    ASSERT_EQ(events.triggers.size(), 2u);
    const PxPairFlag::Enum statuses[] = {PxPairFlag::eNOTIFY_TOUCH_FOUND, PxPairFlag::eNOTIFY_TOUCH_LOST};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(events.triggers[i].status, statuses[i]);
        EXPECT_EQ(events.triggers[i].triggerShape, zone_shape);
        EXPECT_EQ(events.triggers[i].triggerActor, zone);
        EXPECT_EQ(events.triggers[i].otherActor, ball);
    }
    EXPECT_TRUE(events.contacts.empty()); // triggers never make contacts
    EXPECT_LT(ball->getGlobalPose().p.z, -5.0f);
    EXPECT_LT(far_ball->getGlobalPose().p.z, -5.0f);
}

} // namespace
} // namespace ironfern::test

namespace ironfern::test {
namespace {

// Covers two rules of the default shader: shapes with all-zero words collide with everything here,
// and non-zero words that share no bit do not collide.
TEST_F(PhysxTest, UnderTheDefaultShaderShapesWithAllZeroWordsCollideAndDisjointWordsPassThrough)
{
    make_scene();
    add_static_box(PxVec3(0, 0, -1), PxVec3(20, 20, 1)); // words (1, 1)
    const PxFilterData none(0, 0, 0, 0);
    PxRigidDynamic *lower = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(0, 0, 0.5f), none);
    // Drops 0.5 m onto the lower box, whose top is at 1, so it settles at 1.5; this checks a pair
    // in which both shapes have zero words.
    PxRigidDynamic *upper = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(0, 0, 2.0f), none);
    // Words that share no bit with the ground's: it falls through.
    PxRigidDynamic *apart = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(5, 0, 0.5f), PxFilterData(2, 2, 0, 0));
    step(120);
    EXPECT_NEAR(lower->getGlobalPose().p.z, 0.5f, 0.01f);
    EXPECT_NEAR(upper->getGlobalPose().p.z, 1.5f, 0.01f);
    // At x = 5 the box is still over the ground, which reaches 20 m out, so only the filter words
    // let it fall.
    EXPECT_LT(apart->getGlobalPose().p.z, -5.0f);
}

} // namespace
} // namespace ironfern::test
