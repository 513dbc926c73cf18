#include "os/url_opener.h"

#include "os/deadline_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace ironfern {

namespace url_opener_detail {

const char *const DEFAULT_PROGRAM = "xdg-open";

std::atomic<const char *> g_program{nullptr};

// Openers started and not yet collected, guarded by g_mutex; g_exited is signalled whenever one is collected.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_exited;
pthread_once_t g_exited_once = PTHREAD_ONCE_INIT;
unsigned g_running = 0;

void init_exited_condition()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_exited, &attr);
    pthread_condattr_destroy(&attr);
}

void opener_finished()
{
    pthread_mutex_lock(&g_mutex);
    --g_running;
    pthread_cond_broadcast(&g_exited);
    pthread_mutex_unlock(&g_mutex);
}

void *collect_opener(void *arg)
{
    pid_t pid = pid_t(reinterpret_cast<intptr_t>(arg));
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    opener_finished();
    return nullptr;
}

bool is_web_address(const char *text)
{
    if (std::strncmp(text, "http://", 7) != 0 && std::strncmp(text, "https://", 8) != 0)
        return false;
    // No address contains raw control characters; the opener is itself a script, so keep them away from it.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

} // namespace url_opener_detail

bool open_url(const char *text)
{
    if (!text || !url_opener_detail::is_web_address(text))
        return false;
    pthread_once(&url_opener_detail::g_exited_once, url_opener_detail::init_exited_condition);

    const char *program = url_opener_detail::g_program.load(std::memory_order_acquire);
    if (!program)
        program = url_opener_detail::DEFAULT_PROGRAM;
    char *const argv[] = {const_cast<char *>(program), const_cast<char *>(text), nullptr};

    // The opener starts with default signal handling and nothing blocked, whatever the calling thread uses.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pthread_mutex_lock(&url_opener_detail::g_mutex);
    ++url_opener_detail::g_running;
    pthread_mutex_unlock(&url_opener_detail::g_mutex);

    pid_t pid;
    int error = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        url_opener_detail::opener_finished();
        return false;
    }

    pthread_t watcher;
    pthread_attr_t thread_attr;
    pthread_attr_init(&thread_attr);
    pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&thread_attr, 64 * 1024);
    error = pthread_create(&watcher, &thread_attr, url_opener_detail::collect_opener,
                           reinterpret_cast<void *>(intptr_t(pid)));
    pthread_attr_destroy(&thread_attr);
    if (error != 0) {
        // Waiting here could hold the caller for as long as a browser runs; an uncollected opener costs only a
        // process-table entry until the engine exits.
        url_opener_detail::opener_finished();
    }
    return true;
}

void set_url_opener_program(const char *program)
{
    url_opener_detail::g_program.store(program, std::memory_order_release);
}

bool wait_for_url_openers(std::uint32_t timeout_ms)
{
    pthread_once(&url_opener_detail::g_exited_once, url_opener_detail::init_exited_condition);
    timespec deadline = os_detail::monotonic_deadline(timeout_ms);
    pthread_mutex_lock(&url_opener_detail::g_mutex);
    int error = 0;
    while (url_opener_detail::g_running > 0 && error != ETIMEDOUT)
        error = pthread_cond_timedwait(&url_opener_detail::g_exited, &url_opener_detail::g_mutex, &deadline);
    bool all_done = url_opener_detail::g_running == 0;
    pthread_mutex_unlock(&url_opener_detail::g_mutex);
    return all_done;
}

} // namespace ironfern
