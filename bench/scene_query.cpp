// Scene queries of the engine world against bare Bullet over the same 10,000 static boxes, in one run.
// The scene: a 100 x 100 grid of boxes (half extents 0.4 x 0.4 x h, h from 0.2 to 1.0) two metres apart, their
// bottoms at z = 0.
//   rays:     4,096 rays from z = 6 slanting down over the grid, 12 m long;
//             engine: raycast_closest and raycast_all; bare Bullet: btCollisionWorld::rayTest with
//             ClosestRayResultCallback and AllHitsRayResultCallback;
//   overlaps: 4,096 spheres of radius 1.2 at z = 0.5; engine: overlap_all; bare Bullet: contactTest of a sphere
//             object, collecting each touched object once;
//   sweeps:   4,096 spheres of radius 0.3 from z = 6 along the ray directions, 12 m; engine: sweep (closest); bare
//             Bullet: convexSweepTest with ClosestConvexResultCallback.
// Both sides answer the same queries; their hit counts are printed beside exact counts by brute force, which the
// engine's must match (the run fails otherwise). Both
// scenes have stepped a few times first, so their broadphases keep the boxes in their fixed trees. Each side runs --rounds times (5 by default) in turn; the median queries per second of each is printed
// with the ratio engine / bare Bullet (goals: rays >= 0.9, overlaps and sweeps >= 0.8).
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/scene_query.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_scope.h"

#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace ironfern;

// Box centres run from 0 to 198 on x and y. A box is 0.8 wide, so neighbours stand 1.2 apart.
constexpr int kGrid = 100;
constexpr f32 kSpacing = 2.0f;
constexpr int kQueries = 4096;
constexpr f32 kRayLength = 12.0f;
constexpr f32 kOverlapRadius = 1.2f;
constexpr f32 kSweepRadius = 0.3f;

struct Box {
    Vector3 centre;
    Vector3 half;
};

// The fixed seed gives the same boxes on each call, so the counts of separate runs of one build
// can be compared.
std::vector<Box> scene_boxes()
{
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> height(0.2f, 1.0f);
    std::vector<Box> out;
    for (int i = 0; i < kGrid; ++i)
        for (int j = 0; j < kGrid; ++j) {
            // One draw serves as both the centre's z and the half height, which puts the bottom at
            // z = 0 and the top at 2h: h = 0.7 spans 0 to 1.4.
            const f32 h = height(random);
            out.push_back({{kSpacing * f32(i), kSpacing * f32(j), h}, {0.4f, 0.4f, h}});
        }
    return out;
}

struct Query {
    Vector3 origin;
    Vector3 direction;
    Vector3 centre; // of the overlap sphere
};

std::vector<Query> queries()
{
    std::mt19937 random(11);
    std::uniform_real_distribution<f32> where(0.0f, kSpacing * (kGrid - 1)), slant(-0.6f, 0.6f);
    std::vector<Query> out;
    for (int i = 0; i < kQueries; ++i) {
        Query q;
        // The braces evaluate left to right, so x is drawn before y. The order of all draws from
        // this generator fixes the query set; an extra draw anywhere in the loop changes every
        // query after it.
        q.origin = {where(random), where(random), 6.0f};
        f32 dx = slant(random), dy = slant(random), dz = -1.0f;
        // The direction must have unit length: exact_answers reads ray parameters as metres, and
        // the Bullet side multiplies the direction by kRayLength to find the end point.
        const f32 n = std::sqrt(dx * dx + dy * dy + dz * dz);
        q.direction = {dx / n, dy / n, dz / n};
        q.centre = {where(random), where(random), 0.5f};
        out.push_back(q);
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// Queries per second of one pass, after an untimed pass that warms the caches and the clock.
template <class F> double rate(F &&run)
{
    // The callable runs twice, so whatever it counts must start from zero inside it and be
    // assigned at its end; adding to an outer counter would double the hits.
    run();
    const auto start = Clock::now();
    run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // This assumes that one pass answers exactly kQueries queries, which holds because queries()
    // returns that many.
    return kQueries / seconds;
}

// closest_hits and sweep_hits count queries that hit something, so they can't exceed kQueries.
// all_hits and overlap_hits count pairs of query and box, so one query may add several.
struct Rates {
    double closest = 0, all = 0, overlap = 0, sweep = 0;
    long closest_hits = 0, all_hits = 0, overlap_hits = 0, sweep_hits = 0;
};

// --- the engine world -------------------------------------------------------------------------------------------

struct EngineSide : test::SimulationScope {
    SimulatedPhysicsWorld *world = nullptr;

    explicit EngineSide(const std::vector<Box> &boxes)
    {
        PhysicsWorldSettings settings;
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings));
        for (const Box &b : boxes) {
            // The scratch allocator lives for one box and backs only the description. The shape
            // info below comes from the world's own allocator instead, since it is handed on to
            // the actor.
            TempAllocator scratch;
            ActorDescription description(scratch);
            ShapeDescription shape;
            shape.kind = SHAPE_BOX;
            // The values are half extents, the same measure btBoxShape takes on the other side.
            shape.geometry.values[0] = b.half.x;
            shape.geometry.values[1] = b.half.y;
            shape.geometry.values[2] = b.half.z;
            shape.material.density = 1000.0f;
            description.shapes.push_back(shape);
            // Only the translation is set, at elements 12 to 14. The boxes must stay unrotated,
            // because the brute-force answers treat them as aligned with the axes.
            Matrix4x4 pose = Matrix4x4::identity();
            pose.m[12] = b.centre.x;
            pose.m[13] = b.centre.y;
            pose.m[14] = b.centre.z;
            ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0);
            // With a box missing, the two sides would no longer search the same scene, so neither
            // counts nor rates could be compared; the program ends here.
            if (!world->create_actor(description, info, pose, nullptr, nullptr, 1, 1)) {
                std::fprintf(stderr, "an engine box was refused\n");
                std::exit(1);
            }
        }
        // The step count matches the four detection passes in BulletSide, so change both together.
        for (int i = 0; i < 4; ++i)
            world->update(1.0f / 60.0f);
    }
    ~EngineSide()
    {
        // Actors are destroyed through the world, so this has to come before the world itself
        // goes.
        world->actor_pool().for_each_live([this](Actor &actor) { world->destroy_actor(&actor); });
        sdk->destroy_world(world);
    }

    void run(const std::vector<Query> &qs, Rates &out)
    {
        QueryFilter filter;
        RaycastCache cache;
        // The result lists of all four measurements allocate through this proxy, so it is declared
        // ahead of them and outlives them.
        ProxyAllocator results{"bench_results", *default_allocator(), 1};
        out.closest = rate([&] {
            long n = 0;
            for (const Query &q : qs) {
                // A new result for each query starts with its own hit flag, so nothing carries
                // over. The other three passes reuse one result and reset it by hand.
                RaycastResult r(results);
                world->raycast_closest(Ray{q.origin, q.direction, kRayLength}, filter, cache, r);
                n += r.hit;
            }
            out.closest_hits = n;
        });
        out.all = rate([&] {
            long n = 0;
            RaycastResult r(results);
            for (const Query &q : qs) {
                // Emptying the list first keeps the previous query's hits out of the sum below.
                r.hits.resize(0);
                world->raycast_all(Ray{q.origin, q.direction, kRayLength}, filter, cache, r);
                n += r.hits.size();
            }
            out.all_hits = n;
        });
        out.overlap = rate([&] {
            long n = 0;
            OverlapResult r(results);
            OverlapShape shape;
            // The radius is given on all three axes. The loop rewrites only the translation of the
            // pose, and everything else in the shape keeps its default.
            shape.size = {kOverlapRadius, kOverlapRadius, kOverlapRadius};
            for (const Query &q : qs) {
                r.actors.resize(0);
                shape.pose.m[12] = q.centre.x;
                shape.pose.m[13] = q.centre.y;
                shape.pose.m[14] = q.centre.z;
                world->overlap_all(shape, filter, r);
                n += r.actors.size();
            }
            out.overlap_hits = n;
        });
        out.sweep = rate([&] {
            long n = 0;
            SweepResult r(results);
            SweepDescription d;
            d.kind = SweepDescription::SPHERE;
            d.radius = kSweepRadius;
            d.distance = kRayLength;
            for (const Query &q : qs) {
                r.hits.resize(0);
                // The flag is what gets counted, so it is cleared along with the list; a stale
                // true would count a miss as a hit.
                r.hit = false;
                d.start = q.origin;
                d.direction = q.direction;
                world->sweep(d, filter, r);
                n += r.hit;
            }
            out.sweep_hits = n;
        });
    }
};

// --- bare Bullet ------------------------------------------------------------------------------------------------

struct BulletSide {
    // The order of these members matters. The world is built from pointers to the three above it,
    // and members are destroyed in reverse, so objects go before the shapes they point to, and
    // both go before the world.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btCollisionWorld world{&dispatcher, &broadphase, &configuration};
    std::vector<std::unique_ptr<btBoxShape>> shapes;
    std::vector<std::unique_ptr<btCollisionObject>> objects;

    explicit BulletSide(const std::vector<Box> &boxes)
    {
        for (const Box &b : boxes) {
            // Bullet keeps raw pointers to shapes and objects and doesn't own them; the two
            // vectors do. Moving a unique_ptr when a vector grows leaves the pointed-to object in
            // place, so those pointers stay valid.
            shapes.push_back(std::make_unique<btBoxShape>(btVector3(b.half.x, b.half.y, b.half.z)));
            auto object = std::make_unique<btCollisionObject>();
            object->setCollisionShape(shapes.back().get());
            object->setWorldTransform(
                btTransform(btQuaternion::getIdentity(), btVector3(b.centre.x, b.centre.y, b.centre.z)));
            // The mask leaves out the static group, so boxes form no pairs with each other.
            // Queries still find them: the result callbacks use the default group, bit 1, and the
            // mask is -1 ^ 2 = -3, which contains that bit.
            world.addCollisionObject(object.get(), btBroadphaseProxy::StaticFilter,
                                     btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);
            objects.push_back(std::move(object));
        }
        // As a scene that has stepped: the broadphase has moved its still boxes to its fixed tree.
        for (int i = 0; i < 4; ++i)
            world.performDiscreteCollisionDetection();
    }
    ~BulletSide()
    {
        // The vectors are destroyed before the world, whose destructor still visits the objects it
        // holds, so each one must be taken out while it is alive.
        for (auto &object : objects)
            world.removeCollisionObject(object.get());
    }

    static btVector3 bt(const Vector3 &v) { return btVector3(v.x, v.y, v.z); }

    void run(const std::vector<Query> &qs, Rates &out)
    {
        out.closest = rate([&] {
            long n = 0;
            for (const Query &q : qs) {
                // Bullet takes two end points where the engine takes origin, direction and length;
                // both describe the same 12 m segment.
                const btVector3 from = bt(q.origin), to = from + bt(q.direction) * kRayLength;
                btCollisionWorld::ClosestRayResultCallback r(from, to);
                world.rayTest(from, to, r);
                n += r.hasHit();
            }
            out.closest_hits = n;
        });
        out.all = rate([&] {
            long n = 0;
            for (const Query &q : qs) {
                const btVector3 from = bt(q.origin), to = from + bt(q.direction) * kRayLength;
                // The callback gathers hits in its own arrays, so it is built anew for each ray.
                btCollisionWorld::AllHitsRayResultCallback r(from, to);
                world.rayTest(from, to, r);
                n += r.m_collisionObjects.size();
            }
            out.all_hits = n;
        });
        btSphereShape sphere(kOverlapRadius);
        // The probe is never added to the world. contactTest takes it from outside, and so the ray
        // and sweep passes can't hit it.
        btCollisionObject probe;
        probe.setCollisionShape(&sphere);
        struct Touched final : btCollisionWorld::ContactResultCallback {
            btAlignedObjectArray<const btCollisionObject *> objects;
            btScalar addSingleResult(btManifoldPoint &point, const btCollisionObjectWrapper *a, int, int,
                                     const btCollisionObjectWrapper *b, int, int) override
            {
                // Bullet may report a point while the shapes are still slightly apart. A distance
                // of 0.01 is dropped, while 0 or less counts as touching, as in the brute-force
                // test.
                if (point.getDistance() > 0)
                    return 0; // near, not touching
                // The probe may arrive as either of the two objects, so the box is whichever one
                // isn't the probe.
                const btCollisionObject *other = a->getCollisionObject();
                if (other == probe)
                    other = b->getCollisionObject();
                // A box can give more than one contact point. findLinearSearch returns size() when
                // the object isn't in the list, so a box is added on its first point only.
                if (objects.findLinearSearch(other) == objects.size())
                    objects.push_back(other);
                return 0;
            }
            // A local struct can't use the enclosing function's local variables, so the probe's
            // address is handed in through this member before each test.
            const btCollisionObject *probe = nullptr;
        };
        out.overlap = rate([&] {
            long n = 0;
            for (const Query &q : qs) {
                probe.setWorldTransform(btTransform(btQuaternion::getIdentity(), bt(q.centre)));
                Touched r;
                r.probe = &probe;
                world.contactTest(&probe, r);
                n += r.objects.size();
            }
            out.overlap_hits = n;
        });
        btSphereShape moving(kSweepRadius);
        out.sweep = rate([&] {
            long n = 0;
            for (const Query &q : qs) {
                const btVector3 from = bt(q.origin), to = from + bt(q.direction) * kRayLength;
                btCollisionWorld::ClosestConvexResultCallback r(from, to);
                // The rotation is the same at both ends, so the sphere only translates from start
                // to end.
                world.convexSweepTest(&moving, btTransform(btQuaternion::getIdentity(), from),
                                      btTransform(btQuaternion::getIdentity(), to), r);
                n += r.hasHit();
            }
            out.sweep_hits = n;
        });
    }
};

// Exact answers by brute force over every box: rays by slab tests, spheres by the distance to the nearest point.
struct Exact {
    long closest = 0, all = 0, overlap = 0, sweep = 0;
};

// The distance from a point to a box is convex along a line: its least value over the segment by golden section.
f32 segment_box_distance(const Vector3 &a, const Vector3 &d, f32 length, const Box &b)
{
    // Distance from the point at parameter t to the box: on each axis only the part beyond the
    // half extent counts, so it is 0 inside. A point 1.0 from the centre on x, with half extent
    // 0.4, and within the box on y and z is 0.6 away.
    auto at = [&](f32 t) {
        const f32 p[3] = {a.x + d.x * t, a.y + d.y * t, a.z + d.z * t};
        const f32 c[3] = {b.centre.x, b.centre.y, b.centre.z}, e[3] = {b.half.x, b.half.y, b.half.z};
        f32 sum = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const f32 over = std::max(std::fabs(p[i] - c[i]) - e[i], 0.0f);
            sum += over * over;
        }
        return std::sqrt(sum);
    };
    f32 lo = 0.0f, hi = length;
    for (int i = 0; i < 60; ++i) {
        // Each step keeps about 0.618 of the interval. On a length of 12 the first points are
        // 4.584 and 7.416; if the first is nearer, convexity rules out a lower value beyond 7.416.
        // Sixty steps shrink the interval below what f32 can resolve.
        const f32 m1 = lo + (hi - lo) * 0.382f, m2 = lo + (hi - lo) * 0.618f;
        if (at(m1) < at(m2))
            hi = m2;
        else
            lo = m1;
    }
    // The two ends are tested as well, since the least distance may lie exactly at the start or
    // end of the segment, which the search only approaches.
    return std::min({at(lo), at(0.0f), at(length)});
}

// Every query is tried against every box, about 41 million pairs, so costly work inside the inner
// loop has to be guarded.
Exact exact_answers(const std::vector<Box> &boxes, const std::vector<Query> &qs)
{
    Exact out;
    for (const Query &q : qs) {
        const f32 o[3] = {q.origin.x, q.origin.y, q.origin.z}, d[3] = {q.direction.x, q.direction.y, q.direction.z};
        const f32 c[3] = {q.centre.x, q.centre.y, q.centre.z};
        long hits = 0;
        bool swept = false;
        for (const Box &b : boxes) {
            const f32 ends[2][3] = {{q.origin.x, q.origin.y, q.origin.z},
                                    {q.origin.x + q.direction.x * kRayLength, q.origin.y + q.direction.y * kRayLength,
                                     q.origin.z + q.direction.z * kRayLength}};
            const f32 centre[3] = {b.centre.x, b.centre.y, b.centre.z}, half[3] = {b.half.x, b.half.y, b.half.z};
            // A cheap rejection ahead of the 123 distance evaluations of the search. It compares
            // the segment's bounding box with the box grown by the sweep radius. A box within the
            // radius of the segment is also within it on each axis, so no real hit is lost, apart
            // from rounding.
            bool near_box = true;
            for (int i = 0; i < 3; ++i)
                near_box &= std::min(ends[0][i], ends[1][i]) <= centre[i] + half[i] + kSweepRadius &&
                            std::max(ends[0][i], ends[1][i]) >= centre[i] - half[i] - kSweepRadius;
            // Sweeps are counted once per query, so after the first box touched the search is
            // skipped for the rest.
            if (!swept && near_box && segment_box_distance(q.origin, q.direction, kRayLength, b) <= kSweepRadius)
                swept = true;
            const f32 lo[3] = {b.centre.x - b.half.x, b.centre.y - b.half.y, b.centre.z - b.half.z};
            const f32 hi[3] = {b.centre.x + b.half.x, b.centre.y + b.half.y, b.centre.z + b.half.z};
            // Starting the interval at 0 and kRayLength leaves out boxes behind the origin or
            // beyond the end of the ray.
            f32 near = 0.0f, far = kRayLength, distance2 = 0.0f;
            for (int i = 0; i < 3; ++i) {
                // Parameters where the ray crosses the two faces on this axis. With o = 6, d =
                // -0.8 and a box from 0 to 2 they are 7.5 and 5; min and max below put them in
                // order, as a negative direction meets the high face first.
                const f32 t1 = (lo[i] - o[i]) / d[i], t2 = (hi[i] - o[i]) / d[i];
                near = std::max(near, std::min(t1, t2));
                far = std::min(far, std::max(t1, t2));
                // The gap between sphere centre and box on this axis, 0 when the centre lies
                // between the faces. For a centre at 1.0 and a box from 1.6 to 2.4 it is 0.6,
                // adding 0.36 against the squared radius of 1.44.
                const f32 e = std::max({lo[i] - c[i], 0.0f, c[i] - hi[i]});
                distance2 += e * e;
            }
            // The ray meets the box if the intervals of all three axes share a point; equality
            // counts a ray that just grazes an edge.
            hits += near <= far;
            out.overlap += distance2 <= kOverlapRadius * kOverlapRadius;
        }
        out.all += hits;
        out.closest += hits > 0;
        out.sweep += swept;
    }
    return out;
}

// The vector is taken by value so that sorting leaves the caller's order alone. It must not be
// empty. An even count gives the upper of the two middle values: of four, the third smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The engine must give the exact count (within 0.1%, for rounding at edges) where one is known, else agree with
// Bullet within 2%.
bool agree(const char *what, long engine, long bullet, long exact)
{
    // A negative exact count means that none is known.
    const long reference = exact >= 0 ? exact : bullet;
    // The floor of 1 avoids dividing by zero when the reference is 0; a single engine hit then
    // gives 1.0 and fails. Against 5,000 exact hits, 4 off passes and 6 off fails. Only the engine
    // is judged here, and the Bullet count is just printed beside it.
    const double off = std::fabs(double(engine) - double(reference)) / std::max(1.0, double(reference));
    const bool ok = off <= (exact >= 0 ? 0.001 : 0.02);
    if (exact >= 0)
        std::printf("  %-9s hits: engine %ld, bare Bullet %ld, exact %ld%s\n", what, engine, bullet, exact,
                    ok ? "" : "  DISAGREE");
    else
        std::printf("  %-9s hits: engine %ld, bare Bullet %ld%s\n", what, engine, bullet, ok ? "" : "  DISAGREE");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
    memory_startup();
    const std::vector<Box> boxes = scene_boxes();
    const std::vector<Query> qs = queries();
    bool ok = true;
    // Index k means closest, all, overlap, sweep here and in ev, bv, names and goals; the orders
    // must stay the same.
    std::vector<double> e[4], b[4];
    {
        // The enclosing block makes both sides release their worlds before memory_shutdown runs.
        EngineSide engine(boxes);
        BulletSide bullet(boxes);
        for (int r = 0; r < rounds; ++r) {
            Rates er, br;
            engine.run(qs, er);
            bullet.run(qs, br);
            const double ev[4] = {er.closest, er.all, er.overlap, er.sweep};
            const double bv[4] = {br.closest, br.all, br.overlap, br.sweep};
            for (int k = 0; k < 4; ++k) {
                e[k].push_back(ev[k]);
                b[k].push_back(bv[k]);
            }
            // The queries never change between rounds, so counts are checked in the first round
            // only. The slow brute force runs outside the timed passes.
            if (r == 0) {
                std::printf("scene queries over %d static boxes, %d queries each; median of %d rounds\n",
                            kGrid * kGrid, kQueries, rounds);
                const Exact exact = exact_answers(boxes, qs);
                // With &= each check still runs and prints after an earlier one has failed; &&
                // would skip it.
                ok &= agree("closest", er.closest_hits, br.closest_hits, exact.closest);
                ok &= agree("all", er.all_hits, br.all_hits, exact.all);
                ok &= agree("overlap", er.overlap_hits, br.overlap_hits, exact.overlap);
                ok &= agree("sweep", er.sweep_hits, br.sweep_hits, exact.sweep);
            }
        }
    }
    const char *names[4] = {"ray closest", "ray all", "overlap", "sweep"};
    // The goals are only printed. The exit code depends on the hit counts alone, so a slow run
    // still returns 0.
    const double goals[4] = {0.9, 0.9, 0.8, 0.8};
    for (int k = 0; k < 4; ++k) {
        const double em = median(e[k]), bm = median(b[k]);
        std::printf("%-12s engine %10.0f /s   bare Bullet %10.0f /s   ratio %.2f (goal >= %.1f)\n", names[k], em, bm,
                    em / bm, goals[k]);
    }
    memory_shutdown();
    return ok ? 0 : 1;
}
