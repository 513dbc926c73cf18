// The player of level stories, as every caller sees it: a level plays one of its stories with its units and entity
// components bound to it, the world advances and applies every playing story once per frame, and scripts and flow
// steer a story by the id play answered (ids run 0 .. 2^24 - 1, then start again). The world owns its one
// storyteller (World::create_storyteller); stories point into their level's resource and are stopped when the
// level is destroyed. Main thread only. Nothing here reports an error: an id no story has reads 0 (false) and
// changes nothing; missing units, nodes and component keys are skipped frame after frame.
#pragma once

#include "world/level.h"

namespace ironfern {

// Fired when playback passes a track key: function(payload). A null function is no callback.
struct EventCallback {
    void (*function)(void *payload) = nullptr;
    u8 payload[120] = {};
};
static_assert(sizeof(EventCallback) == 128);

// Ids run 0 .. STORY_ID_LIMIT - 1, so each converts exactly to a 32-bit float (as flow keeps it).
inline constexpr u32 STORY_ID_LIMIT = 1u << 24;

enum StoryLoopMode : u32 { STORY_LOOP_NONE = 0, STORY_LOOP = 1, STORY_PING_PONG = 2 };

// Source component map: component key -> where the component instance is (entries without a manager are skipped).
using StoryComponentMap = LevelEntityIds;

class Storyteller {
public:
    virtual ~Storyteller() = default;
    // units: unit_count entries indexed like the level's unit records, null where no unit resolves. The story's
    // data stays the level resource's; owner is compared by address only.
    virtual u32 play(const Level *owner, const u8 *story, const Matrix4x4 &pose, u32 unit_count, Unit *const *units,
                     const StoryComponentMap &components) = 0;
    virtual void stop(u32 id) = 0;
    virtual void stop_all_of_owner(const void *owner) = 0;
    virtual f32 start_time(u32 id) const = 0;
    virtual f32 end_time(u32 id) const = 0;
    virtual f32 time(u32 id) const = 0;
    virtual void set_time(u32 id, f32 t) = 0;
    virtual f32 speed(u32 id) const = 0;
    virtual void set_speed(u32 id, f32 s) = 0;
    virtual bool is_playing(u32 id) const = 0;
    virtual void set_loop_mode(u32 id, u32 mode) = 0;
    virtual void set_loop_range(u32 id, f32 start, f32 end) = 0;
    // The data's own span, whatever the loop range.
    virtual f32 length(u32 id) const = 0;
    virtual void update(f32 dt) = 0;
    virtual void apply() = 0;
    virtual void set_track_callback(u32 id, u32 track, const EventCallback &callback) = 0;
};

} // namespace ironfern
