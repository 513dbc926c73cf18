// Wind on rigid bodies: drag figures by geometry, the filter that picks shapes, the forces queued at the centre of
// mass for every substep of the next update, the cut that keeps light bodies below the wind's speed, and samples
// that are not numbers.
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_world.h"
#include "physics/vector_field_sampler.h"
#include "physics/wind_drag.h"
#include "platform/physx/physx.h"
#include "simulation_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ironfern {
namespace wind_test {

constexpr f32 PI = 3.14159265358979323846f;

// The same wind everywhere; remembers what it was asked.
struct SteadyWind final : VectorFieldSampler {
    // Metres per second. With 10 along x, the speed squared in the expected forces is 100; the
    // test of bad samples overwrites this value.
    Vector3 velocity = {10.0f, 0.0f, 0.0f};
    // Mutable because evaluate is const in the interface, yet the tests need to see what was
    // asked.
    mutable std::vector<Vector4> asked;
    mutable Vector3 box_min = {}, box_max = {};

    void evaluate(const VectorField *, const Vector3 &low, const Vector3 &high, const Vector4 *positions, u32 n,
                  Vector4 *out) const override
    {
        // The positions are copied, since the pointer is only known to hold during the call.
        // assign also replaces the earlier contents, so asked shows the latest query alone and its
        // size is the number of points in it.
        asked.assign(positions, positions + n);
        box_min = low;
        box_max = high;
        for (u32 i = 0; i < n; ++i)
            out[i] = {velocity.x, velocity.y, velocity.z, 0.0f};
    }
};

const VectorField &some_field()
{
    // Only the address of this integer is used, to have a reference to hand to apply_wind.
    // SteadyWind leaves its field argument unnamed and unread, so nothing in the sampler looks
    // behind it.
    static const int field = 0;
    return *reinterpret_cast<const VectorField *>(&field);
}

class WindTest : public ::testing::Test, protected test::SimulationScope {
protected:
    // The world is made in the constructor's body, after settings and wind have been constructed,
    // because it is given the addresses of both. Gravity is set to zero so that a speed measured
    // later comes from queued forces and nothing else.
    WindTest()
    {
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings));
        world->set_gravity({0.0f, 0.0f, 0.0f});
        world->set_vector_field_sampler(&wind);
    }
    // This body runs before the members are destroyed, so wind and settings still exist while the
    // world is taken down.
    ~WindTest() override { sdk->destroy_world(world); }

    // What values holds depends on kind: x is the radius of a sphere, and x, y, z are the half
    // extents of a box. The mass of 1000 keeps default bodies clear of the speed cut: about 90 N
    // over 4/60 s gives such a sphere only 0.006 m/s, far below the wind's 10 m/s.
    struct Body {
        u32 kind = SHAPE_SPHERE;
        Vector3 values = {1.0f, 0.0f, 0.0f};
        Vector3 at = {0.0f, 0.0f, 0.0f};
        f32 mass = 1000.0f;
    };
    // Builds an actor with one shape, moved to body.at without rotation. It returns null when the
    // world refuses the actor, so the tests assert on the result before they use it.
    Actor *create(const Body &body)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        ShapeDescription shape;
        shape.kind = body.kind;
        shape.geometry.values[0] = body.values.x;
        shape.geometry.values[1] = body.values.y;
        shape.geometry.values[2] = body.values.z;
        description.shapes.push_back(shape);
        description.actor_template.flags = 0x01;
        description.actor_template.mass = body.mass;
        // With no damping a body keeps the speed a force gave it, which lets the tests compare
        // velocities after further updates.
        description.actor_template.linear_damping = 0.0f;
        Matrix4x4 pose = Matrix4x4::identity();
        // The translation sits in elements 12 to 14 of the matrix.
        pose.m[12] = body.at.x;
        pose.m[13] = body.at.y;
        pose.m[14] = body.at.z;
        // The info comes from the world's allocator and must go back to the same one. It is freed
        // here only when no actor came of it; after a success this helper leaves it alone.
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0u);
        Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
        if (!actor)
            world->allocator().make_delete(info);
        return actor;
    }
    // The cast gives null for an actor that is not a moving body, so this may be called only for
    // dynamic actors such as those create makes.
    Vector3 velocity(const Actor *actor) const
    {
        const PxVec3 v = actor->rigid->is<PxRigidBody>()->getLinearVelocity();
        return {v.x, v.y, v.z};
    }

    PhysicsWorldSettings settings;
    SteadyWind wind;
    SimulatedPhysicsWorld *world = nullptr;
    CollisionFilter wind_filter;
};

TEST(WindDrag, FiguresFollowTheGeometry)
{
    // A convex mesh that has bounds and nothing else. With no vertices or polygons to read, the
    // drag expected below can come only from getLocalBounds, whose sides are 2, 4 and 6.
    class Hull final : public PxConvexMesh {
    public:
        PxU32 getNbVertices() const override { return 0; }
        const PxVec3 *getVertices() const override { return nullptr; }
        PxU32 getNbPolygons() const override { return 0; }
        bool getPolygonData(PxU32, PxHullPolygon &) const override { return false; }
        const PxU8 *getIndexBuffer() const override { return nullptr; }
        void getMassInformation(PxReal &, PxMat33 &, PxVec3 &) const override {}
        PxBounds3 getLocalBounds() const override { return {{-1, -2, 0}, {1, 2, 6}}; }
        PxU32 getReferenceCount() const override { return 1; }
        void release() override {}
        const char *getConcreteTypeName() const override { return "hull"; }
    } hull;
    // The expected drag lists coefficient, area and height. Areas are a full circle for the
    // sphere, rectangle plus circle for the capsule (3 + 0.785), and the mean of three faces for
    // the box: half extents 1, 2, 3 give faces of 8, 12 and 24, so 44 / 3. Height is the radius of
    // the sphere, radius plus half height of the capsule (0.5 + 1.5), and the half extent along y
    // for the box. A plane gets zeros and so no drag.
    struct Case {
        const char *name;
        PxGeometryHolder geometry;
        WindDrag drag;
    };
    // The hull is scaled on the shape; its drag comes from its own bounds (2 x 4 x 6).
    const Case cases[] = {
        {"sphere", PxSphereGeometry(2.0f), {0.47f, PI * 4.0f, 2.0f}},
        {"capsule", PxCapsuleGeometry(0.5f, 1.5f), {0.47f, 2.0f * 0.5f * 3.0f + PI * 0.25f, 2.0f}},
        {"box", PxBoxGeometry(1.0f, 2.0f, 3.0f), {1.0f, (8.0f + 12.0f + 24.0f) / 3.0f, 2.0f}},
        {"convex", PxConvexMeshGeometry(&hull, PxMeshScale(3.0f)), {0.8f, (8.0f + 12.0f + 24.0f) / 3.0f, 2.0f}},
        {"plane", PxPlaneGeometry(), {0.0f, 0.0f, 0.0f}},
    };
    for (const Case &c : cases) {
        const WindDrag drag = wind_drag(c.geometry);
        EXPECT_FLOAT_EQ(drag.coefficient, c.drag.coefficient) << c.name;
        EXPECT_FLOAT_EQ(drag.area, c.drag.area) << c.name;
        EXPECT_FLOAT_EQ(drag.height, c.drag.height) << c.name;
    }
}

TEST(WindDrag, TheFilterMeetsShapesByTypeBitsInEitherDirection)
{
    struct Case {
        CollisionFilter wind;
        u64 is, collides_with;
        bool reaches;
    };
    // The mask 0x3fffffffffffffff covers bits 0 to 61, the ones that count as types. In the last
    // case the wind's mask and the shape's own bits share bit 62, so a plain AND of the two would
    // match; the expected answer is still false.
    const Case cases[] = {
        {{1, 0x3fffffffffffffffull}, 1, 0x3fffffffffffffffull, true},
        {{1, 2}, 2, 0, true},          // the wind collides with the shape's type
        {{4, 0}, 1, 4, true},          // the shape collides with the wind's type
        {{1, 1}, 2, 2, false},         // no type in common
        {{1, 1ull << 62}, 1ull << 62, 1ull << 63, false}, // engine bits are no types
    };
    for (const Case &c : cases) {
        // The two 64-bit masks are split over four 32-bit words, low half first: words 0 and 1 say
        // what the shape is, words 2 and 3 what it collides with.
        PxFilterData data;
        data.word0 = u32(c.is);
        data.word1 = u32(c.is >> 32);
        data.word2 = u32(c.collides_with);
        data.word3 = u32(c.collides_with >> 32);
        EXPECT_EQ(wind_reaches(c.wind, data), c.reaches) << c.is << " " << c.collides_with;
    }
}

TEST_F(WindTest, ASphereAtRestIsPushedAlongTheWindAboveItsCentreOfMass)
{
    Body body;
    body.at = {1.0f, 2.0f, 3.0f};
    Actor *sphere = create(body);
    ASSERT_NE(sphere, nullptr);
    // This only fills the queue. The checks have to come before an update, because an update
    // empties it.
    world->apply_wind(some_field(), wind_filter);

    ASSERT_EQ(wind.asked.size(), 1u);
    EXPECT_FLOAT_EQ(wind.asked[0].z, 3.0f);
    // The box handed to the sampler encloses the points asked for. With a single body it shrinks
    // to one point, so low and high agree.
    EXPECT_FLOAT_EQ(wind.box_min.y, 2.0f);
    EXPECT_FLOAT_EQ(wind.box_max.y, 2.0f);
    ASSERT_EQ(world->queued_forces().size(), 1u);
    const auto &queued = world->queued_forces()[0];
    EXPECT_EQ(world->resolve_actor_handle(queued.actor), sphere);
    // Half of 1.225 x 0.47 x PI x 10 squared, about 90.4 N. The area is PI because the radius is
    // 1.
    EXPECT_NEAR(queued.force.x, PI * 1.225f * 0.47f * 100.0f * 0.5f, 1e-3f);
    EXPECT_EQ(queued.force.y, 0.0f);
    EXPECT_EQ(queued.force.z, 0.0f);
    EXPECT_FLOAT_EQ(queued.point.x, 1.0f);
    EXPECT_FLOAT_EQ(queued.point.y, 2.0f);
    // The point of attack lies half the drag height above the centre of mass along z: 3 + 0.5 x 1
    // = 3.5.
    EXPECT_FLOAT_EQ(queued.point.z, 3.5f);
}

TEST_F(WindTest, ALightBodyIsPushedOnlyUpToTheWindsSpeed)
{
    Body body;
    // The uncut 90.4 N would bring this mass to about 600 m/s within the frame.
    body.mass = 0.01f;
    ASSERT_NE(create(body), nullptr);
    world->apply_wind(some_field(), wind_filter);
    ASSERT_EQ(world->queued_forces().size(), 1u);
    // Uncut, one frame of four 1/60 s substeps would reach F x (4/60) / m, far above 10 m/s: the force is cut to
    // give exactly 10 m/s, 10 x 0.01 / (4/60) = 1.5 N.
    EXPECT_NEAR(world->queued_forces()[0].force.x, 1.5f, 1e-4f);
}

TEST_F(WindTest, OnlyShapesTheFilterReachesAreBlownAndTheirFiguresAddUp)
{
    Body hidden;
    Actor *unreached = create(hidden);
    ASSERT_NE(unreached, nullptr);
    // Types 2 and 2 have no bit in common with the wind's 1 and 1 in either direction. The box
    // keeps the filter it was created with, which this wind does reach.
    world->set_actor_collision_filter(unreached, {2, 2});
    Body box;
    box.kind = SHAPE_BOX;
    // Half extents again, so the box measures 1 x 2 x 3.
    box.values = {0.5f, 1.0f, 1.5f};
    box.at = {5.0f, 0.0f, 0.0f};
    Actor *reached = create(box);
    ASSERT_NE(reached, nullptr);
    world->apply_wind(some_field(), {1, 1});
    // Both bodies are sampled although one is filtered out: the filter decides which forces are
    // queued, not which positions are asked for.
    EXPECT_EQ(wind.asked.size(), 2u);
    ASSERT_EQ(world->queued_forces().size(), 1u);
    EXPECT_EQ(world->resolve_actor_handle(world->queued_forces()[0].actor), reached);
    // Box 1 x 2 x 3: area (2 + 3 + 6) / 3, height 1.
    EXPECT_NEAR(world->queued_forces()[0].force.x, 11.0f / 3.0f * 1.225f * 100.0f * 0.5f, 1e-3f);
    EXPECT_FLOAT_EQ(world->queued_forces()[0].point.z, 0.5f);
}

TEST_F(WindTest, FiguresKeptBetweenFramesFollowTheShapesAndTheAwakeList)
{
    // Three shapes with drag: more than a body keeps, so they are read every time, in shape order.
    TempAllocator scratch;
    ActorDescription description(scratch);
    // The three radii differ so that the height of a queued point tells which sphere it belongs
    // to: half the radius gives 0.25, 0.5 and 0.75 above the centre of mass.
    for (const f32 r : {0.5f, 1.0f, 1.5f}) {
        description.add_sphere_shape(r, PhysicsMaterial{}, ShapeTemplate{});
        description.shapes.back().local_pose.m[12] = 4.0f * r;
    }
    description.actor_template.flags = 0x01;
    description.actor_template.mass = 1000.0f;
    ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0u);
    Actor *three = world->create_actor(description, info, Matrix4x4::identity(), nullptr, nullptr, 0x77, 0x1234);
    ASSERT_NE(three, nullptr);
    Body box;
    box.kind = SHAPE_BOX;
    box.values = {0.5f, 0.5f, 0.5f};
    // Far enough away that the box never touches the compound.
    box.at = {50.0f, 0.0f, 0.0f};
    Actor *single = create(box);
    ASSERT_NE(single, nullptr);
    // Collects the z of the points queued for one actor, in queue order. Entries hold handles, so
    // each is resolved before it is compared with the pointer.
    auto forces_of = [&](const Actor *actor) {
        std::vector<f32> out;
        for (const auto &queued : world->queued_forces())
            if (world->resolve_actor_handle(queued.actor) == actor)
                out.push_back(queued.point.z);
        return out;
    };
    // The second pass repeats the checks when figures may already have been kept from the first.
    // The update at its end empties the queue; without it the second pass would count six forces
    // for the compound.
    for (int frame = 0; frame < 2; ++frame) {
        // This is the height of the compound's centre of mass, read anew in each pass because the
        // update may have moved the body.
        const f32 box_z = three->world_center_of_mass().z;
        world->apply_wind(some_field(), wind_filter);
        const std::vector<f32> heights = forces_of(three);
        ASSERT_EQ(heights.size(), 3u) << frame;
        for (u32 s = 0; s < 3; ++s)
            EXPECT_FLOAT_EQ(heights[s], box_z + 0.5f * (0.5f + 0.5f * f32(s))) << frame;
        EXPECT_EQ(forces_of(single).size(), 1u) << frame;
        world->update(1.0f / 60.0f);
    }
    // A filter changed between frames is seen by the next frame's wind.
    world->set_actor_collision_filter(single, {2, 2});
    world->apply_wind(some_field(), {1, 1});
    EXPECT_EQ(forces_of(single).size(), 0u);
    // Clears the forces just queued for the compound, which would otherwise still be counted
    // further down.
    world->update(1.0f / 60.0f);
    // The first awake actor falls asleep: the list closes up and the other keeps its own figures.
    three->rigid->is<PxRigidDynamic>()->putToSleep();
    world->update(1.0f / 60.0f);
    world->set_actor_collision_filter(single, {1, 1});
    world->apply_wind(some_field(), {1, 1});
    EXPECT_EQ(forces_of(three).size(), 0u);
    // One force, not three, shows that the box did not take over the compound's figures when the
    // list closed up. Its height of 0.5 puts the point 0.25 above the centre of mass.
    ASSERT_EQ(forces_of(single).size(), 1u);
    EXPECT_FLOAT_EQ(forces_of(single)[0], single->world_center_of_mass().z + 0.25f);
}

TEST_F(WindTest, QueuedForcesActInEverySubstepSkipSleepersAndAreGoneAfterwards)
{
    Body awake_body;
    Actor *pushed = create(awake_body);
    Body sleeping_body;
    sleeping_body.at = {10.0f, 0.0f, 0.0f};
    Actor *sleeper = create(sleeping_body);
    ASSERT_NE(pushed, nullptr);
    ASSERT_NE(sleeper, nullptr);
    world->queue_force(world->actor_handle(pushed), {100.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    world->queue_force(world->actor_handle(sleeper), {100.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 0.0f});
    // Put to sleep after its force was queued, so the entry is still waiting when the update
    // starts and has to be skipped there.
    sleeper->rigid->is<PxRigidDynamic>()->putToSleep();

    world->update(4.0f / 60.0f);
    EXPECT_EQ(world->queued_forces().size(), 0u);
    // 100 N on 1,000 kg for four substeps of 1/60 s, through the centre of mass: no turn.
    EXPECT_NEAR(velocity(pushed).x, 0.1f * 4.0f / 60.0f, 1e-5f);
    EXPECT_EQ(velocity(sleeper).x, 0.0f);

    world->update(1.0f / 60.0f);
    // With an empty queue, no gravity and no damping, the speed must stay exactly where the first
    // update left it.
    EXPECT_NEAR(velocity(pushed).x, 0.1f * 4.0f / 60.0f, 1e-5f) << "nothing was queued again";
}

TEST_F(WindTest, AForceWhoseActorWentBeforeTheUpdateIsDropped)
{
    Body first_body;
    Actor *kept = create(first_body);
    Body second_body;
    second_body.at = {10.0f, 0.0f, 0.0f};
    Actor *gone = create(second_body);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(gone, nullptr);
    // The lost actor's force is queued ahead of the other one, so dropping it must not stop the
    // entries behind it from being applied.
    world->queue_force(world->actor_handle(gone), {100.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 0.0f});
    world->queue_force(world->actor_handle(kept), {100.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    world->destroy_actor(gone);
    // The freed record taken again by another actor is not the one the force was queued for.
    Body third_body;
    third_body.at = {20.0f, 0.0f, 0.0f};
    Actor *after = create(third_body);
    ASSERT_NE(after, nullptr);
    world->update(1.0f / 60.0f);
    // 100 N on 1,000 kg for one substep: 0.1 / 60, about 0.00167 m/s.
    EXPECT_NEAR(velocity(kept).x, 0.1f / 60.0f, 1e-6f);
    EXPECT_EQ(velocity(after).x, 0.0f);
}

TEST_F(WindTest, ASampleThatIsNotANumberQueuesNothing)
{
    Body body;
    ASSERT_NE(create(body), nullptr);
    Body other;
    other.at = {4.0f, 0.0f, 0.0f};
    ASSERT_NE(create(other), nullptr);
    // No update is needed between the two values, since neither may leave anything in the queue
    // for either body.
    for (const f32 bad : {NAN, INFINITY}) {
        wind.velocity = {bad, 0.0f, 0.0f};
        world->apply_wind(some_field(), wind_filter);
        EXPECT_EQ(world->queued_forces().size(), 0u);
    }
    world->set_vector_field_sampler(nullptr);
    // The wind is a proper number again, so an empty queue can only be due to the missing sampler.
    wind.velocity = {10.0f, 0.0f, 0.0f};
    world->apply_wind(some_field(), wind_filter);
    EXPECT_EQ(world->queued_forces().size(), 0u) << "no fields, no wind";
}

TEST_F(WindTest, TheCentreOfMassOfAnOffCentreCompoundFollowsItsPose)
{
    // Two equal spheres at x = 1 and x = 3 of the actor: the centre of mass lies at x = 2.
    TempAllocator scratch;
    ActorDescription description(scratch);
    for (const f32 x : {1.0f, 3.0f}) {
        description.add_sphere_shape(0.5f, PhysicsMaterial{}, ShapeTemplate{});
        description.shapes.back().local_pose.m[12] = x;
    }
    description.actor_template.flags = 0x01;
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 9.0f;
    ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0u);
    Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
    ASSERT_NE(actor, nullptr);
    // The pose moves the actor to x = 9 and the centre of mass lies 2 further on, at 11.
    EXPECT_NEAR(actor->world_center_of_mass().x, 11.0f, 1e-5f);
    // A quarter turn about z: the offset along x goes to y.
    const PxQuat quarter(0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f));
    // The offset (2, 0, 0) turns into (0, 2, 0); added to the new position (10, 0, 0) it gives
    // (10, 2, 0).
    actor->rigid->setGlobalPose(PxTransform(PxVec3(10.0f, 0.0f, 0.0f), quarter), true);
    const Vector3 c = actor->world_center_of_mass();
    EXPECT_NEAR(c.x, 10.0f, 1e-5f);
    EXPECT_NEAR(c.y, 2.0f, 1e-5f);
    EXPECT_NEAR(c.z, 0.0f, 1e-5f);

    // The same pose with its quaternion scaled by 2 stands for the same rotation.
    const Vector3 unit = posed_point({0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)}, {10, 0, 0}, {1, 2, 3});
    const Vector3 scaled = posed_point({0.0f, 0.0f, 2.0f * std::sqrt(0.5f), 2.0f * std::sqrt(0.5f)}, {10, 0, 0},
                                       {1, 2, 3});
    EXPECT_NEAR(scaled.x, unit.x, 1e-5f);
    EXPECT_NEAR(scaled.y, unit.y, 1e-5f);
    EXPECT_NEAR(scaled.z, unit.z, 1e-5f);
    // A quaternion of (0, 0, 0, 2) is no rotation at all, so the point is merely moved by (1, 1,
    // 1) and must not grow with the quaternion's length.
    const Vector3 doubled = posed_point({0.0f, 0.0f, 0.0f, 2.0f}, {1, 1, 1}, {1, 2, 3});
    EXPECT_NEAR(doubled.x, 2.0f, 1e-6f);
    EXPECT_NEAR(doubled.y, 3.0f, 1e-6f);
    EXPECT_NEAR(doubled.z, 4.0f, 1e-6f);
}

} // namespace wind_test
} // namespace ironfern
