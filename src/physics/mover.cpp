/*
 * Moves capsules through the physics world by collide and slide and pushes overlapping ones apart.
 * move() first pushes the capsule out of whatever it overlaps, then sweeps it up, sideways and
 * down; the down sweep decides ground and standing, and the contacts gathered on the way are
 * posted as events. Sweeps run against geometry held in a cache, one for moving and one for
 * fits_at and separate, and set_up_query must come before either is used. Positions are foot
 * points outside, capsule centres inside. separate_movers only leaves a push in each mover, which
 * its next move() spends.
 */
#include "physics/mover.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_template.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_shape.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ironfern {
namespace mover_detail {

const char CATEGORY[] = "Mover";
constexpr u32 PASS_ITERATIONS = 10;
constexpr u32 RECOVERY_ITERATIONS = 10;
// The filter of a mover whose filter is missing: it is nothing and meets everything.
constexpr CollisionFilter UNFILTERED = {0, 0x3fffffffffffffffull};

f32 as_float(u32 word)
{
    f32 v;
    std::memcpy(&v, &word, 4);
    return v;
}

PxVec3 to_px(const Vector3 &v)
{
    return {v.x, v.y, v.z};
}

Vector3 to_vector(const PxVec3 &v)
{
    return {v.x, v.y, v.z};
}

TouchedRecordName name_of(const u32 *record)
{
    if (!record)
        return {};
    return {touched_kind(record), touched_origin(record), touched_object(record)};
}

bool is_shape_kind(u32 kind)
{
    // TOUCHED_MOVER has to stay outside this range: a mover record's object is an index into the
    // obstacle list, and move() reads a shape kind's object as a PxShape address.
    return kind >= TOUCHED_TRIANGLES && kind <= TOUCHED_CAPSULE;
}

// Shapes of the mover's own unit are never in its way. A mover without a unit has no own shapes: it must not
// take every actor made outside units (which have no unit either) for its own.
bool not_own_unit(void *unit, const PxShape *shape)
{
    const PxRigidActor *actor = shape->getActor();
    const auto *record = actor ? static_cast<const Actor *>(actor->userData) : nullptr;
    return !unit || !record || record->unit != unit;
}

// The collide-and-slide response to a hit: the current point stops the contact offset short of the surface along
// its normal and the target keeps the part of the remaining motion that runs along the surface.
void slide(PxVec3 &target, PxVec3 &current, const PxVec3 &normal, f32 hit_distance, f32 offset)
{
    const PxVec3 d = target - current;
    const f32 length = d.magnitude();
    if (length == 0.0f)
        return;
    const f32 h = -normal.dot(d);
    if (h < 0.0f) {
        target = current; // the motion leaves the surface
        return;
    }
    const PxVec3 along = normal.cross(d.cross(normal));
    if (h == 0.0f) {
        // Motion parallel to the surface grazes it: nothing of it is lost.
        target = current + along;
        return;
    }
    // Worked through from the origin: d = (3, 0, -4), normal (0, 0, 1), hit at 2.5, offset 0.1.
    // Length is 5, h 4, f 0.5 and m 0.5 - 0.025 = 0.475. current goes to (1.425, 0, -1.9), 0.1
    // above the plane at -2, and target to (3, 0, -1.9), the whole sideways part kept.
    const f32 f = hit_distance / length, m = f - offset / h;
    const PxVec3 old = current;
    // Already nearer than the offset, current stays. m is then zero or negative and target rises
    // instead: a hit at 0 in the same example gives m = -0.025 and target (3, 0, 0.1), back at the
    // offset.
    if (f > offset / h)
        current = current + d * m;
    target = old + d * m + along * (1.0f - m);
}

} // namespace mover_detail

namespace md = mover_detail;

namespace mover_detail {

// Sizes from resource data: anything not finite becomes the smallest capsule rather than poisoning every query.
f32 finite_or_zero(f32 v)
{
    return std::isfinite(v) ? v : 0.0f;
}

} // namespace mover_detail

MoverDescription MoverDescription::from_template(const MoverTemplate &stored)
{
    MoverDescription d;
    d.name = stored.name;
    d.height = md::finite_or_zero(md::as_float(stored.settings[0]));
    d.radius = md::finite_or_zero(md::as_float(stored.settings[1]));
    d.collision_filter = stored.settings[2];
    d.slope_cosine = md::finite_or_zero(md::as_float(stored.settings[3]));
    d.actor_contact_event = stored.settings[4];
    d.mover_contact_event = stored.settings[5];
    return d;
}

// The capsule kept is thinner than described by CONTACT_OFFSET, leaving room for the gap that
// slide keeps to surfaces. A height of 1.8 and radius of 0.4 leave a cylinder of 1.0 between the
// caps. The floor of 0.001 keeps both sizes positive.
Mover::Mover(SimulatedPhysicsWorld &world, const MoverDescription &description, const Vector3 &position, Unit *unit)
    : m_world(&world), m_slope_cosine(description.slope_cosine),
      m_radius(std::max(description.radius - CONTACT_OFFSET, 0.001f)),
      m_cylinder_height(std::max(description.height - 2.0f * description.radius, 0.001f)), m_unit(unit),
      m_move_cache(world.allocator()), m_fit_cache(world.allocator()),
      m_actor_contact_event(description.actor_contact_event), m_mover_contact_event(description.mover_contact_event),
      m_position(md::to_px(position))
{
    m_move_cache.world_stamp = world.static_change_count();
    m_fit_cache.world_stamp = world.static_change_count();
    if (const CollisionFilter *filter = find_collision_filter(description.collision_filter)) {
        m_filter = *filter;
    } else {
        log_error(md::CATEGORY,
                  format_message("Collision filter `%s` does not exist, mover filtering is not applied. Please change "
                                 "for a valid filter in Unit Editor or add the missing filter in "
                                 "`global.physics_properties` file in the project root directory.",
                                 format_id32(IdString32::from_id(description.collision_filter))));
        m_filter = md::UNFILTERED;
    }
    m_last.position = m_position;
}

void Mover::release_caches()
{
    reset_touched_geometry(m_move_cache);
    reset_touched_geometry(m_fit_cache);
}

PxVec3 Mover::centre_of(const PxVec3 &foot) const
{
    return foot + m_up * (m_contact_offset + m_radius + m_cylinder_height * 0.5f);
}

PxVec3 Mover::foot_of(const PxVec3 &centre) const
{
    return centre - m_up * (m_contact_offset + m_radius + m_cylinder_height * 0.5f);
}

void Mover::set_up_query(TouchedGeometryCache &cache)
{
    if (cache.world_stamp != m_world->static_change_count()) {
        reset_touched_geometry(cache);
        cache.world_stamp = m_world->static_change_count();
    }
    // Queries carry what the mover collides with first and what it is second.
    m_query_filter = PxFilterData(u32(m_filter.collides_with), u32(m_filter.collides_with >> 32), u32(m_filter.is),
                                  u32(m_filter.is >> 32));
    m_query.filter_data = &m_query_filter;
    m_query.filter_callback = nullptr;
    m_query.pre_filter = md::not_own_unit;
    m_query.pre_filter_user_data = m_unit;
    m_query.flags = PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC | PxQueryFlag::ePREFILTER;
}

bool Mover::refresh(TouchedGeometryCache &cache, const PxVec3 &centre, const PxVec3 &displacement, bool force,
                    const Obstacles &obstacles)
{
    const PxBounds3 bounds = swept_bounds(m_radius + m_contact_offset, m_cylinder_height, m_up, centre, displacement);
    return update_touched_geometry(cache, bounds, enlarged_bounds(bounds), force, *m_world->scene(), m_query,
                                   obstacles.capsules, obstacles.count);
}

// Pushes the capsule out of its deepest overlap, round by round, until a round finds none; only
// that round clears still_overlapping. Running out of rounds or of max_distance does not, and end
// is then merely the last point tried.
Mover::Recovery Mover::recover_from_overlap(const PxVec3 &foot, f32 max_distance, TouchedGeometryCache &cache,
                                            const Obstacles &obstacles, Array<MoverContact> *contacts)
{
    Recovery result;
    result.start = result.end = foot;
    const PxVec3 start = centre_of(foot);
    PxVec3 centre = start;
    f32 test_radius = m_radius + m_contact_offset;
    // Forced, so an earlier call's geometry is not reused; the refreshes in the loop are not
    // forced.
    refresh(cache, centre, {0, 0, 0}, true, obstacles);
    for (u32 i = 0; i < md::RECOVERY_ITERATIONS; ++i) {
        refresh(cache, centre, {0, 0, 0}, false, obstacles);
        SweepContact contact;
        if (!find_deepest_overlap(cache, test_radius, m_cylinder_height, m_up, centre, contact)) {
            result.still_overlapping = false;
            break;
        }
        const u32 kind = touched_kind(contact.record);
        const u32 contact_kind = kind == TOUCHED_MOVER ? MoverContact::MOVER : MoverContact::SHAPE;
        const u64 object = touched_object(contact.record);
        if (!result.overlapped) {
            result.contact_kind = contact_kind;
            result.object = object;
        }
        result.overlapped = true;
        centre = centre + contact.normal * (contact.distance + m_contact_offset * 0.01f);
        if (contacts)
            contacts->push_back({contact_kind, contact.point, contact.normal, {0, 0, 0}, 0.0f, object});
        // The tested radius shrinks by a tenth of the offset each round, so a tight spot can
        // settle. Round i uses m_radius + offset * (1 - 0.1 * i); the tenth, i = 9, still has a
        // tenth of the offset left.
        test_radius -= m_contact_offset * 0.1f;
        if ((centre - start).magnitude() > max_distance)
            break;
    }
    result.end = foot_of(centre);
    return result;
}

Mover::Pass Mover::mover_pass(const PxVec3 &centre, const PxVec3 &displacement, bool sliding, u32 &remembered,
                              const Obstacles &obstacles, Array<MoverContact> &contacts)
{
    Pass pass;
    pass.end = centre;
    const f32 min_distance = displacement.magnitude() * 0.01f;
    // The second test covers a displacement whose hundredth underflows to 0, when the length test
    // below could no longer stop a division by a zero length.
    if (displacement == PxVec3(0, 0, 0) || min_distance == 0.0f)
        return pass;
    PxVec3 current = centre, target = centre + displacement;
    for (u32 i = 0; i < md::PASS_ITERATIONS; ++i) {
        if (refresh(m_move_cache, current, target - current, false, obstacles))
            pass.record = {};
        const PxVec3 d = target - current;
        const f32 length = d.magnitude();
        if (length < min_distance)
            break;
        const PxVec3 u = d * (1.0f / length);
        // Ends the pass once sliding has turned the rest of the motion against the one asked for,
        // so a corner cannot send the mover back.
        if (u.dot(displacement) <= 0.0f)
            break;
        SweepContact hit;
        // Goes in as the reach and comes out as the hit's distance. The added offset finds
        // surfaces just past the target, so the capsule still stops short of them.
        hit.distance = length + m_contact_offset;
        if (!sweep_capsule(m_move_cache, m_radius, m_cylinder_height, m_up, current, u, hit, remembered)) {
            current = target;
            break;
        }
        pass.normal = hit.normal;
        pass.record = md::name_of(hit.record);
        const bool mover = pass.record.kind == TOUCHED_MOVER;
        contacts.push_back(
            {mover ? MoverContact::MOVER : MoverContact::SHAPE, hit.point, hit.normal, u, length, pass.record.object});
        ++pass.hits;
        md::slide(target, current, hit.normal, hit.distance, m_contact_offset);
        // Without sliding the pass ends at the first shape, which keeps a mover from creeping down
        // walkable ground; hits on other movers still slide.
        if (!sliding && !mover)
            break;
    }
    pass.end = current;
    return pass;
}

MoverMoveResult Mover::move_mover(const PxVec3 &foot, const PxVec3 &displacement, const Obstacles &obstacles,
                                  Array<MoverContact> &contacts)
{
    MoverMoveResult result;
    result.position = foot;
    const Recovery recovery =
        recover_from_overlap(foot, 2.0f * (m_radius + m_contact_offset), m_move_cache, obstacles, &contacts);
    if (recovery.still_overlapping)
        return result;
    // foot itself is used when nothing overlapped, because recovery.end has been through centre_of
    // and foot_of and could creep by rounding.
    PxVec3 c = centre_of(recovery.overlapped ? recovery.end : foot);
    const f32 v = displacement.dot(m_up);
    const PxVec3 lateral = displacement - m_up * v;
    // The offset added here comes off again in the down pass. With v = -0.2 and an offset of 0.1
    // the passes are 0.1 and -0.3, which sum to -0.2; with v = 0 they are 0.1 and -0.1, so level
    // motion still probes for ground.
    const PxVec3 up_pass = m_up * (std::max(v, 0.0f) + m_contact_offset);
    const PxVec3 down_pass = m_up * (std::min(v, 0.0f) - m_contact_offset);
    refresh(m_move_cache, c, displacement, true, obstacles);

    const Pass up = mover_pass(c, up_pass, true, m_remembered_triangles[0], obstacles, contacts);
    result.up = up.hits > 0;
    c = up.end;
    const Pass side = mover_pass(c, lateral, true, m_remembered_triangles[1], obstacles, contacts);
    result.sides = side.hits > 0;
    c = side.end;
    const Pass down = mover_pass(c, down_pass, false, m_remembered_triangles[2], obstacles, contacts);
    result.down = down.hits > 0;
    result.standing = result.down;
    result.ground = down.record;
    c = down.end;
    // The cosine between the ground's normal and up: a 60 degree slope gives 0.5 and, under a 45
    // degree limit (0.707), counts as too steep.
    const f32 slope = down.normal.dot(m_up);
    if (down.hits > 0 && slope >= 0.0f && slope < m_slope_cosine) {
        // Too steep to stand on: slide down it towards where the down pass was heading.
        const Pass steep =
            mover_pass(c, down_pass + side.end - down.end, true, m_remembered_triangles[3], obstacles, contacts);
        c = steep.end;
        const f32 n = steep.normal.dot(m_up);
        // The last surface the slide met decides, as it may have ended on flatter ground. down
        // stays true even when standing turns false.
        result.standing = n < 0.0f || n >= m_slope_cosine;
        if (steep.hits > 0)
            result.ground = steep.record;
    }
    result.position = foot_of(c);
    return result;
}

PhysicsHandle Mover::actor_handle_of_shape(u64 shape) const
{
    const auto *s = reinterpret_cast<const PxShape *>(uintptr_t(shape));
    const PxRigidActor *rigid = s ? s->getActor() : nullptr;
    auto *actor = rigid ? static_cast<Actor *>(rigid->userData) : nullptr;
    return m_world->actor_pool().handle(actor);
}

void Mover::post_contact_events(const Array<MoverContact> &contacts, const Mover *const *others)
{
    MoverPool &pool = m_world->mover_pool();
    for (const MoverContact &c : contacts) {
        if (c.kind == MoverContact::SHAPE) {
            const auto *shape = reinterpret_cast<const PxShape *>(uintptr_t(c.object));
            const PxRigidActor *rigid = shape ? shape->getActor() : nullptr;
            if (m_actor_contact_event == 0xffffffffu || !rigid || !rigid->getScene())
                continue;
            // Layout: this mover's handle at 0, the actor's at 16, ten floats (40 bytes) from 32
            // to 71.
            u8 payload[ACTOR_CONTACT_SIZE] = {};
            pool.handle(this).store(payload);
            actor_handle_of_shape(c.object).store(payload + 16);
            const f32 values[10] = {c.point.x,  c.point.y,     c.point.z,     c.normal.x,    c.normal.y,
                                    c.normal.z, c.direction.x, c.direction.y, c.direction.z, c.length};
            std::memcpy(payload + 32, values, sizeof(values));
            m_world->post_event(payload, PhysicsWorld::MOVER_TAG, ACTOR_CONTACT_SIZE);
        } else if (m_mover_contact_event != 0xffffffffu) {
            u8 payload[MOVER_CONTACT_SIZE] = {};
            pool.handle(this).store(payload);
            // others is in the order of the obstacle capsules, so the contact's object indexes it
            // directly.
            pool.handle(const_cast<Mover *>(others[u32(c.object)])).store(payload + 16);
            m_world->post_event(payload, PhysicsWorld::MOVER_TO_MOVER_TAG, MOVER_CONTACT_SIZE);
        }
    }
}

void Mover::move(const Vector3 &displacement, f32 dt)
{
    set_up_query(m_move_cache);
    PxVec3 d = md::to_px(displacement) + m_push;
    m_push = {0, 0, 0};
    // Short frames plan the step for the displacement a 16 ms frame would have and take their share of it.
    f32 h = 1.0f;
    const bool scaled = dt > 0.0f && dt < 0.016f;
    // With dt 0.008, h is 0.5: a displacement of 0.1 is planned as 0.2 and half of the distance
    // reached is applied below. Leaving out either half would change the speed with the frame
    // rate.
    if (scaled) {
        h = dt * (1.0f / 0.016f);
        d = d * (1.0f / h);
    }

    TempAllocator scratch;
    Array<MoverObstacle> obstacles(scratch);
    Array<const Mover *> others(scratch);
    for (const Mover *other : m_world->mover_pool().active()) {
        if (other == this || !(other->m_filter.is & m_filter.collides_with))
            continue;
        const PxVec3 half = other->m_up * (other->m_cylinder_height * 0.5f);
        const PxVec3 centre = other->centre();
        obstacles.push_back({centre - half, centre + half, other->m_radius});
        others.push_back(other);
    }
    Array<MoverContact> contacts(scratch);
    m_last = move_mover(m_position, d, {obstacles.data(), obstacles.size()}, contacts);
    post_contact_events(contacts, others.data());
    m_ground = md::is_shape_kind(m_last.ground.kind) ? actor_handle_of_shape(m_last.ground.object) : PhysicsHandle{};
    m_standing = m_last.standing;
    m_position = scaled ? m_position + (m_last.position - m_position) * h : m_last.position;
    if (m_standing) {
        ++m_standing_frames;
        m_flying_frames = 0;
    } else {
        ++m_flying_frames;
        m_standing_frames = 0;
    }
}

// Other movers are not looked at (no obstacles are passed), and this mover is not moved. A spot
// counts as fitting if pushes within margin free it; the returned position is then the freed one.
MoverFit Mover::fits_at(const Vector3 &position, f32 margin)
{
    set_up_query(m_fit_cache);
    const Recovery r = recover_from_overlap(md::to_px(position), margin, m_fit_cache, {}, nullptr);
    return {!r.still_overlapping, md::to_vector(r.end)};
}

// Reports only; applying the new position is up to the caller. Starting clear gives separated
// false and resolved true.
MoverSeparation Mover::separate(f32 margin)
{
    set_up_query(m_fit_cache);
    const Recovery r = recover_from_overlap(m_position, margin, m_fit_cache, {}, nullptr);
    MoverSeparation out;
    out.separated = r.overlapped;
    out.resolved = !r.still_overlapping;
    out.displacement = md::to_vector(r.end - m_position);
    out.position = md::to_vector(r.end);
    if (r.overlapped && r.contact_kind == MoverContact::SHAPE)
        out.actor = actor_handle_of_shape(r.object);
    return out;
}

void Mover::set_collision_filter(const CollisionFilter &filter)
{
    m_filter = filter;
    reset_touched_geometry(m_move_cache);
    reset_touched_geometry(m_fit_cache);
}

f32 Mover::max_slope_angle() const
{
    return std::acos(std::clamp(m_slope_cosine, -1.0f, 1.0f));
}

void Mover::set_max_slope_angle(f32 radians)
{
    const f32 c = std::cos(radians);
    // Written with a negated >= so that a NaN cosine is refused as well. Changes under 1e-4 are
    // ignored: from 0 to 0.01 radians the cosine moves by 0.00005.
    if (!(std::fabs(c - m_slope_cosine) >= 1e-4f))
        return;
    m_slope_cosine = c;
    reset_touched_geometry(m_move_cache);
}

// The pending push is dropped with the old place. The caches can stay, as the next move starts
// with a forced refresh; ground and standing keep the last move's values.
void Mover::set_position(const Vector3 &position)
{
    m_position = md::to_px(position);
    m_push = {0, 0, 0};
}

Actor *Mover::actor_colliding_down() const
{
    return m_world->resolve_actor_handle(m_ground);
}

void separate_movers(Mover *const *movers, u32 count, f32 dt)
{
    if (count < 2)
        return;
    TempAllocator scratch;
    struct Box {
        PxVec3 lo, hi;
    };
    Array<Box> boxes(scratch);
    Array<u32> order(scratch);
    for (u32 i = 0; i < count; ++i) {
        const Mover &m = *movers[i];
        const PxVec3 c = m.centre();
        PxVec3 half;
        // Radius plus the half cylinder's share on each axis: upright along z with radius 0.3 and
        // cylinder 1.0 this is (0.3, 0.3, 0.8).
        for (int k = 0; k < 3; ++k)
            half[k] = m.m_radius + std::fabs(m.m_up[k]) * m.m_cylinder_height * 0.5f;
        boxes.push_back({c - half, c + half});
        order.push_back(i);
    }
    // Sort and sweep along x, then test z and y.
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return boxes[a].lo.x < boxes[b].lo.x; });
    for (u32 i = 0; i < count; ++i) {
        const u32 ia = order[i];
        for (u32 j = i + 1; j < count && boxes[order[j]].lo.x <= boxes[ia].hi.x; ++j) {
            const u32 ib = order[j];
            if (boxes[ia].lo.z > boxes[ib].hi.z || boxes[ib].lo.z > boxes[ia].hi.z || boxes[ia].lo.y > boxes[ib].hi.y ||
                boxes[ib].lo.y > boxes[ia].hi.y)
                continue;
            Mover &a = *movers[ia];
            Mover &b = *movers[ib];
            if (!(b.m_filter.is & a.m_filter.collides_with))
                continue;
            const PxVec3 ha = a.m_up * (a.m_cylinder_height * 0.5f), hb = b.m_up * (b.m_cylinder_height * 0.5f);
            const PxVec3 ca = a.centre(), cb = b.centre();
            const PxVec3 a0 = ca - ha, a1 = ca + ha, b0 = cb - hb, b1 = cb + hb;
            f32 s, t;
            closest_segment_parameters(a0, a1, b0, b1, s, t);
            const PxVec3 pa = a0 + (a1 - a0) * s, pb = b0 + (b1 - b0) * t;
            const f32 distance = (pa - pb).magnitude();
            if (distance >= a.m_radius + b.m_radius)
                continue;
            PxVec3 direction = pa - pb;
            // Drops the part along a's up, so movers are pushed aside and not lifted. One exactly
            // above the other leaves a zero vector, which must not be normalised and gives no
            // push.
            direction = direction - a.m_up * direction.dot(a.m_up);
            direction = direction.magnitudeSquared() > 0.0f ? direction.getNormalized() : PxVec3(0, 0, 0);
            const f32 depth = a.m_radius + b.m_radius - distance;
            // Closes at most 4 * dt per call, half by each: at dt 0.016 that is 0.064, so a depth
            // of 0.1 gives 0.032 each and a depth of 0.02 gives 0.01.
            const PxVec3 push = direction * (std::min(4.0f * dt, depth) * 0.5f);
            a.m_push += push;
            b.m_push -= push;
        }
    }
}

} // namespace ironfern
