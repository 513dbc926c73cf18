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

// A thread that keeps calling becomes the context's biased owner and is then admitted without the locked exchange;
// whether the thread held inside is that owner or not, a second thread is turned away, and afterwards each thread in
// turn (the bias moving to the third and back) is admitted again.
TEST(ContextThreads, a_second_thread_is_turned_away_whether_or_not_the_first_owns_the_context_by_bias)
{
    for (std::uint32_t calls_before : {0u, 1u, 100u}) {
        SCOPED_TRACE(calls_before);
        static Hold *s_hold = nullptr;
        Hold hold;
        hold.armed = false;
        s_hold = &hold;
        CpuDeviceProbe probe([](CpuDeviceSettings &s) {
            s.context_call_hook = hold_first_draw;
            s.context_call_user = s_hold;
        });
        CpuDeviceContext *cpu = cpu_context_of(probe.context);
        std::thread first([&] {
            for (std::uint32_t i = 0; i < calls_before; ++i)
                probe.context->Draw(1, 0);
            hold.armed = true;
            probe.context->Draw(3, 0);
        });
        hold.inside.wait();
        std::thread second([&] { probe.context->Draw(6, 0); });
        second.join();
        EXPECT_EQ(cpu->concurrent_calls(), 1u);
        hold.release.count_down();
        first.join();
        std::thread third([&] {
            for (std::uint32_t i = 0; i < 100; ++i)
                probe.context->Draw(2, 0);
        });
        third.join();
        probe.context->Draw(9, 0);
        EXPECT_EQ(cpu->concurrent_calls(), 1u);
        ASSERT_EQ(cpu->draw_log().size(), calls_before + 1 + 100 + 1);
        EXPECT_EQ(cpu->draw_log()[calls_before].counts.vertex_or_index_count, 3u);
        EXPECT_EQ(cpu->draw_log()[cpu->draw_log().size() - 1].counts.vertex_or_index_count, 9u);
    }
}

// Two threads racing on one context without any lock of their own: every call is either admitted or counted as
// turned away, and no two admitted calls are ever inside at once (the hook, run inside each admitted call, spins a
// little to widen the window an overlap would need).
TEST(ContextThreads, racing_threads_are_never_inside_one_context_together)
{
    struct Overlap {
        std::atomic<std::uint32_t> inside{0};
        std::atomic<std::uint32_t> overlaps{0};
    };
    static Overlap *s_overlap = nullptr;
    Overlap overlap;
    s_overlap = &overlap;
    CpuDeviceProbe probe([](CpuDeviceSettings &s) {
        s.context_call_hook = [](const char *, void *user) {
            auto *o = static_cast<Overlap *>(user);
            if (o->inside.fetch_add(1) != 0)
                o->overlaps.fetch_add(1);
            for (std::uint32_t spin = 0; spin < 200; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            o->inside.fetch_sub(1);
        };
        s.context_call_user = s_overlap;
    });
    CpuDeviceContext *cpu = cpu_context_of(probe.context);
    constexpr std::uint32_t k_calls = 3000;
    std::latch start(2);
    auto race = [&] {
        start.arrive_and_wait();
        for (std::uint32_t i = 0; i < k_calls; ++i)
            probe.context->Draw(1, 0);
    };
    std::thread a(race), b(race);
    a.join();
    b.join();
    EXPECT_EQ(overlap.overlaps.load(), 0u);
    EXPECT_EQ(cpu->draw_log().size() + cpu->concurrent_calls(), 2 * k_calls);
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
