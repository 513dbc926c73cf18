// The crash report file: on the first fatal error of a run the failing code writes its message into the file named
// by the settings' "crash_report", followed by the system report; later fatal errors leave the file alone. One
// process-wide instance (or none), created and destroyed by the Application on the main thread; write_crash_report
// may be called from any thread: the first caller writes, a simultaneous one waits until the file is complete and
// then writes nothing. The path is copied; the extra text is borrowed and must outlive the instance.
// A crash (a fault signal) writes the file too, from inside the signal handler: write_crash takes no lock and does
// not allocate, and yields to a fatal error that is already writing.
// Failure: a file that cannot be created or written is logged under "CrashReport"; it still counts as the one write.
#pragma once

#include "foundation/dynamic_string.h"
#include "os/critical_section.h"

#include <atomic>

namespace ironfern {

class CrashReport {
public:
    // The path's string lives on the default allocator, which memory start-up must have built.
    CrashReport(const char *path, const char *extra_text);

    // Writes message and the extra text to the file, only on the first call.
    void write(const char *message);
    // The write for a crash: "Crash: <signal name> (signal <number>)\nDump: <dump path>\n", then the extra text.
    // Async-signal-safe; does nothing when the file was written already.
    void write_crash(const char *signal_name, i32 signal_number, const char *dump_path);

    const char *path() const { return m_path.c_str(); }
    const char *extra_text() const { return m_extra_text; }
    bool written() const { return m_written.load(); }

private:
    const char *m_extra_text;
    DynamicString m_path;
    std::atomic<bool> m_written;
    // Held while the file is written, so a second fatal error cannot end the process before the first is saved.
    CriticalSection m_write_lock;
};

// Makes the process-wide instance when path is neither null nor empty (replacing any earlier one); otherwise there
// is none.
void create_crash_report(const char *path, const char *extra_text);
bool has_crash_report();
CrashReport *get_crash_report();
void write_crash_report(const char *message);
void destroy_crash_report();

} // namespace ironfern
