// The process's last line when code faults: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that run on an
// alternate stack (so a stack overflow still reaches them), hand the fault to one filter, then end the process by the
// same signal with its default action. Pure virtual calls reach a replaceable handler.
// install/remove run on the main thread while no other thread faults; the filter runs on whichever thread faulted,
// inside the signal handler: it may only make async-signal-safe calls and must not allocate or lock. Only the first
// fault is filtered; a fault inside the filter, or on another thread meanwhile, ends the process without it.
// Failure: install answers false (and logs the reason) when a handler or the alternate stack cannot be set up.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// What the filter learns about a fault. context is the thread's ucontext_t at the fault.
struct CrashSignal {
    i32 number;
    i32 code;
    const void *address;
    const void *context;
};

using CrashSignalFilter = void (*)(const CrashSignal &signal);
using PureCallHandler = void (*)();

// Replaces any previous installation; the previous dispositions of the signals are kept for remove.
bool install_crash_signal_handlers(CrashSignalFilter filter);
// Puts back the dispositions found by install and frees the alternate stack.
void remove_crash_signal_handlers();

// Called on a pure virtual call; it must not return. Null restores the default: a message on standard error, then
// abort().
void set_pure_call_handler(PureCallHandler handler);

// Writes to address 0, so the fault takes the same path as any other invalid access.
[[noreturn]] void raise_access_violation();

// Whether a tracer (a debugger) is attached to this process, read from /proc/self/status. Signal-safe.
bool debugger_attached_signal_safe();

// A short name for the crash signals ("SIGSEGV", ...), "signal" for any other. Signal-safe.
const char *crash_signal_name(i32 number);

} // namespace ironfern
