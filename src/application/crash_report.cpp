/*
 * Saves a run's first fatal error through one of two routes: write, which locks, allocates and
 * uses the file system, or write_crash, which works on a raw descriptor inside a signal handler.
 * Both claim the file by exchanging m_written, so whichever comes second writes nothing. The
 * process-wide instance sits behind an atomic pointer, and the free functions do nothing while it
 * is null.
 */
#include "application/crash_report.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "platform/crash/signal_safe_writer.h"
#include "resource/disk_file_system.h"
#include "resource/file_system_helpers.h"

#include <cstring>
#include <new>

namespace ironfern {

namespace crash_report_detail {

std::atomic<CrashReport *> g_instance{nullptr};

} // namespace crash_report_detail

// Copying the path here, where allocating is still allowed, lets write_crash open the file without
// building a string.
CrashReport::CrashReport(const char *path, const char *extra_text)
    : m_extra_text(extra_text ? extra_text : ""), m_path(*default_allocator(), path), m_written(false)
{
}

void CrashReport::write(const char *message)
{
    // Locked before the flag is tested: the other way round, a second thread would see the flag
    // set and return while the file was still half written.
    ScopedCriticalSection guard(m_write_lock);
    // Re-entry from a failure inside the write itself finds the flag set and returns.
    if (m_written.exchange(true))
        return;
    DiskFileSystem file_system("");
    create_parent_directories(file_system, m_path.c_str());
    OutputStreamOrError opened = file_system.open_output(m_path.c_str(), *default_allocator(), false);
    if (!opened.stream) {
        log_error("CrashReport", format_message("Could not write the crash report \"%s\": %s", m_path.c_str(),
                                                opened.error ? opened.error : "unknown error"));
        return;
    }
    OutputStream &out = *opened.stream;
    const char *message_text = message ? message : "";
    out.write(message_text, u32(std::strlen(message_text)));
    out.write(m_extra_text, u32(std::strlen(m_extra_text)));
    // The stream has logged its cause; say which file it was about.
    if (!out.close())
        log_error("CrashReport", format_message("The crash report \"%s\" is incomplete", m_path.c_str()));
}

void CrashReport::write_crash(const char *signal_name, i32 signal_number, const char *dump_path)
{
    // No lock here, as the interrupted thread may be the one holding it and the handler would then
    // wait forever. The flag stays set even if the open below fails, so no later call tries again.
    if (m_written.exchange(true))
        return;
    const int fd = open_output_file_signal_safe(m_path.c_str());
    if (fd < 0)
        return;
    {
        // The inner scope destroys the writer before its descriptor is closed.
        SignalSafeWriter out(fd);
        out.text("Crash: ").text(signal_name).text(" (signal ").signed_decimal(signal_number).text(")\n");
        out.text("Dump: ").text(dump_path).text("\n");
        out.text(m_extra_text);
    }
    close_file_signal_safe(fd);
}

void create_crash_report(const char *path, const char *extra_text)
{
    if (!path || !*path)
        return;
    StaticAllocator *allocator = application_static_allocator();
    void *memory = allocator ? allocator->allocate(sizeof(CrashReport), alignof(CrashReport)).pointer : nullptr;
    if (!memory) {
        log_error("CrashReport", format_message("No memory for the crash report \"%s\"", path));
        return;
    }
    CrashReport *report = new (memory) CrashReport(path, extra_text);
    // The new report is fully built before it is swapped in, so a failed allocation leaves the
    // earlier one in place.
    CrashReport *previous = crash_report_detail::g_instance.exchange(report);
    if (previous) {
        previous->~CrashReport();
        allocator->deallocate(previous);
    }
}

bool has_crash_report()
{
    return crash_report_detail::g_instance.load() != nullptr;
}

CrashReport *get_crash_report()
{
    return crash_report_detail::g_instance.load();
}

void write_crash_report(const char *message)
{
    if (CrashReport *report = crash_report_detail::g_instance.load())
        report->write(message);
}

void destroy_crash_report()
{
    // Clearing the pointer first means later callers find no report, and a second destroy returns
    // early.
    CrashReport *report = crash_report_detail::g_instance.exchange(nullptr);
    if (!report)
        return;
    report->~CrashReport();
    application_static_allocator()->deallocate(report);
}

} // namespace ironfern
