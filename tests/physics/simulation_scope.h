// The simulation library started for one test, with what its SDK and worlds need: a job manager, and the line
// manager worlds draw their debug lines into. Fixtures derive from it beside ::testing::Test, so that it is made
// before their own members (their worlds among them) and destroyed after them.
#pragma once

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/simulated_physics_sdk.h"
#include "render/line_object_manager.h"

#include <memory>

namespace ironfern::test {

struct SimulationScope {
    ProxyAllocator thread_allocator{"physics_test_threads", *default_allocator(), 1};
    ProxyAllocator allocator{"physics_test", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    std::unique_ptr<SimulatedPhysicsSdk> sdk = std::make_unique<SimulatedPhysicsSdk>(job_manager, PhysicsSdkConfig{});
    LineObjectManager lines{allocator, false, 0.95f, 0};
};

} // namespace ironfern::test
