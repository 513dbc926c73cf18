#include "platform/crash/crash_signals.h"

#include "foundation/log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ironfern {

namespace crash_signals_detail {

constexpr i32 HANDLED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr u32 HANDLED_COUNT = sizeof HANDLED_SIGNALS / sizeof HANDLED_SIGNALS[0];
// Room for the filter's dump writer (its buffers live on this stack) plus the sanitizers' own frames.
constexpr u64 ALTERNATE_STACK_SIZE = 256 * 1024;
// A second thread that faults while the first is writing its dump waits this long for the first to end the process.
constexpr u32 CONCURRENT_FAULT_WAIT_MILLISECONDS = 5000;

std::atomic<CrashSignalFilter> g_filter{nullptr};
std::atomic<PureCallHandler> g_pure_call_handler{nullptr};
// The kernel id of the thread whose fault is being filtered, 0 while there is none.
std::atomic<long> g_crashing_thread{0};

struct sigaction g_previous[HANDLED_COUNT];
bool g_installed = false;
void *g_alternate_stack = nullptr;
stack_t g_previous_alternate_stack;

[[noreturn]] void die_by_default(i32 number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(number);
    // A signal whose default action is ignored cannot get here: all handled ones terminate.
    _exit(128 + number);
}

void sleep_millisecond()
{
    timespec delay = {0, 1000000};
    nanosleep(&delay, nullptr);
}

void crash_signal_entry(int number, siginfo_t *info, void *context)
{
    const long thread = syscall(SYS_gettid);
    long expected = 0;
    if (!g_crashing_thread.compare_exchange_strong(expected, thread)) {
        // The same thread faulted again while filtering: give up on the dump. Another thread: let the first finish.
        if (expected != thread) {
            for (u32 i = 0; i < CONCURRENT_FAULT_WAIT_MILLISECONDS; ++i)
                sleep_millisecond();
        }
        die_by_default(number);
    }
    CrashSignalFilter filter = g_filter.load();
    if (filter) {
        CrashSignal signal = {number, info ? info->si_code : 0, info ? info->si_addr : nullptr, context};
        filter(signal);
    }
    die_by_default(number);
}

} // namespace crash_signals_detail

bool install_crash_signal_handlers(CrashSignalFilter filter)
{
    namespace d = crash_signals_detail;
    remove_crash_signal_handlers();
    d::g_filter.store(filter);
    d::g_crashing_thread.store(0);

    void *stack = mmap(nullptr, d::ALTERNATE_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        log_error("Crash", format_message("Could not reserve the crash handlers' stack (errno %d)", errno));
        return false;
    }
    stack_t alternate = {};
    alternate.ss_sp = stack;
    alternate.ss_size = d::ALTERNATE_STACK_SIZE;
    if (sigaltstack(&alternate, &d::g_previous_alternate_stack) != 0) {
        log_error("Crash", format_message("Could not set the crash handlers' stack (errno %d)", errno));
        munmap(stack, d::ALTERNATE_STACK_SIZE);
        return false;
    }
    d::g_alternate_stack = stack;

    struct sigaction action = {};
    action.sa_sigaction = &d::crash_signal_entry;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // On the faulting thread the crash signals stay blocked while the filter runs: a fault inside the filter then
    // ends the process at once (the kernel forces a blocked fault's default action) instead of re-entering it.
    for (i32 number : d::HANDLED_SIGNALS)
        sigaddset(&action.sa_mask, number);
    for (u32 i = 0; i < d::HANDLED_COUNT; ++i) {
        if (sigaction(d::HANDLED_SIGNALS[i], &action, &d::g_previous[i]) != 0) {
            log_error("Crash", format_message("Could not install the handler for %s (errno %d)",
                                              crash_signal_name(d::HANDLED_SIGNALS[i]), errno));
            for (u32 k = 0; k < i; ++k)
                sigaction(d::HANDLED_SIGNALS[k], &d::g_previous[k], nullptr);
            sigaltstack(&d::g_previous_alternate_stack, nullptr);
            munmap(stack, d::ALTERNATE_STACK_SIZE);
            d::g_alternate_stack = nullptr;
            return false;
        }
    }
    d::g_installed = true;
    return true;
}

void remove_crash_signal_handlers()
{
    namespace d = crash_signals_detail;
    if (!d::g_installed)
        return;
    for (u32 i = 0; i < d::HANDLED_COUNT; ++i)
        sigaction(d::HANDLED_SIGNALS[i], &d::g_previous[i], nullptr);
    d::g_filter.store(nullptr);
    // The previous stack may have been none (SS_DISABLE); either way ours is no longer in use afterwards.
    if (sigaltstack(&d::g_previous_alternate_stack, nullptr) != 0) {
        stack_t none = {};
        none.ss_flags = SS_DISABLE;
        sigaltstack(&none, nullptr);
    }
    munmap(d::g_alternate_stack, d::ALTERNATE_STACK_SIZE);
    d::g_alternate_stack = nullptr;
    d::g_installed = false;
}

void set_pure_call_handler(PureCallHandler handler)
{
    crash_signals_detail::g_pure_call_handler.store(handler);
}

// The null store is the point: the sanitizers would turn it into their own report instead of the fault.
__attribute__((no_sanitize("address", "undefined"))) void raise_access_violation()
{
    volatile int *volatile null_address = nullptr;
    *null_address = 0;
    // Only reachable where address 0 is mapped.
    crash_signals_detail::die_by_default(SIGSEGV);
}

bool debugger_attached_signal_safe()
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    u32 length = 0;
    while (length < sizeof buffer - 1) {
        ssize_t got = read(fd, buffer + length, sizeof buffer - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += u32(got);
    }
    close(fd);
    buffer[length] = '\0';
    const char key[] = "\nTracerPid:";
    for (u32 i = 0; i + sizeof key - 1 <= length; ++i) {
        u32 k = 0;
        while (k < sizeof key - 1 && buffer[i + k] == key[k])
            ++k;
        if (k != sizeof key - 1)
            continue;
        const char *p = buffer + i + k;
        while (*p == ' ' || *p == '\t')
            ++p;
        return *p >= '1' && *p <= '9';
    }
    return false;
}

const char *crash_signal_name(i32 number)
{
    switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

} // namespace ironfern

// The C++ runtime calls this from the vtable slot of a pure virtual function; defining it here takes the place of
// the runtime's own, which would print and terminate without any dump.
extern "C" void __cxa_pure_virtual()
{
    ironfern::PureCallHandler handler = ironfern::crash_signals_detail::g_pure_call_handler.load();
    if (handler)
        handler();
    static const char message[] = "pure virtual method called\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    std::abort();
}
