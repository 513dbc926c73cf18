// What scripts, flow nodes and plug-ins ask of a loaded level and drive in it. Indices reach here from all three
// and are checked against the level's tables; records come from the validated resource.
#include "world/level.h"

#include "foundation/temp_allocator.h"
#include "foundation/unaligned_read.h"
#include "particles/particle_world.h"
#include "scene/unit_manager.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_scape.h"
#include "world/flow_input_listeners.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/world.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace level_queries_detail {

// A missing unit manager reads the same as a dead handle: both give null, so callers need only one
// test.
Unit *resolve(UnitHandle handle)
{
    UnitManager *manager = unit_manager();
    return manager ? manager->lookup(handle) : nullptr;
}

// Points are row vectors: the matrix rows are the axes and elements 12 to 14 hold the translation,
// so an identity matrix with 10 in element 12 moves (1, 2, 3) to (11, 2, 3). Chained calls apply
// the inner matrix first.
Vector3 transform_point(const Vector3 &p, const Matrix4x4 &m)
{
    const f32 *a = m.m;
    return {p.x * a[0] + p.y * a[4] + p.z * a[8] + a[12], p.x * a[1] + p.y * a[5] + p.z * a[9] + a[13],
            p.x * a[2] + p.y * a[6] + p.z * a[10] + a[14]};
}

// One step of the generator, as a fraction of 2^32.
f32 draw(u32 &seed)
{
    // The u32 product wraps modulo 2^32, which the generator relies on. Rounding to f32 can give
    // exactly 1.0 for the highest seeds (4294967295 does), so callers must allow for a closed
    // upper end.
    seed = seed * 1664525u + 1013904223u;
    return f32(f64(seed) * (1.0 / 4294967296.0));
}

} // namespace level_queries_detail

namespace lqd = level_queries_detail;

Unit *Level::unit_by_index(u32 i) const
{
    return i < m_unit_handles.size() ? lqd::resolve(m_unit_handles[i]) : nullptr;
}

i32 Level::unit_index(const Unit *unit) const
{
    if (!unit)
        return -1;
    // The address is only a key here and is not dereferenced, so a pointer to a destroyed unit can
    // be looked up.
    const u32 slot = m_unit_indices.find(u64(reinterpret_cast<uintptr_t>(unit)));
    if (slot == m_unit_indices.END)
        return -1;
    const u32 index = m_unit_indices.value(slot);
    // An address in the map may since have been taken over by another unit, so the entry counts
    // only if the handle at that index still resolves to this very pointer.
    if (index >= m_unit_handles.size() || lqd::resolve(m_unit_handles[index]) != unit)
        return -1;
    return i32(index);
}

Unit *Level::level_unit() const
{
    return lqd::resolve(m_level_unit);
}

void Level::trigger_flow_event(u32 event_id)
{
    // The scope lasts until the function returns, so the flush below still runs inside it.
    const World::FlowRunScope running(*m_world);
    FlowInstance::trigger_event(flow_instance(), event_id);
    m_world->flush_immediate_flow_events();
}

// A null third argument goes to get_output, and type plays no part in the lookup.
const void *Level::flow_variable(u32 name, u32 type)
{
    (void)type;
    return FlowInstance::get_output(flow_instance(), name, nullptr);
}

// Unlike trigger_flow_event and node_event, this opens no run scope and flushes nothing.
void Level::set_node_variable(u32 node, u32 type, const void *value)
{
    FlowInstance::set_node_variable(flow_instance(), node, type, value);
}

void Level::node_event(u32 code)
{
    const World::FlowRunScope running(*m_world);
    FlowInstance::node_event(flow_instance(), code);
    m_world->flush_immediate_flow_events();
}

// The broadcast goes to the listeners of the whole world and carries nothing that identifies this
// level; without listeners it does nothing.
void Level::trigger_level_loaded()
{
    if (FlowInputListeners *listeners = m_world->flow_input_listeners())
        listeners->broadcast_level_loaded();
}

void Level::trigger_level_shutdown()
{
    if (FlowInputListeners *listeners = m_world->flow_input_listeners())
        listeners->broadcast_level_shutdown();
}

void Level::trigger_level_update()
{
    if (FlowInputListeners *listeners = m_world->flow_input_listeners())
        listeners->broadcast_level_update();
}

bool Level::is_point_in_volume(const LevelVolumeRecord &volume, const Vector3 &point, const Level &level)
{
    // World to level space first, then level to volume space. random_point_inside_volume goes the
    // opposite way with the forward poses, so the two orders must stay mirrored.
    const Vector3 p =
        lqd::transform_point(lqd::transform_point(point, level.m_inverse_pose), volume.inverse_pose);
    // Written as "not inside" so that a NaN coordinate counts as outside.
    if (!(p.x >= volume.bounds_min.x && p.x <= volume.bounds_max.x) ||
        !(p.y >= volume.bounds_min.y && p.y <= volume.bounds_max.y) ||
        !(p.z >= volume.bounds_min.z && p.z <= volume.bounds_max.z))
        return false;
    // The outline is a closed polygon in volume-space x and y; height was settled by the bounds
    // test above.
    const f32 *points = LevelResource::volume_points(volume);
    const u32 n = volume.point_count;
    // A fixed, slanted ray of about unit length is cast from the point, and an odd number of edges
    // crossed means inside.
    const f32 dx = 0.14112f, dy = -0.9899925f;
    u32 crossings = 0;
    for (u32 j = 0; j < n; ++j) {
        const u32 k = j + 1 == n ? 0 : j + 1;
        const f32 ex = points[2 * k] - points[2 * j], ey = points[2 * k + 1] - points[2 * j + 1];
        const f32 wx = points[2 * j] - p.x, wy = points[2 * j + 1] - p.y;
        const f32 denominator = dx * ey - dy * ex;
        // An edge nearly parallel to the ray, or of almost no length, would divide by about zero,
        // so it is skipped.
        if (std::fabs(denominator) < 1e-6f)
            continue;
        // t is the distance along the ray and u the fraction along the edge. From (0.5, 0.5) in a
        // unit square, the bottom edge from (0, 0) to (1, 0) gives t = 0.505 and u = 0.571, the
        // one crossing, so the point is inside.
        const f32 t = (wx * ey - wy * ex) / denominator;
        const f32 u = (wx * dy - wy * dx) / denominator;
        if (t >= 0.0f && u >= 0.0f && u <= 1.0f)
            ++crossings;
    }
    return (crossings & 1u) != 0;
}

bool Level::random_point_inside_volume(const LevelVolumeRecord &volume, const Matrix4x4 &level_pose, u32 &seed,
                                       Vector3 &out_point)
{
    if (volume.triangle_count == 0)
        return false;
    const LevelVolumeTriangle *triangles = LevelResource::volume_triangles(volume);
    const f32 *points = LevelResource::volume_points(volume);
    // Draws advance a copy, written back only on success. A success takes four draws, even with a
    // single triangle, where the first goes unused.
    u32 s = seed;
    const f32 r1 = lqd::draw(s);
    u32 chosen = 0;
    if (volume.triangle_count != 1) {
        // The last triangle is the fallback when rounding keeps the running sum from exceeding r1.
        chosen = volume.triangle_count - 1;
        f32 sum = 0.0f;
        for (u32 t = 0; t < volume.triangle_count; ++t) {
            // Picks by share of area: with areas 1 and 3 of a total 4, the sums are 0.25 and 1.0,
            // so r1 = 0.5 picks the second triangle.
            sum += triangles[t].area / volume.total_area;
            if (sum > r1) {
                chosen = t;
                break;
            }
        }
    }
    const LevelVolumeTriangle &tri = triangles[chosen];
    const f32 ax = points[2 * tri.a], ay = points[2 * tri.a + 1];
    const f32 bx = points[2 * tri.b] - ax, by = points[2 * tri.b + 1] - ay;
    const f32 cx = points[2 * tri.c] - ax, cy = points[2 * tri.c + 1] - ay;
    f32 r2 = lqd::draw(s);
    f32 r3 = lqd::draw(s);
    // Pairs beyond the diagonal of the parallelogram are folded back into the triangle, keeping
    // the spread even: (0.8, 0.6) becomes (0.2, 0.4).
    if (r2 + r3 > 1.0f) {
        r2 = 1.0f - r2;
        r3 = 1.0f - r3;
    }
    const f32 r4 = lqd::draw(s);
    // The height starts at the volume's floor, which need not be at z = 0.
    const Vector3 local = {ax + r2 * bx + r3 * cx, ay + r2 * by + r3 * cy,
                           volume.bounds_min.z + r4 * (volume.bounds_max.z - volume.bounds_min.z)};
    out_point = lqd::transform_point(lqd::transform_point(local, volume.pose), level_pose);
    seed = s;
    return true;
}

i32 Level::play_story(Storyteller *storyteller, const u8 *story)
{
    if (!storyteller || !story)
        return -1;
    TempAllocator scratch;
    const u32 unit_total = m_unit_handles.size();
    Array<Unit *> units(scratch);
    // One slot per unit record, so a channel's unit index addresses the table directly; units the
    // story doesn't name, or that no longer resolve, stay null.
    units.resize(unit_total);
    for (Unit *&unit : units)
        unit = nullptr;
    LevelEntityIds entities(scratch);
    const u32 binding_count = read_u32(story + 4);
    for (u32 j = 0; j < binding_count; ++j) {
        const u8 *channel = story + StoryCurve::record_offset(j);
        const u32 kind = read_u32(channel + LEVEL_STORY_CHANNEL_KIND);
        // A component channel names its entity where a unit channel names its unit.
        const u8 *reference = channel + LEVEL_STORY_CHANNEL_UNIT_INDEX;
        if (kind == STORY_NODE_CHANNEL || kind == STORY_SUB_OBJECT_CHANNEL) {
            const u32 index = read_u32(reference);
            // Several channels may name one unit; once resolved, it isn't looked up again.
            if (index < unit_total && !units[index])
                units[index] = lqd::resolve(m_unit_handles[index]);
        } else if (kind == STORY_COMPONENT_CHANNEL) {
            u64 entity_id;
            // Copied bytewise because the story data need not be aligned for a u64.
            std::memcpy(&entity_id, reference, 8);
            // A key the level's entities lack goes over empty (the storyteller skips it); asking must not add an
            // empty entry to the level's own map.
            const u32 slot = m_entity_ids.find(entity_id);
            entities.get_or_insert(entity_id) =
                slot != m_entity_ids.END ? m_entity_ids.value(slot) : ComponentInstanceRef{};
        }
    }
    return i32(storyteller->play(this, story, m_pose, unit_total, units.data(), entities));
}

i32 Level::play_story_at(u32 k)
{
    const u32 table = LevelResource::header(m_resource).stories;
    if (table == 0)
        return -1;
    const u8 *block = static_cast<const u8 *>(m_resource);
    const u32 count = read_u32(block + table);
    if (k >= count)
        return -1;
    // The table is a count, then the entries, then the story data. An entry's second u32 is an
    // offset from the end of the entries, hence the count in the address below. The u64 casts keep
    // the products from wrapping at 32 bits.
    const u32 offset = read_u32(block + table + 4 + u64(k) * LEVEL_STORY_ENTRY_SIZE + 4);
    return play_story(m_world->storyteller(), block + table + 4 + u64(count) * LEVEL_STORY_ENTRY_SIZE + offset);
}

u32 Level::control_particle_effect(u32 i, u32 operation)
{
    if (i >= m_particle_effects.size())
        return 0xffffffffu;
    const u32 entry = m_particle_effects[i];
    ParticleWorld *particles = m_world->particle_world();
    // Values below EFFECT_NOT_RUNNING are ids of running effects; the two markers lie above them.
    // Starting a running effect therefore does nothing, and neither does stopping or destroying
    // one that isn't running.
    if (entry < EFFECT_NOT_RUNNING) {
        if (operation == 1) {
            if (particles)
                particles->destroy_particles(entry);
            // Marked even without a particle world, so the slot can be started again. Operation 2
            // leaves the id in place, so the effect can still be destroyed later.
            m_particle_effects[i] = EFFECT_NOT_RUNNING;
        } else if (operation == 2 && particles) {
            particles->stop_spawning_particles(entry);
        }
    } else if (operation == 0) {
        start_particle_effect(i);
    }
    // After a start this is the old marker, not the new effect's id; particle_effect(i) gives the
    // current entry.
    return entry;
}

void Level::set_sound_scape_item_state(u32 item, u32 state)
{
    // Without a group of its own the level has no sources to switch; item counts within that
    // group, not across the whole scape.
    if (m_sound_scape_id == NO_ID)
        return;
    if (SoundScape *scape = m_world->sound_world() ? m_world->sound_world()->sound_scape() : nullptr)
        scape->set_group_source_state(m_sound_scape_id, item, state);
}

} // namespace ironfern
