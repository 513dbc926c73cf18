// A job manager with one worker and a clip player system over it, for tests of the players.
#pragma once

#include "animation/animation_player.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"

namespace ironfern::test {

struct PlayerRig {
    ProxyAllocator thread_allocator{"animation_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    AnimationPlayer players{job_manager};
};

} // namespace ironfern::test
