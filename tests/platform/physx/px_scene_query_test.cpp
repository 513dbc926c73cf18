// Scene queries through the broadphase: shapes only queries see, actors that moved, both sides of mesh triangles,
// and queries made while a step runs on the worker.
#include "physx_fixture.h"
#include "platform/physx/px_geometry_query.h"
#include "writers/physx_cooked_writer.h"

#include <cstdlib>

namespace ironfern::test {
namespace {

using PxSceneQueryTest = PhysxTest;

// For shapes that queries meet and the simulation ignores.
const PxShapeFlags kQueryOnly(static_cast<PxU8>(PxShapeFlag::eSCENE_QUERY_SHAPE));

// Tells whether the ray met a blocking hit. The hit is copied out only on success, so after a miss
// the caller's old value remains.
bool ray_hits(PxScene &scene, const PxVec3 &origin, const PxVec3 &direction, PxReal length, PxRaycastHit *out = nullptr,
              PxHitFlags flags = PxHitFlags(PxHitFlag::eDEFAULT))
{
    PxRaycastBuffer buffer;
    const bool hit = scene.raycast(origin, direction, length, buffer, flags) && buffer.hasBlock;
    if (hit && out)
        *out = buffer.block;
    return hit;
}

TEST_F(PxSceneQueryTest, ShapesOutsideTheBroadphaseAndMovedActorsAreFound)
{
    make_scene();
    // Ends well short of x = 50 and x = -50, so the rays cast there can meet only the ghost.
    add_static_box({0, 0, -1}, {10, 10, 1});
    // A shape only queries see (its actor's Bullet object holds nothing) beside one that also simulates.
    PxRigidStatic *ghost = physics->createRigidStatic(PxTransform(PxVec3(50, 0, 0)));
    PxShape *ghost_shape = ghost->createShape(PxSphereGeometry(1.0f), *material, kQueryOnly);
    scene->addActor(*ghost);
    actors.push_back(ghost);
    PxRaycastHit hit;
    ASSERT_TRUE(ray_hits(*scene, {50, 0, 10}, {0, 0, -1}, 20, &hit));
    EXPECT_EQ(hit.actor, ghost);
    // From z = 10 down to the top of a unit sphere centred at z = 0.
    EXPECT_NEAR(hit.distance, 9.0f, 1e-5f);
    PxOverlapBuffer overlap;
    // The centres are 1.2 m apart and the radii add up to 1.5, so the spheres overlap.
    EXPECT_TRUE(scene->overlap(PxSphereGeometry(0.5f), PxTransform(PxVec3(51.2f, 0, 0)), overlap));
    PxSweepBuffer sweep;
    EXPECT_TRUE(scene->sweep(PxSphereGeometry(0.5f), PxTransform(PxVec3(45, 0, 0)), {1, 0, 0}, 10, sweep));
    // The centres start 5 m apart and touch at 1.5 m, which leaves 3.5 m of travel.
    EXPECT_NEAR(sweep.block.distance, 3.5f, 1e-3f);

    // Simulating too, then not seen by queries at all.
    ghost_shape->setFlags(PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE | PxShapeFlag::eSCENE_QUERY_SHAPE)));
    EXPECT_TRUE(ray_hits(*scene, {50, 0, 10}, {0, 0, -1}, 20));
    ghost_shape->setFlags(PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE)));
    EXPECT_FALSE(ray_hits(*scene, {50, 0, 10}, {0, 0, -1}, 20));
    ghost_shape->setFlags(kQueryOnly);
    EXPECT_TRUE(ray_hits(*scene, {50, 0, 10}, {0, 0, -1}, 20));

    // A static put somewhere else, and a body that fell, are found where they are now.
    ghost->setGlobalPose(PxTransform(PxVec3(-50, 0, 0)));
    // The old place must be empty as well as the new one filled; a stale bound would show up here.
    EXPECT_FALSE(ray_hits(*scene, {50, 0, 10}, {0, 0, -1}, 20));
    EXPECT_TRUE(ray_hits(*scene, {-50, 0, 10}, {0, 0, -1}, 20));
    PxRigidDynamic *ball = add_dynamic(PxSphereGeometry(0.5f), {20, 0, 30});
    step(60);
    const PxVec3 now = ball->getGlobalPose().p;
    // One second of free fall covers about 4.9 m, from 30 to about 25. This makes sure the ball
    // has really moved before the ray looks for it.
    ASSERT_LT(now.z, 27.0f);
    ASSERT_TRUE(ray_hits(*scene, {20, 0, 40}, {0, 0, -1}, 40, &hit));
    EXPECT_EQ(hit.actor, ball);
    // The ray comes from above and meets the top of the ball, one radius over its centre.
    EXPECT_NEAR(hit.position.z, now.z + 0.5f, 1e-4f);
    scene->removeActor(*ghost);
    EXPECT_FALSE(ray_hits(*scene, {-50, 0, 10}, {0, 0, -1}, 20));
}

TEST_F(PxSceneQueryTest, MeshTrianglesAreHitFromTheBackOnlyWhenAsked)
{
    make_scene();
    // Two triangles form a flat 10 by 10 sheet, both wound counterclockwise seen from above, so
    // their front faces look along +z.
    const std::vector<PxU8> bytes =
        write_cooked_triangle_mesh({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}}, {0, 1, 2, 2, 1, 3});
    PxDefaultMemoryInputData input(bytes.data(), static_cast<PxU32>(bytes.size()));
    PxTriangleMesh *mesh = physics->createTriangleMesh(input);
    ASSERT_NE(mesh, nullptr);
    PxRigidStatic *sheet = physics->createRigidStatic(PxTransform(PxVec3(0, 0, 5)));
    sheet->createShape(PxTriangleMeshGeometry(mesh), *material);
    scene->addActor(*sheet);
    actors.push_back(sheet);
    // The shape keeps its own reference to the mesh, so the creator's can go now.
    mesh->release();
    PxRaycastHit hit;
    // At (3, 3) the ray goes through the first triangle, as 3 + 3 is less than 10.
    ASSERT_TRUE(ray_hits(*scene, {3, 3, 10}, {0, 0, -1}, 20, &hit)) << "front face";
    EXPECT_NEAR(hit.distance, 5.0f, 1e-5f);
    EXPECT_NEAR(hit.normal.z, 1.0f, 1e-5f);
    // The same point from below: without the extra flag the back of the triangle lets the ray
    // through.
    EXPECT_FALSE(ray_hits(*scene, {3, 3, 0}, {0, 0, 1}, 20)) << "back face";
    PxHitFlags both(PxHitFlag::eDEFAULT);
    both.set(PxHitFlag::eMESH_BOTH_SIDES);
    ASSERT_TRUE(ray_hits(*scene, {3, 3, 0}, {0, 0, 1}, 20, &hit, both));
    EXPECT_NEAR(hit.distance, 5.0f, 1e-5f);
}

TEST_F(PxSceneQueryTest, SphereSweepsAndOverlapsAgreeWithTheGeneralGeometryQueries)
{
    // The scene meets spheres against spheres, capsules and boxes in closed form; the general queries are the
    // reference, over a spread of starts and directions that reach faces, edges and corners.
    make_scene();
    const PxTransform pose(PxVec3(1, 2, 3), PxQuat(0.3f, -0.2f, 0.5f, 0.8f).getNormalized());
    const PxGeometryHolder targets[] = {PxGeometryHolder(PxBoxGeometry(1.0f, 0.5f, 2.0f)),
                                        PxGeometryHolder(PxSphereGeometry(0.7f)),
                                        PxGeometryHolder(PxCapsuleGeometry(0.4f, 1.2f))};
    int compared = 0;
    for (const PxGeometryHolder &target : targets) {
        PxRigidStatic *actor = physics->createRigidStatic(pose);
        actor->createShape(target.any(), *material);
        scene->addActor(*actor);
        // Seeded again for each target, so all three meet the same rays and a failing index can be
        // repeated.
        std::srand(5);
        auto random = [] { return PxReal(std::rand()) / PxReal(RAND_MAX) * 2.0f - 1.0f; };
        for (int i = 0; i < 300; ++i) {
            const PxVec3 start = pose.p + PxVec3(random(), random(), random()) * 5.0f;
            // Aims stay within 2.5 m of the target on each axis, while starts spread to 5 m,
            // giving a mix of hits, near misses and starts that already touch.
            const PxVec3 aim = pose.p + PxVec3(random(), random(), random()) * 2.5f;
            const PxVec3 direction = (aim - start).getNormalized();
            const PxSphereGeometry sphere(0.3f);
            PxSweepBuffer fast;
            PxHitFlags flags(PxHitFlag::eDEFAULT);
            // Starts that already touch the target are left out of the comparison: this flag does
            // it for the scene's sweep, and the test for a positive distance below does it for the
            // general one.
            flags.set(PxHitFlag::eASSUME_NO_INITIAL_OVERLAP);
            const bool fast_hit = scene->sweep(sphere, PxTransform(start), direction, 10.0f, fast, flags) &&
                                  fast.hasBlock;
            PxSweepHit general;
            const bool general_hit = PxGeometryQuery::sweep(direction, 10.0f, sphere, PxTransform(start),
                                                            target.any(), pose, general) &&
                                     general.distance > 0.0f;
            ASSERT_EQ(fast_hit, general_hit) << i;
            if (fast_hit) {
                EXPECT_NEAR(fast.block.distance, general.distance, 2e-3f) << i;
                // A dot product of 0.99 allows the normals to differ by about 8 degrees.
                EXPECT_NEAR(fast.block.normal.dot(general.normal), 1.0f, 1e-2f) << i;
                ++compared;
            }
            PxOverlapBuffer overlap;
            // Tested at the aim point rather than the start, because it lies closer to the target
            // and overlaps more often.
            const bool fast_overlap = scene->overlap(sphere, PxTransform(aim), overlap);
            const bool general_overlap = PxGeometryQuery::overlap(sphere, PxTransform(aim), target.any(), pose);
            EXPECT_EQ(fast_overlap, general_overlap) << i;
        }
        // Every target takes the same pose, so this one has to leave before the next is added.
        scene->removeActor(*actor);
        actor->release();
    }
    // Agreement on misses alone would prove little, so over 200 of the 900 sweeps must really hit.
    EXPECT_GT(compared, 200);
}

TEST_F(PxSceneQueryTest, QueriesDuringAStepOnTheWorkerWaitForIt)
{
    make_scene();
    add_static_box({0, 0, -1}, {10, 10, 1});
    std::vector<PxRigidDynamic *> balls;
    // A grid of five by four, 1 m apart: ball 7 gets x = 7 % 5 - 2 = 0 and y = 7 / 5 - 2 = -1.
    for (int i = 0; i < 20; ++i)
        balls.push_back(add_dynamic(PxSphereGeometry(0.25f), {PxReal(i % 5) - 2.0f, PxReal(i / 5) - 2.0f, 3.0f}));
    for (int frame = 0; frame < 30; ++frame) {
        scene->simulate(1.0f / 60.0f);
        PxRaycastBuffer buffer;
        // All three queries fall between simulate and fetchResults, when the worker may still be
        // stepping. This ray and the overlap only have to run without an error; their answers are
        // not checked.
        scene->raycast({0, 0, 10}, {0, 0, -1}, 20, buffer);
        PxOverlapBuffer overlap;
        scene->overlap(PxSphereGeometry(1.0f), PxTransform(PxVec3(0, 0, 1)), overlap);
        PxSweepBuffer sweep;
        scene->sweep(PxSphereGeometry(0.2f), PxTransform(PxVec3(-2, -2, 8)), {0, 0, -1}, 10, sweep);
        // Certain in every frame: whatever the balls do, the ground lies within the 10 m of the
        // sweep.
        EXPECT_TRUE(sweep.hasBlock);
        scene->fetchResults(true);
    }
    EXPECT_TRUE(errors.reports.empty());
}

} // namespace
} // namespace ironfern::test
