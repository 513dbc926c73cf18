// Playing level stories. Story data passed LevelResource::validate with its level: channels, their keys and the
// tracks lie inside the story's area, keys are as wide as their curve's interpolation reads, unit indices of
// channels are below the level's unit count and track cursors lie in -1 .. key count, so they are read here without
// further checks.
#include "world/world_storyteller.h"

#include "animation/story_curve.h"
#include "entity/component_manager.h"
#include "foundation/temp_allocator.h"
#include "foundation/unaligned_read.h"
#include "scene/matrix_product.h"
#include "scene/unit_manager.h"
#include "world/animation_curves.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace world_storyteller_detail {

// Byte offsets into a channel record. What the words from 16 on mean depends on the channel's
// kind: a node channel has its type there, a component channel its property key and element index,
// a sub-object channel its address.
constexpr u32 CHANNEL_KIND = LEVEL_STORY_CHANNEL_KIND;
constexpr u32 CHANNEL_UNIT_INDEX = LEVEL_STORY_CHANNEL_UNIT_INDEX;
constexpr u32 CHANNEL_COMPONENT_KEY = 8;
constexpr u32 CHANNEL_NODE_NAME = 12;
constexpr u32 CHANNEL_TYPE = 16;
constexpr u32 CHANNEL_PROPERTY_KEY = 16;
constexpr u32 CHANNEL_COMPONENT_INDEX = 20;
// A sub-object channel's property address: six IdString32 words.
constexpr u32 CHANNEL_ADDRESS = 16;
constexpr u32 SUB_OBJECT_ADDRESS_WORDS = 6;
// The sampled value starts 8 bytes into a slot; a quaternion channel uses four floats from there.
constexpr u32 SAMPLE_VALUE = 8;
constexpr f32 SMALLEST_SCALE = 0.000001f;

constexpr u32 NODE_CHANNEL = STORY_NODE_CHANNEL;
constexpr u32 SUB_OBJECT_CHANNEL = STORY_SUB_OBJECT_CHANNEL;
constexpr u32 COMPONENT_CHANNEL = STORY_COMPONENT_CHANNEL;

// Copied bytewise, so the address need not be aligned for a float.
f32 read_f32(const u8 *at)
{
    f32 v;
    std::memcpy(&v, at, 4);
    return v;
}

void write_i32(u8 *at, i32 v) { std::memcpy(at, &v, 4); }

const u8 *channel(const u8 *data, u32 j)
{
    return data + StoryCurve::record_offset(j);
}

// The kind is tested as well as the index, because a component channel has no unit and must end a
// unit's run.
bool is_unit_channel(const u8 *data, u32 j, u32 unit_index)
{
    const u32 kind = read_u32(channel(data, j) + CHANNEL_KIND);
    return (kind == NODE_CHANNEL || kind == SUB_OBJECT_CHANNEL) &&
           read_u32(channel(data, j) + CHANNEL_UNIT_INDEX) == unit_index;
}

// A track in the copy: id, cursor, key count, keys.
struct TrackView {
    // Points into the story's own copy of the tracks. Tracks vary in length and can only be
    // reached by walking from the first with next(), so callers bound the walk by the story's
    // track count.
    u8 *at;
    u32 id() const { return read_u32(at); }
    i32 cursor() const { return i32(read_u32(at + 4)); }
    void set_cursor(i32 c) { write_i32(at + 4, c); }
    u32 key_count() const { return read_u32(at + 8); }
    f32 key(u32 k) const { return read_f32(at + LEVEL_STORY_TRACK_HEADER_SIZE + u64(k) * 4); }
    u8 *next() const { return at + LEVEL_STORY_TRACK_HEADER_SIZE + u64(key_count()) * 4; }
};

void set_axis(Vector3 &v, u32 axis, f32 value)
{
    (axis == 0 ? v.x : axis == 1 ? v.y : v.z) = value;
}

Matrix3x3 multiply(const Matrix3x3 &a, const Matrix3x3 &b)
{
    Matrix3x3 r;
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c)
            r.m[3 * row + c] = a.m[3 * row] * b.m[c] + a.m[3 * row + 1] * b.m[3 + c] + a.m[3 * row + 2] * b.m[6 + c];
    return r;
}

// The rotation of angle a about axis k (0 x, 1 y, 2 z); 0 and NaN give the identity.
Matrix3x3 axis_rotation(u32 k, f32 a)
{
    if (a == 0.0f || std::isnan(a))
        return LocalTransform::identity().rotation;
    // Built as a quaternion from the half angle in radians: a quarter turn about z gives (0, 0,
    // 0.707, 0.707).
    f32 v[3] = {0, 0, 0};
    v[k] = std::sin(a / 2.0f);
    return Matrix3x3::from_quaternion({v[0], v[1], v[2], std::cos(a / 2.0f)});
}

} // namespace world_storyteller_detail

namespace wsd = world_storyteller_detail;
// The slots are allocated as raw bytes by this size and handed to the curve evaluation as an array
// of cursors, so the two sizes must agree.
static_assert(WorldStoryteller::SAMPLE_SLOT_SIZE == sizeof(StoryCurveCursor), "sample slots are curve cursors");

WorldStoryteller::WorldStoryteller(Allocator &allocator, World &world)
    : m_stories(allocator), m_allocator(allocator), m_world(&world)
{
}

WorldStoryteller::~WorldStoryteller()
{
    for (Story &story : m_stories)
        free_blocks(story);
}

// Starts a story and returns its id. The level data is kept by pointer and must outlive the story,
// while the tracks are copied because their cursors change during play. Units are kept as handles,
// and the component map is copied, so the caller's arrays may go once this returns.
u32 WorldStoryteller::play(const Level *owner, const u8 *data, const Matrix4x4 &pose, u32 unit_count,
                           Unit *const *units, const StoryComponentMap &components)
{
    // Ids run from 0 to ID_LIMIT - 1 and then start again, so the limit itself is not handed out.
    if (m_next_id == ID_LIMIT)
        m_next_id = 0;
    Story story{};
    story.id = m_next_id++;
    story.owner = owner;
    story.data = data;
    story.speed = 1.0f;
    story.loop_mode = STORY_LOOP_NONE;
    // The story header as read here: channel count at byte 4, track count at 8, offset of the
    // track area at 12, start time at 16 and end time at 20.
    story.range_start = wsd::read_f32(data + 16);
    story.range_end = wsd::read_f32(data + 20);
    story.pose = pose;
    story.unit_count = unit_count;
    story.track_count = read_u32(data + 8);
    const u32 channel_count = read_u32(data + 4);

    const u8 *track_area = data + read_u32(data + 12);
    const u8 *end = track_area;
    // The tracks' total size is not read from the header but found by walking them: a track with 3
    // keys takes its header plus 12 bytes.
    for (u32 t = 0; t < story.track_count; ++t)
        end += LEVEL_STORY_TRACK_HEADER_SIZE + u64(read_u32(end + 8)) * 4;
    story.track_bytes = u32(end - track_area);
    // Gives a zeroed block, or null for zero bytes. The zeroing matters: a track without a
    // callback is recognised by its null function, and a channel without keys keeps the zero
    // sample.
    const auto block = [&](u64 bytes) -> u8 * {
        if (bytes == 0)
            return nullptr;
        u8 *p = static_cast<u8 *>(m_allocator.allocate(bytes, 8).pointer);
        if (!p)
            allocation_failed(m_allocator, bytes, 8);
        std::memset(p, 0, bytes);
        return p;
    };
    story.tracks = block(story.track_bytes);
    if (story.tracks)
        std::memcpy(story.tracks, track_area, story.track_bytes);
    story.callbacks = reinterpret_cast<EventCallback *>(block(u64(story.track_count) * CALLBACK_SIZE));
    story.unit_handles = reinterpret_cast<UnitHandle *>(block(u64(unit_count) * sizeof(UnitHandle)));
    for (u32 i = 0; i < unit_count; ++i)
        story.unit_handles[i] = units[i] ? units[i]->handle : NO_UNIT_HANDLE;
    story.sample_slots = block(u64(channel_count) * SAMPLE_SLOT_SIZE);
    story.components = m_allocator.make_new<StoryComponentMap>(m_allocator);
    for (const auto &entry : components)
        story.components->get_or_insert(entry.key) = entry.value;
    // The array entry now owns the blocks. Copying a Story copies only its pointers, so exactly
    // one entry may be passed to free_blocks.
    m_stories.push_back(story);
    return story.id;
}

// Leaves the pointers dangling, so the entry must be dropped or overwritten straight afterwards,
// as remove_at does.
void WorldStoryteller::free_blocks(Story &story)
{
    m_allocator.deallocate(story.unit_handles);
    m_allocator.make_delete(story.components);
    m_allocator.deallocate(story.sample_slots);
    m_allocator.deallocate(story.callbacks);
    m_allocator.deallocate(story.tracks);
}

// Fills the gap with the last story, so the order of stories changes and index i then holds a
// story the caller has not looked at yet.
void WorldStoryteller::remove_at(u32 i)
{
    free_blocks(m_stories[i]);
    m_stories[i] = m_stories.back();
    m_stories.pop_back();
}

// The result points into m_stories and holds only until a story is added or removed; null for an
// unknown id.
WorldStoryteller::Story *WorldStoryteller::find(u32 id)
{
    for (Story &story : m_stories)
        if (story.id == id)
            return &story;
    return nullptr;
}

const WorldStoryteller::Story *WorldStoryteller::find(u32 id) const
{
    for (const Story &story : m_stories)
        if (story.id == id)
            return &story;
    return nullptr;
}

void WorldStoryteller::stop(u32 id)
{
    for (u32 i = 0; i < m_stories.size(); ++i)
        if (m_stories[i].id == id) {
            remove_at(i);
            return;
        }
}

// The index stays put after a removal, because the story moved into the gap may belong to the same
// owner.
void WorldStoryteller::stop_all_of_owner(const void *owner)
{
    for (u32 i = 0; i < m_stories.size();)
        if (m_stories[i].owner == owner)
            remove_at(i);
        else
            ++i;
}

f32 WorldStoryteller::start_time(u32 id) const
{
    const Story *story = find(id);
    return story ? story->range_start : 0.0f;
}

f32 WorldStoryteller::end_time(u32 id) const
{
    const Story *story = find(id);
    return story ? story->range_end : 0.0f;
}

f32 WorldStoryteller::time(u32 id) const
{
    const Story *story = find(id);
    return story ? story->time : 0.0f;
}

f32 WorldStoryteller::speed(u32 id) const
{
    const Story *story = find(id);
    return story ? story->speed : 0.0f;
}

bool WorldStoryteller::is_playing(u32 id) const { return find(id) != nullptr; }

// Taken from the story data, not from the loop range: set_loop_range changes start_time and
// end_time but not this.
f32 WorldStoryteller::length(u32 id) const
{
    const Story *story = find(id);
    return story ? wsd::read_f32(story->data + 20) - wsd::read_f32(story->data + 16) : 0.0f;
}

// The time is not clamped to the loop range here; update deals with that on its next step. The
// cursors go straight to t instead of stepping over the keys in between.
void WorldStoryteller::set_time(u32 id, f32 t)
{
    if (Story *story = find(id)) {
        story->previous_time = story->time;
        story->time = t;
        reseek_tracks(*story, t);
    }
}

void WorldStoryteller::set_speed(u32 id, f32 s)
{
    Story *story = find(id);
    if (!story)
        return;
    const f32 old = story->speed;
    story->speed = s;
    // True when the direction flips or either speed is 0. A cursor means the next key in the
    // direction of play, so it has to be found again. Setting 0 leaves the cursors alone, and the
    // later change from 0 to a nonzero speed finds them.
    if (s * old <= 0.0f)
        reseek_tracks(*story, story->time);
}

void WorldStoryteller::set_loop_mode(u32 id, u32 mode)
{
    if (Story *story = find(id))
        story->loop_mode = mode;
}

void WorldStoryteller::set_loop_range(u32 id, f32 start, f32 end)
{
    if (Story *story = find(id)) {
        story->range_start = start;
        story->range_end = end;
    }
}

// Matches the track by its id, and the first match wins; track_cursor takes a position instead.
// Callbacks are stored by position, parallel to the tracks.
void WorldStoryteller::set_track_callback(u32 id, u32 track, const EventCallback &callback)
{
    Story *story = find(id);
    if (!story)
        return;
    wsd::TrackView view{story->tracks};
    for (u32 t = 0; t < story->track_count; ++t, view.at = view.next())
        if (view.id() == track) {
            story->callbacks[t] = callback;
            return;
        }
}

// Points into the story's own block, so it is valid until the story is stopped. Null for an
// unknown story or a channel out of range.
f32 *WorldStoryteller::sample_value(u32 id, u32 channel)
{
    Story *story = find(id);
    if (!story || channel >= read_u32(story->data + 4))
        return nullptr;
    return reinterpret_cast<f32 *>(story->sample_slots + u64(channel) * SAMPLE_SLOT_SIZE + wsd::SAMPLE_VALUE);
}

i32 WorldStoryteller::track_cursor(u32 id, u32 track) const
{
    const Story *story = find(id);
    // Real cursors run from -1 to the key count, so -2 cannot be mistaken for one.
    if (!story || track >= story->track_count)
        return -2;
    wsd::TrackView view{story->tracks};
    for (u32 t = 0; t < track; ++t)
        view.at = view.next();
    return view.cursor();
}

// Places each cursor on the next key in the direction of play, a key exactly at t included. With
// keys 1, 2, 3 and t = 2 both directions give index 1. Forward from 3.5 gives 3, the key count,
// and backward from 0.5 gives -1: no key is left.
void WorldStoryteller::reseek_tracks(Story &story, f32 t)
{
    if (story.speed == 0.0f)
        return;
    wsd::TrackView view{story.tracks};
    for (u32 i = 0; i < story.track_count; ++i, view.at = view.next()) {
        const u32 k = view.key_count();
        i32 cursor;
        if (story.speed > 0.0f) {
            u32 j = 0;
            while (j < k && !(t <= view.key(j)))
                ++j;
            cursor = i32(j);
        } else {
            i32 j = i32(k) - 1;
            while (j >= 0 && !(view.key(u32(j)) <= t))
                --j;
            cursor = j;
        }
        view.set_cursor(cursor);
    }
}

// For a turn at either end of the range. A cursor that had run out of keys goes back onto the last
// one it passed: with 3 keys, 3 becomes 2 and -1 becomes 0. Other cursors already stand on a key
// and stay there.
void WorldStoryteller::correct_cursors_at_reflection(Story &story)
{
    wsd::TrackView view{story.tracks};
    for (u32 i = 0; i < story.track_count; ++i, view.at = view.next()) {
        if (view.cursor() == -1)
            view.set_cursor(0);
        else if (view.cursor() == i32(view.key_count()))
            view.set_cursor(i32(view.key_count()) - 1);
    }
}

// Moves the clocks and settles what happens at the ends of the range; samples and events wait for
// apply, which compares previous_time with time to detect a wrap.
void WorldStoryteller::update(f32 dt)
{
    for (Story &s : m_stories) {
        s.previous_time = s.time;
        const f32 step = s.speed * dt;
        s.time = s.time + step;
        // The speed's sign is part of the test, so a story outside its range but heading back
        // towards it is left to run.
        const bool passed_end = s.time > s.range_end && s.speed > 0.0f;
        const bool passed_start = s.time < s.range_start && s.speed < 0.0f;
        if (passed_end) {
            if (s.loop_mode == STORY_LOOP_NONE) {
                s.time = s.range_end;
                s.speed = 0.0f;
            } else if (s.loop_mode == STORY_LOOP) {
                // The overshoot carries over: in a range of 0 to 10, a time of 10.4 becomes 0.4.
                s.time = (s.time - s.range_end) + s.range_start;
                reseek_tracks(s, s.time);
            } else if (s.loop_mode == STORY_PING_PONG) {
                s.speed = -s.speed;
                // What is left of the step after reaching the end is played backwards. In a range
                // of 0 to 10, from 9.5 with a step of 1, half is spent reaching 10 and the time
                // becomes 9.5 again.
                s.time = s.range_end - (step - (s.range_end - s.previous_time));
                correct_cursors_at_reflection(s);
            }
        }
        if (passed_start) {
            if (s.loop_mode == STORY_LOOP_NONE) {
                s.time = s.range_start;
                s.speed = 0.0f;
            } else if (s.loop_mode == STORY_LOOP) {
                s.time = s.range_end - (s.range_start - s.time);
                reseek_tracks(s, s.time);
            } else if (s.loop_mode == STORY_PING_PONG) {
                s.speed = -s.speed;
                // The same mirror at the start, where step is negative: in a range from 0, from
                // 0.25 with a step of -1, the time becomes 0.75.
                s.time = -step - (s.previous_time - s.range_start) + s.range_start;
                correct_cursors_at_reflection(s);
            }
        }
    }
}

void WorldStoryteller::apply()
{
    TempAllocator scratch;
    Array<CollectedEvent> events(scratch);
    for (Story &story : m_stories) {
        // A channel without keys leaves its slot as it is.
        StoryCurve::evaluate_story(story.time, story.data, reinterpret_cast<StoryCurveCursor *>(story.sample_slots));
        const u32 n = read_u32(story.data + 4);
        u32 a = 0;
        // The helpers return the index of the next channel to handle and take at least the one
        // given, so the loop ends.
        while (a < n) {
            const u32 kind = read_u32(wsd::channel(story.data, a) + wsd::CHANNEL_KIND);
            if (kind == wsd::COMPONENT_CHANNEL)
                a = apply_component_channel(story, a);
            else if (kind == wsd::NODE_CHANNEL || kind == wsd::SUB_OBJECT_CHANNEL)
                a = apply_unit_run(story, a);
            else
                ++a;
        }
        // Only gathered here and called after the loop, since a callback that plays or stops a
        // story would change m_stories while it is being walked.
        collect_track_events(story, events);
    }
    // A callback may stop stories or destroy their level (and with it the flow data later payloads point into):
    // a callback whose story is gone by its turn is dropped.
    for (CollectedEvent &event : events)
        if (is_playing(event.story_id))
            event.callback.function(event.callback.payload);
}

// Handles the adjacent node and sub-object channels of one unit, so the unit is looked up and
// queued for update once for the whole run.
u32 WorldStoryteller::apply_unit_run(Story &story, u32 a)
{
    const u32 n = read_u32(story.data + 4);
    const u32 u = read_u32(wsd::channel(story.data, a) + wsd::CHANNEL_UNIT_INDEX);
    UnitManager *manager = unit_manager();
    // The handle is resolved afresh on each call; when it finds no unit, the run is skipped and
    // the rest of the story still plays.
    Unit *unit = u < story.unit_count && manager ? manager->lookup(story.unit_handles[u]) : nullptr;
    if (!unit) {
        while (a < n && wsd::is_unit_channel(story.data, a, u))
            ++a;
        return a;
    }
    while (a < n && wsd::is_unit_channel(story.data, a, u)) {
        if (read_u32(wsd::channel(story.data, a) + wsd::CHANNEL_KIND) == wsd::SUB_OBJECT_CHANNEL) {
            apply_sub_object_channel(story, *unit, a);
            ++a;
        } else
            a = apply_node_group(story, *unit, a);
    }
    m_world->queue_unit_update(unit, UNIT_UPDATE_FRAMES);
    return a;
}

void WorldStoryteller::apply_sub_object_channel(Story &story, Unit &unit, u32 a)
{
    u32 address[wsd::SUB_OBJECT_ADDRESS_WORDS];
    std::memcpy(address, wsd::channel(story.data, a) + wsd::CHANNEL_ADDRESS, sizeof(address));
    const f32 sample = wsd::read_f32(story.sample_slots + u64(a) * SAMPLE_SLOT_SIZE + wsd::SAMPLE_VALUE);
    AnimationCurves::set_unit_property(unit, address, sample);
}

// Adjacent node channels with the same node name are applied as one transform, because a channel
// carries just a single axis or a quaternion.
u32 WorldStoryteller::apply_node_group(Story &story, Unit &unit, u32 a)
{
    const u32 n = read_u32(story.data + 4);
    const u32 u = read_u32(wsd::channel(story.data, a) + wsd::CHANNEL_UNIT_INDEX);
    const u32 name = read_u32(wsd::channel(story.data, a) + wsd::CHANNEL_NODE_NAME);
    u32 end = a;
    while (end < n && wsd::is_unit_channel(story.data, end, u) &&
           read_u32(wsd::channel(story.data, end) + wsd::CHANNEL_KIND) == wsd::NODE_CHANNEL &&
           read_u32(wsd::channel(story.data, end) + wsd::CHANNEL_NODE_NAME) == name)
        ++end;
    SceneGraph &graph = unit.scene_graph;
    // Name 0 stands for the root node.
    const i32 node = name == 0 ? 0 : graph.node_index(IdString32::from_id(name));
    // A unit without nodes has no root node either.
    if (node < 0 || u32(node) >= graph.node_count)
        return end;

    const LocalTransform l = graph.local[node];
    // Channel values are relative to the story's pose, so the node is first taken out of that
    // pose, then changed, then put back. With a pose that moves by (10, 0, 0), a node at (12, 3,
    // 0) becomes (2, 3, 0); an x sample of 5 makes it (5, 3, 0), which ends at (15, 3, 0).
    LocalTransform t = LocalTransform::from_matrix(matrix_product(l.matrix(), Matrix4x4::inverse(story.pose)));
    bool has_position = false, has_angle = false, has_quaternion = false, has_scale = false;
    f32 angles[3] = {0, 0, 0};
    Quaternion q{0, 0, 0, 1};
    for (u32 j = a; j < end; ++j) {
        const u32 type = read_u32(wsd::channel(story.data, j) + wsd::CHANNEL_TYPE);
        const f32 *value =
            reinterpret_cast<const f32 *>(story.sample_slots + u64(j) * SAMPLE_SLOT_SIZE + wsd::SAMPLE_VALUE);
        const f32 v = value[0];
        // Types 0 to 2 are position x, y, z; 3 to 5 scale; 6 to 8 rotation angles; 9 a quaternion.
        // Other types change nothing.
        if (type <= 2) {
            wsd::set_axis(t.position, type, v);
            has_position = true;
        } else if (type <= 5) {
            // A scale of 0 would flatten the axis, and its direction could not be recovered when
            // the matrix is split into parts again.
            wsd::set_axis(t.scale, type - 3, (v == 0.0f || std::isnan(v)) ? wsd::SMALLEST_SCALE : v);
            has_scale = true;
        } else if (type <= 8) {
            angles[type - 6] = v;
            has_angle = true;
        } else if (type == 9) {
            q = {value[0], value[1], value[2], value[3]};
            has_quaternion = true;
        }
    }
    // Angle channels replace the whole rotation: an axis without a channel counts as 0, not as the
    // node's present angle.
    if (has_angle)
        t.rotation = wsd::multiply(wsd::multiply(wsd::axis_rotation(2, angles[2]), wsd::axis_rotation(1, angles[1])),
                                   wsd::axis_rotation(0, angles[0]));
    // Comes after the angles, so a quaternion wins when the group has both.
    if (has_quaternion)
        t.rotation = Matrix3x3::from_quaternion(q);
    LocalTransform w = LocalTransform::multiply(t, LocalTransform::from_matrix(story.pose));
    // Parts without a channel are restored from the original, so rounding on the way through the
    // inverse pose does not build up frame after frame.
    if (!has_position)
        w.position = l.position;
    if (!has_angle && !has_quaternion)
        w.rotation = l.rotation;
    if (!has_scale)
        w.scale = l.scale;
    graph.local[node] = w;
    graph.mark_dirty(u32(node));
    return end;
}

// Writes one sample into a component property. A key that is not in the map, or an entry without a
// manager, skips the channel.
u32 WorldStoryteller::apply_component_channel(Story &story, u32 a)
{
    const u8 *c = wsd::channel(story.data, a);
    u64 key;
    std::memcpy(&key, c + wsd::CHANNEL_COMPONENT_KEY, 8);
    const u32 slot = story.components->find(key);
    if (slot == story.components->END)
        return a + 1;
    const ComponentInstanceRef &ref = story.components->value(slot);
    if (!ref.manager)
        return a + 1;
    const u32 property = read_u32(c + wsd::CHANNEL_PROPERTY_KEY);
    const u32 component = read_u32(c + wsd::CHANNEL_COMPONENT_INDEX);
    const f32 sample = wsd::read_f32(story.sample_slots + u64(a) * SAMPLE_SLOT_SIZE + wsd::SAMPLE_VALUE);
    const u32 instance = ref.manager->lookup(ref.entity, ref.id);
    TempAllocator scratch;
    // Read before writing, because the property's own type decides how the sample is stored and a
    // vector's other elements must survive.
    PropertyValue value = ref.manager->get_property(instance, property, scratch);
    f32 floats[3];
    if (value.type == PropertyType::Float) {
        value.number = sample;
    } else if (value.type == PropertyType::Bool) {
        // Exactly 0.5 still counts as false.
        value.bits = sample > 0.5f ? 1u : 0u;
    } else if (value.type == PropertyType::FloatArray && (value.count == 2 || value.count == 3) &&
               component < value.count) {
        // The elements are changed in a local copy, not through the pointer the manager returned;
        // that copy must live until set_property has run.
        std::memcpy(floats, value.floats, value.count * sizeof(f32));
        floats[component] = sample;
        value.floats = floats;
    }
    ref.manager->set_property(instance, property, value);
    return a + 1;
}

// Copies the callback along with the story's id, so that the event does not refer to the story's
// memory, which may be freed before its turn comes.
void WorldStoryteller::collect(const Story &story, u32 track, Array<CollectedEvent> &events)
{
    if (story.callbacks[track].function)
        events.push_back({story.id, story.callbacks[track]});
}

// Works in two passes: the first finds keys crossed by a loop's jump, which the reseek in update
// has moved the cursors away from; the second steps the cursors through normal play.
void WorldStoryteller::collect_track_events(Story &story, Array<CollectedEvent> &events)
{
    if (story.loop_mode == STORY_LOOP) {
        // Time running against the speed's sign shows that the story wrapped.
        const bool wrapped_forward = story.speed > 0.0f && story.previous_time > story.time;
        const bool wrapped_backward = story.speed < 0.0f && story.previous_time < story.time;
        wsd::TrackView view{story.tracks};
        for (u32 t = 0; (wrapped_forward || wrapped_backward) && t < story.track_count; ++t, view.at = view.next()) {
            for (u32 k = 0; k < view.key_count(); ++k) {
                const f32 key = view.key(k);
                if (!(story.range_start <= key && key <= story.range_end))
                    continue;
                if (wrapped_forward) {
                    // From 9.5 to 0.5 in a range of 0 to 10, keys at 9.8 and 0.2 are collected and
                    // a key at 5 is not.
                    if (key >= story.previous_time || key <= story.time)
                        collect(story, t, events);
                } else {
                    if (key >= story.time)
                        collect(story, t, events);
                    if (key <= story.previous_time)
                        collect(story, t, events);
                }
            }
        }
    }
    if (story.speed == 0.0f)
        return;
    wsd::TrackView view{story.tracks};
    for (u32 t = 0; t < story.track_count; ++t, view.at = view.next()) {
        const i32 c = view.cursor();
        const i32 k = i32(view.key_count());
        // No key is left in one direction, or the track is empty; this also keeps the index below
        // valid.
        if (c == -1 || c == k)
            continue;
        // One key per track and call: with keys 1, 2, 3, cursor 1 and time 2.5, key 2 is collected
        // and the cursor moves to key 3. If several keys were passed in one step, the rest follow
        // on later calls.
        if (story.speed > 0.0f && view.key(u32(c)) < story.time) {
            collect(story, t, events);
            view.set_cursor(c + 1 < k ? c + 1 : k);
        } else if (story.speed < 0.0f && view.key(u32(c)) > story.time) {
            collect(story, t, events);
            view.set_cursor(c - 1);
        }
    }
}

} // namespace ironfern
