// Scene queries: the broadphase names the actors whose boxes the query reaches, then each of their query shapes is
// tested exactly (spheres, capsules and boxes analytically, meshes and height fields through Bullet's ray tests,
// overlaps and sweeps through PxGeometryQuery).
#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_geometry_query.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ironfern::px_detail {

namespace {

// Doubles as the "no hit" answer and as a starting value for minimum searches, since any finite
// distance compares less than infinity. The ray helpers test for it with ==, so a miss must return
// exactly this constant.
constexpr PxReal kNoHit = std::numeric_limits<PxReal>::infinity();

PxVec3 lower(const PxVec3 &a, const PxVec3 &b)
{
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}

PxVec3 upper(const PxVec3 &a, const PxVec3 &b)
{
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

// Whether a shape takes part in a query, and as what.
struct ShapeFilter {
    // Held by reference, so the caller's filter data must outlive the filter. Each query builds
    // the filter on its own stack and drops it before returning.
    const PxQueryFilterData &data;
    PxQueryFilterCallback *callback;
    // Worked out once per query. With all four words zero the word test is left out, so a query
    // that sets no words accepts shapes whatever their own words hold; running the test anyway
    // would reject them all, as nothing ANDed with zero is set.
    bool any_word;

    ShapeFilter(const PxQueryFilterData &d, PxQueryFilterCallback *c)
        : data(d), callback(c), any_word((d.data.word0 | d.data.word1 | d.data.word2 | d.data.word3) != 0)
    {}

    // Checked once per actor before any of its shapes, so a query for one kind of actor skips the
    // other without computing a pose or touching a shape.
    bool kind_admitted(const ActorCore &actor) const
    {
        return data.flags.isSet(actor.dynamic ? PxQueryFlag::eDYNAMIC : PxQueryFlag::eSTATIC);
    }
    // eNONE leaves the shape out.
    PxQueryHitType::Enum before(const ActorCore &actor, ShapeImpl &shape, PxHitFlags &flags) const
    {
        if (!shape.getFlags().isSet(PxShapeFlag::eSCENE_QUERY_SHAPE)) {
            return PxQueryHitType::eNONE;
        }
        if (any_word) {
            const PxFilterData &q = shape.getQueryFilterData();
            // One common bit in any one of the four words is enough. Query word0 = 6 against shape
            // word0 = 4 gives 4 and passes; against shape word0 = 1 it gives 0, and the shape is
            // left out unless another word matches.
            if (!((data.data.word0 & q.word0) | (data.data.word1 & q.word1) | (data.data.word2 & q.word2) |
                  (data.data.word3 & q.word3))) {
                return PxQueryHitType::eNONE;
            }
        }
        if (callback && data.flags.isSet(PxQueryFlag::ePREFILTER)) {
            return callback->preFilter(data.data, &shape, &actor.self, flags);
        }
        // Without a pre-filter a shape counts as a block, so a plain query ends up with the single
        // closest hit.
        return PxQueryHitType::eBLOCK;
    }
    // Runs once the exact test has found a hit, because the post-filter needs the hit's data. An
    // eNONE from here makes Collector::add drop the hit.
    PxQueryHitType::Enum after(PxQueryHitType::Enum type, const PxQueryHit &hit) const
    {
        if (data.flags.isSet(PxQueryFlag::eNO_BLOCK)) {
            type = PxQueryHitType::eTOUCH;
        }
        if (callback && data.flags.isSet(PxQueryFlag::ePOSTFILTER)) {
            type = callback->postFilter(data.data, hit);
        }
        return type;
    }
};

PxReal distance_of(const PxRaycastHit &hit)
{
    return hit.distance;
}
PxReal distance_of(const PxSweepHit &hit)
{
    return hit.distance;
}
// Gives overlaps the same interface as rays and sweeps. With every distance 0, the first blocking
// overlap is kept, since 0 < 0 is false, and no touch lies beyond it.
PxReal distance_of(const PxOverlapHit &)
{
    return 0.0f;
}

// Gathers the hits of one query: the closest block and every touch, handed to the caller's callback at the end.
template <typename Hit> struct Collector {
    explicit Collector(bool any) : any_hit(any) {}
    void add(const Hit &hit, PxQueryHitType::Enum type)
    {
        if (any_hit && type != PxQueryHitType::eNONE) {
            // The first hit of an any-hit query is its answer, whatever it was filtered as.
            block = hit;
            has_block = true;
            done = true;
            return;
        }
        if (type == PxQueryHitType::eBLOCK) {
            // The strict comparison keeps the earlier of two blocks at equal distance, so ties
            // depend on the order of visiting.
            if (!has_block || distance_of(hit) < distance_of(block)) {
                block = hit;
                has_block = true;
            }
        } else if (type == PxQueryHitType::eTOUCH) {
            // Touches are stored even when they lie beyond the current block, because the final
            // block is not known until all actors have been visited. finish does the cutting.
            touches.push_back(hit);
        }
    }
    // The farthest a hit may lie and still count.
    PxReal limit() const { return has_block ? distance_of(block) : kNoHit; }
    // Touches go out in order of distance into the caller's fixed buffer. With blocks at 12 and 8
    // and touches at 3, 8 and 9, the block is 8, the touches at 3 and 8 are delivered, and 9 ends
    // the loop.
    bool finish(PxHitCallback<Hit> &out)
    {
        // A stable sort, so touches at equal distance keep the order in which they were found; for
        // overlaps that is the whole list.
        std::stable_sort(touches.begin(), touches.end(),
                         [](const Hit &a, const Hit &b) { return distance_of(a) < distance_of(b); });
        for (const Hit &touch : touches) {
            if (has_block && distance_of(touch) > distance_of(block)) {
                break; // touches beyond the closest block do not count
            }
            // The buffer is handed over when it is full and one more touch is waiting. The last
            // batch therefore stays in out.touches with its count in nbTouches, for the caller to
            // read. A buffer of size zero, or a false from processTouches, ends the delivery of
            // touches, but the block below is still set.
            if (out.nbTouches == out.maxNbTouches) {
                if (out.maxNbTouches == 0 || !out.processTouches(out.touches, out.nbTouches)) {
                    break;
                }
                out.nbTouches = 0;
            }
            out.touches[out.nbTouches++] = touch;
        }
        if (has_block) {
            out.block = block;
            out.hasBlock = true;
        }
        return out.hasAnyHits();
    }

    bool any_hit;
    bool done = false;
    bool has_block = false;
    Hit block;
    std::vector<Hit> touches;
};

// Whether the segment from-to, widened by the box lo..hi around it, can reach the box.
bool segment_meets_box(const btVector3 &from, const btVector3 &to, const btVector3 &lo, const btVector3 &hi,
                       const PxBounds3 &box)
{
    btScalar enter = 0.0f, leave = 1.0f;
    for (int i = 0; i < 3; ++i) {
        // Example on one axis: a mover with lo = -1 and hi = 1 going from 0 to 10 against a box
        // from 4 to 6 gives low = 3 and high = 7, so it overlaps for fractions 0.3 to 0.7.
        const btScalar low = box.minimum[i] - hi[i], high = box.maximum[i] - lo[i];
        const btScalar start = from[i], delta = to[i] - from[i];
        // No movement on this axis, so dividing by delta is out; the start either lies in the slab
        // for the whole segment or misses it. A segment of no length takes this path on all three
        // axes, which turns the test into a plain box overlap.
        if (delta == btScalar(0)) {
            if (start < low || start > high) {
                return false;
            }
            continue;
        }
        btScalar t0 = (low - start) / delta, t1 = (high - start) / delta;
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        enter = std::max(enter, t0);
        leave = std::min(leave, t1);
        if (enter > leave) {
            return false;
        }
    }
    return true;
}

// Visits every actor whose broadphase box the segment from-to reaches, the segment widened by the box lo..hi around
// it (both zero for a ray), then the actors the broadphase does not hold in full. A segment of no length visits the
// boxes that overlap from + [lo, hi].
template <typename Visit>
void visit_actors(const SceneImpl &scene, const btVector3 &from, const btVector3 &to, const btVector3 &lo,
                  const btVector3 &hi, Visit &&visit)
{
    // Runs before the broadphase is walked, on every visit.
    scene.tidy_still_tree();
    struct Callback final : btBroadphaseRayCallback {
        explicit Callback(Visit &v) : visit(v) {}
        bool process(const btBroadphaseProxy *proxy) override
        {
            const auto *object = static_cast<const btCollisionObject *>(proxy->m_clientObject);
            auto *actor = static_cast<ActorCore *>(object->getUserPointer());
            // Actors on the query-only list are visited from that list further down. Skipping them
            // here keeps an actor that is also in the broadphase from being visited twice and
            // reported twice.
            if (actor && !actor->in_query_only_list) {
                visit(*actor);
            }
            // Tells Bullet to carry on with the next proxy. The walk is not cut short from here,
            // so visitors that have their answer must return at once by themselves, as the queries
            // do by testing collector.done.
            return true;
        }
        Visit &visit;
    } callback(visit);
    btVector3 direction = to - from;
    const btScalar length = direction.length();
    // A zero length cannot be normalised, so such a query uses the broadphase's box test instead.
    // Overlaps come this way by passing the same point twice, as do rays and sweeps of distance 0.
    if (length > btScalar(0)) {
        direction /= length;
        for (int i = 0; i < 3; ++i) {
            // Bullet's ray walk reads the inverse direction, the signs and the length from the
            // callback, so all three must be set before rayTest. A zero component gets a huge
            // finite inverse in place of a division by zero.
            callback.m_rayDirectionInverse[i] = direction[i] == btScalar(0) ? btScalar(BT_LARGE_FLOAT)
                                                                            : btScalar(1) / direction[i];
            callback.m_signs[i] = callback.m_rayDirectionInverse[i] < btScalar(0);
        }
        callback.m_lambda_max = length;
        scene.broadphase().rayTest(from, to, callback, lo, hi);
    } else {
        scene.broadphase().aabbTest(from + lo, from + hi, callback);
    }
    const std::vector<ActorCore *> &query_only = scene.query_only_actors();
    const std::vector<PxBounds3> *bounds = scene.query_only_bounds();
    for (std::size_t i = 0; i < query_only.size(); ++i) {
        // The boxes are matched to actors by index, so both vectors must be in the same order.
        // With no boxes at hand every actor on the list is visited, which costs more exact tests
        // but yields the same hits.
        if (!bounds || segment_meets_box(from, to, lo, hi, (*bounds)[i])) {
            visit(*query_only[i]);
        }
    }
}

// --- rays -------------------------------------------------------------------------------------------------------

// Nearest t >= 0 where origin + t d meets the sphere, for an origin outside it; kNoHit when it misses.
PxReal ray_sphere(const PxVec3 &origin, const PxVec3 &d, const PxVec3 &centre, PxReal radius)
{
    const PxVec3 m = origin - centre;
    const PxReal b = m.dot(d);
    const PxReal c = m.dot(m) - radius * radius;
    // The centre lies behind the start. As the origin is outside the sphere, moving on can only
    // lead away from it.
    if (b > 0.0f) {
        return kNoHit;
    }
    const PxReal disc = b * b - c;
    if (disc < 0.0f) {
        return kNoHit;
    }
    return std::max(0.0f, -b - std::sqrt(disc));
}

// The segment lies along the x axis from -half_height to half_height, the axis capsules use in
// their own frame. Clamping p.x finds the nearest point on it.
PxReal segment_distance_squared(const PxVec3 &p, PxReal half_height)
{
    const PxReal x = std::clamp(p.x, -half_height, half_height);
    const PxVec3 q(p.x - x, p.y, p.z);
    return q.dot(q);
}

// The ray in the shape frame: true with t and the frame's normal when it hits; inside set for a start inside.
bool ray_solid(const PxGeometryHolder &g, const PxVec3 &o, const PxVec3 &d, PxReal &t, PxVec3 &normal, bool &inside)
{
    inside = false;
    switch (g.getType()) {
    case PxGeometryType::eSPHERE: {
        const PxReal r = g.sphere().radius;
        if (o.dot(o) <= r * r) {
            inside = true;
            return true;
        }
        t = ray_sphere(o, d, PxVec3(0.0f), r);
        if (t == kNoHit) {
            return false;
        }
        normal = (o + d * t) * (1.0f / r);
        return true;
    }
    case PxGeometryType::eCAPSULE: {
        const PxReal r = g.capsule().radius, h = g.capsule().halfHeight;
        if (segment_distance_squared(o, h) <= r * r) {
            inside = true;
            return true;
        }
        t = kNoHit;
        const PxReal a = d.y * d.y + d.z * d.z;
        // a is the squared part of d across the capsule's axis. When it is nearly zero the ray
        // runs along the axis, where it can meet just the round ends, and dividing by a would blow
        // up.
        if (a > 1e-12f) {
            const PxReal b = o.y * d.y + o.z * d.z, c = o.y * o.y + o.z * o.z - r * r;
            const PxReal disc = b * b - a * c;
            if (disc >= 0.0f) {
                const PxReal tc = (-b - std::sqrt(disc)) / a;
                const PxReal x = o.x + d.x * tc;
                // The equation describes an endless cylinder, so a root counts only between the
                // two end centres. Hits past them belong to the end spheres.
                if (tc >= 0.0f && x >= -h && x <= h) {
                    t = tc;
                    const PxVec3 p = o + d * tc;
                    normal = PxVec3(0.0f, p.y, p.z) * (1.0f / r);
                }
            }
        }
        // Both ends are tried and the smallest t wins over the side as well. With r = 1 and h = 2,
        // a ray from (-10, 0, 0) along +x skips the side; the ends give 7 and 11, so t = 7 with
        // normal (-1, 0, 0).
        for (const PxReal end : {-h, h}) {
            const PxVec3 centre(end, 0.0f, 0.0f);
            const PxReal ts = ray_sphere(o, d, centre, r);
            if (ts < t) {
                t = ts;
                normal = (o + d * ts - centre) * (1.0f / r);
            }
        }
        return t != kNoHit;
    }
    case PxGeometryType::eBOX: {
        const PxVec3 e = g.box().halfExtents;
        if (std::fabs(o.x) <= e.x && std::fabs(o.y) <= e.y && std::fabs(o.z) <= e.z) {
            inside = true;
            return true;
        }
        // Slab test: the ray is in the box from the last entry (near) to the first exit (far), and
        // the axis of the last entry names the face hit. For unit half extents, a start at (-5,
        // 0.5, 0) and direction +x, the x axis gives 4 and 6 and the others are parallel, so t =
        // 4.
        PxReal near = -kNoHit, far = kNoHit;
        int axis = 0;
        for (int i = 0; i < 3; ++i) {
            const PxReal oi = o[i], di = d[i], ei = e[i];
            if (std::fabs(di) < 1e-12f) {
                if (std::fabs(oi) > ei) {
                    return false;
                }
                continue;
            }
            PxReal t1 = (-ei - oi) / di, t2 = (ei - oi) / di;
            if (t1 > t2) {
                std::swap(t1, t2);
            }
            if (t1 > near) {
                near = t1;
                axis = i;
            }
            far = std::min(far, t2);
        }
        if (near > far || far < 0.0f) {
            return false;
        }
        t = std::max(near, 0.0f);
        normal = PxVec3(0.0f);
        // The face hit looks back against the ray, so its normal has the opposite sign to the
        // direction on that axis.
        normal[axis] = d[axis] > 0.0f ? -1.0f : 1.0f;
        return true;
    }
    default: return false;
    }
}

// The triangle of the field under a point of the shape frame.
PxU32 height_field_face(const PxHeightFieldGeometry &g, const PxVec3 &local)
{
    const PxHeightField &field = *g.heightField;
    if (field.getNbRows() < 2 || field.getNbColumns() < 2 || g.rowScale == 0.0f || g.columnScale == 0.0f) {
        return 0xffffffffu;
    }
    const PxReal x = std::clamp(local.x / g.rowScale, 0.0f, static_cast<PxReal>(field.getNbRows() - 1));
    const PxReal z = std::clamp(local.z / g.columnScale, 0.0f, static_cast<PxReal>(field.getNbColumns() - 1));
    // A point on the far border has x equal to the last row, which starts no cell. It is put in
    // the last cell instead, with u = 1.
    const PxU32 r = std::min(static_cast<PxU32>(x), field.getNbRows() - 2);
    const PxU32 c = std::min(static_cast<PxU32>(z), field.getNbColumns() - 2);
    const PxReal u = x - static_cast<PxReal>(r), v = z - static_cast<PxReal>(c);
    // The flag picks the diagonal that splits the cell. At u = 0.25, v = 0.5 a cell without it
    // compares 0.75 with 1 and takes the first triangle; with the flag, u < v takes the second.
    const bool second = field.getSample(r, c).tessFlag() ? u < v : u + v > 1.0f;
    return 2 * (r * (field.getNbColumns() - 1) + c) + (second ? 1u : 0u);
}

// Bullet's closest-hit callback keeps the fraction and the normal but not the triangle, so the
// index is saved along the way. Bullet reports a further hit only when it is nearer, so the last
// index stored belongs to the closest hit.
struct FaceRayCallback final : btCollisionWorld::ClosestRayResultCallback {
    using ClosestRayResultCallback::ClosestRayResultCallback;
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &result, bool normal_in_world) override
    {
        // Bullet passes no shape info for shapes without parts, hence the null check.
        face = result.m_localShapeInfo ? static_cast<PxU32>(result.m_localShapeInfo->m_triangleIndex) : 0xffffffffu;
        return ClosestRayResultCallback::addSingleResult(result, normal_in_world);
    }
    PxU32 face = 0xffffffffu;
};

// One shape: true with the hit nearer than max_distance.
bool ray_shape(const ShapeImpl &shape, const PxTransform &actor_pose, const PxVec3 &origin, const PxVec3 &direction,
               PxReal max_distance, PxHitFlags flags, PxRaycastHit &hit)
{
    const PxGeometryHolder &g = shape.geometry();
    const PxTransform pose = actor_pose * shape.getLocalPose();
    PxReal t = 0.0f;
    PxVec3 normal;
    bool inside = false;
    switch (g.getType()) {
    case PxGeometryType::eSPHERE:
    case PxGeometryType::eCAPSULE:
    case PxGeometryType::eBOX: {
        // The ray is moved into the shape's frame. The pose only rotates and translates, so
        // lengths are unchanged and t needs no conversion back; the normal must be rotated to
        // world space.
        if (!ray_solid(g, pose.transformInv(origin), pose.rotateInv(direction), t, normal, inside)) {
            return false;
        }
        // A start inside a solid is reported as a hit at distance 0 whose normal points back along
        // the ray. The convex mesh branch below gives the same answer.
        normal = inside ? -direction : pose.rotate(normal);
        if (inside) {
            t = 0.0f;
        }
        break;
    }
    default: {
        if (!shape.bullet_shape()) {
            return false;
        }
        if (g.getType() == PxGeometryType::eCONVEXMESH) {
            PxVec3 out;
            PxReal depth;
            // A tiny sphere at the origin tells whether the ray starts in the mesh. This comes
            // before the ray test so that an inside start is answered at distance 0 and not left
            // to Bullet's result.
            if (PxGeometryQuery::computePenetration(out, depth, PxSphereGeometry(1e-4f), PxTransform(origin),
                                                    g.any(), pose)) {
                t = 0.0f;
                normal = -direction;
                break;
            }
        }
        const btVector3 from = to_bt(origin), to = to_bt(origin + direction * max_distance);
        // Bullet's shape may sit in a frame of its own, so the offset must be added for the ray
        // test. The face lookup for height fields uses the plain pose, because it works in the
        // shape's own frame.
        const btTransform bt_pose = to_bt(pose * shape.bullet_offset());
        // rayTestSingle wants a collision object, so a temporary one is set up on the stack. It is
        // never added to a world and merely borrows the shape.
        btCollisionObject probe;
        probe.setCollisionShape(shape.bullet_shape());
        probe.setWorldTransform(bt_pose);
        FaceRayCallback result(from, to);
        if (g.getType() == PxGeometryType::eTRIANGLEMESH && !flags.isSet(PxHitFlag::eMESH_BOTH_SIDES)) {
            result.m_flags |= btTriangleRaycastCallback::kF_FilterBackfaces;
        }
        btCollisionWorld::rayTestSingle(btTransform(btQuaternion::getIdentity(), from),
                                        btTransform(btQuaternion::getIdentity(), to), &probe, shape.bullet_shape(),
                                        bt_pose, result);
        if (!result.hasHit()) {
            return false;
        }
        // Bullet returns a fraction of the segment, not a distance: 0.25 of a ray of 40 is 10.
        t = result.m_closestHitFraction * max_distance;
        normal = to_px(result.m_hitNormalWorld).getNormalized();
        hit.faceIndex = g.getType() == PxGeometryType::eTRIANGLEMESH ? result.face : 0xffffffffu;
        if (g.getType() == PxGeometryType::eHEIGHTFIELD) {
            hit.faceIndex = height_field_face(g.heightField(), pose.transformInv(origin + direction * t));
        }
        break;
    }
    }
    // The solid shapes are tested as endless rays, so the length is applied here. A hit at exactly
    // max_distance counts.
    if (t > max_distance) {
        return false;
    }
    hit.distance = t;
    hit.position = origin + direction * t;
    hit.normal = normal;
    // Position, distance and normal are written regardless; the flags name those among them that
    // the caller asked for.
    hit.flags = PxHitFlags(static_cast<PxU16>(PxHitFlag::ePOSITION | PxHitFlag::eDISTANCE | PxHitFlag::eNORMAL)) &
                flags;
    return true;
}


// --- spheres against the solid shapes, without building convex shapes -------------------------------------------

// Squared distance from a point (in the shape frame) to the shape; false for shapes this does not measure.
bool point_distance_squared(const PxGeometryHolder &g, const PxVec3 &p, PxReal &out)
{
    switch (g.getType()) {
    case PxGeometryType::eSPHERE: {
        const PxReal d = std::max(p.magnitude() - g.sphere().radius, 0.0f);
        out = d * d;
        return true;
    }
    case PxGeometryType::eCAPSULE: {
        const PxReal d = std::max(std::sqrt(segment_distance_squared(p, g.capsule().halfHeight)) - g.capsule().radius,
                                  0.0f);
        out = d * d;
        return true;
    }
    case PxGeometryType::eBOX: {
        const PxVec3 e = g.box().halfExtents;
        out = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const PxReal over = std::max(std::fabs(p[i]) - e[i], 0.0f);
            out += over * over;
        }
        return true;
    }
    default: return false;
    }
}

// A ray against the capsule of radius r around segment a-b (world space): distance and outward normal.
bool ray_capsule(const PxVec3 &o, const PxVec3 &d, const PxVec3 &a, const PxVec3 &b, PxReal r, PxReal &t, PxVec3 &n,
                 bool &inside)
{
    PxReal half = 0.0f;
    // Builds a frame whose x axis runs along the segment, which is how ray_solid expects a
    // capsule, and fills in half its length.
    const PxTransform frame = PxTransformFromSegment(a, b, &half);
    const PxGeometryHolder capsule(PxCapsuleGeometry(r, half));
    if (!ray_solid(capsule, frame.transformInv(o), frame.rotateInv(d), t, n, inside)) {
        return false;
    }
    n = frame.rotate(n);
    return true;
}

// A sphere of radius r moving from c along d by up to max against a box: the ray against the box grown by r, its
// corners and edges rounded.
bool sweep_sphere_box(const PxVec3 &c, const PxVec3 &d, PxReal r, const PxVec3 &e, PxReal &t, PxVec3 &n,
                      bool &inside)
{
    // Shrinks the moving sphere to a point and grows the box by r to match. The true outline has
    // rounded edges and corners, so the sharp grown box is a first guess: missing it is a certain
    // miss, while a hit near an edge needs the finer test below.
    const PxGeometryHolder grown(PxBoxGeometry(e + PxVec3(r)));
    if (!ray_solid(grown, c, d, t, n, inside)) {
        return false;
    }
    if (inside) {
        PxReal distance2 = 0.0f;
        point_distance_squared(PxGeometryHolder(PxBoxGeometry(e)), c, distance2);
        // The centre is within r of the real box, so the sphere touches it at the start. inside
        // stays true and the caller reports distance 0.
        if (distance2 <= r * r) {
            return true;
        }
        t = 0.0f; // in a grown corner or edge but not touching: go on along the rounding
    }
    const PxVec3 p = c + d * t;
    int outside = 0;
    for (int i = 0; i < 3; ++i) {
        // Counts the axes on which the entry point lies outside the original box. With half
        // extents 1 and r = 0.5, (1.5, 0.2, 0) counts one and is on a flat face, where the grown
        // box is exact; (1.5, 1.2, 0) counts two and is near an edge.
        outside += std::fabs(p[i]) > e[i];
    }
    if (outside <= 1 && !inside) {
        return true; // on a face of the grown box
    }
    // Near an edge or a corner: the capsules of the box edges there.
    PxReal best = kNoHit;
    PxVec3 best_normal;
    const PxReal sx = p.x > 0 ? 1.0f : -1.0f, sy = p.y > 0 ? 1.0f : -1.0f, sz = p.z > 0 ? 1.0f : -1.0f;
    const PxVec3 corner(sx * e.x, sy * e.y, sz * e.z);
    for (int axis = 0; axis < 3; ++axis) {
        PxVec3 other = corner;
        // Flipping one coordinate of the nearest corner gives the far end of one of the three
        // edges that meet there. The round ends of these edge capsules cover the corner itself.
        other[axis] = -corner[axis];
        PxReal te;
        PxVec3 ne;
        bool in = false;
        if (ray_capsule(c, d, corner, other, r, te, ne, in) && !in && te < best) {
            best = te;
            best_normal = ne;
        }
    }
    if (best == kNoHit) {
        return false;
    }
    t = best;
    n = best_normal;
    // The test on the grown box may have set this for a start in its sharp corner. The sphere was
    // not touching there, so leaving it set would turn a real distance into 0.
    inside = false;
    return true;
}

// A sphere (radius r, centre c) swept along d against a solid shape in its frame; false when the pair is not one of
// these (the caller falls back to the general sweep).
bool sweep_sphere_solid(const PxGeometryHolder &g, const PxVec3 &c, const PxVec3 &d, PxReal r, PxReal &t, PxVec3 &n,
                        bool &inside, bool &measured)
{
    // Separates the two meanings of a false return: with measured true the sphere really misses,
    // and with measured false the pair was not tested.
    measured = true;
    switch (g.getType()) {
    case PxGeometryType::eSPHERE:
        // Two spheres meet when their centres are the sum of the radii apart, so the sweep equals
        // a ray against one sphere of that radius. The capsule works the same way, growing its
        // radius and keeping its length.
        return ray_solid(PxGeometryHolder(PxSphereGeometry(g.sphere().radius + r)), c, d, t, n, inside);
    case PxGeometryType::eCAPSULE:
        return ray_solid(PxGeometryHolder(PxCapsuleGeometry(g.capsule().radius + r, g.capsule().halfHeight)), c, d,
                         t, n, inside);
    case PxGeometryType::eBOX: return sweep_sphere_box(c, d, r, g.box().halfExtents, t, n, inside);
    default: measured = false; return false;
    }
}

// --- overlaps and sweeps ----------------------------------------------------------------------------------------

// The box a convex query geometry covers at pose; false for geometries a query does not move.
bool query_bounds(const PxGeometry &geometry, const PxTransform &pose, PxVec3 &lo, PxVec3 &hi)
{
    const PxGeometryHolder g(geometry);
    PxVec3 extent;
    switch (g.getType()) {
    case PxGeometryType::eSPHERE: extent = PxVec3(g.sphere().radius); break;
    case PxGeometryType::eCAPSULE: {
        const PxVec3 axis = pose.rotate(PxVec3(g.capsule().halfHeight, 0.0f, 0.0f));
        const PxReal r = g.capsule().radius;
        extent = PxVec3(std::fabs(axis.x) + r, std::fabs(axis.y) + r, std::fabs(axis.z) + r);
        break;
    }
    case PxGeometryType::eBOX: {
        const PxVec3 e = g.box().halfExtents;
        const PxVec3 x = pose.rotate(PxVec3(e.x, 0, 0)), y = pose.rotate(PxVec3(0, e.y, 0)),
                     z = pose.rotate(PxVec3(0, 0, e.z));
        // The world extent is the sum of the absolute parts of the three rotated half axes. Half
        // extents (2, 1, 1) turned a quarter about z become (0, 2, 0), (-1, 0, 0) and (0, 0, 1),
        // giving (1, 2, 1).
        extent = PxVec3(std::fabs(x.x) + std::fabs(y.x) + std::fabs(z.x), std::fabs(x.y) + std::fabs(y.y) + std::fabs(z.y),
                        std::fabs(x.z) + std::fabs(y.z) + std::fabs(z.z));
        break;
    }
    case PxGeometryType::eCONVEXMESH: {
        const PxConvexMeshGeometry &c = g.convexMesh();
        if (!c.convexMesh || c.convexMesh->getNbVertices() == 0) {
            return false;
        }
        // Starting from an inverted box lets the first vertex set both corners.
        lo = PxVec3(kNoHit);
        hi = PxVec3(-kNoHit);
        for (PxU32 i = 0; i < c.convexMesh->getNbVertices(); ++i) {
            const PxVec3 v = c.convexMesh->getVertices()[i];
            // The mesh scale acts along axes of its own: the vertex is rotated into them,
            // stretched, and rotated back before the pose is applied. Leaving out either rotation
            // would skew the bounds of a mesh scaled off its axes.
            const PxVec3 p =
                pose.transform(c.scale.rotation.rotateInv(c.scale.scale.multiply(c.scale.rotation.rotate(v))));
            lo = lower(lo, p);
            hi = upper(hi, p);
        }
        return true;
    }
    default: return false;
    }
    lo = pose.p - extent;
    hi = pose.p + extent;
    return true;
}

bool valid_pose(const PxTransform &pose)
{
    return pose.p.isFinite() && pose.q.isFinite() && std::fabs(pose.q.magnitude() - 1.0f) < 1e-3f;
}

// Sweeps against the triangles of a mesh or height field that the swept box reaches.
bool sweep_triangles(const PxGeometry &geometry, const PxTransform &pose, const PxVec3 &direction, PxReal distance,
                     const PxGeometryHolder &target, const PxTransform &target_pose, const PxVec3 &lo,
                     const PxVec3 &hi, PxHitFlags flags, PxSweepHit &hit)
{
    const PxVec3 end_lo = lo + direction * distance, end_hi = hi + direction * distance;
    const PxVec3 all_lo = lower(lo, end_lo), all_hi = upper(hi, end_hi);
    // For a box from -1 to 1 moving 10 along x, the path covers -1 to 11, so the centre is 5 and
    // the half extent 6.001. The small padding keeps triangles lying right on the border.
    const PxBoxGeometry box((all_hi - all_lo) * 0.5f + PxVec3(1e-3f));
    const PxTransform box_pose((all_lo + all_hi) * 0.5f);
    const bool field = target.getType() == PxGeometryType::eHEIGHTFIELD;
    std::vector<PxTriangle> triangles;
    PxU32 found[64];
    // The triangles come in batches of 64, with start telling the query how many have been taken
    // already. A batch of none also ends the loop, as start would not advance and the same request
    // would repeat for good.
    for (PxU32 start = 0;;) {
        bool overflow = false;
        const PxU32 n = field ? PxMeshQuery::findOverlapHeightField(box, box_pose, target.heightField(), target_pose,
                                                                    found, 64, start, overflow)
                              : PxMeshQuery::findOverlapTriangleMesh(box, box_pose, target.triangleMesh(),
                                                                     target_pose, found, 64, start, overflow);
        for (PxU32 i = 0; i < n; ++i) {
            PxTriangle t;
            if (field) {
                PxMeshQuery::getTriangle(target.heightField(), target_pose, found[i], t);
            } else {
                PxMeshQuery::getTriangle(target.triangleMesh(), target_pose, found[i], t);
            }
            triangles.push_back(t);
        }
        start += n;
        if (!overflow || n == 0) {
            break;
        }
    }
    if (triangles.empty()) {
        return false;
    }
    // Height fields are swept from both sides in all cases; a mesh is swept so only when the
    // caller asks for it.
    return PxMeshQuery::sweep(direction, distance, geometry, pose, static_cast<PxU32>(triangles.size()),
                              triangles.data(), hit, flags, nullptr, 0.0f,
                              field || flags.isSet(PxHitFlag::eMESH_BOTH_SIDES));
}

} // namespace

namespace {

// The largest finite float, used for a box that covers everything and, with the signs swapped, for
// the empty box that a union starts from.
constexpr PxReal kUnbounded = 3.4028235e38f;

// A box holding every point of the shape at the actor's pose, padded against rounding; unbounded for kinds the
// rays meet through Bullet's own shapes when those have no bounds to give.
PxBounds3 shape_world_bounds(const ShapeImpl &shape, const PxTransform &actor_pose)
{
    const PxGeometryHolder &g = shape.geometry();
    const PxTransform pose = actor_pose * shape.getLocalPose();
    PxVec3 centre = pose.p, extent;
    switch (g.getType()) {
    case PxGeometryType::eSPHERE: extent = PxVec3(g.sphere().radius); break;
    case PxGeometryType::eCAPSULE: {
        const PxVec3 axis = pose.q.rotate(PxVec3(g.capsule().halfHeight, 0, 0));
        const PxReal r = g.capsule().radius;
        extent = PxVec3(std::fabs(axis.x) + r, std::fabs(axis.y) + r, std::fabs(axis.z) + r);
        break;
    }
    case PxGeometryType::eBOX: {
        const PxVec3 &h = g.box().halfExtents;
        const PxVec3 a = pose.q.rotate(PxVec3(h.x, 0, 0)), b = pose.q.rotate(PxVec3(0, h.y, 0)),
                     c = pose.q.rotate(PxVec3(0, 0, h.z));
        extent = PxVec3(std::fabs(a.x) + std::fabs(b.x) + std::fabs(c.x), std::fabs(a.y) + std::fabs(b.y) + std::fabs(c.y),
                        std::fabs(a.z) + std::fabs(b.z) + std::fabs(c.z));
        break;
    }
    default: {
        // A plane has no finite box, and a shape without a Bullet shape has none to ask for.
        // Covering everything means the actor is not ruled out by its box, so no hit is lost.
        if (!shape.bullet_shape() || g.getType() == PxGeometryType::ePLANE) {
            return {PxVec3(-kUnbounded), PxVec3(kUnbounded)};
        }
        btVector3 lo, hi;
        shape.bullet_shape()->getAabb(to_bt(pose * shape.bullet_offset()), lo, hi);
        centre = to_px((lo + hi) * btScalar(0.5));
        extent = to_px((hi - lo) * btScalar(0.5));
        break;
    }
    }
    // Floats get coarser as they grow, so the padding grows with the largest coordinate or extent:
    // near the origin it is about 0.001, and at 1000 it is about 1.
    const PxReal pad = 1e-3f * (1.0f + std::max(std::max(std::fabs(centre.x), std::fabs(centre.y)),
                                                 std::max(std::fabs(centre.z), extent.maxElement())));
    const PxVec3 e = extent + PxVec3(pad);
    // A pose or extent that is not finite would make the comparisons in segment_meets_box
    // meaningless, so such a shape gets the unbounded box.
    if (!centre.isFinite() || !e.isFinite()) {
        return {PxVec3(-kUnbounded), PxVec3(kUnbounded)};
    }
    return {centre - e, centre + e};
}

} // namespace

// Caches one world box per query-only actor for as long as this object lives. The boxes are taken
// once, here, so actors on the list must not move, change shapes, join or leave in the meantime,
// or queries would go by stale boxes. It waits for the step first, since the step moves actors.
SceneImpl::QueryOnlyBounds::QueryOnlyBounds(SceneImpl &scene) : m_scene(scene)
{
    scene.wait_for_step(nullptr);
    scene.m_query_only_bounds.clear();
    for (ActorCore *actor : scene.m_query_only_actors) {
        const PxTransform pose = actor->global_pose();
        PxBounds3 all{PxVec3(kUnbounded), PxVec3(-kUnbounded)};
        for (const ShapeImpl *shape : actor->shapes) {
            const PxBounds3 b = shape_world_bounds(*shape, pose);
            all.minimum = lower(all.minimum, b.minimum);
            all.maximum = upper(all.maximum, b.maximum);
        }
        // An entry is pushed even for an actor without shapes, because visit_actors pairs boxes
        // and actors by index.
        scene.m_query_only_bounds.push_back(all);
    }
    scene.m_query_only_bounded = true;
}

// Clears just the flag; the old boxes stay in the vector until the next object clears it.
SceneImpl::QueryOnlyBounds::~QueryOnlyBounds()
{
    m_scene.m_query_only_bounded = false;
}

bool SceneImpl::raycast(const PxVec3 &origin, const PxVec3 &unit_direction, PxReal distance, PxRaycastCallback &hits,
                        PxHitFlags hit_flags, const PxQueryFilterData &filter_data,
                        PxQueryFilterCallback *filter_callback) const
{
    // The step moves what the ray would test.
    const_cast<SceneImpl *>(this)->wait_for_step(nullptr);
    // Reset before the arguments are checked, so a rejected call does not leave the hits of an
    // earlier query in a reused callback.
    hits.hasBlock = false;
    hits.nbTouches = 0;
    // Written as !(distance >= 0) so that NaN is refused too, as any comparison with it is false.
    // The direction must be of unit length because distances are read straight off the ray
    // parameter.
    if (!origin.isFinite() || !unit_direction.isFinite() || !(distance >= 0.0f) || !std::isfinite(distance) ||
        std::fabs(unit_direction.magnitude() - 1.0f) > 1e-3f) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxScene::raycast: origin and direction must be finite, the direction a unit vector and the "
                  "distance finite and not negative");
        return false;
    }
    const ShapeFilter filter(filter_data, filter_callback);
    Collector<PxRaycastHit> collector(filter_data.flags.isSet(PxQueryFlag::eANY_HIT));
    const btVector3 from = to_bt(origin), to = to_bt(origin + unit_direction * distance), zero(0, 0, 0);
    visit_actors(*this, from, to, zero, zero, [&](ActorCore &actor) {
        if (collector.done || !filter.kind_admitted(actor)) {
            return;
        }
        // The pose only once a shape passes the filter: most candidates of a filtered ray never need it.
        PxTransform actor_pose;
        bool posed = false;
        for (ShapeImpl *shape : actor.shapes) {
            // A fresh copy for each shape, since the pre-filter may change it and that change must
            // not carry over to the next shape.
            PxHitFlags flags = hit_flags;
            const PxQueryHitType::Enum before = filter.before(actor, *shape, flags);
            if (before == PxQueryHitType::eNONE) {
                continue;
            }
            if (!posed) {
                actor_pose = actor.global_pose();
                posed = true;
            }
            PxRaycastHit hit;
            // A block nearer than this shape could be makes it pointless unless touches are wanted.
            const PxReal reach = filter_data.flags.isSet(PxQueryFlag::eNO_BLOCK) ? distance
                                                                                 : std::min(distance, collector.limit());
            if (!ray_shape(*shape, actor_pose, origin, unit_direction, reach, flags, hit)) {
                continue;
            }
            hit.actor = &actor.self;
            hit.shape = shape;
            collector.add(hit, filter.after(before, hit));
            if (collector.done) {
                return;
            }
        }
    });
    return collector.finish(hits);
}

bool SceneImpl::overlap(const PxGeometry &geometry, const PxTransform &pose, PxOverlapCallback &hits,
                        const PxQueryFilterData &filter_data, PxQueryFilterCallback *filter_callback) const
{
    const_cast<SceneImpl *>(this)->wait_for_step(nullptr);
    hits.hasBlock = false;
    hits.nbTouches = 0;
    PxVec3 lo, hi;
    if (!valid_pose(pose) || !query_bounds(geometry, pose, lo, hi)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxScene::overlap: the geometry must be convex and the pose finite with a unit rotation");
        return false;
    }
    const ShapeFilter filter(filter_data, filter_callback);
    Collector<PxOverlapHit> collector(filter_data.flags.isSet(PxQueryFlag::eANY_HIT));
    const btVector3 at = to_bt(pose.p);
    // The same point is passed as both ends, which makes visit_actors do a box overlap. The
    // corners must be given relative to that point, hence the subtraction.
    visit_actors(*this, at, at, to_bt(lo - pose.p), to_bt(hi - pose.p), [&](ActorCore &actor) {
        if (collector.done || !filter.kind_admitted(actor)) {
            return;
        }
        const PxTransform actor_pose = actor.global_pose();
        for (ShapeImpl *shape : actor.shapes) {
            PxHitFlags flags;
            const PxQueryHitType::Enum before = filter.before(actor, *shape, flags);
            if (before == PxQueryHitType::eNONE) {
                continue;
            }
            const PxGeometryHolder &held = shape->geometry();
            const PxTransform shape_pose = actor_pose * shape->getLocalPose();
            PxReal distance2 = 0.0f;
            // A sphere overlaps a solid when its centre is within r of it, which needs no general
            // convex test. Just touching counts as overlapping. Shapes that point_distance_squared
            // cannot measure go on to PxGeometryQuery.
            if (geometry.getType() == PxGeometryType::eSPHERE &&
                point_distance_squared(held, shape_pose.transformInv(pose.p), distance2)) {
                const PxReal r = static_cast<const PxSphereGeometry &>(geometry).radius;
                if (distance2 > r * r) {
                    continue;
                }
            } else if (!PxGeometryQuery::overlap(geometry, pose, held.any(), shape_pose)) {
                continue;
            }
            PxOverlapHit hit;
            hit.actor = &actor.self;
            hit.shape = shape;
            collector.add(hit, filter.after(before, hit));
            if (collector.done) {
                return;
            }
        }
    });
    // Overlaps have no distance: touches keep the order they were found in.
    return collector.finish(hits);
}

bool SceneImpl::sweep(const PxGeometry &geometry, const PxTransform &pose, const PxVec3 &unit_direction,
                      PxReal distance, PxSweepCallback &hits, PxHitFlags hit_flags,
                      const PxQueryFilterData &filter_data, PxQueryFilterCallback *filter_callback) const
{
    const_cast<SceneImpl *>(this)->wait_for_step(nullptr);
    hits.hasBlock = false;
    hits.nbTouches = 0;
    PxVec3 lo, hi;
    if (!valid_pose(pose) || !unit_direction.isFinite() || std::fabs(unit_direction.magnitude() - 1.0f) > 1e-3f ||
        !(distance >= 0.0f) || !std::isfinite(distance) || !query_bounds(geometry, pose, lo, hi)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxScene::sweep: the geometry must be convex, the pose finite with a unit rotation, the direction a "
                  "unit vector and the distance finite and not negative");
        return false;
    }
    const ShapeFilter filter(filter_data, filter_callback);
    Collector<PxSweepHit> collector(filter_data.flags.isSet(PxQueryFlag::eANY_HIT));
    const bool skip_initial = hit_flags.isSet(PxHitFlag::eASSUME_NO_INITIAL_OVERLAP);
    const btVector3 from = to_bt(pose.p), to = to_bt(pose.p + unit_direction * distance);
    // The broadphase is walked with the moving geometry's box around pose.p, given relative to it.
    // The box keeps its size all along the path because a sweep moves without turning.
    visit_actors(*this, from, to, to_bt(lo - pose.p), to_bt(hi - pose.p), [&](ActorCore &actor) {
        if (collector.done || !filter.kind_admitted(actor)) {
            return;
        }
        const PxTransform actor_pose = actor.global_pose();
        for (ShapeImpl *shape : actor.shapes) {
            PxHitFlags flags = hit_flags;
            const PxQueryHitType::Enum before = filter.before(actor, *shape, flags);
            if (before == PxQueryHitType::eNONE) {
                continue;
            }
            const PxGeometryHolder &held = shape->geometry();
            const PxTransform shape_pose = actor_pose * shape->getLocalPose();
            PxSweepHit hit;
            bool found = false;
            switch (held.getType()) {
            case PxGeometryType::ePLANE: break;
            case PxGeometryType::eTRIANGLEMESH:
            case PxGeometryType::eHEIGHTFIELD:
                found = sweep_triangles(geometry, pose, unit_direction, distance, held, shape_pose, lo, hi, flags, hit);
                break;
            default: {
                bool measured = false;
                if (geometry.getType() == PxGeometryType::eSPHERE) {
                    const PxReal r = static_cast<const PxSphereGeometry &>(geometry).radius;
                    PxReal t = 0.0f;
                    PxVec3 n;
                    bool inside = false;
                    const PxVec3 d = shape_pose.rotateInv(unit_direction);
                    // sweep_sphere_solid knows no length limit, so t is checked here. For a start
                    // in contact t may be unset, which is why inside is tested first.
                    if (sweep_sphere_solid(held, shape_pose.transformInv(pose.p), d, r, t, n, inside, measured) &&
                        (inside || t <= distance)) {
                        found = true;
                        hit.distance = inside ? 0.0f : t;
                        hit.normal = inside ? -unit_direction : shape_pose.rotate(n);
                        // The contact point lies one radius from the centre, against the normal. A
                        // sphere of radius 0.5 moving along +x to a face at x = 4 stops with its
                        // centre at 3.5, and 3.5 + 0.5 gives 4.
                        hit.position = inside ? pose.p : pose.p + unit_direction * t - hit.normal * r;
                        hit.flags = flags & PxHitFlags(static_cast<PxU16>(PxHitFlag::eDEFAULT));
                        hit.faceIndex = 0xffffffffu;
                    }
                }
                // Tests measured and not found: a sphere that was measured and missed is a final
                // answer, and running the general sweep would repeat the work.
                if (!measured) {
                    found = PxGeometryQuery::sweep(unit_direction, distance, geometry, pose, held.any(), shape_pose,
                                                   hit, flags);
                }
                break;
            }
            }
            // With eASSUME_NO_INITIAL_OVERLAP, a hit at distance 0 is dropped before the
            // post-filter and the collector see it, so it cannot become the closest block.
            if (!found || (skip_initial && hit.distance <= 0.0f)) {
                continue;
            }
            hit.actor = &actor.self;
            hit.shape = shape;
            collector.add(hit, filter.after(before, hit));
            if (collector.done) {
                return;
            }
        }
    });
    return collector.finish(hits);
}

} // namespace ironfern::px_detail

namespace ironfern {

// Tests one shape at the actor's current pose, without the broadphase, filters or collector. The
// distance is measured along unit_direction, so its length must be 1; this is not checked here. On
// invalid arguments hit is left as it was.
bool PxShapeRaycast(const PxShape &shape, const PxRigidActor &actor, const PxVec3 &origin,
                    const PxVec3 &unit_direction, PxReal max_distance, PxHitFlags hit_flags, PxRaycastHit &hit)
{
    const px_detail::ActorCore *core = px_detail::core_of(&actor);
    if (!core || !origin.isFinite() || !unit_direction.isFinite() || !(max_distance >= 0.0f)) {
        return false;
    }
    core->wait_for_step(nullptr);
    const auto &impl = static_cast<const px_detail::ShapeImpl &>(shape);
    // Cleared first because ray_shape does not write every field: for spheres, capsules and boxes
    // it leaves faceIndex alone, and an old value would show through.
    hit = PxRaycastHit();
    if (!px_detail::ray_shape(impl, core->global_pose(), origin, unit_direction, max_distance, hit_flags, hit)) {
        return false;
    }
    hit.actor = const_cast<PxRigidActor *>(&actor);
    hit.shape = const_cast<PxShape *>(&shape);
    return true;
}

} // namespace ironfern
