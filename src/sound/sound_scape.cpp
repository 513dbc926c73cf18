/*
 * Keeps source records, one entry per distinct event with its playing instances, and groups that
 * are ranges of records. Records refer to their entry by index, and instances refer to their
 * record by index, so entries stay until destruction and removals drop the affected instances at
 * once. Freed records and groups are chained through next_free, where -1 ends the chain and IN_USE
 * marks a live slot. Each update first considers a slice of the records for starting or taking
 * over an instance, then stops or moves the instances that play. Nothing starts until a listener
 * position has been set.
 */
#include "sound/sound_scape.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "scene/matrix_product.h"
#include "sound/sonella_world_interface.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

Vector3 centre_of(const Matrix4x4 &pose)
{
    return {pose.m[12], pose.m[13], pose.m[14]};
}

Vector3 axis_of(const Matrix4x4 &pose, u32 k)
{
    return {pose.m[4 * k], pose.m[4 * k + 1], pose.m[4 * k + 2]};
}

Vector3 minus(const Vector3 &a, const Vector3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3 plus_scaled(const Vector3 &a, const Vector3 &b, f32 s)
{
    return {a.x + b.x * s, a.y + b.y * s, a.z + b.z * s};
}

f32 dot(const Vector3 &a, const Vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

f32 length(const Vector3 &a)
{
    return std::sqrt(dot(a, a));
}

// Toward `to` from `from`, of length 1; zero when they are closer than 0.0001.
Vector3 unit_toward(const Vector3 &from, const Vector3 &to)
{
    const Vector3 d = minus(to, from);
    const f32 n = length(d);
    if (n < 0.0001f)
        return {0.0f, 0.0f, 0.0f};
    return {d.x / n, d.y / n, d.z / n};
}

} // namespace

SoundScape::SoundScape(SonellaWorldInterface &world)
    : m_world(&world), m_allocator("sound_scape", *default_allocator(), 1), m_records(m_allocator),
      m_entries(m_allocator), m_groups(m_allocator)
{}

SoundScape::~SoundScape()
{
    // Releasing the last instance first means nothing has to be shifted. The world is called here,
    // so it must still be usable when the scape is destroyed.
    for (EventEntry &e : m_entries)
        while (e.instance_count > 0)
            release_instance(e, e.instance_count - 1);
    m_records.set_capacity(0);
    m_entries.set_capacity(0);
    m_groups.set_capacity(0);
}

// Steps a linear congruential generator and returns a value from 0 up to but not including 1. The
// top 24 bits fit a float exactly, so rounding cannot produce 1.
f32 SoundScape::draw()
{
    m_random = m_random * 1664525u + 1013904223u;
    return f32(m_random >> 8) * (1.0f / 16777216.0f);
}

// Finds the event's entry by linear search or appends one. The cleared entry has next_start 0, so
// its first instance may start as soon as the time is above 0.
u32 SoundScape::entry_of(u32 event)
{
    for (u32 i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].event == event)
            return i;
    EventEntry e;
    std::memset(&e, 0, sizeof(e));
    e.event = event;
    m_entries.push_back(e);
    return m_entries.size() - 1;
}

u32 SoundScape::add_source(const SoundScapeSourceDescription &description)
{
    u32 index;
    if (m_free_record >= 0) {
        index = u32(m_free_record);
        m_free_record = m_records[index].next_free;
    } else {
        m_records.push_back({});
        index = m_records.size() - 1;
    }
    Record &r = m_records[index];
    r.description = description;
    r.state = SOUND_SCAPE_ACTIVE;
    r.entry = entry_of(description.event);
    r.next_free = IN_USE;
    return index;
}

void SoundScape::remove_source(u32 record)
{
    if (record >= m_records.size() || m_records[record].next_free != IN_USE)
        return;
    // The record must be on the free list before check_instances runs, since that is how its
    // instances are recognised as orphaned. Doing it here also stops them before the index can be
    // given to another source.
    m_records[record].state = SOUND_SCAPE_OFF;
    m_records[record].next_free = m_free_record;
    m_free_record = i32(record);
    check_instances();
}

void SoundScape::set_group_source_state(u32 group, u32 index, u32 state)
{
    if (group >= m_groups.size() || m_groups[group].next_free != IN_USE || index >= m_groups[group].count)
        return;
    set_source_state(m_groups[group].first + index, state);
}

// Stores the state without freeing the record. The next update acts on it: off stops the instance
// there, while no-new merely keeps consider from picking the source.
void SoundScape::set_source_state(u32 record, u32 state)
{
    if (record >= m_records.size() || m_records[record].next_free != IN_USE)
        return;
    m_records[record].state = state;
}

// The listener index is ignored, so with several listeners the last call decides.
void SoundScape::set_listener_position(u32, const Vector3 &position)
{
    m_listener = position;
    m_listener_known = true;
}

u32 SoundScape::add_group(const Matrix4x4 &pose, const void *sources, const u8 *mask)
{
    // Records freed at the end of the array are dropped, so the group's records can follow the live ones.
    while (m_free_record >= 0 && u32(m_free_record) + 1 == m_records.size()) {
        m_free_record = m_records.back().next_free;
        m_records.pop_back();
    }
    u32 count;
    std::memcpy(&count, sources, 4);
    const u8 *descriptions = static_cast<const u8 *>(sources) + 4;
    const u32 first = m_records.size();
    u32 last_event = 0, last_entry = SOUND_REFUSED;
    for (u32 i = 0; i < count; ++i) {
        Record r;
        std::memcpy(&r.description, descriptions + u64(i) * sizeof(SoundScapeSourceDescription),
                    sizeof(SoundScapeSourceDescription));
        // The product is written over the description's own pose, so its old value is copied to
        // serve as input.
        const Matrix4x4 placed = r.description.pose;
        matrix_product(placed.m, pose.m, r.description.pose.m);
        r.state = mask && mask[i] == 0 ? SOUND_SCAPE_OFF : SOUND_SCAPE_ACTIVE;
        // Neighbouring sources with the same event share one entry search; SOUND_REFUSED means
        // nothing has been looked up yet.
        if (last_entry == SOUND_REFUSED || r.description.event != last_event) {
            last_event = r.description.event;
            last_entry = entry_of(last_event);
        }
        r.entry = last_entry;
        r.next_free = IN_USE;
        // Appended rather than taken from the free list, because a group is stored just as a first
        // index and a count.
        m_records.push_back(r);
    }
    Group g{first, count, IN_USE};
    u32 index;
    if (m_free_group >= 0) {
        index = u32(m_free_group);
        m_free_group = m_groups[index].next_free;
        m_groups[index] = g;
    } else {
        m_groups.push_back(g);
        index = m_groups.size() - 1;
    }
    return index;
}

void SoundScape::remove_group(u32 group)
{
    if (group >= m_groups.size() || m_groups[group].next_free != IN_USE)
        return;
    const Group g = m_groups[group];
    // A group at the end of the array shrinks it; one in the middle can only put its records on
    // the free list.
    if (g.first + g.count == m_records.size()) {
        // Records of the group already freed one by one must leave the free list before the array drops them.
        i32 *link = &m_free_record;
        // After unlinking, the link stays put, as its new target may belong to the group too. With
        // first 10 and a list 12, 4, 11, the head becomes 4 and then 4's link skips 11, leaving
        // just 4.
        while (*link >= 0) {
            if (u32(*link) >= g.first)
                *link = m_records[u32(*link)].next_free;
            else
                link = &m_records[u32(*link)].next_free;
        }
        m_records.resize(g.first);
    } else {
        for (u32 i = g.first; i < g.first + g.count; ++i) {
            Record &r = m_records[i];
            // Already on the free list; linking it a second time would corrupt the chain.
            if (r.next_free != IN_USE)
                continue;
            r.state = SOUND_SCAPE_OFF;
            r.next_free = m_free_record;
            m_free_record = i32(i);
        }
    }
    m_groups[group].next_free = m_free_group;
    m_free_group = i32(group);
    check_instances();
}

void SoundScape::set_listener_mask(u32) {}

// Stops the event, gives its source back to the world and closes the gap, keeping the order. The
// next instance moves into `index`, so a loop that releases must look at the same index again.
void SoundScape::release_instance(EventEntry &entry, u32 index)
{
    const Instance instance = entry.instances[index];
    m_world->stop(instance.playing_id);
    m_world->release_source(instance.source);
    for (u32 k = index + 1; k < entry.instance_count; ++k)
        entry.instances[k - 1] = entry.instances[k];
    --entry.instance_count;
}

// Drops instances whose record is free or past the end of the array. It must follow each removal,
// because update and consider index m_records by an instance's record without checking.
void SoundScape::check_instances()
{
    for (EventEntry &e : m_entries) {
        for (u32 i = 0; i < e.instance_count;) {
            const u32 r = e.instances[i].record;
            if (r >= m_records.size() || m_records[r].next_free != IN_USE)
                release_instance(e, i);
            else
                ++i;
        }
    }
}

// For a box this is the largest excess over the half extents along its axes, not the straight-line
// distance. Excesses of 3, 4 and -1 give 4, where the true distance would be 5. The axes are not
// normalised, so a scaled pose scales the result.
f32 SoundScape::shape_distance(const SoundScapeSourceDescription &source, const Vector3 &listener)
{
    const Vector3 d = minus(listener, centre_of(source.pose));
    if (source.shape == SOUND_SCAPE_SPHERE)
        return length(d) - source.size[0];
    if (source.shape == SOUND_SCAPE_BOX) {
        f32 farthest = -3.402823466e+38f;
        for (u32 k = 0; k < 3; ++k) {
            const f32 v = std::fabs(dot(d, axis_of(source.pose, k))) - source.size[k];
            farthest = v > farthest ? v : farthest;
        }
        return farthest;
    }
    return 0.0f;
}

Vector3 SoundScape::position_for(const Record &record)
{
    const SoundScapeSourceDescription &s = record.description;
    const Vector3 centre = centre_of(s.pose);
    switch (s.positioning) {
    case SOUND_SCAPE_CLOSEST_TO_LISTENER:
        // Inside the shape the sound sits min_distance from the listener towards the centre, which
        // keeps a direction. At the centre itself the direction is zero and the sound lands on the
        // listener.
        if (shape_distance(s, m_listener) <= 0.0f)
            return plus_scaled(m_listener, unit_toward(m_listener, centre), s.min_distance);
        if (s.shape == SOUND_SCAPE_SPHERE)
            return plus_scaled(centre, unit_toward(centre, m_listener), s.size[0]);
        if (s.shape == SOUND_SCAPE_BOX) {
            const Vector3 d = minus(m_listener, centre);
            Vector3 p = centre;
            for (u32 k = 0; k < 3; ++k) {
                const Vector3 axis = axis_of(s.pose, k);
                f32 v = dot(d, axis);
                // Clamping each axis gives the nearest point of the box: with half extent 2, an
                // offset of 5 becomes 2 and an offset of 1 stays.
                v = v < -s.size[k] ? -s.size[k] : (v > s.size[k] ? s.size[k] : v);
                p = plus_scaled(p, axis, v);
            }
            return p;
        }
        return {0.0f, 0.0f, 0.0f};
    case SOUND_SCAPE_RANDOM_IN_SHAPE:
        if (s.shape == SOUND_SCAPE_SPHERE) {
            Vector3 q;
            // Draws points in a cube until one falls in the unit ball, which spreads them evenly
            // through the volume; scaling a random direction by a random radius would crowd the
            // centre.
            do {
                q.x = draw() * 2.0f - 1.0f;
                q.y = draw() * 2.0f - 1.0f;
                q.z = draw() * 2.0f - 1.0f;
            } while (dot(q, q) > 1.0f);
            return plus_scaled(centre, q, s.size[0]);
        }
        if (s.shape == SOUND_SCAPE_BOX) {
            Vector3 p = centre;
            for (u32 k = 0; k < 3; ++k)
                p = plus_scaled(p, axis_of(s.pose, k), draw() * 2.0f * s.size[k] - s.size[k]);
            return p;
        }
        return {0.0f, 0.0f, 0.0f};
    case SOUND_SCAPE_RANDOM_AROUND_LISTENER: {
        // With distances 10 to 30, a draw of 0.25 gives 15. The angle turns in the x-y plane, so
        // the sound stays at the listener's height.
        const f32 distance = s.min_distance + draw() * (s.max_distance - s.min_distance);
        const f32 angle = draw() * 6.28318530718f;
        return {m_listener.x + std::cos(angle) * distance, m_listener.y + std::sin(angle) * distance, m_listener.z};
    }
    default: return {0.0f, 0.0f, 0.0f};
    }
}

void SoundScape::place(const Instance &instance, const Record &record)
{
    if (record.description.positioning == SOUND_SCAPE_NOT_POSITIONED) {
        m_world->clear_source_pose(instance.source);
        return;
    }
    // The source's rotation is kept and just the translation row is replaced.
    Matrix4x4 pose = record.description.pose;
    const Vector3 p = position_for(record);
    pose.m[12] = p.x;
    pose.m[13] = p.y;
    pose.m[14] = p.z;
    m_world->set_source_pose(instance.source, pose);
}

// Tries to give one record an instance of its event. Below the limit it starts a new one, if the
// event's wait is over; at the limit it may take over the farthest one.
void SoundScape::consider(u32 index)
{
    const Record &r = m_records[index];
    if (r.next_free != IN_USE || r.state != SOUND_SCAPE_ACTIVE)
        return;
    const f32 d = shape_distance(r.description, m_listener);
    if (d > r.description.range)
        return;
    EventEntry &e = m_entries[r.entry];
    // A record holds at most one instance, so a source in range is not started twice.
    for (u32 i = 0; i < e.instance_count; ++i)
        if (e.instances[i].record == index)
            return;
    if (e.instance_count < SOUND_SCAPE_MAX_INSTANCES) {
        if (e.next_start >= m_time)
            return;
        const u32 source = m_world->create_persistent_source();
        if (source == SOUND_REFUSED) {
            log_warning("SoundScape", "Cant not find free sound source in the SonellaWorld - skipping.");
            return;
        }
        Instance &instance = e.instances[e.instance_count++];
        instance = {index, m_world->trigger_event(r.description.event, source, nullptr), source};
        place(instance, r);
        // The wait counts from this start and is shared by all sources of the event. Waits of 2 to
        // 6 with a draw of 0.5 block new starts for 4 time units.
        e.next_start = m_time + r.description.min_wait + draw() * (r.description.max_wait - r.description.min_wait);
        return;
    }
    u32 farthest = 0;
    f32 farthest_distance = -3.402823466e+38f;
    for (u32 i = 0; i < e.instance_count; ++i) {
        const f32 v = shape_distance(m_records[e.instances[i].record].description, m_listener);
        if (v > farthest_distance) {
            farthest_distance = v;
            farthest = i;
        }
    }
    // The margin keeps sources at similar distances from trading the instance back and forth:
    // against a farthest of 10, 7.9 takes over (9.875) but 8 does not. The sound plays on without
    // a restart; just its record and place change.
    if (d * 1.25f < farthest_distance) {
        e.instances[farthest].record = index;
        place(e.instances[farthest], r);
    }
}

void SoundScape::update(f32 dt)
{
    m_time += dt;
    if (!m_listener_known)
        return;
    const u32 count = m_records.size();
    const u32 steps = count < SOUND_SCAPE_CONSIDER_STEPS ? count : SOUND_SCAPE_CONSIDER_STEPS;
    // Capped at the count so no record is considered twice in one update, and with no records the
    // modulo is not reached. With 300 records, a full round takes three updates.
    for (u32 i = 0; i < steps; ++i)
        consider(m_cursor++ % count);
    for (EventEntry &e : m_entries) {
        for (u32 i = 0; i < e.instance_count;) {
            const Instance &instance = e.instances[i];
            const Record &r = m_records[instance.record];
            if (!m_world->is_playing(instance.playing_id) ||
                shape_distance(r.description, m_listener) > r.description.range || r.state == SOUND_SCAPE_OFF) {
                // The release shifts the next instance into slot i, so i must not advance.
                release_instance(e, i);
                continue;
            }
            // Just this mode follows the listener; the random modes keep the place drawn at the
            // start or takeover.
            if (r.description.positioning == SOUND_SCAPE_CLOSEST_TO_LISTENER)
                place(instance, r);
            ++i;
        }
    }
}

const char *sound_scape_group_fault(const u8 *data, u64 size, SonellaWorldInterface &world)
{
    if (!data || size < 4)
        return "the sound-scape block has no source count";
    u32 count;
    std::memcpy(&count, data, 4);
    // Widened to 64 bits so a huge count cannot wrap round and pass. Two sources need 4 + 216 =
    // 220 bytes; extra bytes at the end are accepted.
    if (u64(count) * sizeof(SoundScapeSourceDescription) > size - 4)
        return "the sound-scape block's source count runs past the block";
    for (u32 i = 0; i < count; ++i) {
        SoundScapeSourceDescription d;
        // Copied out, so the block needs no particular alignment.
        std::memcpy(&d, data + 4 + u64(i) * sizeof(d), sizeof(d));
        if (d.shape != SOUND_SCAPE_SPHERE && d.shape != SOUND_SCAPE_BOX)
            return "a sound-scape source has an unknown shape";
        if (!world.has_event(d.event))
            return "a sound-scape source plays an event the sound master lacks";
    }
    return nullptr;
}

u32 SoundScape::source_count() const
{
    u32 n = 0;
    for (const Record &r : m_records)
        n += r.next_free == IN_USE ? 1 : 0;
    return n;
}

u32 SoundScape::instance_count() const
{
    u32 n = 0;
    for (const EventEntry &e : m_entries)
        n += e.instance_count;
    return n;
}

} // namespace ironfern
