// Worlds for the render interface's frame tests: a RenderedWorld over a render world the interface creates
// (create_render_world, register_world), released the way the application releases a world (the world first, then
// unregister_world). Such a world never steps, so its render times stay zero. A world "changes" when a message is
// written into its current record.
#pragma once

#include "foundation/memory.h"
#include "render/render_interface.h"
#include "render/render_object.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/rendered_world.h"
#include "render/state_reflection_stream.h"

#include <gtest/gtest.h>
#include <vector>

namespace ironfern::test {

class FrameWorld final : public RenderedWorld {
public:
    FrameWorld(RenderWorldProxy &proxy, bool rendering) : m_proxy(&proxy), m_rendering(rendering) {}

    RenderWorldProxy &render_world() override { return *m_proxy; }
    bool is_render_enabled() const override { return m_rendering && m_proxy->rendering_enabled(); }
    f32 render_delta_time() const override { return 0.0f; }
    f32 time_at_last_render() const override { return 0.0f; }

private:
    RenderWorldProxy *m_proxy;
    bool m_rendering;
};

class FrameWorlds {
public:
    ~FrameWorlds() { EXPECT_TRUE(worlds.empty()) << "every world is released before the render interface goes"; }

    FrameWorld *add(RenderInterface &ri, bool rendering = true)
    {
        const RenderWorldPair side = ri.create_render_world(rendering);
        FrameWorld *world = default_allocator()->make_new<FrameWorld>(*side.proxy, rendering);
        ri.register_world(world, side.render_world);
        worlds.push_back(world);
        return world;
    }

    void release_all(RenderInterface &ri)
    {
        for (FrameWorld *world : worlds) {
            default_allocator()->make_delete(world);
            ri.unregister_world(world);
        }
        worlds.clear();
    }

    // One message in update list 0 of the world's current record, for a handle no object has.
    static void change(RenderedWorld &world)
    {
        world.render_world().current_stream()->update_lists[0].append(RENDER_OBJECT_TYPE_MESH, 0xfffffff0u, 0, 0);
    }

    std::vector<FrameWorld *> worlds;
};

} // namespace ironfern::test
