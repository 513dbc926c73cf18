/*
 * Keeps playbacks in a dense array of slots and finds them through a map from scene graph to a map
 * from node map to slot index, both keyed by address. play and remove must keep array and maps in
 * step, because remove fills a gap with the last slot. Each update retires finished playbacks,
 * wraps loops, then moves the clip players along with the slots' own times; write_poses later
 * copies the sampled bones into the graphs.
 */
#include "animation/simple_animation_player.h"

#include "animation/animation_player.h"
#include "animation/animation_resource.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "scene/local_transform.h"
#include "scene/scene_graph.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ironfern {

namespace simple_animation_player_detail {

constexpr f32 NOT_GIVEN = SimpleAnimationOptions::NOT_GIVEN;

u64 pointer_key(const void *p) { return u64(reinterpret_cast<uintptr_t>(p)); }

// A copy of a slot's callback and its data, needed because the slot is overwritten or popped
// before the call is made.
struct EndCall {
    void (*callback)(void *data);
    alignas(8) u8 data[120];
};

} // namespace simple_animation_player_detail

using namespace simple_animation_player_detail;

SimpleAnimationPlayer::SimpleAnimationPlayer(JobManager &, AnimationPlayer &players)
    : m_allocator("simple_animation_player", *default_allocator(), 1), m_players(&players), m_slots(m_allocator),
      m_by_unit(m_allocator)
{
}

SimpleAnimationPlayer::~SimpleAnimationPlayer()
{
    // Taking the last slot each time means no other slot has to be moved or re-indexed.
    while (!m_slots.empty())
        remove(m_slots.size() - 1);
}

// Either level can miss, and both misses answer the same NodeMaps::END, so callers need one test
// only.
u32 SimpleAnimationPlayer::find(const SceneGraph &scene_graph, const i32 *node_map) const
{
    const u32 outer = m_by_unit.find(pointer_key(&scene_graph));
    if (outer == m_by_unit.END)
        return NodeMaps::END;
    const NodeMaps &inner = m_by_unit.value(outer);
    const u32 slot = inner.find(pointer_key(node_map));
    return slot == inner.END ? NodeMaps::END : inner.value(slot);
}

// A playback that already exists keeps its clip and clip player: clip and settings are then not
// read. Speed, loop and callback are taken from options even when left at their defaults, while
// from, to and time fall back to the running state.
const u32 *SimpleAnimationPlayer::play(SceneGraph &scene_graph, const AnimationResource &clip, const i32 *node_map,
                                       const SimpleAnimationOptions &options, const ClipPlayerSettings *settings)
{
    const u32 existing = find(scene_graph, node_map);
    if (existing != NodeMaps::END) {
        SimpleAnimationSlot &slot = m_slots[existing];
        SimpleAnimationOptions merged = options;
        if (merged.from == NOT_GIVEN)
            merged.from = slot.current_time;
        if (merged.to == NOT_GIVEN)
            merged.to = slot.options.to;
        // Must follow the choice of from: with neither given, both become the current time and the
        // playback carries on where it was.
        if (merged.time == NOT_GIVEN)
            merged.time = merged.from;
        slot.options = merged;
        // For example, at speed 1 with to = 2, a time of 3 becomes 2. Without loop, the next
        // update then finds the playback at its end and removes it.
        f32 current = merged.time;
        // The start is held at the range's end in the direction of play.
        if (merged.speed > 0.0f && current > merged.to)
            current = merged.to;
        else if (merged.speed < 0.0f && current < merged.to)
            current = merged.to;
        slot.current_time = current;
        m_players->set_time(slot.player, current);
        NodeMaps &inner = m_by_unit.get_or_insert(pointer_key(&scene_graph));
        return &inner.value(inner.find(pointer_key(node_map)));
    }

    SimpleAnimationSlot slot;
    slot.options = options;
    if (slot.options.from == NOT_GIVEN)
        slot.options.from = 0.0f;
    if (slot.options.to == NOT_GIVEN)
        slot.options.to = clip.length();
    if (slot.options.time == NOT_GIVEN)
        slot.options.time = slot.options.from;
    slot.scene_graph = &scene_graph;
    slot.clip = &clip;
    slot.bone_count = clip.bone_count();
    slot.node_map = node_map;
    // The clip player never loops by itself: looping here wraps to the range's start.
    slot.player = m_players->play(clip, false, settings ? *settings : ClipPlayerSettings{});
    slot.current_time = 0.0f;
    // The slot counts a fresh clip player as standing at 0, so only another start time has to be
    // set.
    if (slot.options.time != 0.0f) {
        slot.current_time = slot.options.time;
        m_players->set_time(slot.player, slot.options.time);
    }
    m_slots.push_back(slot);
    NodeMaps &inner = m_by_unit.get_or_insert(pointer_key(&scene_graph));
    u32 &index = inner.get_or_insert(pointer_key(node_map));
    index = m_slots.size() - 1;
    return &index;
}

// The clip player is stopped and the map entry dropped while the slot still holds its keys; only
// then may the last slot overwrite it. Removing index 1 of four moves slot 3 to index 1, points
// its map entry at 1 and leaves three slots. Indices held by a caller may therefore name another
// playback afterwards.
void SimpleAnimationPlayer::remove(u32 index)
{
    SimpleAnimationSlot &slot = m_slots[index];
    m_players->stop(slot.player);
    const u64 unit = pointer_key(slot.scene_graph);
    const u32 outer = m_by_unit.find(unit);
    if (outer != m_by_unit.END) {
        NodeMaps &inner = m_by_unit.value(outer);
        // The unit's last playback takes the whole inner map with it, so a unit in the outer map
        // has at least one playback; has_unit and the loop in stop_all rely on this.
        if (inner.size() < 2)
            m_by_unit.remove(unit);
        else
            inner.remove(pointer_key(slot.node_map));
    }
    const u32 last = m_slots.size() - 1;
    if (index != last) {
        m_slots[index] = m_slots[last];
        const SimpleAnimationSlot &moved = m_slots[index];
        const u32 moved_outer = m_by_unit.find(pointer_key(moved.scene_graph));
        NodeMaps &inner = m_by_unit.value(moved_outer);
        inner.value(inner.find(pointer_key(moved.node_map))) = index;
    }
    m_slots.pop_back();
}

void SimpleAnimationPlayer::stop(SceneGraph &scene_graph, const i32 *node_map)
{
    const u32 index = find(scene_graph, node_map);
    if (index != NodeMaps::END)
        remove(index);
}

void SimpleAnimationPlayer::stop_all(SceneGraph &scene_graph)
{
    // Highest index first, so that moving the last slot into a gap never moves one still to be removed. A unit
    // with more playbacks than one batch holds takes further batches.
    for (;;) {
        const u32 outer = m_by_unit.find(pointer_key(&scene_graph));
        if (outer == m_by_unit.END)
            return;
        // Indices are copied out because remove changes the map being walked. With 20 playbacks
        // the rounds take 16 and 4, and the third lookup finds no unit and returns.
        u32 indices[16];
        u32 n = 0;
        for (const auto &entry : m_by_unit.value(outer)) {
            if (n == 16)
                break;
            indices[n++] = entry.value;
        }
        std::sort(indices, indices + n, [](u32 a, u32 b) { return a > b; });
        for (u32 i = 0; i < n; ++i)
            remove(indices[i]);
    }
}

bool SimpleAnimationPlayer::is_playing(const SceneGraph &scene_graph, const i32 *node_map) const
{
    return find(scene_graph, node_map) != NodeMaps::END;
}

bool SimpleAnimationPlayer::has_unit(const SceneGraph &scene_graph) const
{
    return m_by_unit.has(pointer_key(&scene_graph));
}

f32 SimpleAnimationPlayer::speed(const SceneGraph &scene_graph, const i32 *node_map) const
{
    const u32 index = find(scene_graph, node_map);
    return index == NodeMaps::END ? 0.0f : m_slots[index].options.speed;
}

f32 SimpleAnimationPlayer::time(const SceneGraph &scene_graph, const i32 *node_map) const
{
    const u32 index = find(scene_graph, node_map);
    return index == NodeMaps::END ? 0.0f : m_slots[index].current_time;
}

void SimpleAnimationPlayer::update(f32 dt)
{
    TempAllocator temp;
    Array<EndCall> ended(temp);
    // 1. Playbacks that reached their end last update.
    for (u32 i = 0; i < m_slots.size();) {
        const SimpleAnimationSlot &slot = m_slots[i];
        // Exact comparison works because step 3 assigns the end itself on reaching it. The
        // playback is removed one update later, which leaves its final pose a chance to be
        // written.
        if (slot.current_time == slot.options.to && !slot.options.loop) {
            if (slot.options.end_callback) {
                EndCall call;
                call.callback = slot.options.end_callback;
                std::memcpy(call.data, slot.options.callback_data, sizeof call.data);
                ended.push_back(call);
            }
            remove(i);
            // The index stays put, since remove may have moved the last slot into this place and
            // it has yet to be checked.
            continue;
        }
        ++i;
    }
    // 2. Loops that passed their end start again.
    for (SimpleAnimationSlot &slot : m_slots) {
        const SimpleAnimationOptions &o = slot.options;
        if (o.loop && ((o.speed > 0.0f && slot.current_time >= o.to) || (o.speed < 0.0f && slot.current_time <= o.to))) {
            // The overshoot is dropped: in a range from 1 to 3, a time of 3.2 becomes 1, and step
            // 3 then adds this update's step.
            slot.current_time = o.from;
            m_players->set_time(slot.player, o.from);
        }
    }
    // 3.
    for (SimpleAnimationSlot &slot : m_slots) {
        const SimpleAnimationOptions &o = slot.options;
        const f32 step = o.speed * dt;
        const f32 c = step + slot.current_time;
        if (o.speed >= 0.0f) {
            if (c > o.to && !o.loop) {
                // Only the remainder is played: at 1.9 with an end of 2 and a step of 0.25, the
                // clip player advances about 0.1 and the slot's time becomes exactly 2.
                m_players->advance(slot.player, o.to - slot.current_time);
                slot.current_time = o.to;
            } else {
                m_players->advance(slot.player, step);
                slot.current_time = slot.current_time + step;
            }
        } else if (c >= o.to || o.loop) {
            // Backward play sets absolute times instead of advancing. A loop may pass its end
            // until the next update wraps it, but its time is held at 0 or above.
            slot.current_time = c < 0.0f ? 0.0f : c;
            m_players->set_time(slot.player, slot.current_time);
        } else {
            m_players->set_time(slot.player, o.to);
            slot.current_time = o.to;
        }
    }
    // 4. Callbacks last: they may play or stop playbacks.
    for (EndCall &call : ended)
        call.callback(call.data);
}

void SimpleAnimationPlayer::write_poses()
{
    for (const SimpleAnimationSlot &slot : m_slots) {
        const PoseView view = m_players->pose(slot.player);
        SceneGraph &graph = *slot.scene_graph;
        // The slot's count bounds the node map and the view's count bounds the sampled arrays, so
        // the smaller one keeps both reads in range.
        const u32 bones = slot.bone_count < view.bone_count ? slot.bone_count : view.bone_count;
        for (u32 j = 0; j < bones; ++j) {
            const i32 n = slot.node_map[j];
            // Node 0 is the unit's root, -1 an unmapped bone; a node past the graph is never written.
            if (n <= 0 || u32(n) >= graph.node_count)
                continue;
            LocalTransform &local = graph.local[n];
            local.rotation = Matrix3x3::from_quaternion(view.rotations[j]);
            local.position = view.positions[j];
            local.scale = view.scales[j];
            graph.mark_dirty(u32(n));
        }
    }
}

} // namespace ironfern
