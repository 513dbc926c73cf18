/*
 * Checks that the lock is recursive for its owner and exclusive between threads. Single-threaded
 * steps set up a state, and a short-lived probe thread tells whether anyone else could enter. Two
 * further tests use lasting threads: one hammers the lock to look for overlaps, the other waits in
 * a blocking enter until the owner leaves.
 */
#include "os/critical_section.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace ironfern {
namespace {
TEST(CriticalSection, OwnerMayEnterAgain)
{
    CriticalSection cs;
    cs.enter();
    // A successful try_enter counts as an entry too, hence the two leaves.
    EXPECT_TRUE(cs.try_enter());
    cs.leave();
    cs.leave();
}

// Whether another thread gets in right now; the probe runs on a thread of its own and is over when this returns.
bool other_thread_can_enter(CriticalSection &cs)
{
    // Needs no atomic: join makes the probe's write visible before the value is read.
    bool entered = false;
    std::thread probe([&] {
        // The attempt needs its own thread, since the owner's would succeed by re-entry. The probe
        // leaves again so that it does not change the state being tested.
        entered = cs.try_enter();
        if (entered)
            cs.leave();
    });
    probe.join();
    return entered;
}

TEST(CriticalSection, SecondThreadShutOutUntilOwnerLeftAsOftenAsEntered)
{
    CriticalSection cs;
    EXPECT_TRUE(other_thread_can_enter(cs));
    cs.enter();
    cs.enter();
    EXPECT_FALSE(other_thread_can_enter(cs));
    cs.leave();
    EXPECT_FALSE(other_thread_can_enter(cs)) << "one leave of two entries must keep the lock";
    cs.leave();
    EXPECT_TRUE(other_thread_can_enter(cs));
}

TEST(CriticalSection, ScopedCriticalSectionLeavesAtScopeEnd)
{
    CriticalSection cs;
    {
        ScopedCriticalSection outer(cs);
        ScopedCriticalSection inner(cs);
        EXPECT_FALSE(other_thread_can_enter(cs));
    }
    EXPECT_TRUE(other_thread_can_enter(cs));
}

TEST(CriticalSection, ThreadsNeverInsideTogether)
{
    struct Case {
        unsigned spin_count;
    };
    const Case cases[] = {
        {0},                                   // no spinning: every contended enter blocks at once
        {CriticalSection::DEFAULT_SPIN_COUNT}, // the engine's locks: spin, then block
    };
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    for (const Case &c : cases) {
        CriticalSection cs(c.spin_count);
        long counter = 0; // plain on purpose: only the lock keeps the increments whole
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        // Holds the threads back until all four exist, so that their rounds really compete.
        std::latch start(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < ROUNDS; ++i) {
                    cs.enter();
                    // fetch_add returns the earlier value: anything but 0 means another thread is
                    // in the region.
                    if (inside.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    if (i % 8 == 0) {
                        // Re-entry inside the region must not let anyone else in either.
                        ScopedCriticalSection again(cs);
                        ++counter;
                    } else {
                        ++counter;
                    }
                    // Must come before the leave, or the next owner could still see 1 and report a
                    // false overlap.
                    inside.fetch_sub(1);
                    cs.leave();
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(overlaps.load(), 0) << "spin count " << c.spin_count;
        // 4 threads of 20000 rounds must give 80000; a lost increment would show as less.
        EXPECT_EQ(counter, long(THREADS) * ROUNDS) << "spin count " << c.spin_count;
    }
}

TEST(CriticalSection, BlockedEnterProceedsWhenOwnerLeaves)
{
    CriticalSection cs;
    std::atomic<bool> entered{false};
    cs.enter();
    std::latch about_to_enter(1);
    std::thread waiter([&] {
        about_to_enter.count_down();
        cs.enter();
        entered = true;
        cs.leave();
    });
    // The latch only shows that the waiter is about to enter, not that it is blocked. The next
    // check holds either way, as this thread still owns the lock.
    about_to_enter.wait();
    EXPECT_FALSE(entered.load());
    cs.leave();
    waiter.join();
    EXPECT_TRUE(entered.load());
}
} // namespace
} // namespace ironfern
