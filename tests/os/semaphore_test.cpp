/*
 * Exercises the counting semaphore first on one thread and then under contention. The
 * single-thread tests use a wait of 0 ms as a probe that takes a count if there is one, which lets
 * them check limits without blocking. The threaded tests share atomics with their workers and join
 * them before reading the final count, so the totals are settled by then.
 */
#include "os/semaphore.h"

#include "support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Takes counts without waiting until none is left; answers how many were taken.
std::uint32_t drain(Semaphore &semaphore)
{
    std::uint32_t taken = 0;
    while (semaphore.wait_timeout(0))
        ++taken;
    return taken;
}

TEST(Semaphore, ReleaseAddsExactlyItsCountUpToTheMaximum)
{
    Semaphore semaphore(0, 5);
    EXPECT_FALSE(semaphore.wait_timeout(0)) << "created with count 0";
    // Releasing nothing is refused, although it could not pass the maximum.
    EXPECT_FALSE(semaphore.release(0));
    EXPECT_TRUE(semaphore.release(3));
    EXPECT_FALSE(semaphore.release(3)) << "3 + 3 passes the maximum of 5";
    EXPECT_EQ(semaphore.count(), 3u) << "a refused release changes nothing";
    EXPECT_TRUE(semaphore.release(2));
    // The count is 3 + 2 = 5, the maximum, so even one more is refused.
    EXPECT_FALSE(semaphore.release(1));
    EXPECT_EQ(drain(semaphore), 5u);
}

TEST(Semaphore, DefaultMaximumIs0x7fffffff)
{
    Semaphore semaphore;
    EXPECT_TRUE(semaphore.release(0x7fffffffu));
    EXPECT_FALSE(semaphore.release(1));
    EXPECT_TRUE(semaphore.wait_timeout(0));
    // The wait took the count down to 0x7ffffffe, which leaves room for exactly one.
    EXPECT_TRUE(semaphore.release(1));
    EXPECT_EQ(semaphore.count(), 0x7fffffffu);
}

TEST(Semaphore, TimedWaitOnZeroCountFailsAfterItsTime)
{
    Semaphore semaphore;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.wait_timeout(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Semaphore, ReleaseWakesBlockedWaiters)
{
    constexpr int WAITERS = 6;
    Semaphore semaphore;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads wait without a limit and even ones with a limit, so the releases below
            // must wake both kinds.
            if (i % 2)
                semaphore.wait();
            else
                EXPECT_TRUE(semaphore.wait_timeout(60000));
            woken.fetch_add(1);
        });
    }
    // Releasing before all six are blocked would let a late thread take its count without
    // sleeping, and the wake-up would go untested.
    EXPECT_TRUE(test::wait_until([&] { return semaphore.waiting_threads() == WAITERS; }));
    // Releases of 2 then 4: a partial wake-up of the blocked threads, then one of all that are left.
    EXPECT_TRUE(semaphore.release(2));
    EXPECT_TRUE(test::wait_until([&] { return woken.load() == 2; }));
    EXPECT_TRUE(semaphore.release(WAITERS - 2));
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(woken.load(), WAITERS);
    EXPECT_EQ(semaphore.count(), 0u);
    EXPECT_EQ(semaphore.waiting_threads(), 0u);
}

TEST(Semaphore, NoCountLostBetweenProducerAndConsumers)
{
    // Consumers take counts until they see the end; one extra count per consumer tells each to stop, so every
    // consumer stops exactly once and every count is taken exactly once.
    constexpr int CONSUMERS = 4;
    constexpr int ITEMS = 20000;
    Semaphore semaphore;
    std::atomic<int> taken{0};
    std::latch start(CONSUMERS + 1);
    std::vector<std::thread> consumers;
    for (int i = 0; i < CONSUMERS; ++i) {
        consumers.emplace_back([&] {
            start.arrive_and_wait();
            for (;;) {
                semaphore.wait();
                // fetch_add gives the value before the addition: 0 to 19999 are items, and 20000
                // to 20003 each stop one consumer.
                if (taken.fetch_add(1) >= ITEMS)
                    break;
            }
        });
    }
    start.arrive_and_wait();
    int released = 0;
    // Batches run 1 to 7 and start again, 28 counts a round. After 714 rounds 19992 are released;
    // 1 + 2 + 3 + 4 make 20002, and the batch of 5 is cut to 2 to end at 20004.
    for (std::uint32_t batch = 1; released < ITEMS + CONSUMERS; batch = batch % 7 + 1) {
        const std::uint32_t n = std::min<std::uint32_t>(batch, ITEMS + CONSUMERS - released);
        EXPECT_TRUE(semaphore.release(n));
        released += int(n);
    }
    for (std::thread &t : consumers)
        t.join();
    EXPECT_EQ(taken.load(), ITEMS + CONSUMERS);
    EXPECT_FALSE(semaphore.wait_timeout(0));
}

} // namespace
} // namespace ironfern
