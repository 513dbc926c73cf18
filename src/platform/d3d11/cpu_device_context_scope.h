// The admission of one call on a CPU render device context, shared by the context's sources (not for other
// subsystems): it logs the call, runs the test hook and turns away a second thread.
// Biased ownership: a thread admitted BIAS_AFTER times in a row through the locked exchange on m_owner is then admitted
// by a plain store and load, so a thread that keeps a context to itself pays no locked instruction per call. Another
// thread revokes the bias under m_owner and runs a process-wide barrier; then either it sees the biased thread inside
// (and is turned away) or that thread sees the revocation (and takes the locked path). Two truly racing calls may
// both be turned away, never both admitted. Without the barrier on this kernel no bias is granted.
#pragma once

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/os/process_barrier.h"

namespace ironfern {

// Admits one call: the calling thread becomes the context's owner until the call returns (a call made from inside
// another call of the same thread, as a replay does, is nested in it). A second thread is counted and turned away,
// so the context's state is never touched by two threads at once.
class CpuDeviceContext::Scope {
public:
    static constexpr std::uint32_t BIAS_AFTER = 16;

    [[gnu::always_inline]] Scope(CpuDeviceContext &context, CpuContextCall call)
        : m_context(context), m_me(std::this_thread::get_id())
    {
        if (context.m_biased.load(std::memory_order_relaxed) == m_me && enter_biased()) {
            admit(call);
            return;
        }
        enter_locked(call);
    }
    [[gnu::always_inline]] ~Scope()
    {
        if (!m_admitted || m_nested)
            return;
        if (m_biased)
            m_context.m_biased_inside.store(std::thread::id{}, std::memory_order_release);
        else
            leave_locked();
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    explicit operator bool() const { return m_admitted; }

private:
    // Out of line: the biased path above is the one worth inlining into every call.
    [[gnu::noinline]] void enter_locked(CpuContextCall call)
    {
        CpuDeviceContext &context = m_context;
        std::thread::id owner{};
        if (!context.m_owner.compare_exchange_strong(owner, m_me, std::memory_order_acquire)) {
            if (owner != m_me) {
                turn_away(call);
                return;
            }
            m_nested = true;
        } else if (!settle_bias()) {
            context.m_owner.store(std::thread::id{}, std::memory_order_release);
            turn_away(call);
            return;
        }
        admit(call);
    }
    [[gnu::noinline]] void leave_locked()
    {
        CpuDeviceContext &c = m_context;
        c.m_streak = c.m_streak_thread == m_me ? c.m_streak + 1 : 1;
        c.m_streak_thread = m_me;
        if (c.m_streak >= BIAS_AFTER && c.m_biased.load(std::memory_order_relaxed) == std::thread::id{} &&
            process_barrier_available())
            c.m_biased.store(m_me, std::memory_order_relaxed);
        c.m_owner.store(std::thread::id{}, std::memory_order_release);
    }
    // The biased thread's entry: true when admitted without the locked exchange (or nested in its own call).
    [[gnu::always_inline]] bool enter_biased()
    {
        CpuDeviceContext &c = m_context;
        if (c.m_biased_inside.load(std::memory_order_relaxed) == m_me) {
            m_nested = true;
            return true;
        }
        c.m_biased_inside.store(m_me, std::memory_order_relaxed);
        // Pairs with the revoking thread's process_barrier: the store above and the load below are not reordered
        // by the compiler, and the barrier keeps the processor from doing it.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (c.m_biased.load(std::memory_order_relaxed) == m_me) {
            m_biased = true;
            return true;
        }
        c.m_biased_inside.store(std::thread::id{}, std::memory_order_release);
        return false;
    }
    // Holding m_owner: revokes another thread's bias, then false when that thread is inside a call.
    bool settle_bias()
    {
        CpuDeviceContext &c = m_context;
        const std::thread::id biased = c.m_biased.load(std::memory_order_relaxed);
        if (biased != std::thread::id{} && biased != m_me) {
            c.m_biased.store(std::thread::id{}, std::memory_order_relaxed);
            process_barrier();
        }
        const std::thread::id inside = c.m_biased_inside.load(std::memory_order_acquire);
        return inside == std::thread::id{} || inside == m_me;
    }
    [[gnu::always_inline]] void admit(CpuContextCall call)
    {
        m_admitted = true;
        m_context.m_calls.record(call, m_context.m_mode);
        const CpuDeviceSettings &settings = m_context.m_device.settings();
        if (settings.context_call_hook)
            settings.context_call_hook(cpu_context_call_name(call), settings.context_call_user);
    }
    void turn_away(CpuContextCall call)
    {
        m_context.m_concurrent.fetch_add(1, std::memory_order_relaxed);
        m_context.m_device.ignore(cpu_context_call_name(call), "context used by two threads at once");
    }

    CpuDeviceContext &m_context;
    const std::thread::id m_me;
    bool m_admitted = false;
    bool m_nested = false;
    bool m_biased = false;
};

} // namespace ironfern
