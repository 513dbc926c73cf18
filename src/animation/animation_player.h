// The world's clip players, as the engine has them before animation exists: nothing plays, so update has no clip
// to advance. Held by value by its world; main thread. Nothing fails. The animation subsystem that replaces this
// keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class JobManager;

class AnimationPlayer : public InstanceCounter<AnimationPlayer> {
public:
    explicit AnimationPlayer(JobManager &job_manager) : m_job_manager(&job_manager) {}
    void update() {}
    JobManager &job_manager() { return *m_job_manager; }

private:
    JobManager *m_job_manager;
};

} // namespace ironfern
