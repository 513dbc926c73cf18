// Worlds for the render interface's frame tests, made the way the application makes them: create_render_world, a
// World over its proxy (no resources, physics, sound or scripts), register_world; and destroyed the same way (the
// World first, then unregister_world). A world "changes" when a message is written into its current record.
#pragma once

#include "entity/entity_manager.h"
#include "foundation/job_manager.h"
#include "foundation/thread_pool.h"
#include "render/render_interface.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "world/world.h"

#include <gtest/gtest.h>
#include <vector>

namespace ironfern::test {

class FrameWorlds {
public:
    FrameWorlds(Allocator &allocator, ThreadPool &pool) : m_jobs(allocator, pool) { create_entity_manager(); }
    ~FrameWorlds()
    {
        EXPECT_TRUE(worlds.empty()) << "every world is released before the render interface goes";
        destroy_entity_manager();
    }

    World *add(RenderInterface &ri, bool rendering = true)
    {
        WorldConfig config{};
        config.disable_physics = 1;
        config.disable_sound = 1;
        config.disable_rendering = rendering ? 0 : 1;
        const RenderWorldPair side = ri.create_render_world(rendering);
        World *world = default_allocator()->make_new<World>(nullptr, m_jobs, *side.proxy, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, config, nullptr, nullptr, nullptr);
        ri.register_world(world, side.render_world);
        worlds.push_back(world);
        return world;
    }

    void release_all(RenderInterface &ri)
    {
        for (World *world : worlds) {
            default_allocator()->make_delete(world);
            ri.unregister_world(world);
        }
        worlds.clear();
    }

    // One message in the first chunk of the world's current record.
    static void change(World &world)
    {
        static char message[32];
        world.render_world().current_stream()->chunks[0].current_block = message;
    }

    std::vector<World *> worlds;

private:
    JobManager m_jobs;
};

} // namespace ironfern::test
