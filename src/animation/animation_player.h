// The clip player system of one world: every clip that plays in the world is a player here, and players of one clip
// with one loop flag at nearly the same time share a clip instance, which decodes the clip once for all of them.
// Instances are sampled in parallel, one job item each, by update. Held by value by its world; main thread, except
// the sampling items. Operations take valid handles of live players.
#pragma once

#include "animation/pose_view.h"
#include "foundation/instance_counter.h"

namespace ironfern {

class JobManager;
struct AnimationResource;

// Called on the main thread at the end of an update with players, once the sampling jobs are done: a function and
// 24 bytes of the caller's context. It may change the players as it could between two updates.
struct AnimationClipCallback {
    void (*function)(const void *context, u32 clip);
    u8 context[24];
};

// How a player may share an instance: it joins one whose time lies in (0, max_start_time), is split off when it
// drifts more than max_drift from it, and follows it at between clock_fidelity and 1/clock_fidelity of its own speed.
// {0, 0, 1} shares nothing and pulls nothing.
struct ClipPlayerSettings {
    f32 max_start_time = 0.0f;
    f32 max_drift = 0.0f;
    f32 clock_fidelity = 1.0f;
};

class AnimationPlayer : public InstanceCounter<AnimationPlayer> {
public:
    static constexpr u32 NO_PLAYER = 0xffffffffu;

    struct Time {
        f64 time;
        u32 loops;
    };
    struct State {
        f64 time;
        u32 loops;
        bool looping;
    };
    struct Events {
        u32 count;
        const u32 *ids;
    };

    explicit AnimationPlayer(JobManager &job_manager);
    ~AnimationPlayer();
    AnimationPlayer(const AnimationPlayer &) = delete;
    AnimationPlayer &operator=(const AnimationPlayer &) = delete;

    u32 play(const AnimationResource &clip, bool loops, const ClipPlayerSettings &settings);
    void stop(u32 player);
    void advance(u32 player, f32 dt);
    void set_time(u32 player, f64 t);
    void set_time_and_loops(u32 player, f64 t, u32 loops);
    void set_bones_lod(u32 player, u32 bones);
    f32 length(u32 player) const;
    // The time the pose was sampled at: for a shared instance the instance's time, not the player's.
    Time time(u32 player) const;
    State state(u32 player) const;
    PoseView pose(u32 player);
    // The pending events of the player's instance; the first caller of a shared instance gets them.
    Events take_events(u32 player);
    void update(const AnimationClipCallback *callback = nullptr);

    u32 player_count() const;
    u32 instance_count() const;
    JobManager &job_manager() { return *m_job_manager; }

private:
    struct Impl;
    JobManager *m_job_manager;
    Impl *m_impl; // the sets, the map and the job, from the system's own allocator
};

} // namespace ironfern
