// Scene queries of the simulated world: ray casts, overlaps and sweeps against its scene, the pending queries their
// callbacks wait in, and the query drawing.
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_shape_rules.h"
#include "physics/scene_query.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "scene/line_object.h"

#include <cmath>

namespace ironfern {

namespace simulated_physics_world_queries_detail {

// Bullet's single-precision rays lose their way far beyond any scene; a longer ray is cut here.
constexpr f32 LONGEST_RAY = 1e6f;
// Room for hits in the first attempt of a query that collects them all; the query loops double it
// to 64, 128 and so on while the buffer comes back full.
constexpr u32 FIRST_BUFFER = 32;
// Debug lines for rays end here, although the query itself may reach as far as LONGEST_RAY.
constexpr f32 LONGEST_DRAWN = 1000.0f;
constexpr u32 HIT_COLOUR = 0xff00ff00u;
constexpr u32 MISS_COLOUR = 0xffff0000u;

PxVec3 px(const Vector3 &v)
{
    return PxVec3(v.x, v.y, v.z);
}

Vector3 engine(const PxVec3 &v)
{
    return Vector3{v.x, v.y, v.z};
}

bool finite(const Vector3 &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool finite(const Matrix4x4 &m)
{
    for (f32 v : m.m)
        if (!std::isfinite(v))
            return false;
    return true;
}

// A unit direction and a usable length, or false for a ray that hits nothing.
bool usable_ray(const Ray &ray, PxVec3 &direction, f32 &length)
{
    // The negated comparison also turns away a NaN length. A length of 0 passes, and so does an
    // infinite one, which is cut further down.
    if (!finite(ray.origin) || !finite(ray.direction) || !(ray.length >= 0.0f))
        return false;
    direction = px(ray.direction);
    const f32 norm = direction.magnitude();
    // Finite components can still overflow in the magnitude, so the norm is tested as well as the
    // vector.
    if (!(norm > 0.0f) || !std::isfinite(norm))
        return false;
    // The length counts in world units whatever the direction's size: (0, 3, 4) has the norm 5 and
    // becomes (0, 0.6, 0.8), and a length of 10 stays 10.
    direction = direction * (1.0f / norm);
    length = std::fmin(ray.length, LONGEST_RAY);
    return true;
}

// The library's query filter: the caller's words exchanged, so that a shape is met when its is word shares a bit
// with the caller's collides_with or its collides_with word with the caller's is.
PxQueryFilterData filter_data(const QueryFilter &filter, PxQueryFlags extra)
{
    PxQueryFilterData data;
    // Each 64-bit word is split with its low half first: a collides_with of 0x100000002 gives
    // word0 = 2 and word1 = 1.
    data.data.word0 = u32(filter.collides_with);
    data.data.word1 = u32(filter.collides_with >> 32);
    data.data.word2 = u32(filter.is);
    data.data.word3 = u32(filter.is >> 32);
    // Both kinds of body are met unless the filter names one of them.
    PxU16 kinds = PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC;
    if (filter.types == QueryFilter::STATIC_ONLY)
        kinds = PxQueryFlag::eSTATIC;
    else if (filter.types == QueryFilter::DYNAMIC_ONLY)
        kinds = PxQueryFlag::eDYNAMIC;
    data.flags = PxQueryFlags(kinds) | extra;
    return data;
}

// The scale in the matrix is split off and dropped; the shape's size has to come from the
// description.
PxTransform pose_of(const Matrix4x4 &m)
{
    Vector3 scale;
    const RigidPose pose = matrix_to_transform(m, scale);
    return PxTransform(px(pose.position),
                       PxQuat(pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w).getNormalized());
}

// The overlap shape as a library geometry and pose; false for inputs that answer no hit.
bool overlap_geometry(const OverlapShape &shape, PxGeometryHolder &geometry, PxTransform &pose)
{
    if (!finite(shape.pose) || !finite(shape.size))
        return false;
    const Vector3 &s = shape.size;
    const PxVec3 at(shape.pose.m[12], shape.pose.m[13], shape.pose.m[14]);
    switch (shape.kind) {
    case OverlapShape::SPHERE: {
        // A sphere takes the largest of the three sizes: (1, 3, 2) gives a radius of 3.
        const f32 radius = std::fmax(s.x, std::fmax(s.y, s.z));
        if (!(radius > 0.0f))
            return false;
        geometry.storeAny(PxSphereGeometry(radius));
        pose = PxTransform(at);
        return true;
    }
    case OverlapShape::AXIS_ALIGNED_BOX:
    case OverlapShape::ORIENTED_BOX:
        if (!(s.x > 0.0f && s.y > 0.0f && s.z > 0.0f))
            return false;
        // The library's box takes half extents, so size counts from the centre to the faces. The
        // axis-aligned kind keeps the position of the pose and drops its rotation.
        geometry.storeAny(PxBoxGeometry(px(s)));
        pose = shape.kind == OverlapShape::AXIS_ALIGNED_BOX ? PxTransform(at) : pose_of(shape.pose);
        return true;
    case OverlapShape::CAPSULE: {
        // The library's capsule lies along its local x: turn it onto the pose's y axis.
        const f32 *m = shape.pose.m;
        // The new x row is the old y axis and the new y row is the old x axis negated. The minus
        // sign keeps the frame right-handed, without which the matrix would be a mirror image and
        // no rotation.
        const Matrix4x4 turned = {
            {m[4], m[5], m[6], m[7], -m[0], -m[1], -m[2], -m[3], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]}};
        const f32 radius = std::fmax(s.x, s.z);
        if (!(radius > 0.0f))
            return false;
        // The y size reaches to the tip of the cap, while the library wants the half length of the
        // straight part. Size (0.5, 1.5, 0.5) gives radius 0.5 and half height 1; a y size below
        // the radius is clamped to 0 instead of turning negative.
        geometry.storeAny(PxCapsuleGeometry(radius, std::fmax(s.y - radius, 0.0f)));
        pose = pose_of(turned);
        return true;
    }
    default: return false;
    }
}

bool sweep_geometry(const SweepDescription &d, PxGeometryHolder &geometry, PxTransform &pose)
{
    if (!finite(d.start))
        return false;
    switch (d.kind) {
    case SweepDescription::SPHERE:
        if (!(d.radius > 0.0f) || !std::isfinite(d.radius))
            return false;
        geometry.storeAny(PxSphereGeometry(d.radius));
        pose = PxTransform(px(d.start));
        return true;
    case SweepDescription::CAPSULE: {
        const Quaternion &q = d.capsule_rotation;
        const PxQuat rotation(q.x, q.y, q.z, q.w);
        // A zero quaternion cannot be normalised and is refused here, together with NaN and
        // infinite values.
        if (!(d.radius > 0.0f) || !std::isfinite(d.radius) || !std::isfinite(d.half_length) ||
            !rotation.isFinite() || !(rotation.magnitude() > 0.0f))
            return false;
        // half_length includes the cap, as in the overlap shape, but the rotation is used as
        // given: the capsule lies along the rotation's x axis and is not turned onto y.
        geometry.storeAny(PxCapsuleGeometry(d.radius, std::fmax(d.half_length - d.radius, 0.0f)));
        pose = PxTransform(px(d.start), rotation.getNormalized());
        return true;
    }
    case SweepDescription::BOX:
        if (!finite(d.half_extents) || !finite(d.box_pose) ||
            !(d.half_extents.x > 0.0f && d.half_extents.y > 0.0f && d.half_extents.z > 0.0f))
            return false;
        geometry.storeAny(PxBoxGeometry(px(d.half_extents)));
        pose = pose_of(d.box_pose);
        return true;
    default: return false;
    }
}

// Two unit vectors across n.
void across(const Vector3 &n, Vector3 &u, Vector3 &v)
{
    const PxVec3 a = px(n);
    // The helper axis must not be nearly parallel to n, or the cross product would vanish. For n =
    // (1, 0, 0) the y axis is taken, which gives u = (0, 0, 1) and v = (0, -1, 0).
    const PxVec3 other = std::fabs(a.x) < 0.9f ? PxVec3(1, 0, 0) : PxVec3(0, 1, 0);
    const PxVec3 b = a.cross(other).getNormalized();
    u = engine(b);
    v = engine(a.cross(b));
}

// The point p + a * s + b * t; callers that need one axis pass 0 for t.
Vector3 along(const Vector3 &p, const Vector3 &a, f32 s, const Vector3 &b, f32 t)
{
    return Vector3{p.x + a.x * s + b.x * t, p.y + a.y * s + b.y * t, p.z + a.z * s + b.z * t};
}

// Draws a closed ring of straight lines in the plane of u and v, which must be unit vectors at
// right angles for it to be round. With 12 segments each line spans 30 degrees, and the last one
// ends at a full turn, back at the start.
void circle(LineObject &lines, const Vector3 &centre, const Vector3 &u, const Vector3 &v, f32 radius, u32 segments,
            u32 colour)
{
    constexpr f32 TURN = 6.28318530718f;
    Vector3 last = along(centre, u, radius, v, 0.0f);
    for (u32 i = 1; i <= segments; ++i) {
        const f32 angle = TURN * f32(i) / f32(segments);
        const Vector3 next = along(centre, u, radius * std::cos(angle), v, radius * std::sin(angle));
        lines.add_line(last, next, colour);
        last = next;
    }
}

} // namespace simulated_physics_world_queries_detail

namespace swq = simulated_physics_world_queries_detail;

// Makes the record in which a query with a callback keeps its input and result. The query itself
// runs at once; the callback waits until dispatch_query_callbacks. m_pending owns the record until
// that dispatch or free_pending_queries deletes it.
PendingQuery *SimulatedPhysicsWorld::add_pending(u32 kind)
{
    PendingQuery *pending = proxy.make_new<PendingQuery>(proxy);
    pending->kind = kind;
    m_pending.push_back(pending);
    return pending;
}

// Drops the waiting queries without calling their callbacks. Queries that a running dispatch has
// already swapped out are not reached from here.
void SimulatedPhysicsWorld::free_pending_queries()
{
    for (PendingQuery *pending : m_pending)
        proxy.make_delete(pending);
    m_pending.clear();
}

// Hits carry a handle, not a pointer, because a result may wait for its callback while actors come
// and go. It relies on create_actor having stored the record in userData; a null body gives an
// empty handle.
PhysicsHandle SimulatedPhysicsWorld::hit_handle(const PxRigidActor *actor)
{
    return actor ? m_actors.handle(static_cast<Actor *>(actor->userData)) : PhysicsHandle{};
}

void SimulatedPhysicsWorld::raycast_query(u32 mode, const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                                          RaycastResult &result)
{
    // detach_actor raises m_removed_actors, so a differing stamp means that an actor has gone
    // since the cache was filled and its pointer may no longer hold.
    if (cache.stamp != m_removed_actors) {
        cache.pointer = nullptr;
        cache.stamp = m_removed_actors;
    }
    RaycastResult *out = &result;
    PendingQuery *pending = nullptr;
    // With a callback the answer is written to the record's own copy, as the caller's result may
    // be gone by the time of the dispatch. Without one it goes straight into result.
    if (result.callback) {
        pending = add_pending(PendingQuery::RAYCAST);
        pending->ray = ray;
        pending->raycast.assign(result);
        out = &pending->raycast;
    }
    PxVec3 direction;
    f32 length;
    // A ray that cannot be cast leaves the answer as it was handed in. A pending record stays
    // queued, so its callback still comes, but drawn keeps it out of the debug lines.
    if (!m_scene || !swq::usable_ray(ray, direction, length)) {
        if (pending)
            pending->drawn = false;
        return;
    }
    const PxVec3 origin = swq::px(ray.origin);
    // The library marks which fields of a hit it has filled; the others keep the defaults of
    // PhysicsHit.
    auto to_hit = [this](const PxRaycastHit &h) {
        PhysicsHit hit;
        if (h.flags.isSet(PxHitFlag::ePOSITION))
            hit.position = swq::engine(h.position);
        if (h.flags.isSet(PxHitFlag::eNORMAL))
            hit.normal = swq::engine(h.normal);
        if (h.flags.isSet(PxHitFlag::eDISTANCE))
            hit.distance = h.distance;
        hit.actor = hit_handle(h.actor);
        return hit;
    };
    PxHitFlags hit_flags(PxHitFlag::eDEFAULT);
    if (filter.flags & QueryFilter::BOTH_SIDES)
        hit_flags.set(PxHitFlag::eMESH_BOTH_SIDES);
    // Whether something was hit is the whole answer here, so no hit fields are requested and the
    // library may stop at the first hit it finds.
    if (mode == RaycastResult::ANY) {
        PxRaycastBuffer buffer;
        m_scene->raycast(origin, direction, length, buffer, PxHitFlags(PxU16(0)),
                         swq::filter_data(filter, PxQueryFlags(PxQueryFlag::eANY_HIT)));
        out->hit = buffer.hasBlock;
        return;
    }
    if (mode == RaycastResult::CLOSEST) {
        PxRaycastBuffer buffer;
        m_scene->raycast(origin, direction, length, buffer, hit_flags, swq::filter_data(filter, PxQueryFlags()));
        out->hit = buffer.hasBlock;
        if (buffer.hasBlock)
            out->closest = to_hit(buffer.block);
        return;
    }
    // Every hit, one per shape, nearest first: all of them are touches, and a full buffer asks again with twice the
    // room.
    TempAllocatorN<4096> scratch;
    // A full buffer does not tell whether more hits were left out, so even an exact fit is asked
    // again: 32 hits fill the first buffer and are returned from the second one of 64. Nothing is
    // written to out before a round has room to spare.
    for (u32 capacity = swq::FIRST_BUFFER;; capacity *= 2) {
        Array<PxRaycastHit> touches(scratch);
        touches.resize(capacity);
        PxRaycastBuffer buffer(touches.data(), capacity);
        m_scene->raycast(origin, direction, length, buffer, hit_flags,
                         swq::filter_data(filter, PxQueryFlags(PxQueryFlag::eNO_BLOCK)));
        if (buffer.nbTouches == capacity)
            continue;
        out->hit = buffer.nbTouches > 0;
        for (u32 i = 0; i < buffer.nbTouches; ++i)
            out->hits.push_back(to_hit(buffer.touches[i]));
        return;
    }
}

void SimulatedPhysicsWorld::raycast_closest(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                                            RaycastResult &result)
{
    raycast_query(RaycastResult::CLOSEST, ray, filter, cache, result);
}

void SimulatedPhysicsWorld::raycast_any(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                                        RaycastResult &result)
{
    raycast_query(RaycastResult::ANY, ray, filter, cache, result);
}

void SimulatedPhysicsWorld::raycast_all(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                                        RaycastResult &result)
{
    raycast_query(RaycastResult::ALL, ray, filter, cache, result);
}

void SimulatedPhysicsWorld::overlap_query(bool all, const OverlapShape &shape, const QueryFilter &filter,
                                          OverlapResult &result)
{
    OverlapResult *out = &result;
    PendingQuery *pending = nullptr;
    // Pending records work as in raycast_query: the overlap runs now and fills the record, and the
    // callback follows at the dispatch.
    if (result.callback) {
        pending = add_pending(PendingQuery::OVERLAP);
        pending->shape = shape;
        pending->overlap.assign(result);
        out = &pending->overlap;
    }
    PxGeometryHolder geometry;
    PxTransform pose;
    if (!m_scene || !swq::overlap_geometry(shape, geometry, pose)) {
        if (pending)
            pending->drawn = false;
        return;
    }
    if (!all) {
        PxOverlapBuffer buffer;
        // With eANY_HIT the library reports the hit it found as the block, so hasBlock is read
        // here although eNO_BLOCK is set and the buffer has no room for touches.
        m_scene->overlap(geometry.any(), pose, buffer,
                         swq::filter_data(filter, PxQueryFlags(PxQueryFlag::eANY_HIT | PxQueryFlag::eNO_BLOCK)));
        if (buffer.hasBlock) {
            out->hit = true;
            out->first = hit_handle(buffer.block.actor);
        }
        return;
    }
    TempAllocatorN<2048> scratch;
    // Grows like the loop for rays: 40 touching shapes fill 32 places and are fetched again with
    // 64.
    for (u32 capacity = swq::FIRST_BUFFER;; capacity *= 2) {
        Array<PxOverlapHit> touches(scratch);
        touches.resize(capacity);
        PxOverlapBuffer buffer(touches.data(), capacity);
        m_scene->overlap(geometry.any(), pose, buffer, swq::filter_data(filter, PxQueryFlags(PxQueryFlag::eNO_BLOCK)));
        if (buffer.nbTouches == capacity)
            continue;
        out->hit = buffer.nbTouches > 0;
        // Each actor once, in the order of its first shape's hit.
        Array<const PxRigidActor *> seen(scratch);
        for (u32 i = 0; i < buffer.nbTouches; ++i) {
            const PxRigidActor *actor = buffer.touches[i].actor;
            bool known = false;
            // The library reports shapes, so a body with three shapes inside the volume appears
            // three times in the touches but adds one handle. The search through seen is linear,
            // and its cost grows with the number of different actors.
            for (const PxRigidActor *s : seen)
                known |= s == actor;
            if (known)
                continue;
            seen.push_back(actor);
            out->actors.push_back(hit_handle(actor));
        }
        return;
    }
}

void SimulatedPhysicsWorld::overlap_any(const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result)
{
    overlap_query(false, shape, filter, result);
}

void SimulatedPhysicsWorld::overlap_all(const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result)
{
    overlap_query(true, shape, filter, result);
}

// Sweeps have no callback path: the answer goes straight into result, which stays untouched when
// the input is refused. Unlike a ray's length, an infinite distance is refused and not cut.
void SimulatedPhysicsWorld::sweep(const SweepDescription &description, const QueryFilter &filter,
                                  SweepResult &result)
{
    PxGeometryHolder geometry;
    PxTransform pose;
    if (!m_scene || !swq::sweep_geometry(description, geometry, pose) || !swq::finite(description.direction) ||
        !(description.distance >= 0.0f) || !std::isfinite(description.distance))
        return;
    PxVec3 direction = swq::px(description.direction);
    const f32 norm = direction.magnitude();
    if (!(norm > 0.0f))
        return;
    direction = direction * (1.0f / norm);
    const f32 distance = std::fmin(description.distance, swq::LONGEST_RAY);
    PxHitFlags hit_flags(PxHitFlag::eDEFAULT);
    // Without INITIAL_OVERLAPS the library is told that the shape starts free of others and may
    // skip that test. A sweep that can begin inside a shape has to ask for INITIAL_OVERLAPS.
    if (!(description.flags & SweepDescription::INITIAL_OVERLAPS))
        hit_flags.set(PxHitFlag::eASSUME_NO_INITIAL_OVERLAP);
    auto to_hit = [this](const PxSweepHit &h) {
        PhysicsHit hit;
        hit.position = swq::engine(h.position);
        hit.normal = swq::engine(h.normal);
        hit.distance = h.distance;
        hit.actor = hit_handle(h.actor);
        return hit;
    };
    if (!description.all_hits) {
        PxSweepBuffer buffer;
        m_scene->sweep(geometry.any(), pose, direction, distance, buffer, hit_flags,
                       swq::filter_data(filter, PxQueryFlags()));
        result.hit = buffer.hasBlock;
        // The nearest hit goes into hits as its single entry, so callers read the same array in
        // both modes.
        if (buffer.hasBlock)
            result.hits.push_back(to_hit(buffer.block));
        return;
    }
    TempAllocatorN<4096> scratch;
    // The buffer doubles as in raycast_query, and a round that filled it completely is thrown
    // away.
    for (u32 capacity = swq::FIRST_BUFFER;; capacity *= 2) {
        Array<PxSweepHit> touches(scratch);
        touches.resize(capacity);
        PxSweepBuffer buffer(touches.data(), capacity);
        m_scene->sweep(geometry.any(), pose, direction, distance, buffer, hit_flags,
                       swq::filter_data(filter, PxQueryFlags(PxQueryFlag::eNO_BLOCK)));
        if (buffer.nbTouches == capacity)
            continue;
        result.hit = buffer.nbTouches > 0;
        for (u32 i = 0; i < buffer.nbTouches; ++i)
            result.hits.push_back(to_hit(buffer.touches[i]));
        return;
    }
}

// Hands the finished queries to their callbacks in the order they were issued, drawing them first
// when the debug switches ask for it. The records are deleted on the way, so a callback must not
// keep the result pointer it receives.
void SimulatedPhysicsWorld::dispatch_query_callbacks()
{
    // Queries the callbacks issue wait for the next dispatch.
    Array<PendingQuery *> pending(proxy);
    // The swap leaves m_pending empty before the first callback runs; a callback that issues a
    // query would otherwise grow the array during the walk.
    pending.swap(m_pending);
    const bool draw_rays = m_sdk->debug_switch(SimulatedPhysicsSdk::DRAW_RAY_QUERIES);
    const bool draw_overlaps = m_sdk->debug_switch(SimulatedPhysicsSdk::DRAW_OVERLAP_QUERIES);
    for (PendingQuery *query : pending) {
        if (query->kind == PendingQuery::RAYCAST) {
            // Drawn before the callback, which gets a pointer through which it could change the
            // result.
            if (draw_rays && query->drawn)
                draw_ray_query(query->ray, query->raycast);
            query->raycast.callback(this, &query->raycast);
        } else {
            if (draw_overlaps && query->drawn)
                draw_overlap_query(query->shape, query->overlap.hit);
            query->overlap.callback(this, &query->overlap);
        }
        proxy.make_delete(query);
    }
    // Lines left from the time a switch was on are removed here. While it is on, this method adds
    // lines and does not clear the older ones.
    if (!draw_rays && m_ray_lines)
        m_ray_lines->clear_lines();
    if (!draw_overlaps && m_overlap_lines)
        m_overlap_lines->clear_lines();
}

void SimulatedPhysicsWorld::draw_ray_query(const Ray &ray, const RaycastResult &result)
{
    PxVec3 direction;
    f32 length;
    // The record keeps the ray as the caller gave it, so its direction is made unit length and its
    // length cut once more.
    if (!m_ray_lines || !swq::usable_ray(ray, direction, length))
        return;
    const Vector3 d = swq::engine(direction);
    const Vector3 end = swq::along(ray.origin, d, std::fmin(length, swq::LONGEST_DRAWN), d, 0.0f);
    if (!result.hit) {
        m_ray_lines->add_line(ray.origin, end, swq::MISS_COLOUR);
        return;
    }
    // An ANY query asks for no hit position, so the whole ray takes the hit colour.
    if (result.mode == RaycastResult::ANY) {
        m_ray_lines->add_line(ray.origin, end, swq::HIT_COLOUR);
        return;
    }
    auto mark = [&](const PhysicsHit &hit) {
        m_ray_lines->add_line(ray.origin, hit.position, swq::HIT_COLOUR);
        Vector3 u, v;
        // A hit may come without a normal and then has the default one. A zero or non-finite
        // normal cannot span a ring, so the ring is set across the ray's direction instead.
        swq::across(swq::finite(hit.normal) && (hit.normal.x != 0.0f || hit.normal.y != 0.0f || hit.normal.z != 0.0f)
                        ? hit.normal
                        : d,
                    u, v);
        swq::circle(*m_ray_lines, hit.position, u, v, 0.1f, 12, swq::HIT_COLOUR);
    };
    if (result.mode == RaycastResult::ALL) {
        for (const PhysicsHit &hit : result.hits)
            mark(hit);
    } else {
        mark(result.closest);
    }
}

void SimulatedPhysicsWorld::draw_overlap_query(const OverlapShape &shape, bool hit)
{
    PxGeometryHolder geometry;
    PxTransform pose;
    // Geometry and pose come from the function the query itself used, so the drawing shows the
    // volume that was tested, with the capsule turned and its length clamped in the same way.
    if (!m_overlap_lines || !swq::overlap_geometry(shape, geometry, pose))
        return;
    const u32 colour = hit ? swq::HIT_COLOUR : swq::MISS_COLOUR;
    const Vector3 x = swq::engine(pose.rotate(PxVec3(1, 0, 0))), y = swq::engine(pose.rotate(PxVec3(0, 1, 0))),
                  z = swq::engine(pose.rotate(PxVec3(0, 0, 1)));
    const Vector3 centre = swq::engine(pose.p);
    switch (geometry.getType()) {
    case PxGeometryType::eSPHERE: {
        const f32 r = geometry.sphere().radius;
        swq::circle(*m_overlap_lines, centre, x, y, r, 20, colour);
        swq::circle(*m_overlap_lines, centre, y, z, r, 20, colour);
        swq::circle(*m_overlap_lines, centre, z, x, r, 20, colour);
        break;
    }
    case PxGeometryType::eBOX: {
        const PxVec3 e = geometry.box().halfExtents;
        // The three low bits of i choose the signs of the corner: i = 5 has bits 1 and 4 set and
        // gives (+x, -y, +z).
        auto corner = [&](int i) {
            const f32 sx = (i & 1) ? e.x : -e.x, sy = (i & 2) ? e.y : -e.y, sz = (i & 4) ? e.z : -e.z;
            return swq::engine(pose.transform(PxVec3(sx, sy, sz)));
        };
        // A corner is joined to those that differ from it by one bit it lacks, so an edge is drawn
        // from its lower end alone: 8 corners with 3 edges apiece, halved, make the 12 edges of a
        // box.
        for (int i = 0; i < 8; ++i)
            for (int bit = 1; bit < 8; bit <<= 1)
                if (!(i & bit))
                    m_overlap_lines->add_line(corner(i), corner(i | bit), colour);
        break;
    }
    case PxGeometryType::eCAPSULE: {
        const f32 r = geometry.capsule().radius, h = geometry.capsule().halfHeight;
        // The library's capsule lies along its local x, so the centres of the two caps are h away
        // from the middle on that axis.
        const Vector3 a = swq::along(centre, x, -h, y, 0.0f), b = swq::along(centre, x, h, y, 0.0f);
        // Each cap is drawn as three full rings, like a sphere, and the four lines below join the
        // caps along the sides.
        for (const Vector3 &end : {a, b}) {
            swq::circle(*m_overlap_lines, end, y, z, r, 20, colour);
            swq::circle(*m_overlap_lines, end, x, y, r, 20, colour);
            swq::circle(*m_overlap_lines, end, z, x, r, 20, colour);
        }
        m_overlap_lines->add_line(swq::along(a, y, r, z, 0.0f), swq::along(b, y, r, z, 0.0f), colour);
        m_overlap_lines->add_line(swq::along(a, y, -r, z, 0.0f), swq::along(b, y, -r, z, 0.0f), colour);
        m_overlap_lines->add_line(swq::along(a, z, r, y, 0.0f), swq::along(b, z, r, y, 0.0f), colour);
        m_overlap_lines->add_line(swq::along(a, z, -r, y, 0.0f), swq::along(b, z, -r, y, 0.0f), colour);
        break;
    }
    default: break;
    }
}

} // namespace ironfern
