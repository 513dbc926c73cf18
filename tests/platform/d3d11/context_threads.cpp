// Contexts and threads: a call that arrives while another thread is inside the same context is counted and turned
// away (the first thread is held inside its call by the device's call hook and latches, never by sleeping); threads
// with a deferred context each record side by side, and their lists replay in the order executed. The second test is
// the one to run under ThreadSanitizer.
#include "support/cpu_bindable_objects.h"

#include "platform/d3d11/cpu_device_context.h"

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

namespace ironfern::test {
namespace {

struct Hold {
    std::latch inside{1};
    std::latch release{1};
    std::atomic<bool> armed{true};
};

void hold_first_draw(const char *call, void *user)
{
    auto *hold = static_cast<Hold *>(user);
    if (std::strcmp(call, "Draw") == 0 && hold->armed.exchange(false)) {
        hold->inside.count_down();
        hold->release.wait();
    }
}

TEST(ContextThreads, a_second_thread_inside_one_context_is_counted_and_turned_away)
{
    static Hold *s_hold = nullptr;
    Hold hold;
    s_hold = &hold;
    CpuDeviceProbe probe([](CpuDeviceSettings &s) {
        s.context_call_hook = hold_first_draw;
        s.context_call_user = s_hold;
    });
    CpuDeviceContext *cpu = cpu_context_of(probe.context);
    std::thread first([&] { probe.context->Draw(3, 0); });
    hold.inside.wait();
    std::thread second([&] { probe.context->Draw(6, 0); });
    second.join();
    EXPECT_EQ(cpu->concurrent_calls(), 1u);
    hold.release.count_down();
    first.join();
    ASSERT_EQ(cpu->draw_log().size(), 1u) << "the turned-away draw changed nothing";
    EXPECT_EQ(cpu->draw_log()[0].counts.vertex_or_index_count, 3u);
    ASSERT_FALSE(probe.problems.empty());
    EXPECT_EQ(probe.problems.back().reason, "context used by two threads at once");

    probe.context->Draw(9, 0); // one thread after the other is fine
    EXPECT_EQ(cpu->concurrent_calls(), 1u);
}

TEST(ContextThreads, threads_recording_on_deferred_contexts_of_their_own_do_not_interfere)
{
    CpuDeviceProbe probe;
    CpuBindableObjects objects{probe.device};
    constexpr int k_threads = 2, k_draws = 200;
    ID3D11DeviceContext *deferred[k_threads] = {};
    ID3D11CommandList *lists[k_threads] = {};
    for (auto &d : deferred)
        ASSERT_EQ(probe.device->CreateDeferredContext(0, &d), S_OK);
    std::latch start(k_threads);
    std::thread threads[k_threads];
    for (int t = 0; t < k_threads; ++t)
        threads[t] = std::thread([&, t] {
            ID3D11DeviceContext *c = deferred[t];
            start.arrive_and_wait();
            // Both threads bind the same shared objects and map the same dynamic buffer into their own lists.
            c->VSSetShader(objects.vs, nullptr, 0);
            c->PSSetShaderResources(0, 1, &objects.texture_view);
            c->VSSetConstantBuffers(0, 1, &objects.dynamic_constants);
            for (int i = 0; i < k_draws; ++i) {
                D3D11_MAPPED_SUBRESOURCE mapped{};
                if (c->Map(objects.dynamic_constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped) == S_OK) {
                    std::memset(mapped.pData, t + 1, 16);
                    c->Unmap(objects.dynamic_constants, 0);
                }
                c->Draw(3, UINT(i));
            }
            c->FinishCommandList(0, &lists[t]);
        });
    for (auto &thread : threads)
        thread.join();
    CpuDeviceContext *cpu = cpu_context_of(probe.context);
    for (int t = k_threads - 1; t >= 0; --t) {
        ASSERT_NE(lists[t], nullptr);
        probe.context->ExecuteCommandList(lists[t], 0);
    }
    ASSERT_EQ(cpu->draw_log().size(), std::size_t(k_threads * k_draws));
    for (int t = 0; t < k_threads; ++t) {
        const CpuDrawRecord &r = cpu->draw_log()[std::size_t(t) * k_draws];
        EXPECT_EQ(r.constant_buffers[0].bytes[0], k_threads - t) << "lists replay in the order executed";
        EXPECT_EQ(r.shader_resources.count, 1u);
    }
    EXPECT_EQ(cpu->concurrent_calls(), 0u);
    for (int t = 0; t < k_threads; ++t) {
        EXPECT_EQ(cpu_context_of(deferred[t])->concurrent_calls(), 0u);
        lists[t]->Release();
        deferred[t]->Release();
    }
}

} // namespace
} // namespace ironfern::test
