// The world's clip players, as the engine has them before animation exists: nothing plays, so update has no clip
// to advance. Held by value by its world; main thread. Nothing fails. The animation subsystem that replaces this
// keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class JobManager;

// Called for each clip a player advances: a function and 24 bytes of the caller's context.
struct AnimationClipCallback {
    void (*function)(const void *context, u32 clip);
    u8 context[24];
};

class AnimationPlayer : public InstanceCounter<AnimationPlayer> {
public:
    explicit AnimationPlayer(JobManager &job_manager) : m_job_manager(&job_manager) {}
    void update(const AnimationClipCallback * = nullptr) {}
    JobManager &job_manager() { return *m_job_manager; }

private:
    JobManager *m_job_manager;
};

} // namespace ironfern
