// A world's player of units' baked simple animations: a unit resource's clip played over a range of times, at a
// speed, optionally looping, through the world's clip players, with the sampled bones written straight into the
// unit's scene-graph nodes through a group's node map. A playback is named by (scene graph, node map). A
// non-looping playback stops exactly at its end and is removed, with its end callback, by the next update.
// Made and destroyed by its world; main thread. Nothing fails: unknown playbacks answer false or 0.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/instance_counter.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class AnimationPlayer;
class JobManager;
class SceneGraph;
struct AnimationResource;
struct ClipPlayerSettings;

struct SimpleAnimationOptions {
    // The largest float: a value that is not given.
    static constexpr f32 NOT_GIVEN = 3.4028235e38f;

    f32 from = NOT_GIVEN; // start of the played range
    f32 to = NOT_GIVEN;   // end of the range
    f32 time = NOT_GIVEN; // the time to start at
    f32 speed = 1.0f;
    bool loop = false;
    void (*end_callback)(void *data) = nullptr;
    alignas(8) u8 callback_data[120] = {}; // copied; the callback gets a pointer to the copy
};

struct SimpleAnimationSlot {
    SimpleAnimationOptions options;
    SceneGraph *scene_graph;
    const AnimationResource *clip;
    u32 bone_count;
    const i32 *node_map; // the scene-graph node of each bone
    u32 player;
    f32 current_time;
};

class SimpleAnimationPlayer : public InstanceCounter<SimpleAnimationPlayer> {
public:
    SimpleAnimationPlayer(JobManager &job_manager, AnimationPlayer &players);
    ~SimpleAnimationPlayer();
    SimpleAnimationPlayer(const SimpleAnimationPlayer &) = delete;
    SimpleAnimationPlayer &operator=(const SimpleAnimationPlayer &) = delete;

    // Starts the playback, or changes the one that exists: values not given continue from the current state.
    // Answers the slot index as stored in the maps (valid until the next play).
    const u32 *play(SceneGraph &scene_graph, const AnimationResource &clip, const i32 *node_map,
                    const SimpleAnimationOptions &options, const ClipPlayerSettings *settings);
    void stop(SceneGraph &scene_graph, const i32 *node_map);
    void stop_all(SceneGraph &scene_graph);
    bool is_playing(const SceneGraph &scene_graph, const i32 *node_map) const;
    bool has_unit(const SceneGraph &scene_graph) const;
    f32 speed(const SceneGraph &scene_graph, const i32 *node_map) const;
    f32 time(const SceneGraph &scene_graph, const i32 *node_map) const;

    // Before the clip players' update: removes finished playbacks, wraps loops, advances the rest; then calls the
    // end callbacks of the removed ones.
    void update(f32 dt);
    // After the blenders: the sampled bones into the mapped nodes (the root node, 0, and unmapped bones skipped).
    void write_poses();

    u32 slot_count() const { return m_slots.size(); }
    const SimpleAnimationSlot &slot(u32 i) const { return m_slots[i]; }

private:
    using NodeMaps = HashMap<u64, u32, U64KeyHash>;

    u32 find(const SceneGraph &scene_graph, const i32 *node_map) const;
    void remove(u32 index);

    ProxyAllocator m_allocator;
    AnimationPlayer *m_players;
    Array<SimpleAnimationSlot> m_slots;
    HashMap<u64, NodeMaps, U64KeyHash> m_by_unit;
};

} // namespace ironfern
