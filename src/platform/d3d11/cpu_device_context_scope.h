// The admission of one call on a CPU render device context, shared by the context's sources (not for other
// subsystems): it logs the call, runs the test hook and turns away a second thread.
// Biased ownership: a thread admitted BIAS_AFTER times in a row through the locked exchange on m_owner is then admitted
// by a plain store and load, so a thread that keeps a context to itself pays no locked instruction per call. Another
// thread revokes the bias under m_owner and runs a process-wide barrier; then either it sees the biased thread inside
// (and is turned away) or that thread sees the revocation (and takes the locked path). Two truly racing calls may
// both be turned away, never both admitted. Without the barrier on this kernel no bias is granted.
#pragma once

#include "os/process_barrier.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context.h"

#include <bit>
#include <type_traits>

namespace ironfern {

// The calling thread's id, asked of the system once per thread: every call of a context needs it, and asking each
// time is a library call. Kept as raw bits so the thread-local needs no initialisation guard; a live thread's id is
// never all zeros.
[[gnu::always_inline]] inline std::thread::id cpu_calling_thread()
{
    static_assert(sizeof(std::thread::id) == sizeof(std::uintptr_t) && std::is_trivially_copyable_v<std::thread::id>);
    static thread_local std::uintptr_t bits = 0;
    if (bits == 0) [[unlikely]]
        bits = std::bit_cast<std::uintptr_t>(std::this_thread::get_id());
    return std::bit_cast<std::thread::id>(bits);
}

// Admits one call: the calling thread becomes the context's owner until the call returns (a call made from inside
// another call of the same thread, as a replay does, is nested in it). A second thread is counted and turned away,
// so the context's state is never touched by two threads at once.
class CpuDeviceContext::Scope {
public:
    static constexpr std::uint32_t BIAS_AFTER = 16;

    [[gnu::always_inline]] Scope(CpuDeviceContext &context, CpuContextCall call)
        : m_context(context), m_me(cpu_calling_thread())
    {
        m_how = context.m_biased.load(std::memory_order_relaxed) == m_me ? enter_biased(context, m_me) : How::locked;
        if (m_how == How::locked)
            m_how = enter_locked(context, m_me, call);
        if (m_how != How::turned_away)
            admit(context, call);
    }
    [[gnu::always_inline]] ~Scope()
    {
        if (m_how == How::biased)
            m_context.m_biased_inside.store(std::thread::id{}, std::memory_order_release);
        else if (m_how == How::locked)
            leave_locked(m_context, m_me);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    explicit operator bool() const { return m_how != How::turned_away; }

private:
    // How the call got in; the functions below take the context and the thread rather than the Scope, so the Scope
    // never leaves the caller's registers.
    enum class How : std::uint8_t { turned_away, nested, locked, biased };

    // Out of line: the biased path above is the one worth inlining into every call.
    [[gnu::noinline]] static How enter_locked(CpuDeviceContext &context, std::thread::id me, CpuContextCall call)
    {
        std::thread::id owner{};
        if (!context.m_owner.compare_exchange_strong(owner, me, std::memory_order_acquire)) {
            if (owner != me) {
                turn_away(context, call);
                return How::turned_away;
            }
            return How::nested;
        }
        if (!settle_bias(context, me)) {
            context.m_owner.store(std::thread::id{}, std::memory_order_release);
            turn_away(context, call);
            return How::turned_away;
        }
        return How::locked;
    }
    [[gnu::noinline]] static void leave_locked(CpuDeviceContext &c, std::thread::id me)
    {
        c.m_streak = c.m_streak_thread == me ? c.m_streak + 1 : 1;
        c.m_streak_thread = me;
        if (c.m_streak >= BIAS_AFTER && c.m_biased.load(std::memory_order_relaxed) == std::thread::id{} &&
            process_barrier_available())
            c.m_biased.store(me, std::memory_order_relaxed);
        c.m_owner.store(std::thread::id{}, std::memory_order_release);
    }
    // The biased thread's entry: biased or nested when admitted without the locked exchange, else locked (take the
    // locked path).
    [[gnu::always_inline]] static How enter_biased(CpuDeviceContext &c, std::thread::id me)
    {
        if (c.m_biased_inside.load(std::memory_order_relaxed) == me)
            return How::nested;
        c.m_biased_inside.store(me, std::memory_order_relaxed);
        // Pairs with the revoking thread's process_barrier: the store above and the load below are not reordered
        // by the compiler, and the barrier keeps the processor from doing it.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (c.m_biased.load(std::memory_order_relaxed) == me)
            return How::biased;
        c.m_biased_inside.store(std::thread::id{}, std::memory_order_release);
        return How::locked;
    }
    // Holding m_owner: revokes another thread's bias, then false when that thread is inside a call.
    static bool settle_bias(CpuDeviceContext &c, std::thread::id me)
    {
        const std::thread::id biased = c.m_biased.load(std::memory_order_relaxed);
        if (biased != std::thread::id{} && biased != me) {
            c.m_biased.store(std::thread::id{}, std::memory_order_relaxed);
            process_barrier();
        }
        const std::thread::id inside = c.m_biased_inside.load(std::memory_order_acquire);
        return inside == std::thread::id{} || inside == me;
    }
    [[gnu::always_inline]] static void admit(CpuDeviceContext &c, CpuContextCall call)
    {
        c.m_calls.record(call, c.m_mode);
        const CpuDeviceSettings &settings = c.m_device.settings();
        if (settings.context_call_hook)
            settings.context_call_hook(cpu_context_call_name(call), settings.context_call_user);
    }
    static void turn_away(CpuDeviceContext &c, CpuContextCall call)
    {
        c.m_concurrent.fetch_add(1, std::memory_order_relaxed);
        c.m_device.ignore(cpu_context_call_name(call), "context used by two threads at once");
    }

    CpuDeviceContext &m_context;
    const std::thread::id m_me;
    How m_how;
};

} // namespace ironfern
