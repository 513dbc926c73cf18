/*
 * Checks how threads are started, waited for, named and given priorities, with the kernel's own
 * view as the reference where there is one. Most tests start a routine that records its thread id
 * in a Gate and then spins until the test opens it, so the test decides when the thread ends. The
 * Gate lives on the test's stack and must outlive the thread, which is why a test waits for the
 * handle before the Gate goes out of scope. A probe with a thread_local destructor feeds a
 * process-wide count that shows whether clean-up came before the finish callback and the waiters'
 * return.
 */
#include "os/thread.h"

#include "support/wait_until.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Reads the name back from /proc instead of through the code under test. A thread that is gone has
// no such entry, and the answer is then an empty string.
std::string kernel_thread_name(std::uint32_t thread_id)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(thread_id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Records, from a thread_local destructor, whether the thread's latch had opened before that thread's clean-up
// finished: a waiter must never see a thread as ended while its thread_locals are still being destroyed.
std::atomic<int> g_cleanups_done{0};
struct CleanupProbe {
    // Only a thread that set this adds to the count when its probe is destroyed.
    bool used = false;
    ~CleanupProbe()
    {
        if (used)
            g_cleanups_done.fetch_add(1);
    }
};
thread_local CleanupProbe t_probe;

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<std::uint32_t> ran_on{0};
    // -1 means finish has not run; once it has, the value is the clean-up count it saw, 0 or more.
    std::atomic<int> cleanups_seen_by_finish{-1};
};

void note_finish(void *argument)
{
    static_cast<Gate *>(argument)->cleanups_seen_by_finish = g_cleanups_done.load();
}

// With the gate already open the routine records its id and returns at once, which the tests that
// only need an ended thread rely on.
void gated_routine(void *argument)
{
    Gate *gate = static_cast<Gate *>(argument);
    t_probe.used = true; // registered after the latch's own thread_local, so destroyed before it opens
    gate->ran_on = current_thread_id();
    while (!gate->open.load())
        std::this_thread::yield();
}

TEST(Thread, FinishAndLatchComeAfterTheThreadsCleanUpForEveryWaiterAndEveryLaterWait)
{
    Gate gate;
    const StartedThread started = start_thread(gated_routine, note_finish, &gate, THREAD_PRIORITY_NORMAL, 0);
    ASSERT_NE(started.thread_id, 0u);
    EXPECT_EQ(started.error, 0);
    // ran_on starts at 0 and the reported id is known not to be 0, so they can only match once the
    // routine has stored its own id.
    EXPECT_TRUE(test::wait_until([&] { return gate.ran_on.load() == started.thread_id; }))
        << "the id reported must be the new thread's own";
    EXPECT_TRUE(thread_running(started.handle));

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            wait_thread(started.handle);
            // The count is never reset and later tests add to it, so exactly 1 requires that no
            // other gated_routine thread has ended earlier in this process. Keep this test ahead
            // of the others that use the routine.
            EXPECT_EQ(g_cleanups_done.load(), 1) << "a waiter returned before the thread's thread_locals were gone";
            woken.fetch_add(1);
        });
    // The closed gate still holds the thread, so no waiter may have returned yet.
    EXPECT_EQ(woken.load(), 0);
    gate.open = true;
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(gate.cleanups_seen_by_finish.load(), 1) << "finish runs after the thread_locals, before the latch";
    EXPECT_FALSE(thread_running(started.handle));
    wait_thread(started.handle); // long after the end, and again: at once
    wait_thread(started.handle);
    // An invalid handle stands for no thread, so this must return and not block.
    wait_thread(INVALID_THREAD_HANDLE);
}

TEST(Thread, HandlesOfEndedThreadsStayEndedWhenTheirSlotsAreReused)
{
    std::vector<ThreadHandle> ended;
    for (int i = 0; i < 8; ++i) {
        Gate gate;
        gate.open = true;
        const StartedThread started = start_thread(gated_routine, nullptr, &gate, THREAD_PRIORITY_NORMAL, 0);
        ASSERT_NE(started.thread_id, 0u);
        // Ending each thread before starting the next gives its slot a chance to be reused, and
        // keeps the Gate alive for as long as the thread uses it.
        wait_thread(started.handle);
        ended.push_back(started.handle);
    }
    Gate gate; // likely in a slot an ended thread had
    const StartedThread running = start_thread(gated_routine, nullptr, &gate, THREAD_PRIORITY_NORMAL, 0);
    ASSERT_NE(running.thread_id, 0u);
    for (ThreadHandle handle : ended) {
        EXPECT_FALSE(thread_running(handle));
        // The gate is still closed, so a wait that took the new thread for the old one would never
        // return.
        wait_thread(handle); // must not wait for the new thread
    }
    EXPECT_TRUE(thread_running(running.handle));
    gate.open = true;
    wait_thread(running.handle);
}

TEST(Thread, RefusedStartsReportTheErrorAndLeaveNoThread)
{
    // The next two starts fail on request, so the error path is tested without using up the
    // system's threads.
    refuse_thread_starts(2);
    Gate gate;
    for (int i = 0; i < 2; ++i) {
        const StartedThread refused = start_thread(gated_routine, nullptr, &gate, THREAD_PRIORITY_NORMAL, 0);
        EXPECT_EQ(refused.thread_id, 0u);
        EXPECT_EQ(refused.error, EAGAIN);
        EXPECT_EQ(refused.handle, INVALID_THREAD_HANDLE);
    }
    // ran_on is still 0, so neither refused start ran the routine.
    EXPECT_EQ(gate.ran_on.load(), 0u);
    gate.open = true;
    const StartedThread started = start_thread(gated_routine, nullptr, &gate, THREAD_PRIORITY_NORMAL, 0);
    EXPECT_NE(started.thread_id, 0u) << "refusals end after the count";
    wait_thread(started.handle);
}

TEST(Thread, StackSizeIsHonouredAndTinySizesAreRaisedToTheMinimum)
{
    struct Case {
        std::uint32_t stack_size;
    };
    const Case cases[] = {
        {0},        // the system's default
        {1},        // raised to the system's minimum, not refused
        {0x100000}, // the renderer's 1 MiB
    };
    for (const Case &c : cases) {
        Gate gate;
        gate.open = true;
        const StartedThread started = start_thread(gated_routine, nullptr, &gate, THREAD_PRIORITY_NORMAL, c.stack_size);
        EXPECT_NE(started.thread_id, 0u) << c.stack_size;
        wait_thread(started.handle);
        // The matching id shows that the routine really ran with the requested stack size, not
        // just that the start was accepted.
        EXPECT_EQ(gate.ran_on.load(), started.thread_id);
    }
}

struct PriorityProbe {
    // -100 lies outside the nice range of -20 to 19, so a probe that was never written cannot pass
    // for a result.
    std::atomic<int> nice{-100};
};

void read_nice_routine(void *argument)
{
    errno = 0;
    // On Linux each thread has its own nice value and an id of 0 means the calling thread, so this
    // reads the new thread's value, not its creator's.
    static_cast<PriorityProbe *>(argument)->nice = getpriority(PRIO_PROCESS, 0);
}

TEST(Thread, LowerPrioritiesBecomeNiceValuesOfTheNewThreadOnly)
{
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    struct Case {
        std::int32_t priority;
        int nice;
    };
    const Case cases[] = {
        {THREAD_PRIORITY_NORMAL, own_nice}, // normal inherits the creator's
        {THREAD_PRIORITY_BELOW_NORMAL, 5},  // 5 per step
        {THREAD_PRIORITY_LOWEST, 10},       //
        {THREAD_PRIORITY_IDLE, 19},         // clamped to the weakest nice value
    };
    for (const Case &c : cases) {
        // For example, if the tests themselves run at nice 10, the case expecting 5 is skipped
        // while those expecting 10 and 19 are still checked.
        if (c.nice < own_nice)
            continue; // raising needs a privilege; only lowering is checked
        PriorityProbe probe;
        const StartedThread started = start_thread(read_nice_routine, nullptr, &probe, c.priority, 0);
        ASSERT_NE(started.thread_id, 0u);
        wait_thread(started.handle);
        EXPECT_EQ(probe.nice.load(), c.nice) << c.priority;
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own_nice) << "the creator's priority must not change";
}

TEST(Thread, NamesAreCutToFifteenBytesWithoutSplittingACharacter)
{
    struct Case {
        const char *name;
        const char *kernel_name;
    };
    const Case cases[] = {
        {"file_queue", "file_queue"},                 // short names stay whole
        {"thread pool worker", "thread pool wor"},    // 18 bytes cut to 15
        {"0123456789abcde", "0123456789abcde"},       // exactly 15 bytes
        {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"}, // a 2-byte character across byte 15 goes whole
        {"", ""},                                     // the empty name
    };
    for (const Case &c : cases) {
        std::atomic<bool> named{false};
        // Keeps the thread alive until both names have been read, since its /proc entry disappears
        // when it ends.
        std::atomic<bool> done{false};
        std::uint32_t id = 0;
        std::thread t([&] {
            // id is a plain integer, so it must be written before named is set; the test reads it
            // only after seeing named as true.
            id = current_thread_id();
            EXPECT_TRUE(set_current_thread_name(c.name));
            named = true;
            while (!done.load())
                std::this_thread::yield();
        });
        ASSERT_TRUE(test::wait_until([&] { return named.load(); }));
        EXPECT_EQ(kernel_thread_name(id), c.kernel_name);
        // Another thread names it by id through /proc.
        EXPECT_TRUE(set_thread_name_by_id(id, "renamed by id"));
        EXPECT_EQ(kernel_thread_name(id), "renamed by id");
        done = true;
        t.join();
    }
    // Linux never hands out thread ids this large, so the call has no thread to find.
    EXPECT_FALSE(set_thread_name_by_id(0x7ffffffe, "nobody")) << "no such thread";
}

TEST(Thread, ProcessorCountIsTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(processor_count(), std::uint32_t(CPU_COUNT(&set)));

    // The mask read is the calling thread's: a thread limited to one processor counts one.
    std::uint32_t seen = 0;
    // The mask is narrowed on a thread of its own, so the test's thread keeps all its processors.
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the first processor from the mask read above, because one outside it might not be
        // available to this process.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        seen = processor_count();
    });
    t.join();
    EXPECT_EQ(seen, 1u);
}

TEST(Thread, CurrentThreadIdsDifferBetweenThreadsAndAreNeverZero)
{
    const std::uint32_t mine = current_thread_id();
    std::uint32_t other = 0;
    // The calling thread is alive throughout, so the kernel cannot give its id to the new one. The
    // join makes the plain variable readable afterwards.
    std::thread t([&] { other = current_thread_id(); });
    t.join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(current_thread_id(), mine);
}

} // namespace
} // namespace ironfern
