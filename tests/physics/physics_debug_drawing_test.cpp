// What a physics world draws of itself: shapes by geometry type (meshes by their indices, height fields as grids
// around the observer), movers with their rings, actor colours by state after the render buffer's lines, and the
// hand-over of the three line objects.
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/mover.h"
#include "physics/physics_debug_drawing.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "scene/line_object.h"
#include "simulation_scope.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ironfern {
namespace physics_debug_drawing_test {

// Debug drawing is checked by what it appends to line objects: how many lines, in which colours,
// and at which end points. The geometry tests hand small in-memory PhysX meshes and height fields
// straight to draw_geometry with an observer matrix, and the mover test does the same through
// draw_mover. The world tests go through update and then render_debug, and read the result from
// the world's scene lines. Many checks index lines by position, so they rely on the order in which
// edges are emitted as well as on the totals.
constexpr u32 COLOUR = 0xff123456u;

// The object is built on the allocator, so the allocator has to stay declared first: members are
// constructed in this order and destroyed in reverse.
struct Lines {
    test::TestAllocator allocator{"physics_debug_drawing_test"};
    LineObject object{allocator, 0};
    u32 size() const { return object.lines.size(); }
};

// A flat field of rows x columns samples, all at height 2.
class FlatField final : public PxHeightField {
public:
    FlatField(PxU32 rows, PxU32 columns) : m_rows(rows), m_columns(columns) {}
    PxU32 getNbRows() const override { return m_rows; }
    PxU32 getNbColumns() const override { return m_columns; }
    PxHeightFieldFormat::Enum getFormat() const override { return PxHeightFieldFormat::eS16_TM; }
    PxU32 getSampleStride() const override { return 4; }
    PxReal getThickness() const override { return -1.0f; }
    PxReal getConvexEdgeThreshold() const override { return 0.0f; }
    PxHeightFieldFlags getFlags() const override { return {}; }
    PxU32 saveCells(void *, PxU32) const override { return 0; }
    bool modifySamples(PxI32, PxI32, const PxHeightFieldDesc &, bool) override { return false; }
    PxHeightFieldSample getSample(PxU32, PxU32) const override { return {}; }
    // The one source of a non-zero height, whatever the coordinates; getSample returns an empty
    // sample. With a height scale of 0.5 a grid point must therefore land at 2 * 0.5 = 1.
    PxReal getHeight(PxReal, PxReal) const override { return 2.0f; }
    PxU16 getTriangleMaterialIndex(PxU32) const override { return 0; }
    PxU32 getReferenceCount() const override { return 1; }
    // The fields live on the test's stack, so releasing one must not free it.
    void release() override {}
    const char *getConcreteTypeName() const override { return "flat field"; }

private:
    PxU32 m_rows, m_columns;
};

// Elements 12 to 14 take the translation and the rotation stays identity. The box helper further
// down also uses this to build actor poses.
Matrix4x4 observer_at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

TEST(PhysicsDebugDrawing, PrimitiveShapesAreDrawnByTheirLineShapes)
{
    const PxTransform pose(PxVec3(1, 2, 3));
    struct Case {
        const char *name;
        PxGeometryHolder geometry;
        u32 lines;
    };
    // Rounds to nearest: 20 * 0.866 = 17.32, plus 0.5 and floored gives 17. The sphere then
    // expects 60 + 102 = 162 lines and the capsule 10 + 2 * (60 + 85) = 300.
    const u32 small = u32(std::floor(20 * 0.866f + 0.5f));
    const Case cases[] = {
        {"box", PxBoxGeometry(1, 2, 3), 12},
        {"sphere", PxSphereGeometry(0.5f), 3 * 20 + 6 * small},
        {"capsule", PxCapsuleGeometry(0.5f, 1.0f), 10 + 2 * (3 * 20 + 5 * small)},
        {"plane", PxPlaneGeometry(), 0},
    };
    for (const Case &c : cases) {
        // A fresh line object for each case, since drawing appends and the counts would otherwise
        // add up.
        Lines lines;
        draw_geometry(c.geometry, pose, COLOUR, lines.object, Matrix4x4::identity());
        EXPECT_EQ(lines.size(), c.lines) << c.name;
        for (const Line &line : lines.object.lines)
            ASSERT_EQ(line.colour, COLOUR) << c.name;
    }
    // The capsule lies along the pose's x axis: its side lines run from x = 0 to x = 2.
    Lines capsule;
    draw_geometry(PxCapsuleGeometry(0.5f, 1.0f), pose, COLOUR, capsule.object, Matrix4x4::identity());
    EXPECT_NEAR(capsule.object.lines[0].from.x, 0.0f, 1e-5f);
    EXPECT_NEAR(capsule.object.lines[0].to.x, 2.0f, 1e-5f);
}

TEST(PhysicsDebugDrawing, ConvexPolygonsAreClosedOutlinesOfTheScaledHull)
{
    // A square face and a triangle over five vertices; the second polygon names a vertex the hull lacks on one edge.
    class Hull final : public PxConvexMesh {
    public:
        PxU32 getNbVertices() const override { return 5; }
        const PxVec3 *getVertices() const override { return points; }
        PxU32 getNbPolygons() const override { return 3; }
        bool getPolygonData(PxU32 i, PxHullPolygon &out) const override
        {
            // Keeps the index within the three-entry tables below.
            if (i >= 3)
                return false;
            // Each base is the offset of a polygon's first entry in the index buffer: polygon 0
            // reads 0, 1, 2, 3, polygon 1 reads 0, 1, 4 and polygon 2 reads 4, 9. Index 9 is
            // beyond the five vertices.
            const PxU16 counts[3] = {4, 3, 2}, bases[3] = {0, 4, 7};
            out.mNbVerts = counts[i];
            out.mIndexBase = bases[i];
            return true;
        }
        const PxU8 *getIndexBuffer() const override { return indices; }
        void getMassInformation(PxReal &, PxMat33 &, PxVec3 &) const override {}
        PxBounds3 getLocalBounds() const override { return {{0, 0, 0}, {1, 1, 1}}; }
        PxU32 getReferenceCount() const override { return 1; }
        void release() override {}
        const char *getConcreteTypeName() const override { return "hull"; }
        // Vertex 4 is the only one off the z = 0 plane, which lets a z coordinate identify it in
        // the checks below.
        PxVec3 points[5] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}};
        PxU8 indices[9] = {0, 1, 2, 3, 0, 1, 4, 4, 9};
    } hull;
    Lines lines;
    // The mesh scale applies before the pose: vertex 1 at x = 1 becomes 2 and then 12, while
    // vertex 0 stays at the pose's x = 10.
    draw_geometry(PxConvexMeshGeometry(&hull, PxMeshScale(2.0f)), PxTransform(PxVec3(10, 0, 0)), COLOUR,
                  lines.object, Matrix4x4::identity());
    // Both edges of the two-index polygon, 4 to 9 and 9 to 4, touch the missing vertex, so it adds
    // nothing to the 4 + 3.
    ASSERT_EQ(lines.size(), 4u + 3u) << "the broken polygon's edges are skipped";
    // Twelve bytes are the three floats of a position. Bitwise equality holds only if both edges
    // use the same transformed vertex; the modulo joins the fourth edge back to the first.
    for (u32 k = 0; k < 4; ++k)
        EXPECT_EQ(std::memcmp(&lines.object.lines[k].to, &lines.object.lines[(k + 1) % 4].from, 12), 0) << k;
    EXPECT_FLOAT_EQ(lines.object.lines[0].from.x, 10.0f);
    EXPECT_FLOAT_EQ(lines.object.lines[0].to.x, 12.0f);
    EXPECT_FLOAT_EQ(lines.object.lines[6].from.z, 2.0f);
    EXPECT_EQ(std::memcmp(&lines.object.lines[6].to, &lines.object.lines[4].from, 12), 0);
}

TEST(PhysicsDebugDrawing, TriangleMeshesAreReadByTheirIndexSize)
{
    class Mesh final : public PxTriangleMesh {
    public:
        explicit Mesh(bool short_indices) : shorts(short_indices) {}
        PxU32 getNbVertices() const override { return 4; }
        const PxVec3 *getVertices() const override { return points; }
        PxU32 getNbTriangles() const override { return 3; }
        // The table returned here and the flag returned below must follow the same bool. Reading
        // the 32-bit table as 16-bit values on a little-endian machine would give 0, 0, 1, 0, 2, 0
        // and so on, which are different triangles.
        const void *getTriangles() const override { return shorts ? static_cast<const void *>(small) : large; }
        PxTriangleMeshFlags getTriangleMeshFlags() const override
        {
            return shorts ? PxTriangleMeshFlags(PxTriangleMeshFlag::e16_BIT_INDICES) : PxTriangleMeshFlags();
        }
        PxU16 getTriangleMaterialIndex(PxU32) const override { return 0xffff; }
        PxBounds3 getLocalBounds() const override { return {}; }
        PxU32 getReferenceCount() const override { return 1; }
        void release() override {}
        const char *getConcreteTypeName() const override { return "mesh"; }
        bool shorts;
        PxVec3 points[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        PxU16 small[9] = {0, 1, 2, 0, 2, 3, 0, 3, 7}; // the last triangle reaches past the vertices
        PxU32 large[9] = {0, 1, 2, 0, 2, 3, 0, 3, 70000};
    };
    for (const bool shorts : {true, false}) {
        Mesh mesh(shorts);
        Lines lines;
        draw_geometry(PxTriangleMeshGeometry(&mesh), PxTransform(), COLOUR, lines.object, Matrix4x4::identity());
        // Two valid triangles give 2 * 3 lines. The third, 0, 3, 7 or 0, 3, 70000, is dropped
        // whole although its edge 0 to 3 has valid ends, unlike the hull, where edges are skipped
        // singly.
        ASSERT_EQ(lines.size(), 6u) << shorts;
        EXPECT_FLOAT_EQ(lines.object.lines[4].from.y, 1.0f) << shorts; // second triangle: 2 to 3
        EXPECT_FLOAT_EQ(lines.object.lines[4].to.z, 1.0f) << shorts;
    }
}

TEST(PhysicsDebugDrawing, HeightFieldsAreGridsAroundAFiniteObserver)
{
    const PxTransform pose(PxVec3(0, 0, 0));
    FlatField small(10, 10);
    // The scales are height, row and column in that order, so neighbouring samples lie one unit
    // apart.
    const PxHeightFieldGeometry geometry(&small, {}, 0.5f, 1.0f, 1.0f);
    Lines lines;
    draw_geometry(geometry, pose, COLOUR, lines.object, observer_at(0, 0, 0));
    // Coarse with a step of 1 (not 10 / 32 = 0, which would never end) and fine around the observer: 9 x 9 cells
    // of three lines each, twice.
    EXPECT_EQ(lines.size(), 2u * 9u * 9u * 3u);
    EXPECT_FLOAT_EQ(lines.object.lines[0].from.y, 1.0f) << "height 2 x height scale";
    EXPECT_FLOAT_EQ(lines.object.lines[0].to.x, 1.0f);

    // One non-finite coordinate is enough to suppress the whole field, the coarse grid included,
    // even though y and z are finite.
    for (const f32 bad : {std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity()}) {
        Lines none;
        draw_geometry(geometry, pose, COLOUR, none.object, observer_at(bad, 0, 0));
        EXPECT_EQ(none.size(), 0u);
    }

    // A large field: 32 x 32 coarse cells of 10 samples, and the 50 x 50 samples beside an observer in a corner.
    FlatField large(321, 321);
    Lines grid;
    // The observer sits just outside the field, which spans 0 to 320 on x and z. The coarse step
    // is 321 / 32 = 10, giving 32 * 32 * 3 = 3072 lines; the fine part adds 200 * 200 * 3 =
    // 120000, for 123072 in all.
    draw_geometry(PxHeightFieldGeometry(&large, {}, 1.0f, 1.0f, 1.0f), pose, COLOUR, grid.object,
                  observer_at(-5.0f, 0.0f, -5.0f));
    EXPECT_EQ(grid.size(), 32u * 32u * 3u + 200u * 200u * 3u);
}

TEST(PhysicsDebugDrawing, MoverRingsShrinkBySteps)
{
    test::SimulationScope scope;
    PhysicsWorldSettings settings;
    auto *world = static_cast<SimulatedPhysicsWorld *>(scope.sdk->create_world(scope.lines, &settings));
    ASSERT_NE(world, nullptr);
    struct Case {
        f32 radius;
        u32 rings;
    };
    // The ring count must follow the radius: one ring of 40 lines for 0.05, five rings or 200
    // lines for 0.45.
    for (const Case c : {Case{0.05f, 1}, Case{0.45f, 5}}) {
        MoverDescription description;
        description.radius = c.radius;
        description.height = 2.0f;
        // The mover refers to the world, so it is scoped to the loop body and gone before
        // destroy_world runs.
        Mover mover(*world, description, {1.0f, 2.0f, 3.0f}, nullptr);
        Lines lines;
        draw_mover(mover, lines.object);
        std::vector<Line> rings;
        u32 capsule = 0, skin = 0, marks = 0;
        for (const Line &line : lines.object.lines) {
            capsule += line.colour == physics_debug_colour::MOVER_CAPSULE;
            skin += line.colour == physics_debug_colour::MOVER_SKIN;
            marks += line.colour == physics_debug_colour::MOVER_MARKS;
            // This mover has been constructed but never moved, so its rings are expected in the
            // not-standing colour, which also separates them from the other parts.
            if (line.colour == physics_debug_colour::MOVER_NOT_STANDING)
                rings.push_back(line);
        }
        EXPECT_GT(capsule, 0u);
        EXPECT_EQ(capsule, skin);
        // The marks do not depend on the radius: 21 lines in both cases.
        EXPECT_EQ(marks, 2u + 19u);
        ASSERT_EQ(rings.size(), 40u * c.rings) << c.radius;
        // Subtracts the mover's x and y of 1 and 2 to get the ring's horizontal radius. The first
        // ring is the widest, at twice the mover's radius: 0.9 for 0.45.
        const f32 first = std::hypot(rings[0].from.x - 1.0f, rings[0].from.y - 2.0f);
        EXPECT_NEAR(first, 2.0f * c.radius, 1e-5f);
        EXPECT_FLOAT_EQ(rings[0].from.z, 3.0f) << "at the foot";
        mover.release_caches();
    }
    scope.sdk->destroy_world(world);
}

// The scope is a base class, so its sdk and lines exist before the world is created and outlive
// its destruction. The settings member is likewise initialised before the constructor body passes
// its address.
class PhysicsDebugWorldTest : public ::testing::Test, protected test::SimulationScope {
protected:
    PhysicsDebugWorldTest() { world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings)); }
    ~PhysicsDebugWorldTest() override { sdk->destroy_world(world); }

    // Creates a unit cube, which draws as 12 lines, and returns null on failure. The shape info
    // comes from the world's allocator; if creation fails it still belongs to this helper and is
    // deleted here, otherwise it is left with the actor.
    Actor *box(u32 flags, const Vector3 &at)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        description.add_box_shape({0.5f, 0.5f, 0.5f}, PhysicsMaterial{}, ShapeTemplate{});
        description.actor_template.flags = flags;
        Matrix4x4 pose = observer_at(at.x, at.y, at.z);
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0u);
        Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0, 0);
        if (!actor)
            world->allocator().make_delete(info);
        return actor;
    }
    // Gives one entry per line in drawing order, as a copy, so the result stays usable after a
    // later update resets the scene lines.
    std::vector<u32> colours() const
    {
        std::vector<u32> out;
        for (const Line &line : world->scene_lines()->lines)
            out.push_back(line.colour);
        return out;
    }

    PhysicsWorldSettings settings;
    SimulatedPhysicsWorld *world = nullptr;
};

TEST_F(PhysicsDebugWorldTest, ActorsAreDrawnInTheirStatesColoursWhileASwitchAsks)
{
    // Without gravity, and with gaps of at least four units between the boxes, nothing falls or
    // touches, so no contact can wake the sleeper.
    world->set_gravity({0, 0, 0});
    ASSERT_NE(box(0x00, {0, 0, -5}), nullptr);
    ASSERT_NE(box(0x01, {0, 0, 0}), nullptr);
    ASSERT_NE(box(0x01 | 0x02, {5, 0, 0}), nullptr);
    // Created with the same flags as the second box; only putToSleep below sets it apart, so the
    // colour has to come from the live sleep state.
    Actor *sleeper = box(0x01, {10, 0, 0});
    ASSERT_NE(sleeper, nullptr);

    world->update(1.0f / 60.0f);
    world->render_debug();
    // The simulation keeps no visualisation of its own (its render buffer stays empty), so the actors' lines are
    // all there is.
    const u32 buffered = colours().size();
    EXPECT_EQ(buffered, 0u) << "no actors while the switches are off";

    sdk->set_debug_switch(SimulatedPhysicsSdk::DRAW_ACTORS, true);
    sleeper->rigid->is<PxRigidDynamic>()->putToSleep();
    world->update(1.0f / 60.0f);
    world->render_debug();
    const std::vector<u32> drawn = colours();
    ASSERT_EQ(drawn.size(), buffered + 4u * 12u);
    std::vector<u32> actor_colours;
    // Takes the lines in blocks of 12, one per box, and requires a single colour within each
    // block. This needs a box's lines to be contiguous.
    for (u32 i = buffered; i < drawn.size(); i += 12) {
        for (u32 k = 1; k < 12; ++k)
            ASSERT_EQ(drawn[i + k], drawn[i]);
        actor_colours.push_back(drawn[i]);
    }
    // Sorting both lists makes the check independent of the order in which actors are drawn, while
    // still requiring each state's colour exactly once.
    std::sort(actor_colours.begin(), actor_colours.end());
    std::vector<u32> expected = {SimulatedPhysicsWorld::OTHER_ACTOR_COLOUR, SimulatedPhysicsWorld::DYNAMIC_AWAKE_COLOUR,
                                 SimulatedPhysicsWorld::KINEMATIC_AWAKE_COLOUR,
                                 SimulatedPhysicsWorld::DYNAMIC_SLEEPING_COLOUR};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actor_colours, expected);

    // The world's own switch draws them as well; the next update starts the lines afresh.
    sdk->set_debug_switch(SimulatedPhysicsSdk::DRAW_ACTORS, false);
    // The SDK switch is off by now, so these lines can come only from the world's own flag.
    world->set_debug_draw(true);
    world->update(1.0f / 60.0f);
    world->render_debug();
    EXPECT_EQ(colours().size(), buffered + 4u * 12u);
}

TEST_F(PhysicsDebugWorldTest, DebugLinesAreHandedOverSceneRaysOverlapsInOrder)
{
    // The fixture's address serves purely as a recognisable pointer value. It is no real render
    // world and must not be dereferenced; the test only checks that it is passed through
    // unchanged.
    RenderWorldProxy *render_world = reinterpret_cast<RenderWorldProxy *>(this);
    world->draw_debug_lines(*render_world);
    // All three objects are handed over even though nothing was updated or drawn, so empty ones
    // are not skipped. The assertion also guards the indexing below.
    ASSERT_EQ(lines.dispatched.size(), 3u);
    EXPECT_EQ(lines.dispatched[0].second, world->scene_lines());
    EXPECT_EQ(lines.dispatched[1].second, world->ray_lines());
    EXPECT_EQ(lines.dispatched[2].second, world->overlap_lines());
    for (const auto &d : lines.dispatched)
        EXPECT_EQ(d.first, render_world);
}

} // namespace physics_debug_drawing_test
} // namespace ironfern
