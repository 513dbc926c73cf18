// The engine's crash handlers: a fault (invalid access, bus error, illegal instruction, arithmetic fault), abort()
// and a pure virtual call each leave a crash dump (signal, registers, stack, modules, build id, comment) and the
// crash report file (with the system report), and the process then dies of its signal. Installed by the process entry before memory start-up and removed after memory
// shutdown, on the main thread. The filter runs on the faulting thread inside a signal handler: it writes the dump
// with async-signal-safe calls only and never allocates. With a debugger attached no dump is written.
// Failure: install_crash_handlers answers false (and logs why) when the handlers cannot be installed.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct CrashSignal;

bool install_crash_handlers();
void remove_crash_handlers();

// Writes the dump of a fault, and the crash report file when there is one and nothing wrote it yet, unless a
// debugger is attached; the process then ends by the signal.
void crash_exception_filter(const CrashSignal &signal);
// Labels the dump "purecall" and faults, so the dump is written by the filter.
[[noreturn]] void purecall_handler();
// Labels the dump of an abort "signal".
void abort_signal_handler(i32 signal_number);

// The build id stored in every dump; 0 until set (from the settings' "build").
void set_crash_dump_build_id(u32 build_id);
u32 crash_dump_build_id();

} // namespace ironfern
