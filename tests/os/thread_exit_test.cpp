#include "os/thread_exit.h"

#include "os/thread.h"
#include "support/malloc_calls.h"

#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace ironfern {
namespace {

// What ran, in order; written without allocating, so that the hooks themselves call no malloc.
std::mutex g_log_lock;
char g_log[16];
void note(const char *what)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    std::strncat(g_log, what, sizeof g_log - std::strlen(g_log) - 1);
}
std::string logged()
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    std::string log = g_log;
    g_log[0] = '\0';
    return log;
}

constinit thread_local ThreadExitHook t_first{[] { note("1"); }};
constinit thread_local ThreadExitHook t_third{[] { note("3"); }};
// Arms the third hook while hooks run.
constinit thread_local ThreadExitHook t_second{[] {
    note("2");
    arm_thread_exit_hook(t_third);
}};

struct NotedAtDestruction {
    bool used = false;
    ~NotedAtDestruction()
    {
        if (used)
            note("d");
    }
};
thread_local NotedAtDestruction t_destroyed;

void arm_test_hooks()
{
    arm_thread_exit_hook(t_first);
    arm_thread_exit_hook(t_second);
    arm_thread_exit_hook(t_first); // armed already: still runs once, in its first place
}

void arm_test_hooks_and_use_a_thread_local()
{
    arm_test_hooks();
    t_destroyed.used = true; // registered after the hooks were armed, destroyed before they run
}

void arm_test_hooks_routine(void *) { arm_test_hooks_and_use_a_thread_local(); }
void note_finish(void *) { note("f"); }

void *arm_and_exit(void *)
{
    arm_test_hooks_and_use_a_thread_local();
    pthread_exit(nullptr);
}

// Hooks run when the thread ends however it was made and however it ends: after its thread_local objects were
// destroyed, the most recently armed first, once per arming, a hook armed meanwhile included; a thread of
// start_thread finishes and opens its latch only after all of them.
TEST(ThreadExit, HooksRunAfterThreadLocalsMostRecentlyArmedFirst)
{
    struct Case {
        const char *name;
        void (*run)();
        const char *expected;
    };
    const Case cases[] = {
        {"std::thread", [] { std::thread(arm_test_hooks_and_use_a_thread_local).join(); }, "d231"},
        {"start_thread and wait_thread",
         [] {
             StartedThread started = start_thread(arm_test_hooks_routine, note_finish, nullptr,
                                                  THREAD_PRIORITY_NORMAL, 0);
             ASSERT_NE(started.thread_id, 0u);
             wait_thread(started.handle);
         },
         "d231f"},
        {"pthread_exit",
         [] {
             pthread_t thread;
             ASSERT_EQ(pthread_create(&thread, nullptr, arm_and_exit, nullptr), 0);
             pthread_join(thread, nullptr);
         },
         "d231"},
    };
    logged();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(logged(), c.expected);
    }
}

// Arming and running hooks takes nothing from malloc, where a thread_local destructor's registration does (the
// control, which shows the count sees the C library's own calls).
TEST(ThreadExit, ArmingAndRunningHooksCallsNoMalloc)
{
    if (!test::malloc_counting_available())
        GTEST_SKIP() << "counting calls into malloc needs a sanitized build";
    const std::uint64_t before = test::counted_malloc_calls();
    std::thread([] {
        test::count_malloc_calls_on_this_thread();
        arm_test_hooks();
    }).join();
    EXPECT_EQ(logged(), "231");
    EXPECT_EQ(test::counted_malloc_calls(), before);

    std::thread([] {
        test::count_malloc_calls_on_this_thread();
        t_destroyed.used = true;
    }).join();
    EXPECT_GT(test::counted_malloc_calls(), before) << "the count missed the registration of a destructor";
}

} // namespace
} // namespace ironfern
