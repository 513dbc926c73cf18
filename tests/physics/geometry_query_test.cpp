// The geometry under movers: single-geometry sweeps and penetrations against known distances and normals,
// single-sided triangle sweeps, the touched-geometry cache (what it gathers, when it is rebuilt) and the two walks
// over it (nearest sweep hit, deepest overlap).
#include "mover_world_fixture.h"
#include "physics/geometry_query.h"

#include <cstring>

namespace ironfern {
namespace geometry_query_test {

using namespace test;

// Checks the geometry code at three levels: PhysX queries on single shapes and triangles, the
// triangle listings of convex meshes and height fields, and TouchedGeometryCache, a flat stream of
// u32 words holding one record per touched shape. The walks over the cache, sweep_capsule and
// find_deepest_overlap, are tested on records written by hand with put_record. The last test lets
// update_touched_geometry fill the stream from a simulated world and reads it back. Distances and
// normals are compared within this tolerance.
constexpr f32 TOLERANCE = 1e-3f;

// The mover's capsule: radius 0.5, cylinder 1, standing along z at the origin.
const PxCapsuleGeometry CAPSULE(0.5f, 0.5f);
// PhysX capsules lie along their local x axis, so the pose has to turn x onto z to stand the
// capsule up. Without the rotation it would reach 1 along x and only 0.5 along z, and the
// distances below would not hold.
PxTransform capsule_at(const PxVec3 &p)
{
    return PxTransform(p, rotation_from_x({0, 0, 1}));
}

void expect_near(const PxVec3 &a, const PxVec3 &b, const char *what)
{
    EXPECT_NEAR(a.x, b.x, TOLERANCE) << what;
    EXPECT_NEAR(a.y, b.y, TOLERANCE) << what;
    EXPECT_NEAR(a.z, b.z, TOLERANCE) << what;
}

// PxGeometryHolder keeps any geometry kind by value, so one table can mix spheres, boxes and
// capsules; any() gives back the base reference that the queries take.
struct Target {
    const char *name;
    PxGeometryHolder geometry;
    PxTransform pose;
};

// PxQuat takes radians, hence the conversion. At 45 degrees a box shows an edge to the sweep, and
// at 90 degrees a capsule lies along y, across the path.
PxTransform turned_about_z(const PxVec3 &p, f32 degrees)
{
    return PxTransform(p, PxQuat(degrees * 3.14159265f / 180.0f, PxVec3(0, 0, 1)));
}

TEST(GeometryQueryTest, CapsuleSweepsAgainstEachConvexKindStopAtTheTouchWithTheSurfaceNormal)
{
    struct Case {
        Target target;
        PxVec3 direction;
        bool hit;
        f32 distance;
        PxVec3 normal;
    };
    // The distance is the travel until the surfaces touch. The sphere gives 3 - 0.5 - 0.5 = 2, and
    // the turned box puts its half diagonal of 0.7071 in front, so 3 - 0.7071 - 0.5 = 1.7929.
    // Downwards the capsule reaches 1 below its centre and the box top is at -2.5, which leaves
    // 1.5. The sphere at x = 9 would need a travel of 8, more than the reach of 5.
    const Case cases[] = {
        {{"sphere ahead", PxSphereGeometry(0.5f), PxTransform(PxVec3(3, 0, 0))}, {1, 0, 0}, true, 2.0f, {-1, 0, 0}},
        {{"box ahead", PxBoxGeometry(0.5f, 1, 1), PxTransform(PxVec3(3, 0, 0))}, {1, 0, 0}, true, 2.0f, {-1, 0, 0}},
        {{"box turned to show an edge", PxBoxGeometry(0.5f, 0.5f, 0.5f), turned_about_z({3, 0, 0}, 45)},
         {1, 0, 0},
         true,
         3.0f - 0.70710678f - 0.5f,
         {-1, 0, 0}},
        {{"capsule across the path", PxCapsuleGeometry(0.25f, 1), turned_about_z({3, 0, 0}, 90)},
         {1, 0, 0},
         true,
         2.25f,
         {-1, 0, 0}},
        {{"box below", PxBoxGeometry(1, 1, 0.5f), PxTransform(PxVec3(0, 0, -3))}, {0, 0, -1}, true, 1.5f, {0, 0, 1}},
        {{"sphere passed by", PxSphereGeometry(0.5f), PxTransform(PxVec3(3, 2, 0))}, {1, 0, 0}, false, 0, {}},
        {{"sphere beyond the reach", PxSphereGeometry(0.5f), PxTransform(PxVec3(9, 0, 0))}, {1, 0, 0}, false, 0, {}},
    };
    for (const Case &c : cases) {
        PxSweepHit hit;
        const bool found = PxGeometryQuery::sweep(c.direction, 5.0f, CAPSULE, capsule_at({0, 0, 0}),
                                                  c.target.geometry.any(), c.target.pose, hit);
        ASSERT_EQ(found, c.hit) << c.target.name;
        if (!found)
            continue;
        EXPECT_NEAR(hit.distance, c.distance, TOLERANCE) << c.target.name;
        expect_near(hit.normal, c.normal, c.target.name);
        // The touching point lies on the capsule where it stopped.
        const PxTransform stopped = capsule_at(c.direction * hit.distance);
        PxVec3 direction;
        f32 depth = 0.0f;
        // A sphere of radius 0.01 stands for the hit point. On the capsule's surface it sinks in
        // by about 0.01, so a depth above 0.02 means the point lies more than 0.01 inside.
        EXPECT_FALSE(PxGeometryQuery::computePenetration(direction, depth, CAPSULE, stopped, PxSphereGeometry(0.01f),
                                                         PxTransform(hit.position)) &&
                     depth > 0.02f)
            << c.target.name;
    }
}

TEST(GeometryQueryTest, PenetrationsGiveTheDepthAndTheWayOutAndTouchingIsNoOverlap)
{
    struct Case {
        Target target;
        bool overlap;
        f32 depth;
        PxVec3 direction;
    };
    // For round shapes the depth is the sum of the radii less the distance: 0.5 + 0.5 - 0.8 = 0.2.
    // The box under the foot has its top at -0.9 while the capsule ends at -1, so 0.1. The
    // direction is the way the capsule, the first geometry, must move to get free, so it points
    // away from the target. At a distance of exactly 1 the depth is 0, which counts as no overlap.
    const Case cases[] = {
        {{"sphere", PxSphereGeometry(0.5f), PxTransform(PxVec3(0.8f, 0, 0))}, true, 0.2f, {-1, 0, 0}},
        {{"box", PxBoxGeometry(1, 1, 1), PxTransform(PxVec3(1.2f, 0, 0))}, true, 0.3f, {-1, 0, 0}},
        {{"parallel capsule", PxCapsuleGeometry(0.5f, 0.5f), capsule_at({0, 0.6f, 0})}, true, 0.4f, {0, -1, 0}},
        {{"box under the foot", PxBoxGeometry(2, 2, 0.5f), PxTransform(PxVec3(0, 0, -1.4f))}, true, 0.1f, {0, 0, 1}},
        {{"sphere apart", PxSphereGeometry(0.5f), PxTransform(PxVec3(2, 0, 0))}, false, 0, {}},
        {{"sphere touching", PxSphereGeometry(0.5f), PxTransform(PxVec3(1, 0, 0))}, false, 0, {}},
    };
    for (const Case &c : cases) {
        PxVec3 direction;
        f32 depth = 0.0f;
        const bool found = PxGeometryQuery::computePenetration(direction, depth, CAPSULE, capsule_at({0, 0, 0}),
                                                               c.target.geometry.any(), c.target.pose);
        ASSERT_EQ(found, c.overlap) << c.target.name;
        if (!found)
            continue;
        EXPECT_NEAR(depth, c.depth, TOLERANCE) << c.target.name;
        expect_near(direction, c.direction, c.target.name);
    }
}

TEST(GeometryQueryTest, TriangleSweepsHitFrontFacesOnlyUnlessDoubleSidedAndNameTheNearestTriangle)
{
    // Two walls across +x: the far one at x = 4 listed first, the near one at x = 2; both face -x.
    const PxTriangle facing[2] = {{{4, -5, -5}, {4, -5, 5}, {4, 5, -5}}, {{2, -5, -5}, {2, -5, 5}, {2, 5, -5}}};
    // This is the near wall with its last two vertices swapped, which turns its normal to +x, so a
    // sweep along +x meets its back.
    const PxTriangle away[1] = {{{2, -5, -5}, {2, 5, -5}, {2, -5, 5}}};
    PxSweepHit hit;
    // The near wall is touched after 2 - 0.5 = 1.5. Its index is 1, so the answer follows distance
    // and not the order of the array.
    ASSERT_TRUE(PxMeshQuery::sweep({1, 0, 0}, 10.0f, CAPSULE, capsule_at({0, 0, 0}), 2, facing, hit));
    EXPECT_NEAR(hit.distance, 1.5f, TOLERANCE);
    EXPECT_EQ(hit.faceIndex, 1u);
    expect_near(hit.normal, {-1, 0, 0}, "front face");
    EXPECT_FALSE(PxMeshQuery::sweep({1, 0, 0}, 10.0f, CAPSULE, capsule_at({0, 0, 0}), 1, away, hit));
    // The last argument makes the triangles double sided. The three before it are hit flags,
    // cached index and inflation, spelled out only to reach it.
    ASSERT_TRUE(PxMeshQuery::sweep({1, 0, 0}, 10.0f, CAPSULE, capsule_at({0, 0, 0}), 1, away, hit,
                                   PxHitFlags(PxHitFlag::eDEFAULT), nullptr, 0.0f, true));
    EXPECT_NEAR(hit.distance, 1.5f, TOLERANCE);
}

TEST(GeometryQueryTest, ConvexHullFacesWindOutwards)
{
    // The hull's triangles are what movers collide with: a face wound inwards would be culled by the sweeps.
    class Cube final : public PxConvexMesh {
    public:
        PxU32 getNbVertices() const override { return 8; }
        const PxVec3 *getVertices() const override { return points; }
        // The stub reports no polygons and no index buffer, so the faces have to be worked out
        // from its corner points.
        PxU32 getNbPolygons() const override { return 0; }
        bool getPolygonData(PxU32, PxHullPolygon &) const override { return false; }
        const PxU8 *getIndexBuffer() const override { return nullptr; }
        void getMassInformation(PxReal &, PxMat33 &, PxVec3 &) const override {}
        PxBounds3 getLocalBounds() const override { return {{-1, -1, -1}, {1, 1, 1}}; }
        PxU32 getReferenceCount() const override { return 1; }
        void release() override {}
        const char *getConcreteTypeName() const override { return "cube"; }
        PxVec3 points[8] = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                            {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
    } cube;
    const PxTransform pose(PxVec3(5, 0, 0));
    PxTriangle triangles[32];
    const PxU32 count = PxConvexMeshTriangles(PxConvexMeshGeometry(&cube), pose, triangles, 32);
    // Six square faces of two triangles each.
    ASSERT_EQ(count, 12u);
    for (PxU32 i = 0; i < count; ++i) {
        const PxVec3 centre = (triangles[i].verts[0] + triangles[i].verts[1] + triangles[i].verts[2]) * (1.0f / 3);
        // The line from the cube's centre to a face's centre points outwards, so a positive dot
        // product means the normal does too. The pose's position is taken off because the
        // triangles come out in world space.
        EXPECT_GT(triangles[i].normal().dot(centre - pose.p), 0.0f) << "triangle " << i;
    }
}

TEST(GeometryQueryTest, HeightFieldTrianglesCoverTheCellsFacingUpWithEitherDiagonal)
{
    // 3 x 3 samples; the first cell's flag picks the other diagonal.
    class Field final : public PxHeightField {
    public:
        PxU32 getNbRows() const override { return 3; }
        PxU32 getNbColumns() const override { return 3; }
        PxHeightFieldFormat::Enum getFormat() const override { return PxHeightFieldFormat::eS16_TM; }
        PxU32 getSampleStride() const override { return sizeof(PxHeightFieldSample); }
        PxReal getThickness() const override { return -1.0f; }
        PxReal getConvexEdgeThreshold() const override { return 0.0f; }
        PxHeightFieldFlags getFlags() const override { return {}; }
        PxU32 saveCells(void *, PxU32) const override { return 0; }
        bool modifySamples(PxI32, PxI32, const PxHeightFieldDesc &, bool) override { return false; }
        PxHeightFieldSample getSample(PxU32 row, PxU32 column) const override
        {
            PxHeightFieldSample s;
            s.height = PxI16(row + column);
            // The top bit of materialIndex0 is the height field's tessellation flag, and setting
            // it for sample (0, 0) alone changes the diagonal of just that cell.
            s.materialIndex0 = row == 0 && column == 0 ? 0x80 : 0;
            return s;
        }
        PxReal getHeight(PxReal, PxReal) const override { return 0.0f; }
        PxU16 getTriangleMaterialIndex(PxU32) const override { return 0; }
        PxU32 getReferenceCount() const override { return 1; }
        void release() override {}
        const char *getConcreteTypeName() const override { return "field"; }
    } field;
    // The scales are height, row and column in that order. Rows run along x and columns along z,
    // so sample (1, 1) with height 2 lands at (2, 1, 2).
    const PxHeightFieldGeometry geometry(&field, {}, 0.5f, 2.0f, 2.0f);
    const PxTransform pose(PxVec3(0, 0, 0));
    PxU32 found[16];
    // Starts as true so that the check below proves the call clears it.
    bool overflow = true;
    // The box holds the whole 4 x 4 field, so both triangles of its four cells must be listed, 8
    // in all.
    const PxU32 count =
        PxMeshQuery::findOverlapHeightField(PxBoxGeometry(10, 10, 10), pose, geometry, pose, found, 16, 0, overflow);
    ASSERT_EQ(count, 8u);
    EXPECT_FALSE(overflow);
    f32 area = 0.0f;
    for (PxU32 i = 0; i < count; ++i) {
        PxTriangle t;
        PxMeshQuery::getTriangle(geometry, pose, found[i], t);
        const PxVec3 n = (t.verts[1] - t.verts[0]).cross(t.verts[2] - t.verts[0]);
        EXPECT_GT(n.y, 0.0f) << "triangle " << found[i];
        // Half the y part of the cross product is the area seen from above, whatever the slope, so
        // the sum must be 4 x 4 = 16.
        area += 0.5f * std::fabs(n.y); // projected on the x-z plane
    }
    EXPECT_NEAR(area, 16.0f, 1e-4f) << "the two cells by two of 2 x 2 are covered once";
    // Both triangles of a cell hold the ends of its diagonal: (0, 0)-(1, 1) in the flagged first cell, (0, 1)-(1, 0)
    // in the next one.
    const auto holds = [&](PxU32 index, const PxVec3 &a, const PxVec3 &b) {
        PxTriangle t;
        PxMeshQuery::getTriangle(geometry, pose, index, t);
        // Exact comparison works here because small whole heights times 0.5 and whole steps of 2
        // have no rounding error.
        const auto has = [&](const PxVec3 &p) { return t.verts[0] == p || t.verts[1] == p || t.verts[2] == p; };
        return has(a) && has(b);
    };
    for (PxU32 index : {0u, 1u})
        EXPECT_TRUE(holds(index, {0, 0, 0}, {2, 1, 2})) << index;
    // Indices run two to a cell, so 2 and 3 belong to row 0, column 1. Its diagonal joins sample
    // (0, 2), which is (0, 1, 4), to sample (1, 1), which is (2, 1, 2).
    for (PxU32 index : {2u, 3u})
        EXPECT_TRUE(holds(index, {0, 1, 4}, {2, 1, 2})) << index;
    overflow = false;
    // Six triangles are left after skipping two, but the buffer takes three, so the call fills it
    // and reports an overflow.
    EXPECT_EQ(
        PxMeshQuery::findOverlapHeightField(PxBoxGeometry(10, 10, 10), pose, geometry, pose, found, 3, 2, overflow),
        3u);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(found[0], 2u) << "listing resumes after the skipped ones";
}

// Appends a record by hand: header, then body words.
void put_record(TouchedGeometryCache &cache, TouchedKind kind, const PxVec3 &origin, u64 object,
                std::initializer_list<f32> floats, std::initializer_list<u32> words = {})
{
    // Copies the bits of the float into a word. A plain conversion to u32 would lose the fraction
    // and the sign.
    auto put = [&](f32 v) {
        u32 w;
        std::memcpy(&w, &v, 4);
        cache.stream.push_back(w);
    };
    // The header takes six words: kind, three for the origin, then the object with its low half
    // first. touched_origin and touched_object read the same places, so this order has to match
    // theirs.
    cache.stream.push_back(kind);
    put(origin.x);
    put(origin.y);
    put(origin.z);
    cache.stream.push_back(u32(object));
    cache.stream.push_back(u32(object >> 32));
    // Triangle records pass only words, the number of triangles and the first index into
    // cache.triangles, and sphere records pass only floats, the relative centre and the radius.
    for (u32 w : words)
        cache.stream.push_back(w);
    for (f32 v : floats)
        put(v);
}

TEST(GeometryQueryTest, WalksTakeTheNearestHitAndTheFirstOfTheDeepestOverlapsInWorldCoordinates)
{
    ProxyAllocator allocator{"geometry_query_test", *default_allocator(), 1};
    TouchedGeometryCache cache(allocator);
    const PxVec3 origin(10, 0, 0);
    // An empty triangle run first: it must neither hit nor overlap.
    put_record(cache, TOUCHED_TRIANGLES, origin, 1, {}, {0, 0});
    // Spheres relative to the origin: world x = 13 (far), 12 (near), and two equally deep overlaps of a capsule
    // at world (10, 5, 0).
    put_record(cache, TOUCHED_SPHERE, origin, 2, {3, 0, 0, 0.5f});
    put_record(cache, TOUCHED_SPHERE, origin, 3, {2, 0, 0, 0.5f});
    put_record(cache, TOUCHED_SPHERE, origin, 4, {0.8f, 5, 0, 0.5f});
    put_record(cache, TOUCHED_SPHERE, origin, 5, {-0.8f, 5, 0, 0.5f});
    // A walk steps from record to record by the word count of each kind, so a record written too
    // long or too short would misalign all those after it.
    ASSERT_EQ(cache.stream.size(), TOUCHED_RECORD_WORDS[TOUCHED_TRIANGLES] + 4 * TOUCHED_RECORD_WORDS[TOUCHED_SPHERE]);

    SweepContact contact;
    // The distance goes in as the reach and comes out as the travel to the hit, so it must be set
    // again before each sweep.
    contact.distance = 10.0f;
    u32 remembered = 0;
    // From x = 9 the capsule meets the sphere at world x = 12 when its centre is at 11, a travel
    // of 2, with the touch at 12 - 0.5 = 11.5. The farther sphere stands earlier in the stream and
    // must not win.
    ASSERT_TRUE(sweep_capsule(cache, 0.5f, 1.0f, {0, 0, 1}, {9, 0, 0}, {1, 0, 0}, contact, remembered));
    EXPECT_EQ(touched_object(contact.record), 3u);
    EXPECT_NEAR(contact.distance, 2.0f, TOLERANCE);
    expect_near(contact.point, {11.5f, 0, 0}, "nearest hit point");

    // A shorter reach than any hit finds nothing; a start already touching is no hit either.
    contact.distance = 1.0f;
    EXPECT_FALSE(sweep_capsule(cache, 0.5f, 1.0f, {0, 0, 1}, {9, 0, 0}, {1, 0, 0}, contact, remembered));
    contact.distance = 10.0f;
    EXPECT_FALSE(sweep_capsule(cache, 0.5f, 1.0f, {0, 0, 1}, {10, 5, 0}, {0, 1, 0}, contact, remembered));

    // Both spheres at y = 5 are 0.8 away, so each gives 0.5 + 0.5 - 0.8 = 0.2. Object 4 is at
    // world x = 10.8, so its nearest surface point is at 10.3 and the way out is -x.
    ASSERT_TRUE(find_deepest_overlap(cache, 0.5f, 1.0f, {0, 0, 1}, {10, 5, 0}, contact));
    EXPECT_EQ(touched_object(contact.record), 4u) << "equal depths: the first record wins";
    EXPECT_NEAR(contact.distance, 0.2f, TOLERANCE);
    expect_near(contact.normal, {-1, 0, 0}, "overlap normal");
    expect_near(contact.point, {10.3f, 5, 0}, "overlap point on the sphere");
    EXPECT_FALSE(find_deepest_overlap(cache, 0.5f, 1.0f, {0, 0, 1}, {10, -5, 0}, contact));
}

TEST(GeometryQueryTest, CapsuleOverlapsTrianglesByTheShortestWayOut)
{
    ProxyAllocator allocator{"geometry_query_test", *default_allocator(), 1};
    TouchedGeometryCache cache(allocator);
    // A floor triangle at z = 0 (relative to origin (0, 0, 1)) and a wall triangle at x = 0.7 facing -x.
    cache.triangles.push_back({{-5, -5, 0}, {5, -5, 0}, {-5, 5, 0}});
    // The wall is far larger than the capsule so that the test position meets its face and not an
    // edge.
    cache.triangles.push_back({{0.7f, -50, -10}, {0.7f, -50, 90}, {0.7f, 50, -10}});
    // One triangle starting at index 0, the floor; the next record is one triangle starting at
    // index 1, the wall. Separate objects show which of them was chosen.
    put_record(cache, TOUCHED_TRIANGLES, {0, 0, 1}, 7, {}, {1, 0});
    put_record(cache, TOUCHED_TRIANGLES, {0, 0, 1}, 8, {}, {1, 1});
    struct Case {
        const char *name;
        PxVec3 centre;
        bool overlap;
        u64 object;
        f32 depth;
        PxVec3 normal;
    };
    // The floor is at world z = 1 after adding the origin. A centre at 1.9 puts the foot at 0.9, a
    // depth of 0.1. At x = 0.4 the capsule reaches 0.9, which is 0.2 past the wall at 0.7, while
    // its foot at z = 3 is clear of the floor.
    const Case cases[] = {
        {"sunk in the floor", {-2, 0, 1.9f}, true, 7, 0.1f, {0, 0, 1}},
        {"deeper in the wall", {0.4f, 0, 4}, true, 8, 0.2f, {-1, 0, 0}},
        {"clear of both", {-2, 0, 3}, false, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SweepContact contact;
        ASSERT_EQ(find_deepest_overlap(cache, 0.5f, 1.0f, {0, 0, 1}, c.centre, contact), c.overlap) << c.name;
        if (!c.overlap)
            continue;
        EXPECT_EQ(touched_object(contact.record), c.object) << c.name;
        EXPECT_NEAR(contact.distance, c.depth, TOLERANCE) << c.name;
        expect_near(contact.normal, c.normal, c.name);
    }
}

class TouchedGeometryTest : public MoverWorldFixture {
protected:
    // Returns true to keep a shape. Only a shape whose Actor belongs to the given unit gets false;
    // one with no Actor in userData is kept.
    static bool refuse_unit(void *unit, const PxShape *shape)
    {
        const auto *actor = static_cast<const Actor *>(shape->getActor()->userData);
        return !actor || actor->unit != unit;
    }
};

TEST_F(TouchedGeometryTest, GathersStaticShapesOncePerRegionAndRefreshesDynamicShapesAndMovers)
{
    // A made-up address that serves as an identity: refuse_unit compares it and does not read
    // through it.
    Unit *own = reinterpret_cast<Unit *>(0x1000);
    Body box;
    box.at = {1, 0, 0};
    ASSERT_NE(create(box), nullptr);
    Body trigger = box;
    trigger.shape_flags = SHAPE_TRIGGER;
    ASSERT_NE(create(trigger), nullptr);
    // This body and the trigger share the plain box's position, so only the filter rules can
    // account for their absence from the stream.
    Body mine = box;
    mine.unit = own;
    ASSERT_NE(create(mine), nullptr);
    Body sphere;
    sphere.kind = SHAPE_SPHERE;
    sphere.size = {0.5f, 0, 0};
    sphere.at = {-1, 0, 0};
    sphere.dynamic = true;
    ASSERT_NE(create(sphere), nullptr);
    Body far = box;
    // Far outside the gathered region, as is the obstacle at y = 30 below, so neither may leave a
    // record.
    far.at = {40, 0, 0};
    ASSERT_NE(create(far), nullptr);

    QueryFilterParameters parameters;
    parameters.pre_filter = refuse_unit;
    parameters.pre_filter_user_data = own;
    MoverObstacle obstacles[2] = {{{0, 1, 0}, {0, 1, 1}, 0.4f}, {{0, 30, 0}, {0, 30, 1}, 0.4f}};
    ProxyAllocator allocator{"geometry_query_test", *default_allocator(), 1};
    TouchedGeometryCache cache(allocator);
    const PxBounds3 query = swept_bounds(0.5f, 1.0f, {0, 0, 1}, {0, 0, 1}, {0, 0, 0});
    // Two boxes are passed: the one that must be covered and the larger one to gather if it is
    // not. The margin between them lets a mover shift a little without a new scene query.
    ASSERT_TRUE(update_touched_geometry(cache, query, enlarged_bounds(query), false, *world->scene(), parameters,
                                        obstacles, 2));

    // The static box only, then the dynamic sphere and the near obstacle: no trigger, no shape of the own unit.
    std::vector<u32> kinds;
    // The first word of a record is its kind, which also gives the step to the next record.
    for (u32 at = 0; at < cache.stream.size(); at += TOUCHED_RECORD_WORDS[cache.stream[at]])
        kinds.push_back(cache.stream[at]);
    EXPECT_EQ(kinds, (std::vector<u32>{TOUCHED_BOX, TOUCHED_SPHERE, TOUCHED_MOVER}));
    // The static part comes first in the stream and ends here; the records of the dynamic sphere
    // and the obstacle follow it.
    EXPECT_EQ(cache.static_stream_length, TOUCHED_RECORD_WORDS[TOUCHED_BOX]);
    expect_near(cache.bounds.getExtents(), query.getExtents() * 1.5f, "the region is the enlarged box");
    expect_near(touched_origin(cache.stream.data()), query.getCenter(), "records are relative to the region");
    expect_near(PxVec3(touched_float(cache.stream.data(), 0), 0, 0), {1, 0, 0}, "box centre, relative");

    // Inside the region: nothing is rebuilt without the refresh flag, even when the obstacles went away.
    const std::vector<u32> before(cache.stream.begin(), cache.stream.end());
    const PxBounds3 inside = swept_bounds(0.5f, 1.0f, {0, 0, 1}, {0.1f, 0, 1}, {0, 0, 0});
    // A shift of 0.1 stays within the enlarged region, so the call answers false and the mover
    // record stays although no obstacles are passed.
    EXPECT_FALSE(update_touched_geometry(cache, inside, enlarged_bounds(inside), false, *world->scene(), parameters,
                                         nullptr, 0));
    EXPECT_EQ(std::vector<u32>(cache.stream.begin(), cache.stream.end()), before);
    // With the refresh flag the same query gathers the changing part again. The mover record goes,
    // and the box and the sphere remain.
    EXPECT_TRUE(
        update_touched_geometry(cache, inside, enlarged_bounds(inside), true, *world->scene(), parameters, nullptr, 0));
    EXPECT_EQ(cache.stream.size(), TOUCHED_RECORD_WORDS[TOUCHED_BOX] + TOUCHED_RECORD_WORDS[TOUCHED_SPHERE]);

    // Reset frees the storage and keeps the stamp.
    cache.world_stamp = 9;
    reset_touched_geometry(cache);
    EXPECT_EQ(cache.stream.capacity(), 0u);
    EXPECT_EQ(cache.world_stamp, 9u);
    // A minimum above the maximum marks empty bounds, which cannot contain a query box, so the
    // next update has to gather again.
    EXPECT_GT(cache.bounds.minimum.x, cache.bounds.maximum.x);
}

} // namespace geometry_query_test
} // namespace ironfern
