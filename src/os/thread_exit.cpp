#include "os/thread_exit.h"

#include <pthread.h>

namespace ironfern {

namespace thread_exit_detail {

constinit thread_local ThreadExitHook *t_armed_hooks = nullptr;

void run_armed_hooks()
{
    while (ThreadExitHook *hook = t_armed_hooks) {
        t_armed_hooks = hook->next;
        hook->next = nullptr;
        hook->armed = false;
        hook->routine();
    }
}

void run_armed_hooks_of_key(void *) { run_armed_hooks(); }

// One key serves every hook. glibc keeps the values of the first 32 keys in the thread's own descriptor and
// allocates a block only for later ones, so the key is made while the process starts, before most libraries make
// theirs.
pthread_key_t g_key;
bool g_key_made = false;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

void make_key() { g_key_made = pthread_key_create(&g_key, run_armed_hooks_of_key) == 0; }

bool key_ready()
{
    pthread_once(&g_key_once, make_key);
    return g_key_made;
}

[[maybe_unused]] const bool g_key_ready_at_start = key_ready();

struct FallbackRunner {
    bool registered = false;
    ~FallbackRunner() { run_armed_hooks(); }
};
thread_local FallbackRunner t_fallback_runner;

} // namespace thread_exit_detail

void arm_thread_exit_hook(ThreadExitHook &hook)
{
    namespace detail = thread_exit_detail;
    if (hook.armed)
        return;
    hook.armed = true;
    hook.next = detail::t_armed_hooks;
    detail::t_armed_hooks = &hook;
    // Glibc clears a key's value before calling its destructor: setting it again from a running hook makes it call
    // the destructor once more, for hooks armed meanwhile.
    if (!detail::key_ready() || pthread_setspecific(detail::g_key, &detail::t_armed_hooks) != 0) {
        // Its first use on a thread registers its destructor.
        detail::t_fallback_runner.registered = true;
    }
}

} // namespace ironfern
