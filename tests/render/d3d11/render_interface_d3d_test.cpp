#include "render/render_interface.h"

#include "d3d_device_bench.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/d3d11/d3d_render_device.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

class RenderInterfaceD3DTest : public test::ThreadingTest {
protected:
    static RenderDevice *make_device(Allocator &allocator, JobManager *job_manager, void *)
    {
        return allocator.make_new<D3DRenderDevice>(job_manager);
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    test::D3DDeviceBench m_bench;
};

TEST_F(RenderInterfaceD3DTest, TheDirect3DDeviceComesAndGoesWithTheRendererThread)
{
    const u64 before = default_allocator()->total_allocated();
    u32 thread_id = 0;
    {
        RenderInterfaceSetup setup;
        setup.rendering = true;
        setup.thread_registry = &m_registry;
        setup.thread_pool = &m_pool;
        setup.create_device = make_device;
        RenderInterface ri(setup);
        ASSERT_TRUE(ri.has_device());
        thread_id = ri.renderer_thread_id();
        EXPECT_STREQ(m_registry.thread_name(thread_id), "renderer");
        RenderDeviceSettings settings{};
        ri.initialize_device(settings);
        auto &device = static_cast<D3DRenderDevice &>(ri.active_device());
        EXPECT_NE(device.device(), nullptr);
        RenderResourceContext *context = ri.new_resource_context();
        ASSERT_NE(context, nullptr);
        ri.flush_resource_context(context);
        ri.flush_renderer();
    }
    EXPECT_FALSE(m_registry.is_registered(thread_id));
    EXPECT_EQ(default_allocator()->total_allocated(), before);
    EXPECT_TRUE(m_bench.messages_in("D3DRenderDevice").empty());
    EXPECT_TRUE(m_bench.messages_in("RenderInterface").empty());
}

} // namespace
} // namespace ironfern
