// The admission of one call on a CPU render device context, shared by the context's sources (not for other
// subsystems): it logs the call, runs the test hook and turns away a second thread.
#pragma once

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context.h"

namespace ironfern {

// Admits one call: the calling thread becomes the context's owner until the call returns (a call made from inside
// another call of the same thread, as a replay does, is nested in it). A second thread is counted and turned away,
// so the context's state is never touched by two threads at once.
class CpuDeviceContext::Scope {
public:
    Scope(CpuDeviceContext &context, CpuContextCall call) : m_context(context)
    {
        const std::thread::id me = std::this_thread::get_id();
        std::thread::id owner{};
        if (!context.m_owner.compare_exchange_strong(owner, me, std::memory_order_acquire)) {
            if (owner != me) {
                context.m_concurrent.fetch_add(1, std::memory_order_relaxed);
                context.m_device.ignore(cpu_context_call_name(call), "context used by two threads at once");
                return;
            }
            m_nested = true;
        }
        m_admitted = true;
        context.m_calls.record(call, context.m_mode);
        const CpuDeviceSettings &settings = context.m_device.settings();
        if (settings.context_call_hook)
            settings.context_call_hook(cpu_context_call_name(call), settings.context_call_user);
    }
    ~Scope()
    {
        if (m_admitted && !m_nested)
            m_context.m_owner.store(std::thread::id{}, std::memory_order_release);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    explicit operator bool() const { return m_admitted; }

private:
    CpuDeviceContext &m_context;
    bool m_admitted = false;
    bool m_nested = false;
};

} // namespace ironfern
