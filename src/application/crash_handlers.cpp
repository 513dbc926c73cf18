/*
 * Funnels faults, aborts and pure virtual calls into one filter, which writes the dump first and
 * the crash report second. The build id is shared with the filter through an atomic, since a fault
 * can arrive on any thread.
 */
#include "application/crash_handlers.h"

#include "application/crash_report.h"

#include "platform/crash/crash_dump_writer.h"
#include "platform/crash/crash_signals.h"

#include <atomic>
#include <csignal>

namespace ironfern {

namespace crash_handlers_detail {

std::atomic<u32> g_build_id{0};

} // namespace crash_handlers_detail

void crash_exception_filter(const CrashSignal &signal)
{
    // The label has to be set before write_crash_dump runs, or the dump would go out without it.
    if (signal.number == SIGABRT)
        abort_signal_handler(signal.number);
    // The debugger takes the fault itself.
    if (debugger_attached_signal_safe())
        return;
    const bool dumped = write_crash_dump(signal, crash_handlers_detail::g_build_id.load(std::memory_order_relaxed));
    // The report comes after the dump because its text names the dump's path, or "none" when
    // writing it failed.
    if (CrashReport *report = get_crash_report())
        report->write_crash(crash_signal_name(signal.number), signal.number, dumped ? crash_dump_path() : "none");
}

void purecall_handler()
{
    set_crash_dump_comment("purecall");
    raise_access_violation();
}

void abort_signal_handler(i32)
{
    set_crash_dump_comment("signal");
}

bool install_crash_handlers()
{
    if (!install_crash_signal_handlers(&crash_exception_filter))
        return false;
    // Set only once the signal handlers are in, because purecall_handler relies on them to catch
    // the fault it raises.
    set_pure_call_handler(&purecall_handler);
    return true;
}

void remove_crash_handlers()
{
    remove_crash_signal_handlers();
    set_pure_call_handler(nullptr);
}

void set_crash_dump_build_id(u32 build_id)
{
    crash_handlers_detail::g_build_id.store(build_id, std::memory_order_relaxed);
}

u32 crash_dump_build_id()
{
    return crash_handlers_detail::g_build_id.load(std::memory_order_relaxed);
}

} // namespace ironfern
