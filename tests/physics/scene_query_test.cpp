// Scene queries of the simulated world against the real simulation: ray casts at known poses, the filter and body
// kind rules, callbacks and their pending copies, overlaps, sweeps and the inputs that answer no hit.
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/scene_query.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "simulation_scope.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ironfern {
namespace scene_query_test {

// For distances and normals of ray casts; positions and terrain heights are compared at 1e-4 and
// sweeps at 1e-3.
constexpr f32 EPS = 1e-5f;

// Gives each test its own world and the helpers that fill it. The bases are built before the
// constructor body and torn down after the destructor body, so the world is created and destroyed
// within the lifetime of the simulation scope.
class SceneQueryTest : public ::testing::Test, protected test::SimulationScope {
protected:
    SceneQueryTest()
    {
        PhysicsWorldSettings settings;
        // The cast is unchecked: the tests need members of the simulated world, such as scene()
        // and ray_lines(), so this sdk has to create that kind.
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings));
    }
    ~SceneQueryTest() override
    {
        // Null when a test has destroyed the world itself, as the callback test does; it must
        // clear the pointer then, or the world would be destroyed twice.
        if (world)
            sdk->destroy_world(world);
    }

    struct Shape {
        u32 kind = SHAPE_BOX;
        Vector3 values = {0.5f, 0.5f, 0.5f}; // box half extents; sphere radius; capsule radius and length
        Vector3 at = {0, 0, 0};              // in the actor
    };
    // An actor of these shapes at `at` (static unless dynamic), the shapes' filter is = 1.
    Actor *create(std::initializer_list<Shape> shapes, const Vector3 &at, bool dynamic = false)
    {
        // Backs the description for the length of this call; the shape info below comes from the
        // world's allocator instead, because it has to outlive the call.
        TempAllocator scratch;
        ActorDescription description(scratch);
        for (const Shape &s : shapes) {
            ShapeDescription shape;
            shape.kind = s.kind;
            // Copied in order whatever the kind, so a capsule's radius goes to slot 0 and its
            // length to slot 1.
            shape.geometry.values[0] = s.values.x;
            shape.geometry.values[1] = s.values.y;
            shape.geometry.values[2] = s.values.z;
            shape.material.density = 1000.0f;
            // Elements 12 to 14 of a matrix hold the translation; the rest of the local pose keeps
            // its default, so shapes are shifted in the actor but not turned.
            shape.local_pose.m[12] = s.at.x;
            shape.local_pose.m[13] = s.at.y;
            shape.local_pose.m[14] = s.at.z;
            description.shapes.push_back(shape);
        }
        // This bit decides whether the actor answers to type 1 or type 2 of the query filter in
        // the body kind test.
        description.actor_template.flags = dynamic ? 0x01 : 0;
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = at.x;
        pose.m[13] = at.y;
        pose.m[14] = at.z;
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0);
        Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
        // A failed creation leaves the info with the caller, so it goes back to the allocator it
        // came from; after a success it must not be freed here.
        if (!actor)
            world->allocator().make_delete(info);
        return actor;
    }
    // One box centred on the actor, so its faces lie at the position plus and minus the half
    // extents, which the expected distances below count on.
    Actor *box(const Vector3 &at, const Vector3 &half = {0.5f, 0.5f, 0.5f}, bool dynamic = false)
    {
        return create({Shape{SHAPE_BOX, half, {0, 0, 0}}}, at, dynamic);
    }

    // Apart from the deliberately bad inputs, the tests pass directions of unit length, so the
    // length and the hit distances are in world units.
    Ray ray(const Vector3 &origin, const Vector3 &direction, f32 length = 100.0f) { return Ray{origin, direction, length}; }
    // Hits carry handles, not pointers; resolving them through the world lets a test compare with
    // the actors it created.
    Actor *actor_of(const PhysicsHit &hit) { return world->resolve_actor_handle(hit.actor); }

    SimulatedPhysicsWorld *world = nullptr;
    // Left at its defaults, it accepts the static and dynamic shapes made by create().
    QueryFilter filter;
    RaycastCache cache;
};

// The label is printed on failure and tells which row of a table went wrong.
void expect_near(const Vector3 &a, const Vector3 &b, f32 eps, const char *what)
{
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
    EXPECT_NEAR(a.z, b.z, eps) << what;
}

TEST_F(SceneQueryTest, ClosestRaysMeetSpheresBoxesAndCapsulesExactly)
{
    Actor *sphere = create({Shape{SHAPE_SPHERE, {1.0f, 0, 0}, {0, 0, 0}}}, {2, 0, 0});
    Actor *block = box({0, 10, 10}, {0.5f, 1.0f, 2.0f});
    // Capsule of radius 0.5 and cylinder length 2 along x.
    Actor *capsule = create({Shape{SHAPE_CAPSULE, {0.5f, 2.0f, 0}, {0, 0, 0}}}, {0, 20, 0});
    ASSERT_TRUE(sphere && block && capsule);
    // Half the chord at height 0.3 through the unit sphere, about 0.954. The sphere's centre is at
    // x = 2, so the ray enters at 1.046, which is 6.046 from its origin at -5.
    const f32 s = std::sqrt(1.0f - 0.09f);
    // Component of a unit vector at 45 degrees. The slanted ray starts at (-1, 0, 3) and aims at
    // the centre (2, 0, 0), 3 * sqrt(2) away; taking off the radius 1 leaves about 3.243.
    const f32 d = std::sqrt(0.5f);
    struct Case {
        const char *what;
        Ray ray;
        Actor *actor;
        // Worked out by hand from the faces: the block's top is at z = 10 + 2 = 12, so a ray from
        // z = 20 travels 8. The capsule's tip is at x = -(1 + 0.5) = -1.5, so a ray from -5
        // travels 3.5.
        f32 distance;
        // Off the axis by 0.3, the ray meets the cap of radius 0.5 centred at x = -1 at an offset
        // of -0.4, since 0.4 and 0.3 make 0.5. Divided by the radius this gives (-0.8, 0, 0.6),
        // and the distance is 5 - 1.4 = 3.6.
        Vector3 normal;
    } cases[] = {
        {"sphere off centre", ray({-5, 0.3f, 0}, {1, 0, 0}), sphere, 5.0f + 2.0f - s, {-s, 0.3f, 0}},
        {"sphere on a slant", ray({2 - 3, 0, 3}, {d, 0, -d}), sphere, 3.0f * std::sqrt(2.0f) - 1.0f, {-d, 0, d}},
        {"box top", ray({0.1f, 10.3f, 20}, {0, 0, -1}), block, 8.0f, {0, 0, 1}},
        {"box side", ray({-5, 10.5f, 11}, {1, 0, 0}), block, 4.5f, {-1, 0, 0}},
        {"capsule cylinder", ray({0.4f, 20, 5}, {0, 0, -1}), capsule, 4.5f, {0, 0, 1}},
        {"capsule cap on axis", ray({-5, 20, 0}, {1, 0, 0}), capsule, 3.5f, {-1, 0, 0}},
        {"capsule cap off axis", ray({-5, 20, 0.3f}, {1, 0, 0}), capsule, 3.6f, {-0.8f, 0, 0.6f}},
        {"capsule from the far end", ray({5, 20, 0}, {-1, 0, 0}), capsule, 3.5f, {1, 0, 0}},
    };
    for (const Case &c : cases) {
        RaycastResult result(allocator);
        world->raycast_closest(c.ray, filter, cache, result);
        ASSERT_TRUE(result.hit) << c.what;
        EXPECT_EQ(actor_of(result.closest), c.actor) << c.what;
        EXPECT_NEAR(result.closest.distance, c.distance, EPS) << c.what;
        expect_near(result.closest.normal, c.normal, EPS, c.what);
        // The position has to agree with the ray itself: origin plus direction times the expected
        // distance.
        const Vector3 expected = {c.ray.origin.x + c.ray.direction.x * c.distance,
                                  c.ray.origin.y + c.ray.direction.y * c.distance,
                                  c.ray.origin.z + c.ray.direction.z * c.distance};
        expect_near(result.closest.position, expected, 1e-4f, c.what);
        EXPECT_TRUE(result.hits.empty()) << c.what;

        RaycastResult any(allocator);
        // Needs a record of its own: the one above already holds the closest hit, so an untouched
        // distance could not be told from a written one.
        world->raycast_any(c.ray, filter, cache, any);
        EXPECT_TRUE(any.hit) << c.what;
        EXPECT_EQ(any.closest.distance, 0.0f) << c.what << ": any writes nothing but hit";
    }
    // Too short, and beside everything.
    RaycastResult result(allocator);
    // The sphere is 6.046 away on this line, so a length of 6 ends just before it.
    world->raycast_closest(ray({-5, 0.3f, 0}, {1, 0, 0}, 6.0f), filter, cache, result);
    EXPECT_FALSE(result.hit);
    // At y = 5 the ray runs between the sphere, which ends at y = 1, and the block, which begins
    // at y = 9.
    world->raycast_any(ray({-5, 5, 0}, {1, 0, 0}), filter, cache, result);
    EXPECT_FALSE(result.hit);
}

TEST_F(SceneQueryTest, AllHitsAreEveryShapeOnTheRayOnceNearestFirst)
{
    std::vector<Actor *> boxes;
    // The first box pushed is the farthest, so boxes[39 - i] is the one at x = 2 * i.
    for (int i = 39; i >= 0; --i) // made far to near: the order comes from the distances
        boxes.push_back(box({2.0f * f32(i), 0, 0}, {0.25f, 0.25f, 0.25f}));
    RaycastResult result(allocator);
    world->raycast_all(ray({-1, 0, 0}, {1, 0, 0}, 200.0f), filter, cache, result);
    ASSERT_TRUE(result.hit);
    ASSERT_EQ(result.hits.size(), 40u);
    for (u32 i = 0; i < 40; ++i) {
        EXPECT_EQ(actor_of(result.hits[i]), boxes[39 - i]) << i;
        // The near face of box i is at 2 * i - 0.25 and the ray starts at -1: 0.75 for the first
        // box, 78.75 for the last.
        EXPECT_NEAR(result.hits[i].distance, 1.0f + 2.0f * f32(i) - 0.25f, EPS) << i;
    }
    EXPECT_EQ(result.closest.distance, 0.0f) << "all hits go to the array only";

    // Two shapes of one actor are two hits; the hits append to what the record held.
    Actor *pair = create({Shape{SHAPE_BOX, {0.25f, 0.25f, 0.25f}, {0, 0, 0}}, Shape{SHAPE_BOX, {0.25f, 0.25f, 0.25f}, {2, 0, 0}}},
                         {0, 10, 0});
    RaycastResult two(allocator);
    // Stands for an earlier hit: the query must leave it at index 0 and put its own two behind it,
    // which makes three.
    two.hits.push_back(PhysicsHit{});
    world->raycast_all(ray({-1, 10, 0}, {1, 0, 0}), filter, cache, two);
    ASSERT_EQ(two.hits.size(), 3u);
    EXPECT_EQ(actor_of(two.hits[1]), pair);
    EXPECT_EQ(actor_of(two.hits[2]), pair);
    // The near faces are at x = -0.25 and 1.75, so the distances are 0.75 and 2.75.
    EXPECT_LT(two.hits[1].distance, two.hits[2].distance);
}

TEST_F(SceneQueryTest, BodyKindsFiltersStartsInsideAndForeignActors)
{
    Actor *still = box({0, 0, 0});
    // Behind the static box as seen from x = -5, so a query for both kinds lists the static one
    // first.
    Actor *moving = box({3, 0, 0}, {0.5f, 0.5f, 0.5f}, true);
    ASSERT_TRUE(still && moving);
    const Ray along = ray({-5, 0, 0}, {1, 0, 0});
    struct Case {
        // Bit 1 selects static actors and bit 2 dynamic ones. Zero does not mean none: it finds
        // both, as 7 does.
        u32 types;
        std::vector<Actor *> expected;
    } cases[] = {{1, {still}}, {2, {moving}}, {0, {still, moving}}, {7, {still, moving}}};
    for (const Case &c : cases) {
        QueryFilter kinds;
        kinds.types = c.types;
        RaycastResult result(allocator);
        world->raycast_all(along, kinds, cache, result);
        // Stops the test on a mismatch, because the loop indexes the expected list by the size of
        // the result.
        ASSERT_EQ(result.hits.size(), c.expected.size()) << c.types;
        for (u32 i = 0; i < result.hits.size(); ++i)
            EXPECT_EQ(actor_of(result.hits[i]), c.expected[i]) << c.types;
    }

    // The shapes are of type 1 and collide with every type: a caller of no shared bit misses them.
    QueryFilter strangers;
    strangers.is = 0;
    // The shapes' is = 1 shares no bit with 2, and is = 0 shares none with whatever the shapes
    // collide with, so the filter fails in both directions.
    strangers.collides_with = 2;
    RaycastResult missed(allocator);
    world->raycast_closest(along, strangers, cache, missed);
    EXPECT_FALSE(missed.hit);
    QueryFilter seen_by_is = strangers;
    // collides_with is still 2 and still misses the shapes, so a match in one direction is enough.
    seen_by_is.is = 4; // shares a bit with the shapes' collides_with
    world->raycast_closest(along, seen_by_is, cache, missed);
    EXPECT_TRUE(missed.hit);

    // From inside the box: distance 0, the normal against the ray.
    RaycastResult inside(allocator);
    // The origin lies within the half extents of 0.5. The ray runs along +y, so the reported
    // normal is -y and not that of the face it would leave through.
    world->raycast_closest(ray({0.1f, 0.2f, 0}, {0, 1, 0}), filter, cache, inside);
    ASSERT_TRUE(inside.hit);
    EXPECT_EQ(actor_of(inside.closest), still);
    EXPECT_EQ(inside.closest.distance, 0.0f);
    expect_near(inside.closest.normal, {0, -1, 0}, EPS, "inside");

    // A library actor the world did not make has no engine actor: the null handle.
    PxPhysics &physics = world->scene()->getPhysics();
    PxMaterial *material = physics.createMaterial(0.5f, 0.5f, 0.1f);
    // Created through the library and put straight into the scene, so the world has no record of
    // it.
    PxRigidStatic *foreign = physics.createRigidStatic(PxTransform(PxVec3(0, 0, 10)));
    PxShape *foreign_shape = foreign->createShape(PxSphereGeometry(1.0f), *material);
    PxFilterData words;
    words.word0 = 1;
    foreign_shape->setQueryFilterData(words);
    world->scene()->addActor(*foreign);
    RaycastResult stranger(allocator);
    world->raycast_closest(ray({0, 0, 20}, {0, 0, -1}), filter, cache, stranger);
    ASSERT_TRUE(stranger.hit);
    // The sphere of radius 1 at z = 10 has its top at 11, and the ray starts at 20. The hit is
    // complete except for the actor, so callers must expect a null handle in a valid hit.
    EXPECT_NEAR(stranger.closest.distance, 9.0f, EPS);
    EXPECT_EQ(stranger.closest.actor.object, nullptr);
    EXPECT_EQ(stranger.closest.actor.id, PhysicsHandle::NO_ID);
    // The test made the actor and takes it out of the scene before releasing it. The shape was
    // created on the actor and goes with it.
    world->scene()->removeActor(*foreign);
    foreign->release();
    material->release();

    // The cache follows the count of removed actors.
    RaycastCache fresh;
    // Any address that is not null serves as a marker: the query either clears it or leaves it,
    // and the test only compares it.
    fresh.pointer = &fresh;
    world->raycast_any(along, filter, fresh, inside);
    EXPECT_EQ(fresh.pointer, nullptr);
    EXPECT_EQ(fresh.stamp, world->removed_actor_count());
    fresh.pointer = &fresh;
    // The stamp now equals the world's count, so the cached pointer is kept.
    world->raycast_any(along, filter, fresh, inside);
    EXPECT_EQ(fresh.pointer, &fresh) << "nothing removed since";
    // Raises the removed count, so the stamp is out of date and the next query must drop the
    // pointer before using it, then take the new count.
    world->destroy_actor(moving);
    world->raycast_any(along, filter, fresh, inside);
    EXPECT_EQ(fresh.pointer, nullptr);
    EXPECT_EQ(fresh.stamp, world->removed_actor_count());
}

TEST_F(SceneQueryTest, BadInputsHitNothingAndWriteNothing)
{
    // Stands in the path of the rays below, so that a miss comes from the bad input and not from
    // an empty world.
    box({0, 0, 0});
    // Both switches are on so that the empty line lists at the end mean something.
    sdk->set_debug_switch(SimulatedPhysicsSdk::DRAW_RAY_QUERIES, true);
    sdk->set_debug_switch(SimulatedPhysicsSdk::DRAW_OVERLAP_QUERIES, true);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    // Each ray has one fault: a NaN origin, an infinite direction, a zero direction, a negative
    // length and a NaN length.
    const Ray bad[] = {ray({nan, 0, 5}, {0, 0, -1}), ray({0, 0, 5}, {0, inf, -1}), ray({0, 0, 5}, {0, 0, 0}),
                       ray({0, 0, 5}, {0, 0, -1}, -1.0f), ray({0, 0, 5}, {0, 0, -1}, nan)};
    u32 called = 0;
    for (const Ray &r : bad) {
        RaycastResult result(allocator);
        // A marker that no query here could produce; it must still be there after the three calls.
        result.closest.distance = 42.0f;
        world->raycast_closest(r, filter, cache, result);
        world->raycast_all(r, filter, cache, result);
        world->raycast_any(r, filter, cache, result);
        EXPECT_FALSE(result.hit);
        EXPECT_EQ(result.closest.distance, 42.0f);
        EXPECT_TRUE(result.hits.empty());
        // The counter is declared outside the loop because the callbacks run only in the dispatch
        // further down, when this record is gone.
        result.user = reinterpret_cast<u64>(&called);
        result.callback = [](PhysicsWorld *, RaycastResult *r) {
            ++*reinterpret_cast<u32 *>(r->user);
            EXPECT_FALSE(r->hit);
        };
        // With a callback set, the same refused query is queued instead of answered in place, one
        // for each of the five rays.
        world->raycast_closest(r, filter, cache, result);
    }
    OverlapResult overlap(allocator);
    OverlapShape shape;
    shape.pose.m[12] = nan;
    world->overlap_all(shape, filter, overlap);
    // Put back before the size is spoiled, so the second overlap is refused for its size alone.
    shape.pose.m[12] = 0.0f;
    shape.size = {0, 0, 0};
    world->overlap_any(shape, filter, overlap);
    EXPECT_FALSE(overlap.hit);
    EXPECT_TRUE(overlap.actors.empty());
    SweepDescription sweep;
    sweep.radius = 0.1f;
    sweep.start = {0, 0, 5};
    sweep.direction = {0, 0, -1};
    // The three sweeps work the same way: each one repairs the fault before it and brings in a new
    // one, ending with an infinite start.
    sweep.distance = -1.0f;
    SweepResult swept(allocator);
    world->sweep(sweep, filter, swept);
    sweep.distance = 10.0f;
    sweep.direction = {0, 0, 0};
    world->sweep(sweep, filter, swept);
    sweep.direction = {0, 0, -1};
    sweep.start.x = inf;
    world->sweep(sweep, filter, swept);
    EXPECT_FALSE(swept.hit);
    // Sweeps append their hits, so a hit from any of the three would still be in the array here.
    EXPECT_TRUE(swept.hits.empty());

    world->dispatch_query_callbacks();
    EXPECT_EQ(called, 5u) << "a refused query with a callback is still answered";
    EXPECT_TRUE(world->ray_lines()->lines.empty()) << "and not drawn";
    EXPECT_TRUE(world->overlap_lines()->lines.empty());
}

// What the callbacks leave behind for the test, reached through the record's user value. The cache
// is kept here because the callback captures nothing and cannot use the fixture's.
struct Answers {
    std::vector<bool> hits;
    std::vector<u32> sizes;
    u32 calls = 0;
    bool ask_again = false;
    RaycastCache cache;
};

TEST_F(SceneQueryTest, CallbacksGetPendingCopiesInTheNextDispatch)
{
    box({0, 0, 0});
    Answers answers;
    RaycastResult result(allocator);
    result.user = reinterpret_cast<u64>(&answers);
    result.mode = RaycastResult::ALL;
    // Captures nothing and finds its state through r->user; the world comes in as an argument,
    // which lets the callback ask new queries.
    result.callback = [](PhysicsWorld *w, RaycastResult *r) {
        auto &a = *reinterpret_cast<Answers *>(r->user);
        ++a.calls;
        a.hits.push_back(r->hit);
        a.sizes.push_back(r->hits.size());
        if (a.ask_again) {
            // Cleared before asking, since the new query uses this same callback and would
            // otherwise ask again in every dispatch.
            a.ask_again = false;
            // A local record is enough: the world keeps its own pending copy, so this one may end
            // with the callback.
            RaycastResult again(w->allocator());
            again.user = r->user;
            again.callback = r->callback;
            w->raycast_all(Ray{{0, 0, 5}, {0, 0, -1}, 10.0f}, QueryFilter{}, a.cache, again);
        }
    };
    answers.ask_again = true;
    // Because the record has a callback, the call only queues a copy; the checks below see one
    // pending query, no call yet and an unchanged record.
    world->raycast_all(ray({0, 0, 5}, {0, 0, -1}), filter, cache, result);
    EXPECT_FALSE(result.hit) << "the caller's record stays untouched";
    EXPECT_TRUE(result.hits.empty());
    EXPECT_EQ(world->pending_query_count(), 1u);
    EXPECT_EQ(answers.calls, 0u);

    world->update(1.0f / 60.0f);
    world->dispatch_query_callbacks();
    ASSERT_EQ(answers.calls, 1u);
    EXPECT_TRUE(answers.hits[0]);
    EXPECT_EQ(answers.sizes[0], 1u);
    EXPECT_EQ(world->pending_query_count(), 1u) << "asked from the callback: waits for the next dispatch";
    // No update comes before this second dispatch: pending queries are answered without another
    // simulation step.
    world->dispatch_query_callbacks();
    EXPECT_EQ(answers.calls, 2u);
    EXPECT_EQ(world->pending_query_count(), 0u);

    // Drawn only under the switch; the lines are emptied while it is off.
    sdk->set_debug_switch(SimulatedPhysicsSdk::DRAW_RAY_QUERIES, true);
    world->raycast_all(ray({0, 0, 5}, {0, 0, -1}), filter, cache, result);
    // The record still carries its callback, so both queries wait for the dispatch. This one
    // passes the box at x = 5 and y = 5 and supplies the miss.
    world->raycast_closest(ray({5, 5, 5}, {0, 0, -1}), filter, cache, result);
    world->dispatch_query_callbacks();
    ASSERT_FALSE(world->ray_lines()->lines.empty());
    // A hit is drawn in green and a miss in red; the miss adds one line and no disc.
    u32 green = 0, red = 0;
    for (const Line &line : world->ray_lines()->lines) {
        green += line.colour == 0xff00ff00u;
        red += line.colour == 0xffff0000u;
    }
    EXPECT_EQ(green, 1u + 12u) << "a line to the hit and a disc of 12 segments";
    EXPECT_EQ(red, 1u);
    sdk->set_debug_switch(SimulatedPhysicsSdk::DRAW_RAY_QUERIES, false);
    // Nothing is pending now, yet the dispatch still has to empty the lines drawn by the previous
    // one.
    world->dispatch_query_callbacks();
    EXPECT_TRUE(world->ray_lines()->lines.empty());

    // The world goes with queries pending: they are freed, not called.
    OverlapResult overlap(allocator);
    overlap.user = reinterpret_cast<u64>(&answers);
    overlap.callback = [](PhysicsWorld *, OverlapResult *r) { ++reinterpret_cast<Answers *>(r->user)->calls; };
    world->overlap_all(OverlapShape{}, filter, overlap);
    world->raycast_all(ray({0, 0, 5}, {0, 0, -1}), filter, cache, result);
    // Taken with two queries pending, an overlap and a ray cast; had the world called either while
    // closing, the count would differ afterwards.
    const u32 calls = answers.calls;
    sdk->destroy_world(world);
    // Keeps the fixture's destructor from destroying the world a second time.
    world = nullptr;
    EXPECT_EQ(answers.calls, calls);
}

TEST_F(SceneQueryTest, OverlapsReportActorsOnceAndShapesAsDescribed)
{
    // The boxes cover x from -1.1 to -0.1 and from 0.1 to 1.1, so a sphere at the origin needs a
    // radius over 0.1 to touch both.
    Actor *pair = create({Shape{SHAPE_BOX, {0.5f, 0.5f, 0.5f}, {-0.6f, 0, 0}}, Shape{SHAPE_BOX, {0.5f, 0.5f, 0.5f}, {0.6f, 0, 0}}},
                         {0, 0, 0});
    Actor *other = box({0, 1.0f, 0}, {0.5f, 0.5f, 0.5f});
    ASSERT_TRUE(pair && other);
    OverlapShape sphere;
    // The radius is the largest of the three sizes, wherever it stands: x here, y in the second
    // query. The lower face of other is at y = 0.5, between the two radii 0.3 and 0.6.
    sphere.size = {0.3f, 0.1f, 0.2f}; // radius 0.3: touches both shapes of pair, not other
    OverlapResult all(allocator);
    world->overlap_all(sphere, filter, all);
    ASSERT_TRUE(all.hit);
    // Two shapes are touched, but the actor they share is listed once.
    ASSERT_EQ(all.actors.size(), 1u);
    EXPECT_EQ(world->resolve_actor_handle(all.actors[0]), pair);
    sphere.size = {0.3f, 0.6f, 0.2f}; // now radius 0.6 reaches other too
    OverlapResult both(allocator);
    world->overlap_all(sphere, filter, both);
    EXPECT_EQ(both.actors.size(), 2u);

    // overlap_any writes only on a hit.
    OverlapResult any(allocator);
    // Set to a known actor beforehand, so that the miss below can be seen to leave it alone.
    any.first = world->actor_handle(other);
    OverlapShape far;
    far.pose.m[14] = 50.0f;
    world->overlap_any(far, filter, any);
    EXPECT_FALSE(any.hit);
    EXPECT_EQ(world->resolve_actor_handle(any.first), other);
    world->overlap_any(sphere, filter, any);
    EXPECT_TRUE(any.hit);
    // Unlike overlap_all, the query leaves the actor array empty even on a hit.
    EXPECT_TRUE(any.actors.empty());

    // The capsule of size (0.5, 2, 0.5): radius 0.5, half height 1.5, standing along the pose's y axis (here the
    // world's x, the pose turned a quarter about z).
    OverlapShape capsule;
    capsule.kind = OverlapShape::CAPSULE;
    capsule.size = {0.5f, 2.0f, 0.5f};
    capsule.pose = Matrix4x4::identity();
    // Elements 0 to 2 are the pose's x axis, now (0, 1, 0), and 4 to 6 its y axis, now (-1, 0, 0).
    // Both have to change together for the matrix to remain a rotation.
    capsule.pose.m[0] = 0;
    capsule.pose.m[1] = 1;
    capsule.pose.m[4] = -1;
    capsule.pose.m[5] = 0;
    capsule.pose.m[13] = 30.0f;
    // The capsule ends at x = -2 and 2 and is 0.5 thick around y = 30. Probes reach 0.05 from
    // their centre: one at y = 30.5 begins at 30.45 and touches, one at 30.6 begins at 30.55 and
    // does not.
    struct Probe {
        Vector3 at;
        bool hit;
    } probes[] = {{{-1.95f, 30, 0}, true}, {{-2.2f, 30, 0}, false}, {{1.95f, 30, 0}, true}, {{0, 30.5f, 0}, true},
                  {{0, 30.6f, 0}, false}, {{1.4f, 30.0f, 0.5f}, true},  {{0, 30, 0.62f}, false}};
    for (const Probe &p : probes) {
        Actor *probe = box(p.at, {0.05f, 0.05f, 0.05f});
        OverlapResult result(allocator);
        world->overlap_any(capsule, filter, result);
        EXPECT_EQ(result.hit, p.hit) << p.at.x << " " << p.at.y << " " << p.at.z;
        // Removed before the next probe, or one that touched the capsule would turn later misses
        // into hits.
        world->destroy_actor(probe);
    }
}

TEST_F(SceneQueryTest, SweepsAppendTheirHitsAndHonourInitialOverlaps)
{
    Actor *near = box({0, 0, 0});
    Actor *far = box({0, 0, -3});
    ASSERT_TRUE(near && far);
    SweepDescription d;
    d.kind = SweepDescription::SPHERE;
    d.radius = 0.25f;
    d.start = {0, 0, 5};
    d.direction = {0, 0, -1};
    d.distance = 20.0f;
    SweepResult closest(allocator);
    world->sweep(d, filter, closest);
    ASSERT_TRUE(closest.hit);
    ASSERT_EQ(closest.hits.size(), 1u);
    EXPECT_EQ(world->resolve_actor_handle(closest.hits[0].actor), near);
    // The near box's face is at z = 0.5 and the sphere's centre stops 0.25 before it, so the
    // travel is 5 - 0.5 - 0.25 = 4.25. For the far box, whose face is at -2.5, it is 7.25.
    EXPECT_NEAR(closest.hits[0].distance, 4.25f, 1e-3f);
    EXPECT_NEAR(closest.hits[0].normal.z, 1.0f, 1e-3f);

    d.all_hits = true;
    SweepResult all(allocator);
    world->sweep(d, filter, all);
    ASSERT_EQ(all.hits.size(), 2u);
    EXPECT_EQ(world->resolve_actor_handle(all.hits[0].actor), near);
    EXPECT_EQ(world->resolve_actor_handle(all.hits[1].actor), far);
    EXPECT_NEAR(all.hits[1].distance, 7.25f, 1e-3f);

    // Starting inside the near box: left out unless asked for.
    for (u32 kind : {SweepDescription::SPHERE, SweepDescription::CAPSULE, SweepDescription::BOX}) {
        // Starts from d and so keeps its radius, direction and distance of 20. The fields of the
        // three kinds are filled together, which lets one loop body serve them.
        SweepDescription inside = d;
        inside.kind = kind;
        inside.all_hits = true;
        inside.start = {0, 0, 0.1f};
        inside.half_length = 0.2f;
        inside.half_extents = {0.1f, 0.1f, 0.1f};
        inside.box_pose = Matrix4x4::identity();
        // The same place as the start above, z = 0.1, inside the near box that reaches from -0.5
        // to 0.5.
        inside.box_pose.m[14] = 0.1f;
        SweepResult without(allocator);
        world->sweep(inside, filter, without);
        // The near box is skipped without ending the sweep: the far one behind it is still found.
        ASSERT_EQ(without.hits.size(), 1u) << kind;
        EXPECT_EQ(world->resolve_actor_handle(without.hits[0].actor), far) << kind;
        inside.flags = SweepDescription::INITIAL_OVERLAPS;
        SweepResult with(allocator);
        world->sweep(inside, filter, with);
        ASSERT_EQ(with.hits.size(), 2u) << kind;
        EXPECT_EQ(world->resolve_actor_handle(with.hits[0].actor), near) << kind;
        // An initial overlap counts as a hit at distance 0, which puts the near box ahead of the
        // far one.
        EXPECT_EQ(with.hits[0].distance, 0.0f) << kind;
    }
}

TEST_F(SceneQueryTest, AHeightFieldUpdateMovesWhatRaysMeet)
{
    PxPhysics &physics = world->scene()->getPhysics();
    // Three by three samples make two by two cells, which at a scale of 1 cover 0 to 2 in x and z;
    // the points probed below lie within that.
    std::vector<PxHeightFieldSample> samples(3 * 3);
    for (PxHeightFieldSample &s : samples)
        s.height = 100;
    PxHeightFieldDesc desc;
    desc.nbRows = 3;
    desc.nbColumns = 3;
    desc.samples.data = samples.data();
    PxHeightField *field = physics.createHeightField(desc);
    ASSERT_NE(field, nullptr);
    TempAllocator scratch;
    ActorDescription description(scratch);
    ShapeDescription shape;
    shape.kind = SHAPE_HEIGHT_FIELD;
    // Samples are integers, so the scale turns them into world heights: 100 becomes 1.0 and 250
    // becomes 2.5.
    shape.geometry.values[0] = 0.01f; // height scale
    shape.geometry.values[1] = 1.0f;
    shape.geometry.values[2] = 1.0f;
    shape.geometry.mesh = field;
    description.shapes.push_back(shape);
    ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0);
    Actor *terrain = world->create_actor(description, info, Matrix4x4::identity(), nullptr, nullptr, 0x77, 0x1234);
    ASSERT_NE(terrain, nullptr);
    field->release(); // the shape keeps it

    // Casts straight down from y = 10, so the y of the hit is the height of the surface. It uses
    // EXPECT because the ASSERT macros cannot stand in a function that returns a value.
    auto height_at = [&](f32 x, f32 z) {
        RaycastResult result(allocator);
        world->raycast_closest(ray({x, 10, z}, {0, -1, 0}), filter, cache, result);
        EXPECT_TRUE(result.hit);
        return result.closest.position.y;
    };
    EXPECT_NEAR(height_at(1.0f, 1.0f), 1.0f, 1e-4f);

    for (PxHeightFieldSample &s : samples)
        s.height = 250;
    // The library copied the samples when the field was created, so changing the vector does
    // nothing until this call.
    terrain->update_height_field(samples.data(), u32(samples.size()));
    EXPECT_NEAR(height_at(1.0f, 1.0f), 2.5f, 1e-4f);
    // A point between samples as well as the one on the middle sample: the whole surface has to
    // move, not a single vertex.
    EXPECT_NEAR(height_at(0.5f, 1.5f), 2.5f, 1e-4f);

    // A wrong count changes nothing and says why; an actor without a height field ignores the update.
    for (PxHeightFieldSample &s : samples)
        s.height = -300;
    {
        test::LogLines log;
        // The field has 9 samples. The new values would put the surface at -3.0, so even a partial
        // write could show in the height check after this block.
        terrain->update_height_field(samples.data(), 8);
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_NE(log.warnings[0].find("Physics: Height field update"), std::string::npos) << log.warnings[0];
        EXPECT_NE(log.warnings[0].find("8 samples given"), std::string::npos) << log.warnings[0];
    }
    // Still the height of the last accepted update.
    EXPECT_NEAR(height_at(1.0f, 1.0f), 2.5f, 1e-4f);
    Actor *block = box({10, 0, 0});
    test::LogLines quiet;
    // The count is the one the terrain accepted, so the silence is due to the actor having no
    // height field.
    block->update_height_field(samples.data(), u32(samples.size()));
    EXPECT_TRUE(quiet.warnings.empty());
}

} // namespace scene_query_test
} // namespace ironfern
