// The simulation library started for one test, with what its SDK and worlds need: a job manager, and the line
// lists worlds draw their debug lines into. Fixtures derive from it beside ::testing::Test, so that it is made
// before their own members (their worlds among them) and destroyed after them. Also the records of a world's event
// buffer, as the tests read them.
#pragma once

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/line_objects.h"
#include "physics/physics_world.h"
#include "physics/simulated_physics_sdk.h"
#include "scene/line_object.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace ironfern::test {

// Makes and frees line lists as the render side's manager does, without drawing them.
struct TestLineObjects final : LineObjects {
    explicit TestLineObjects(Allocator &allocator) : allocator(&allocator) {}
    ~TestLineObjects()
    {
        for (LineObject *line_object : made)
            allocator->make_delete(line_object);
    }
    LineObject *create_line_object() override
    {
        made.push_back(allocator->make_new<LineObject>(*allocator, u32(made.size())));
        return made.back();
    }
    bool destroy_line_object(LineObject *line_object) override
    {
        const auto found = std::find(made.begin(), made.end(), line_object);
        if (found == made.end())
            return false;
        allocator->make_delete(line_object);
        made.erase(found);
        return true;
    }

    // Records which object went to which render world, in order.
    void dispatch(RenderWorldProxy &render_world, const LineObject &line_object) override
    {
        dispatched.push_back({&render_world, &line_object});
    }

    Allocator *allocator;
    std::vector<LineObject *> made;
    std::vector<std::pair<const RenderWorldProxy *, const LineObject *>> dispatched;
};

struct SimulationScope {
    ProxyAllocator thread_allocator{"physics_test_threads", *default_allocator(), 1};
    ProxyAllocator allocator{"physics_test", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    std::unique_ptr<SimulatedPhysicsSdk> sdk = std::make_unique<SimulatedPhysicsSdk>(job_manager, PhysicsSdkConfig{});
    TestLineObjects lines{allocator};
};

// One record of a physics world's event buffer: its tag and payload.
struct PhysicsEventRecord {
    u32 tag;
    std::vector<u8> payload;
    u32 u32_at(u32 offset) const
    {
        u32 v;
        std::memcpy(&v, payload.data() + offset, 4);
        return v;
    }
    f32 f32_at(u32 offset) const
    {
        f32 v;
        std::memcpy(&v, payload.data() + offset, 4);
        return v;
    }
};

// The records of the world's event buffer in order; the buffer is left empty.
inline std::vector<PhysicsEventRecord> take_physics_events(PhysicsWorld &world)
{
    std::vector<PhysicsEventRecord> out;
    Array<u8> &buffer = world.events();
    for (u32 at = 0; at + 8 <= buffer.size();) {
        u32 size, tag;
        std::memcpy(&size, buffer.data() + at, 4);
        std::memcpy(&tag, buffer.data() + at + 4, 4);
        out.push_back({tag, std::vector<u8>(buffer.data() + at + 8, buffer.data() + at + 8 + size)});
        at += 8 + size;
    }
    buffer.resize(0);
    return out;
}

} // namespace ironfern::test
