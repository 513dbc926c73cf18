#include "foundation/log.h"

#include "foundation/temp_allocator.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ironfern {

namespace log_detail {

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

// The message ring, one per thread: a text formatted on one thread is never overwritten by another thread's
// messages while a sink still reads it, and formatting takes no lock. Plain arrays without destructors, so messages
// formatted at exit (after static destructors) still find them.
constinit thread_local char t_message_buffers[MESSAGE_BUFFER_COUNT][MESSAGE_BUFFER_SIZE];
constinit thread_local u32 t_next_message_buffer = 0;

// A text of length characters (at least MESSAGE_BUFFER_SIZE) formatted whole in scratch memory, then written into
// buffer as its head and tail. False when it cannot be measured out; buffer then keeps the cut text.
bool format_head_and_tail(char *buffer, u32 length, const char *format, va_list args)
{
    u64 size = 4096;
    while (size <= length)
        size *= 2;
    if (size > MESSAGE_LONGEST_SCRATCH)
        return false;
    TempAllocator temp;
    char *whole = static_cast<char *>(temp.allocate(size, 4).pointer);
    if (!whole)
        return false;
    int whole_length = std::vsnprintf(whole, size, format, args);
    if (whole_length <= 0 || u64(whole_length) >= size)
        return false;
    // The tail starts at or after MESSAGE_BUFFER_SIZE - MESSAGE_TAIL_LENGTH > MESSAGE_HEAD_LENGTH, so ending the
    // head in place leaves the tail intact.
    whole[MESSAGE_HEAD_LENGTH] = '\0';
    std::snprintf(buffer, MESSAGE_BUFFER_SIZE, "%s\n\n[...]\n\n%s", whole, whole + whole_length - MESSAGE_TAIL_LENGTH);
    return true;
}

} // namespace log_detail

const char *format_message_v(const char *format, va_list args)
{
    char *buffer = log_detail::t_message_buffers[log_detail::t_next_message_buffer];
    log_detail::t_next_message_buffer = (log_detail::t_next_message_buffer + 1) % MESSAGE_BUFFER_COUNT;

    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(buffer, MESSAGE_BUFFER_SIZE, format, args);
    if (length < 0) {
        // An argument the C library cannot print (an invalid wide character): keep at least the message's form.
        std::snprintf(buffer, MESSAGE_BUFFER_SIZE, "(unprintable message) %s", format);
    } else if (u32(length) >= MESSAGE_BUFFER_SIZE) {
        log_detail::format_head_and_tail(buffer, u32(length), format, again);
    }
    va_end(again);
    return buffer;
}

const char *format_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const char *text = format_message_v(format, args);
    va_end(args);
    return text;
}

void console_print(const char *text, i32)
{
    if (log_detail::g_silenced.load(std::memory_order_relaxed))
        return;
    std::fprintf(stdout, "%s\n", text ? text : "");
    std::fflush(stdout);
}

void print_to_std_stream(i32 stream, const char *format, ...)
{
    // One formatted write: the C library locks the stream for the whole call, so lines stay whole.
    va_list args;
    va_start(args, format);
    std::vfprintf(stream == 2 ? stderr : stdout, format, args);
    va_end(args);
}

void log_info(const char *category, const char *text)
{
    log_detail::emit(LogLevel::Info, category, text);
}
void log_warning(const char *category, const char *text)
{
    log_detail::emit(LogLevel::Warning, category, text);
}
void log_error(const char *category, const char *text)
{
    log_detail::emit(LogLevel::Error, category, text);
}

void set_log_sink(LogSink sink, void *user)
{
    if (!sink) {
        log_detail::g_sink.store(nullptr, std::memory_order_release);
        return;
    }
    // Alternate between two slots so a reader on another thread never sees a half-written slot.
    log_detail::SinkSlot &slot = log_detail::g_custom_slots[log_detail::g_custom_index.fetch_add(1) & 1];
    slot = {sink, user};
    log_detail::g_sink.store(&slot, std::memory_order_release);
}

void set_log_silenced(bool silenced)
{
    log_detail::g_silenced.store(silenced, std::memory_order_relaxed);
}

void fatal_exit()
{
    // A SIGTRAP with no tracer would kill the process with a signal instead of exit code 1.
    if (log_detail::tracer_attached())
        std::raise(SIGTRAP);
    std::exit(1);
}

} // namespace ironfern
