/*
 * Feeds cooked convex, triangle mesh and height field bytes from the test writers to the physics
 * object's create calls and checks what comes back. The round trips compare loaded objects with
 * their source data and follow the live counts as owners let go. The refusal test patches or cuts
 * good bytes and expects null plus one report, and the last test drops boxes on loaded shapes. All
 * of them use the fixture's physics object, but only the last makes a scene.
 */
#include "physx_fixture.h"

#include "writers/physx_cooked_writer.h"

#include <cstring>

namespace ironfern::test {
namespace {

using PhysxCookedTest = PhysxTest;

// Copies the bytes out, so the offset need not be aligned; the caller must keep at + 4 within the
// buffer.
PxU32 read_u32(const std::vector<PxU8> &bytes, std::size_t at)
{
    PxU32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST_F(PhysxCookedTest, ConvexMeshRoundTripKeepsTheHullAndItsVolume)
{
    std::vector<PxVec3> points = box_corners({1, 2, 3});
    points.push_back({0, 0, 0}); // inside: not on the hull
    const std::vector<PxU8> bytes = write_cooked_convex_mesh(points);
    PxDefaultMemoryInputData input(bytes.data(), static_cast<PxU32>(bytes.size()));
    PxConvexMesh *mesh = physics->createConvexMesh(input);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->getNbVertices(), 8u);
    PxReal volume;
    PxMat33 inertia;
    PxVec3 center;
    mesh->getMassInformation(volume, inertia, center);
    // Half extents 1, 2 and 3 give sides of 2, 4 and 6, so the volume is 48, with the centre of
    // mass at the origin.
    EXPECT_NEAR(volume, 48.0f, 1e-3f);
    EXPECT_NEAR(center.magnitude(), 0.0f, 1e-5f);
    // A solid box of density 1: I_xx = V / 3 (hy^2 + hz^2).
    EXPECT_NEAR(inertia.column0.x, 48.0f / 3.0f * (4 + 9), 1e-2f);
    // With V = 48 the factor is 16, so I_xx is 16 * 13 = 208 and I_zz is 16 * 5 = 80. Unequal
    // extents make swapped axes show.
    EXPECT_NEAR(inertia.column2.z, 48.0f / 3.0f * (1 + 4), 1e-2f);
    EXPECT_EQ(physics->getNbConvexMeshes(), 1u);
    mesh->release();
    EXPECT_EQ(physics->getNbConvexMeshes(), 0u);
}

TEST_F(PhysxCookedTest, TriangleMeshAndHeightFieldRoundTrip)
{
    const std::vector<PxVec3> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<PxU32> indices = {0, 1, 2, 2, 1, 3};
    // The last list gives one material per triangle, so triangle 1 must come back with 9.
    const std::vector<PxU8> mesh_bytes = write_cooked_triangle_mesh(points, indices, {7, 9});
    PxDefaultMemoryInputData mesh_input(mesh_bytes.data(), static_cast<PxU32>(mesh_bytes.size()));
    PxTriangleMesh *mesh = physics->createTriangleMesh(mesh_input);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->getNbVertices(), 4u);
    EXPECT_EQ(mesh->getNbTriangles(), 2u);
    // The byte comparison holds only while the mesh keeps 32-bit indices in the order they were
    // given.
    EXPECT_EQ(std::memcmp(mesh->getTriangles(), indices.data(), indices.size() * 4), 0);
    EXPECT_EQ(mesh->getTriangleMaterialIndex(1), 9);

    std::vector<PxHeightFieldSample> samples(3 * 4);
    // Each sample gets its own height, from -50 to 60, and its own material, so swapped rows and
    // columns cannot go unnoticed.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].height = static_cast<PxI16>(i * 10 - 50);
        samples[i].materialIndex0 = static_cast<PxU8>(i);
    }
    const std::vector<PxU8> field_bytes = write_cooked_height_field(3, 4, samples, -2.0f, 0.5f);
    PxDefaultMemoryInputData field_input(field_bytes.data(), static_cast<PxU32>(field_bytes.size()));
    PxHeightField *field = physics->createHeightField(field_input);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->getNbRows(), 3u);
    EXPECT_EQ(field->getNbColumns(), 4u);
    EXPECT_EQ(field->getThickness(), -2.0f);
    // Samples run row by row: row 2, column 1 of a 4-column field is index 9, whose height is 40.
    EXPECT_EQ(field->getSample(2, 1).height, (2 * 4 + 1) * 10 - 50);
    std::vector<PxHeightFieldSample> saved(samples.size());
    // The return value is the number of bytes written: 12 samples of 4 bytes make 48.
    EXPECT_EQ(field->saveCells(saved.data(), static_cast<PxU32>(saved.size() * 4)), saved.size() * 4);
    EXPECT_EQ(std::memcmp(saved.data(), samples.data(), saved.size() * 4), 0);

    // Both serve as shapes of a static actor.
    PxRigidStatic *ground = physics->createRigidStatic(PxTransform());
    EXPECT_NE(ground->createShape(PxTriangleMeshGeometry(mesh), *material), nullptr);
    EXPECT_NE(ground->createShape(PxHeightFieldGeometry(field, {}, 0.01f, 1.0f, 1.0f), *material), nullptr);
    mesh->release(); // the shapes keep them
    field->release();
    // The count stays at 1 after the mesh's own release because the shape holds a reference;
    // releasing the actor drops the last one.
    EXPECT_EQ(physics->getNbTriangleMeshes(), 1u);
    ground->release();
    EXPECT_EQ(physics->getNbTriangleMeshes(), 0u);
    EXPECT_EQ(physics->getNbHeightFields(), 0u);
}

TEST_F(PhysxCookedTest, ForeignTruncatedAndInconsistentBytesAreRefusedWithAReport)
{
    const std::vector<PxU8> convex = write_cooked_convex_mesh(box_corners({1, 1, 1}));
    const std::vector<PxU8> triangles = write_cooked_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    const std::vector<PxU8> field = write_cooked_height_field(2, 2, std::vector<PxHeightFieldSample>(4));
    // Takes the bytes by value, so each case edits its own copy and the good originals can be used
    // again.
    auto patched = [](std::vector<PxU8> bytes, std::size_t at, PxU32 value) {
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    enum Kind { kConvex, kTriangles, kField };
    struct Case {
        const char *what;
        Kind kind;
        std::vector<PxU8> bytes;
        const char *reported;
    };
    // The patches use fixed offsets: magic at 0, version at 4, first count at 8. A triangle mesh
    // has its triangle count at 12 and vertices from 20, so after three 12-byte vertices the third
    // index is at 20 + 36 + 8 = 64; valid indices are 0 to 2, which makes 3 the first bad one.
    // Convex points start at 12, so 12 + 12 * 5 + 8 = 80 is the z of the sixth point. It becomes
    // about -1.7e38, still a finite float.
    std::vector<Case> cases = {
        {"another engine's cooked data", kConvex, patched(convex, 0, 0x4d585643), "bad magic"},
        {"a later version", kConvex, patched(convex, 4, 2 | (1u << 16)), "unsupported version"},
        {"a triangle mesh read as convex", kConvex, triangles, "wrong kind"},
        {"empty", kTriangles, {}, "truncated"},
        {"a vertex index past the vertices", kTriangles, patched(triangles, 20 + 36 + 8, 3), "index out of range"},
        {"a huge triangle count with three triangles' bytes", kTriangles, patched(triangles, 12, 0x20000000),
         "truncated"},
        {"too many hull points", kConvex, patched(convex, 8, 100000), "out of range"},
        {"a coordinate whose hull volume overflows", kConvex, patched(convex, 12 + 12 * 5 + 8, 0xff000000),
         "out of range"},
        {"points in one plane", kConvex, write_cooked_convex_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}),
         "no volume"},
        {"a field of one row", kField, patched(field, 8, 1), "bad dimensions"},
        {"a field with more samples than bytes", kField, patched(field, 8, 4000), "truncated"},
    };
    // Steps of 7 starting at 1 reach all four remainders modulo 4, so cuts fall inside 32-bit
    // words as well as between them.
    for (std::size_t cut = 1; cut < convex.size(); cut += 7) { // every truncation point, roughly
        cases.push_back({"cut convex", kConvex, std::vector<PxU8>(convex.begin(), convex.begin() + cut), "truncated"});
    }
    // Confirms the layout that the patches rely on: the vertex count of the triangle mesh is the
    // word at offset 8.
    EXPECT_EQ(read_u32(triangles, 8), 3u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the single report expected below belongs to this input alone.
        errors.reports.clear();
        PxDefaultMemoryInputData input(c.bytes.data(), static_cast<PxU32>(c.bytes.size()));
        const char *function = nullptr;
        switch (c.kind) {
        case kConvex:
            EXPECT_EQ(physics->createConvexMesh(input), nullptr);
            function = "createConvexMesh";
            break;
        case kTriangles:
            EXPECT_EQ(physics->createTriangleMesh(input), nullptr);
            function = "createTriangleMesh";
            break;
        case kField:
            EXPECT_EQ(physics->createHeightField(input), nullptr);
            function = "createHeightField";
            break;
        }
        // This must stop the test on failure, because the next lines index the first report.
        ASSERT_EQ(errors.reports.size(), 1u);
        EXPECT_EQ(errors.reports[0].code, PxErrorCode::eINVALID_PARAMETER);
        EXPECT_NE(errors.reports[0].message.find(function), std::string::npos) << errors.reports[0].message;
        EXPECT_NE(errors.reports[0].message.find(c.reported), std::string::npos) << errors.reports[0].message;
    }
    // A refused input must not leave a half-built object registered with the physics object.
    EXPECT_EQ(physics->getNbConvexMeshes() + physics->getNbTriangleMeshes() + physics->getNbHeightFields(), 0u);
}

TEST_F(PhysxCookedTest, ABoxRestsOnAHeightFieldAndOnATriangleMesh)
{
    make_scene();
    // A flat 5 x 5 field at height 0, 2 m cells, from (0, 0) to (8, 8) in x and y once turned z-up.
    std::vector<PxHeightFieldSample> samples(25);
    const std::vector<PxU8> bytes = write_cooked_height_field(5, 5, samples);
    PxDefaultMemoryInputData input(bytes.data(), static_cast<PxU32>(bytes.size()));
    PxHeightField *field = physics->createHeightField(input);
    ASSERT_NE(field, nullptr);
    // Field space is y-up: rotate its y onto world z (rows along x, columns along -y).
    PxRigidStatic *terrain = physics->createRigidStatic(PxTransform(PxQuat(1.5707963f, PxVec3(1, 0, 0))));
    // The three numbers scale height, rows and columns: five samples 2 m apart span four cells, or
    // 8 m.
    PxShape *shape = terrain->createShape(PxHeightFieldGeometry(field, {}, 1.0f, 2.0f, 2.0f), *material);
    shape->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
    scene->addActor(*terrain);
    actors.push_back(terrain);
    // The shape keeps the field alive from here, and the actor list lets TearDown release the
    // terrain.
    field->release();

    // Both triangles wind counter-clockwise seen from above, so their front faces point up at the
    // falling box.
    const std::vector<PxU8> mesh_bytes =
        write_cooked_triangle_mesh({{20, -5, 0}, {30, -5, 0}, {20, 5, 0}, {30, 5, 0}}, {0, 1, 2, 2, 1, 3});
    PxDefaultMemoryInputData mesh_input(mesh_bytes.data(), static_cast<PxU32>(mesh_bytes.size()));
    PxTriangleMesh *mesh = physics->createTriangleMesh(mesh_input);
    ASSERT_NE(mesh, nullptr);
    // The actor lifts the flat mesh to z = 1, which gives the two boxes different rest heights.
    PxRigidStatic *floor = physics->createRigidStatic(PxTransform(PxVec3(0, 0, 1)));
    floor->createShape(PxTriangleMeshGeometry(mesh), *material)->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
    scene->addActor(*floor);
    actors.push_back(floor);
    mesh->release();

    // The quarter turn about x sends field z to world -y, so the field covers y from -8 to 0 and
    // this box starts above its middle.
    PxRigidDynamic *on_field = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {4, -4, 2});
    PxRigidDynamic *on_mesh = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {25, 0, 3});
    // Three seconds, long enough to land and settle; each box then rests half its height, 0.5,
    // above its surface.
    step(180);
    EXPECT_NEAR(on_field->getGlobalPose().p.z, 0.5f, 0.02f);
    EXPECT_NEAR(on_mesh->getGlobalPose().p.z, 1.5f, 0.02f);
}

} // namespace
} // namespace ironfern::test
