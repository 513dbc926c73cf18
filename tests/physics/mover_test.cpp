// Character movers in a simulated world: standing, sliding along walls, ceilings, slopes past the limit, short
// frames, the push between overlapping active movers, fits and separation, contact events, and the handles of
// released movers.
#include "mover_world_fixture.h"
#include "physics/mover_pool.h"
#include "physics/actor_template.h"
#include "physics/mover.h"
#include "support/log_lines.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace mover_test {

using namespace test;

// Two millimetres, wide enough to cover the small gap at which a mover stops short of what it
// touches.
constexpr f32 TOLERANCE = 2e-3f;
// Two different values, so that an event with its two slots swapped fails the contact test.
constexpr u32 ACTOR_EVENT = 0x51, MOVER_EVENT = 0x52;

u32 bits(f32 v)
{
    u32 w;
    std::memcpy(&w, &v, 4);
    return w;
}

// Adds movers to the world fixture and destroys those in the list at the end of each test. A mover
// made without the helper has to be added by hand or destroyed by the test, and one destroyed
// early must leave the list.
class MoverTest : public MoverWorldFixture {
protected:
    ~MoverTest() override
    {
        // A derived destructor runs before its base's, so the fixture's world is still there to
        // take the movers back.
        for (Mover *m : movers)
            world->destroy_mover(m);
    }

    // Height 2, radius 0.5, walkable up to 45 degrees. The filter name is not in any properties: such a mover
    // meets everything but is nothing to other movers, so it is given the default filter unless asked not to.
    Mover *mover(const Vector3 &at, bool active = false, u32 actor_event = 0xffffffffu, u32 mover_event = 0xffffffffu)
    {
        // Sizes go in as float bits, and the slope limit as a cosine: 0.785398 radians is 45
        // degrees, stored as about 0.707.
        const MoverTemplate description{
            0x1234, {bits(2.0f), bits(0.5f), 0xdeadbeef, bits(std::cos(0.785398f)), actor_event, mover_event}};
        // The unit is a made-up address that serves as an identity to compare with; it must not be
        // dereferenced.
        Mover *m = world->create_mover(description, at, reinterpret_cast<Unit *>(0x2000));
        // Replaces the filter that creation could not find by name. A test that wants the mover
        // without one clears known_filter before calling this helper.
        if (known_filter)
            m->set_collision_filter(CollisionFilter{});
        if (active)
            world->activate_mover(m);
        movers.push_back(m);
        return m;
    }
    // A wall whose face towards the origin is x = 1.5.
    Actor *wall()
    {
        // Half extents again: the centre at 2.0 less 0.5 puts the near face at 1.5, so a mover of
        // radius 0.5 stops with its centre near x = 1.0.
        Body b;
        b.size = {0.5f, 20.0f, 5.0f};
        b.at = {2.0f, 0.0f, 5.0f};
        return create(b);
    }

    // Movers for the destructor to destroy; an entry that is already destroyed would be destroyed
    // a second time.
    std::vector<Mover *> movers;
    bool known_filter = true;
};

// A bare pointer kept elsewhere (a flow slot) is answered only while it names a mover in use; records past the
// newest one made are never read.
TEST_F(MoverTest, FindLiveAnswersOnlyAMoverInUseAtTheStartOfItsRecord)
{
    Mover *kept = mover({0, 0, 1});
    // Made directly and not through the helper, so it is not in the list when it is destroyed
    // here. Being made second, it is also the newest record, which puts gone + 1 past the last one
    // made.
    Mover *gone = world->create_mover(MoverTemplate{0x1234, {bits(2.0f), bits(0.5f), 0, bits(0.7f), ~0u, ~0u}},
                                      {0, 0, 1}, nullptr);
    world->destroy_mover(gone);
    MoverPool &pool = world->mover_pool();
    EXPECT_EQ(pool.find_live(kept), kept);
    EXPECT_EQ(pool.find_live(gone), nullptr);
    EXPECT_EQ(pool.find_live(gone + 1), nullptr) << "never made";
    // Lies inside a live record but not at its start, so a plain range check is not enough to
    // answer this one.
    EXPECT_EQ(pool.find_live(reinterpret_cast<const u8 *>(kept) + 4), nullptr);
    EXPECT_EQ(pool.find_live(&pool), nullptr);
}

TEST_F(MoverTest, ARestingMoverStandsOnWhatIsUnderItAndCountsItsFrames)
{
    LogLines log;
    Actor *floor = ground();
    // Has to come before the mover is made: its name then stays unresolved, and creation logs the
    // one error checked here.
    known_filter = false;
    Mover *m = mover({0, 0, 0});
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("Mover: Collision filter `"), std::string::npos);
    EXPECT_NE(log.errors[0].find("does not exist, mover filtering is not applied."), std::string::npos);
    EXPECT_NEAR(m->radius(), 0.5f, 1e-6f);

    // Moves of no length still look for the ground, so each of the three counts as a standing
    // frame.
    for (u32 frame = 0; frame < 3; ++frame)
        m->move({0, 0, 0}, 1.0f / 60.0f);
    EXPECT_TRUE(m->collides_down());
    EXPECT_TRUE(m->standing());
    EXPECT_FALSE(m->collides_sides());
    EXPECT_FALSE(m->collides_up());
    EXPECT_EQ(m->standing_frames(), 3u);
    EXPECT_EQ(m->flying_frames(), 0u);
    EXPECT_EQ(m->actor_colliding_down(), floor);
    EXPECT_NEAR(m->position().z, 0.0f, TOLERANCE);

    // Stepping off into the air: flying, no ground.
    m->set_position({0, 0, 10});
    // One frame in the air is enough to clear the standing count. With nothing in the way the
    // whole 0.1 is travelled, from 10 to 9.9.
    m->move({0, 0, -0.1f}, 1.0f / 60.0f);
    EXPECT_FALSE(m->collides_down());
    EXPECT_EQ(m->flying_frames(), 1u);
    EXPECT_EQ(m->standing_frames(), 0u);
    EXPECT_EQ(m->actor_colliding_down(), nullptr);
    EXPECT_NEAR(m->position().z, 9.9f, TOLERANCE);

    // The ground goes: its handle no longer resolves.
    m->set_position({0, 0, 0});
    m->move({0, 0, 0}, 1.0f / 60.0f);
    ASSERT_EQ(m->actor_colliding_down(), floor);
    // The mover remembers its ground by handle, so asking after the floor is gone gives null and
    // not a stale pointer.
    world->destroy_actor(floor);
    EXPECT_EQ(m->actor_colliding_down(), nullptr);
    // What was cached of the static scene goes with it.
    m->move({0, 0, -0.1f}, 1.0f / 60.0f);
    EXPECT_FALSE(m->collides_down());
    EXPECT_NEAR(m->position().z, -0.1f, TOLERANCE);
}

TEST_F(MoverTest, SizesThatAreNotFiniteGiveTheSmallestCapsule)
{
    ground();
    const f32 nan = std::nanf("");
    // Height and slope limit are NaN and the radius is infinite. Such values would spread through
    // every sweep, so creation has to replace them and not just clamp from one side, as
    // comparisons with NaN are false.
    const MoverTemplate description{0x1234, {bits(nan), bits(INFINITY), 0, bits(nan), 0xffffffffu, 0xffffffffu}};
    // Without a unit too: every actor made outside units is then in its way.
    Mover *m = world->create_mover(description, {0, 0, 1}, nullptr);
    // Not made by the helper, so it is added by hand for the destructor.
    movers.push_back(m);
    EXPECT_NEAR(m->radius(), 0.002f, 1e-6f);
    EXPECT_NEAR(m->cylinder_height(), 0.001f, 1e-6f);
    // Unhindered the move would end at -1. Stopping at 0 shows that even the smallest capsule
    // still collides.
    m->move({0, 0, -2}, 1.0f / 60.0f);
    EXPECT_TRUE(m->collides_down());
    EXPECT_NEAR(m->position().z, 0.0f, TOLERANCE);
}

TEST_F(MoverTest, EveryKindOfGroundHoldsTheMoverUpAtItsTop)
{
    // Each ground's top is z = 0 under its own x.
    struct Case {
        const char *name;
        Body body;
    };
    // Each centre lies below z = 0 by the shape's own reach: half extent 0.5 for the box, radius 5
    // for the sphere, radius 1 for the capsule lying on its side.
    const Case cases[] = {
        {"plane", {SHAPE_PLANE, {0, 0, 1}, {0, 0, 0}}},
        {"box", {SHAPE_BOX, {2, 2, 0.5f}, {10, 0, -0.5f}}},
        {"sphere", {SHAPE_SPHERE, {5, 0, 0}, {20, 0, -5}}},
        {"capsule", {SHAPE_CAPSULE, {1, 4, 0}, {30, 0, -1}}},
    };
    for (const Case &c : cases) {
        Actor *actor = create(c.body);
        ASSERT_NE(actor, nullptr) << c.name;
        // Starts 1 above the ground and asks for 3 down, so the ground has to take away the last
        // 2.
        Mover *m = mover({c.body.at.x, 0, 1});
        m->move({0, 0, -3}, 1.0f / 60.0f);
        EXPECT_TRUE(m->standing()) << c.name;
        EXPECT_EQ(m->actor_colliding_down(), actor) << c.name;
        EXPECT_NEAR(m->position().z, 0.0f, TOLERANCE) << c.name;
        // Has to go before the next case: the plane has no end and would hold up the later movers
        // at the same height, in place of the shape under test.
        world->destroy_actor(actor);
    }
}

TEST_F(MoverTest, WallsStopTheMoverTheContactOffsetShortAndTheRestSlidesAlongThem)
{
    ground();
    wall();
    Mover *m = mover({0, 0, 0});
    // Of the 3 asked along x only 1 fits before the wall, while the 1 along y, parallel to it, is
    // kept in full. The ground is reported although the move has no downward part.
    m->move({3, 1, 0}, 1.0f / 60.0f);
    EXPECT_TRUE(m->collides_sides());
    EXPECT_TRUE(m->collides_down());
    EXPECT_NEAR(m->position().x, 1.0f, TOLERANCE);
    EXPECT_NEAR(m->position().y, 1.0f, TOLERANCE);
    EXPECT_NEAR(m->position().z, 0.0f, TOLERANCE);

    // A ceiling stops the rise; nothing is below to stand on then.
    Body ceiling;
    ceiling.size = {2, 2, 0.5f};
    ceiling.at = {-10, 0, 3};
    create(ceiling);
    m->set_position({-10, 0, 0});
    // The ceiling's underside is at 3 - 0.5 = 2.5 and the mover is 2 high, so its feet, which
    // position() gives, stop at 0.5 of the 1 asked.
    m->move({0, 0, 1}, 1.0f / 60.0f);
    EXPECT_TRUE(m->collides_up());
    EXPECT_FALSE(m->collides_down());
    EXPECT_NEAR(m->position().z, 0.5f, TOLERANCE);
}

TEST_F(MoverTest, FiltersDecideWhichShapesStandInTheWay)
{
    ground();
    Body b;
    b.size = {0.5f, 20.0f, 5.0f};
    b.at = {2.0f, 0.0f, 5.0f};
    // A pair blocks when either side's collides_with shares a bit with the other's is. A zero mask
    // on the mover therefore does not let it through as long as the wall wants it.
    b.filter = {0x8, 0x8};
    ASSERT_NE(create(b), nullptr);
    struct Case {
        CollisionFilter mover;
        bool blocked;
    };
    const Case cases[] = {
        {{0x20, 0x20}, false}, // neither wants the other
        {{0x8, 0x8}, true},
        {{0x8, 0x0}, true}, // the wall wants the mover
        {{0x0, 0x8}, true}, // the mover wants the wall
    };
    Mover *m = mover({0, 0, 0});
    for (const Case &c : cases) {
        m->set_collision_filter(c.mover);
        m->set_position({0, 0, 0});
        m->move({3, 0, 0}, 1.0f / 60.0f);
        EXPECT_EQ(m->collides_sides(), c.blocked) << std::hex << c.mover.is << " " << c.mover.collides_with;
        // An unblocked mover ends at 3.0, just past the wall's far face at 2.5 with its radius of
        // 0.5, so it went right through.
        EXPECT_NEAR(m->position().x, c.blocked ? 1.0f : 3.0f, TOLERANCE);
    }
}

TEST_F(MoverTest, ShortFramesPlanASixteenMillisecondStepAndTakeTheirShare)
{
    ground();
    wall();
    struct Case {
        f32 dt;
        f32 x; // from 0.6 by 0.3 towards the wall, where x stops at 1.0
    };
    // For 8 ms the 0.3 is planned as 0.6 over 16 ms. The wall stops that at 1.0, a way of 0.4, and
    // half of it is taken: 0.6 + 0.2 = 0.8. Longer frames, and a dt of 0, take the 0.3 as it is.
    const Case cases[] = {{0.0f, 0.9f}, {1.0f / 60.0f, 0.9f}, {0.016f, 0.9f}, {0.008f, 0.8f}};
    Mover *m = mover({0, 0, 0});
    for (const Case &c : cases) {
        m->set_position({0.6f, 0, 0});
        m->move({0.3f, 0, 0}, c.dt);
        EXPECT_NEAR(m->position().x, c.x, TOLERANCE) << "dt " << c.dt;
    }
}

TEST_F(MoverTest, SlopesSteeperThanTheLimitAreHitButNotStoodOn)
{
    struct Case {
        f32 tilt;
        bool standing;
    };
    const Case cases[] = {{30.0f, true}, {60.0f, false}};
    for (const Case &c : cases) {
        Body slope;
        slope.size = {3, 3, 0.5f};
        // The tilt serves as y too, which sets the two slopes 30 apart so that the mover of one
        // case does not meet the other slope.
        slope.at = {20, c.tilt, 5};
        slope.tilt_degrees = c.tilt;
        Actor *actor = create(slope);
        const f32 a = c.tilt * 3.14159265f / 180.0f;
        // The centre of the tilted top face, half a thickness from the box's centre along its
        // normal, and then 1 up. At 30 degrees that is about x = 20.25, z = 6.43.
        Mover *m = mover({20 + 0.5f * std::sin(a), c.tilt, 5 + 0.5f * std::cos(a) + 1.0f});
        const Vector3 start = m->position();
        m->move({0, 0, -2}, 1.0f / 60.0f);
        EXPECT_TRUE(m->collides_down()) << c.tilt;
        EXPECT_EQ(m->standing(), c.standing) << c.tilt;
        EXPECT_LT(m->position().z, start.z) << c.tilt;
        // Touching the steep slope still sets collides_down, so the sideways slide is what tells a
        // slope merely hit from one stood on.
        if (!c.standing)
            EXPECT_GT(m->position().x, start.x) << "slid down the slope, which falls towards +x";
        else
            EXPECT_EQ(m->actor_colliding_down(), actor);
    }
}

TEST_F(MoverTest, SlopeLimitChangesBelowTheToleranceAreIgnored)
{
    ground();
    Mover *m = mover({0, 0, 0});
    m->move({0, 0, 0}, 1.0f / 60.0f);
    const u32 cached = m->move_cache().stream.size();
    // The cache must hold something first, or finding it unchanged below would prove nothing.
    ASSERT_GT(cached, 0u);
    // The angle check that follows is too coarse to notice 1e-5; the kept cache is the real sign
    // that the change was ignored.
    m->set_max_slope_angle(m->max_slope_angle() + 1e-5f);
    EXPECT_NEAR(m->max_slope_angle(), 0.785398f, 1e-4f);
    EXPECT_EQ(m->move_cache().stream.size(), cached) << "the cache is kept";
    m->set_max_slope_angle(0.5f);
    EXPECT_NEAR(m->max_slope_angle(), 0.5f, 1e-4f);
    // A real change drops the cache, as what it holds was gathered under the old limit.
    EXPECT_EQ(m->move_cache().stream.size(), 0u);
}

TEST_F(MoverTest, OverlappingActiveMoversArePushedApartAcrossTheUpAxisOncePerStep)
{
    Mover *a = mover({30, 0, 0}, true);
    Mover *b = mover({30.3f, 0, 0.2f}, true);
    // Overlaps both of the others but is not active, so it neither gets a push nor adds one to
    // theirs.
    Mover *inactive = mover({30.1f, 0, 0});
    const f32 dt = 1.0f / 60.0f;
    // Works out the pushes without moving anyone. The radii sum to 1.0 and the centres are 0.3
    // apart across, hence the depth of 0.7; the height difference of 0.2 must not turn into a
    // vertical push.
    world->update(dt);
    // Depth 0.7 is more than 4 dt: each is pushed by 2 dt, horizontally only.
    EXPECT_NEAR(a->pending_push().x, -2.0f * dt, 1e-5f);
    EXPECT_NEAR(b->pending_push().x, 2.0f * dt, 1e-5f);
    EXPECT_EQ(a->pending_push().z, 0.0f);
    EXPECT_EQ(inactive->pending_push().x, 0.0f);

    // The push is spent by the next move; placing a mover drops it.
    a->move({0, 0, 0}, dt);
    EXPECT_LT(a->position().x, 30.0f);
    EXPECT_EQ(a->pending_push().x, 0.0f);
    // The push has carried a to about 29.97, so b at 31 is just over 1.0 away and the next step
    // finds no overlap.
    b->set_position({31, 0, 0});
    EXPECT_EQ(b->pending_push().x, 0.0f);

    // Apart: nothing.
    world->update(dt);
    EXPECT_EQ(a->pending_push().x, 0.0f);
}

TEST_F(MoverTest, FitsAndSeparationMeasureTheWayOutWithoutMovingTheMover)
{
    ground();
    Actor *blocker = wall();
    // Reaches to x = 1.7 and so stands 0.2 deep in the wall, whose face is at 1.5.
    Mover *m = mover({1.2f, 0, 0});
    struct Case {
        Vector3 at;
        f32 margin;
        bool fits;
        f32 x;
    };
    // The margin is how far the mover may be shifted to fit: with 0 the overlap of 0.2 is refused,
    // with 1 it is resolved by moving back to 1.0.
    const Case cases[] = {
        {{0, 0, 0}, 0.0f, true, 0.0f},
        {{1.2f, 0, 0}, 0.0f, false, 1.2f},
        {{1.2f, 0, 0}, 1.0f, true, 1.0f},
    };
    for (const Case &c : cases) {
        const MoverFit fit = m->fits_at(c.at, c.margin);
        EXPECT_EQ(fit.fits, c.fits) << c.at.x << " margin " << c.margin;
        // The position is compared only when the mover fits; for a refusal the test makes no
        // demand on it.
        if (c.fits) {
            EXPECT_NEAR(fit.position.x, c.x, TOLERANCE) << c.at.x << " margin " << c.margin;
        }
    }
    const MoverSeparation s = m->separate(1.0f);
    EXPECT_TRUE(s.separated);
    EXPECT_TRUE(s.resolved);
    EXPECT_NEAR(s.displacement.x, -0.2f, TOLERANCE);
    EXPECT_NEAR(s.position.x, 1.0f, TOLERANCE);
    EXPECT_EQ(world->resolve_actor_handle(s.actor), blocker);
    EXPECT_NEAR(m->position().x, 1.2f, 1e-6f) << "the mover stays";
}

TEST_F(MoverTest, ContactsPostEventsWhoseHandlesResolve)
{
    ground();
    Actor *blocker = wall();
    Mover *walker = mover({0, 0, 0}, true, ACTOR_EVENT, MOVER_EVENT);
    Mover *other = mover({1, -3, 0}, true);
    // Empties the queue, so that the loop below sees only what the two moves post.
    take_events();
    walker->move({3, 0, 0}, 1.0f / 60.0f);
    // Runs from about (1, 0) towards the other mover at (1, -3). The radii sum to 1, so the walker
    // is held near y = -2.
    walker->move({0, -3, 0}, 1.0f / 60.0f);
    bool wall_seen = false, mover_seen = false;
    for (const Record &r : take_events()) {
        PhysicsEventMover resolved;
        ASSERT_TRUE(world->resolve_mover(r.payload.data(), resolved));
        EXPECT_EQ(resolved.unit, walker->unit());
        EXPECT_EQ(resolved.mover_slot, i32(ACTOR_EVENT));
        EXPECT_EQ(resolved.mover_to_mover_slot, i32(MOVER_EVENT));
        if (r.tag == PhysicsWorld::MOVER_TAG) {
            // The size is asserted before the fixed offsets are read, as a shorter payload would
            // be read past its end.
            ASSERT_EQ(r.payload.size(), Mover::ACTOR_CONTACT_SIZE);
            Actor *actor = world->resolve_actor_handle(PhysicsHandle::load(r.payload.data() + 16));
            f32 normal_x, direction_x;
            std::memcpy(&normal_x, r.payload.data() + 44, 4);
            std::memcpy(&direction_x, r.payload.data() + 56, 4);
            // The ground may post contacts as well, and its normal is not the wall's, so the
            // values are checked for the wall alone. The normal points back at the walker, the
            // direction the way it went.
            if (actor == blocker) {
                wall_seen = true;
                EXPECT_NEAR(normal_x, -1.0f, TOLERANCE);
                EXPECT_NEAR(direction_x, 1.0f, TOLERANCE);
            }
        } else {
            ASSERT_EQ(r.tag, PhysicsWorld::MOVER_TO_MOVER_TAG);
            ASSERT_EQ(r.payload.size(), Mover::MOVER_CONTACT_SIZE);
            EXPECT_EQ(world->mover_pool().resolve(PhysicsHandle::load(r.payload.data() + 16)), other);
            mover_seen = true;
        }
    }
    // The loop passes without a single event, so these flags are what proves that both kinds
    // arrived.
    EXPECT_TRUE(wall_seen);
    EXPECT_TRUE(mover_seen);
    EXPECT_GT(walker->position().y, -3.0f + 0.99f) << "the other mover stopped the walker";
}

TEST_F(MoverTest, ReleasedMoversLeaveTheActiveSetAndTheirHandlesResolveToNull)
{
    Mover *m = mover({0, 0, 0}, true);
    // The helper has activated it already; a second call must not list it twice, or one would stay
    // behind after the release.
    world->activate_mover(m);
    ASSERT_EQ(world->mover_pool().active().size(), 1u);
    const PhysicsHandle handle = world->mover_pool().handle(m);
    // The byte form that events carry; it has to go stale together with the handle itself.
    u8 stored[PhysicsHandle::STORED_SIZE] = {};
    handle.store(stored);
    PhysicsEventMover out;
    ASSERT_TRUE(world->resolve_mover(stored, out));

    world->destroy_mover(m);
    // The mover is gone already, so the destructor must not find it in the list.
    movers.clear();
    EXPECT_EQ(world->mover_pool().resolve(handle), nullptr);
    EXPECT_FALSE(world->resolve_mover(stored, out));
    EXPECT_EQ(world->mover_pool().active().size(), 0u);

    // The record is reused under a new id.
    Mover *again = mover({0, 0, 0});
    // The same address comes back, so a bare pointer cannot tell the old mover from the new one.
    // Only the id can, and the old handle has to stay dead.
    EXPECT_EQ(again, m);
    EXPECT_NE(world->mover_pool().handle(again).id, handle.id);
    EXPECT_EQ(world->mover_pool().resolve(handle), nullptr);
}

} // namespace mover_test
} // namespace ironfern
