// The world's storyteller: every playing story in one packed array (stop moves the last story into the freed place),
// each with the blocks it owns from the world's "world" allocator, made once at play: its units' handles, its
// component map, its sample slots, a copy of its tracks (cursors move in the copy) and one callback per track.
// Per frame it allocates only on scratch. Each apply samples every channel's curve at the story's time into its
// sample slot (a channel without keys keeps what its slot holds, zero from play), then writes node poses, sub-object
// properties (lights, cameras, mesh materials) and component properties. Main thread only.
#pragma once

#include "foundation/array.h"
#include "world/storyteller.h"

namespace ironfern {

class World;

class WorldStoryteller final : public Storyteller {
public:
    static constexpr u32 ID_LIMIT = STORY_ID_LIMIT;
    // Bytes of one channel's sample slot: sampler state (8), then one f32, or four for a quaternion.
    static constexpr u32 SAMPLE_SLOT_SIZE = 24;
    static constexpr u32 CALLBACK_SIZE = 128;
    // Frames a unit whose nodes a story moved stays queued for update.
    static constexpr u32 UNIT_UPDATE_FRAMES = 5;

    WorldStoryteller(Allocator &allocator, World &world);
    ~WorldStoryteller() override;
    WorldStoryteller(const WorldStoryteller &) = delete;
    WorldStoryteller &operator=(const WorldStoryteller &) = delete;

    u32 play(const Level *owner, const u8 *story, const Matrix4x4 &pose, u32 unit_count, Unit *const *units,
             const StoryComponentMap &components) override;
    void stop(u32 id) override;
    void stop_all_of_owner(const void *owner) override;
    f32 start_time(u32 id) const override;
    f32 end_time(u32 id) const override;
    f32 time(u32 id) const override;
    void set_time(u32 id, f32 t) override;
    f32 speed(u32 id) const override;
    void set_speed(u32 id, f32 s) override;
    bool is_playing(u32 id) const override;
    void set_loop_mode(u32 id, u32 mode) override;
    void set_loop_range(u32 id, f32 start, f32 end) override;
    f32 length(u32 id) const override;
    void update(f32 dt) override;
    void apply() override;
    void set_track_callback(u32 id, u32 track, const EventCallback &callback) override;

    World &world() const { return *m_world; }
    u32 story_count() const { return m_stories.size(); }
    // The sampled value of a channel (one f32, or x, y, z, w), null for an unknown id or channel. Apply samples
    // into it; tests of channels without keys write here.
    f32 *sample_value(u32 id, u32 channel);
    // The cursor of the story's t-th track (in data order); -2 for an unknown id or track.
    i32 track_cursor(u32 id, u32 track) const;
    // The counter the next id is taken from.
    u32 next_id() const { return m_next_id; }
    void set_next_id(u32 next) { m_next_id = next; }

private:
    struct Story {
        u32 id;
        const void *owner;
        const u8 *data;
        f32 previous_time, time, speed;
        u32 loop_mode;
        f32 range_start, range_end;
        Matrix4x4 pose;
        u32 unit_count, track_count;
        u32 track_bytes;
        UnitHandle *unit_handles;
        StoryComponentMap *components;
        u8 *sample_slots;
        u8 *tracks;
        EventCallback *callbacks;
    };
    struct CollectedEvent {
        u32 story_id;
        EventCallback callback;
    };

    Story *find(u32 id);
    const Story *find(u32 id) const;
    void free_blocks(Story &story);
    void remove_at(u32 i);
    void reseek_tracks(Story &story, f32 t);
    void correct_cursors_at_reflection(Story &story);
    u32 apply_unit_run(Story &story, u32 a);
    u32 apply_node_group(Story &story, Unit &unit, u32 a);
    void apply_sub_object_channel(Story &story, Unit &unit, u32 a);
    u32 apply_component_channel(Story &story, u32 a);
    void collect_track_events(Story &story, Array<CollectedEvent> &events);
    static void collect(const Story &story, u32 track, Array<CollectedEvent> &events);

    u32 m_next_id = 0;
    Array<Story> m_stories;
    Allocator &m_allocator;
    World *m_world;
};

} // namespace ironfern
