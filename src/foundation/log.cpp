#include "foundation/log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ironfern {

namespace {

const char *level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    }
    return "?";
}

void stderr_sink(LogLevel level, const char *category, const char *text, void *)
{
    // One fprintf per line keeps lines from different threads whole (stdio locks the stream per call).
    std::fprintf(stderr, "[%s] %s: %s\n", category ? category : "", level_name(level), text ? text : "");
}

struct SinkSlot {
    LogSink sink;
    void *user;
};

std::atomic<SinkSlot *> g_sink{nullptr};
std::atomic<bool> g_silenced{false};
SinkSlot g_custom_slots[2];
std::atomic<unsigned> g_custom_index{0};

void emit(LogLevel level, const char *category, const char *text)
{
    if (g_silenced.load(std::memory_order_relaxed))
        return;
    SinkSlot *slot = g_sink.load(std::memory_order_acquire);
    if (slot)
        slot->sink(level, category, text, slot->user);
    else
        stderr_sink(level, category, text, nullptr);
}

bool tracer_attached()
{
    // Linux reports the tracing process in /proc/self/status; 0 means nobody is attached.
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            attached = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}

} // namespace

void log_info(const char *category, const char *text) { emit(LogLevel::Info, category, text); }
void log_warning(const char *category, const char *text) { emit(LogLevel::Warning, category, text); }
void log_error(const char *category, const char *text) { emit(LogLevel::Error, category, text); }

void set_log_sink(LogSink sink, void *user)
{
    if (!sink) {
        g_sink.store(nullptr, std::memory_order_release);
        return;
    }
    // Alternate between two slots so a reader on another thread never sees a half-written slot.
    SinkSlot &slot = g_custom_slots[g_custom_index.fetch_add(1) & 1];
    slot = {sink, user};
    g_sink.store(&slot, std::memory_order_release);
}

void set_log_silenced(bool silenced) { g_silenced.store(silenced, std::memory_order_relaxed); }

void fatal_exit()
{
    // A SIGTRAP with no tracer would kill the process with a signal instead of exit code 1.
    if (tracer_attached())
        std::raise(SIGTRAP);
    std::exit(1);
}

} // namespace ironfern
