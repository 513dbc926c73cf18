/*
 * Checks how PxRigidBodyExt turns a body's shapes and a density into mass, centre of mass and
 * inertia. Expected figures come from closed formulas, from a brute-force sum over a grid, or from
 * a second body with the same outline but another shape type. The bodies here are not put in a
 * scene and nothing is stepped, so a test that creates a body also releases it. Moments are
 * compared sorted or summed, since the order of the principal axes is not fixed.
 */
#include "physx_fixture.h"

#include "writers/physx_cooked_writer.h"

#include <cmath>

namespace ironfern::test {
namespace {

using PhysxMassTest = PhysxTest;

constexpr double kPi = 3.14159265358979323846;

// Mass and inertia by brute force: density summed over a fine grid of cells whose centres lie inside.
struct GridMass {
    double mass = 0.0;
    double inertia[3] = {0, 0, 0}; // about the origin, which is the centre of the symmetric solids used here
};
// Covers the cube from -half_size to half_size, so the solid must fit inside it or the part
// outside is lost. A cell counts whole or not at all, which makes the result approximate along
// curved surfaces. Products of inertia are not summed, so the three values are principal moments
// only for solids symmetric about the axes.
template <typename Inside> GridMass grid_mass(double density, double half_size, int cells, Inside inside)
{
    GridMass out;
    // Here cell is the mass of one cell, not its volume. Half size 1.5 over 240 cells gives h =
    // 0.0125, so a radius of 0.5 spans 40 cells.
    const double h = 2.0 * half_size / cells, cell = h * h * h * density;
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            for (int k = 0; k < cells; ++k) {
                const double x = -half_size + (i + 0.5) * h, y = -half_size + (j + 0.5) * h,
                             z = -half_size + (k + 0.5) * h;
                if (!inside(x, y, z)) {
                    continue;
                }
                out.mass += cell;
                out.inertia[0] += cell * (y * y + z * z);
                out.inertia[1] += cell * (x * x + z * z);
                out.inertia[2] += cell * (x * x + y * y);
            }
        }
    }
    return out;
}

// Puts one shape on a new body at the origin and leaves its mass alone, so the caller still has to
// run updateMassAndInertia. The caller owns the body.
PxRigidDynamic *body_with(PxPhysics &physics, PxMaterial &material, const PxGeometry &geometry,
                          const PxTransform &local = PxTransform())
{
    PxRigidDynamic *body = physics.createRigidDynamic(PxTransform());
    body->createShape(geometry, material)->setLocalPose(local);
    return body;
}

TEST_F(PhysxMassTest, SingleShapesAtADensityMatchClosedFormsAndBruteForce)
{
    struct Case {
        const char *what;
        PxGeometryHolder geometry;
        double mass;
        PxVec3 inertia;
        double tolerance; // relative
    };
    const double box_mass = 2.0 * 8 * 1 * 2 * 3;
    const double sphere_mass = 2.0 * 4.0 / 3.0 * kPi * 0.125;
    const GridMass capsule = grid_mass(2.0, 1.5, 240, [](double x, double y, double z) {
        // Between the segment's ends the clamp gives 0 and leaves a cylinder; at x = 1.3 it gives
        // 0.3, so y * y + z * z may reach 0.16 inside the cap.
        const double along = std::max(std::fabs(x) - 1.0, 0.0); // radius 0.5 around the segment x in [-1, 1]
        return along * along + y * y + z * z <= 0.25;
    });
    // A box's moment is m / 3 times the sum of two squared half extents: 96 / 3 * (4 + 9) = 416
    // about x. The capsule's expected values come from the grid, hence its wider tolerance.
    const std::vector<Case> cases = {
        {"box", PxBoxGeometry(1, 2, 3), box_mass,
         PxVec3(float(box_mass / 3 * 13), float(box_mass / 3 * 10), float(box_mass / 3 * 5)), 1e-5},
        {"sphere", PxSphereGeometry(0.5f), sphere_mass, PxVec3(float(0.4 * sphere_mass * 0.25)), 1e-5},
        {"capsule along x", PxCapsuleGeometry(0.5f, 1.0f), capsule.mass,
         PxVec3(float(capsule.inertia[0]), float(capsule.inertia[1]), float(capsule.inertia[2])), 0.01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PxRigidDynamic *body = body_with(*physics, *material, c.geometry.any());
        ASSERT_TRUE(PxRigidBodyExt::updateMassAndInertia(*body, 2.0f));
        EXPECT_NEAR(body->getMass(), c.mass, c.mass * c.tolerance);
        const PxVec3 got = body->getMassSpaceInertiaTensor();
        // Principal axes may come in any order; compare the sorted moments.
        std::vector<float> a = {got.x, got.y, got.z}, b = {c.inertia.x, c.inertia.y, c.inertia.z};
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(a[i], b[i], b[i] * c.tolerance);
        }
        EXPECT_NEAR(body->getCMassLocalPose().p.magnitude(), 0.0f, 1e-5f);
        body->release();
    }
}

TEST_F(PhysxMassTest, ShapesCombineAboutTheirCommonCentreAndScaleToAGivenMass)
{
    // Two unit cubes (half extent 0.5) at x = -1 and x = +2 with density 1: centre of mass at x = 0.5.
    PxRigidDynamic *body = physics->createRigidDynamic(PxTransform(PxVec3(10, 0, 0)));
    body->createShape(PxBoxGeometry(0.5f, 0.5f, 0.5f), *material)->setLocalPose(PxTransform(PxVec3(-1, 0, 0)));
    body->createShape(PxBoxGeometry(0.5f, 0.5f, 0.5f), *material)->setLocalPose(PxTransform(PxVec3(2, 0, 0)));
    PxShape *query_only = body->createShape(PxSphereGeometry(5), *material,
                                            PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSCENE_QUERY_SHAPE)));
    ASSERT_NE(query_only, nullptr); // never counts
    // Were the query-only sphere weighed, its volume of about 524 would swamp the two cubes of
    // mass 1.
    ASSERT_TRUE(PxRigidBodyExt::updateMassAndInertia(*body, 1.0f));
    EXPECT_NEAR(body->getMass(), 2.0f, 1e-5f);
    EXPECT_NEAR(body->getCMassLocalPose().p.x, 0.5f, 1e-5f);
    // Each cube: 1/6 about its own centre; the y and z moments gain m d^2 = 1.5^2 per cube.
    std::vector<float> moments = {body->getMassSpaceInertiaTensor().x, body->getMassSpaceInertiaTensor().y,
                                  body->getMassSpaceInertiaTensor().z};
    std::sort(moments.begin(), moments.end());
    EXPECT_NEAR(moments[0], 2.0f / 6.0f, 1e-4f);
    EXPECT_NEAR(moments[1], 2.0f / 6.0f + 2 * 2.25f, 1e-4f);
    EXPECT_NEAR(moments[2], 2.0f / 6.0f + 2 * 2.25f, 1e-4f);
    EXPECT_EQ(body->getGlobalPose().p, PxVec3(10, 0, 0)); // the actor did not move

    // Asks for a total mass rather than a density: going from 2 to 5 scales the moments by 2.5 and
    // leaves the centre where it was.
    ASSERT_TRUE(PxRigidBodyExt::setMassAndUpdateInertia(*body, 5.0f));
    EXPECT_NEAR(body->getMass(), 5.0f, 1e-5f);
    EXPECT_NEAR(body->getCMassLocalPose().p.x, 0.5f, 1e-5f);
    std::vector<float> scaled = {body->getMassSpaceInertiaTensor().x, body->getMassSpaceInertiaTensor().y,
                                 body->getMassSpaceInertiaTensor().z};
    std::sort(scaled.begin(), scaled.end());
    EXPECT_NEAR(scaled[2], moments[2] * 2.5f, 1e-3f);
    body->release();
}

TEST_F(PhysxMassTest, AConvexBoxWeighsWhatTheBoxShapeDoesAndMeshesCannotBeWeighed)
{
    const std::vector<PxU8> bytes = write_cooked_convex_mesh(box_corners({1, 2, 3}));
    PxDefaultMemoryInputData input(bytes.data(), static_cast<PxU32>(bytes.size()));
    PxConvexMesh *mesh = physics->createConvexMesh(input);
    ASSERT_NE(mesh, nullptr);
    // Scaled by 2 along x: a box of half extents (2, 2, 3), turned 90 degrees about z by its local pose.
    const PxTransform turned(PxVec3(0, 0, 0), PxQuat(1.5707963f, PxVec3(0, 0, 1)));
    PxRigidDynamic *convex =
        body_with(*physics, *material, PxConvexMeshGeometry(mesh, PxMeshScale(PxVec3(2, 1, 1), PxQuat())), turned);
    PxRigidDynamic *box = body_with(*physics, *material, PxBoxGeometry(2, 2, 3), turned);
    ASSERT_TRUE(PxRigidBodyExt::updateMassAndInertia(*convex, 3.0f));
    ASSERT_TRUE(PxRigidBodyExt::updateMassAndInertia(*box, 3.0f));
    EXPECT_NEAR(convex->getMass(), box->getMass(), 1e-2f);
    EXPECT_NEAR(convex->getMass(), 3.0f * 8 * 2 * 2 * 3, 1e-2f);
    const PxVec3 a = convex->getMassSpaceInertiaTensor(), b = box->getMassSpaceInertiaTensor();
    // The sum of the moments does not depend on which axis comes first, so the two tensors compare
    // without sorting; for the box it is 1248 + 1248 + 768 = 3264.
    EXPECT_NEAR(a.x + a.y + a.z, b.x + b.y + b.z, 1.0f);
    // The shape still holds its own reference, so the mesh lives until the convex body goes.
    mesh->release();
    convex->release();
    box->release();

    PxRigidDynamic *kinematic = physics->createRigidDynamic(PxTransform());
    // Set before the plane is added, since a plane that simulates is refused on a body that is not
    // kinematic.
    kinematic->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, true);
    kinematic->createShape(PxPlaneGeometry(), *material);
    errors.reports.clear();
    EXPECT_FALSE(PxRigidBodyExt::updateMassAndInertia(*kinematic, 1.0f));
    EXPECT_TRUE(errors.any_containing("no volume"));
    kinematic->release();
}

} // namespace
} // namespace ironfern::test
