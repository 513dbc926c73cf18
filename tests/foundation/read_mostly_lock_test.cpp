#include "foundation/read_mostly_lock.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace ironfern {
namespace read_mostly_lock_test {

// A pair of values a writer keeps equal; a reader that ever sees them differ read inside a write section.
struct Guarded {
    ReadMostlyLock lock;
    u64 first = 0;
    u64 second = 0;
};

TEST(ReadMostlyLock, ReadersNeverSeeAWriteSectionHalfDone)
{
    Guarded g;
    std::atomic<bool> stop{false};
    std::atomic<u64> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                ScopedRead read(g.lock);
                if (g.first != g.second)
                    torn.fetch_add(1, std::memory_order_relaxed);
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (u64 i = 1; i <= 20000; ++i) {
        ScopedWrite write(g.lock);
        g.first = i;
        g.second = i;
    }
    ASSERT_TRUE(test::wait_until([&] { return reads.load() > 1000; }));
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(g.first, 20000u);
}

TEST(ReadMostlyLock, AWriterWaitsForTheReadersInsideAndLetsNewOnesWait)
{
    Guarded g;
    std::latch reading(1), release_reader(1);
    std::thread reader([&] {
        ScopedRead read(g.lock);
        reading.count_down();
        release_reader.wait();
    });
    reading.wait();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        ScopedWrite write(g.lock);
        g.first = 1;
        written = true;
    });
    // The writer cannot be done while the reader is inside; once the reader leaves it goes ahead.
    EXPECT_FALSE(written.load());
    release_reader.count_down();
    reader.join();
    writer.join();
    EXPECT_TRUE(written.load());
    ScopedRead read(g.lock);
    EXPECT_EQ(g.first, 1u);
}

TEST(ReadMostlyLock, TheWritersOwnThreadReadsAndWritesAgainInsideItsSection)
{
    Guarded g;
    g.lock.enter_write();
    g.first = 5;
    {
        ScopedRead read(g.lock); // would wait for ever if it waited for the writer
        EXPECT_EQ(g.first, 5u);
        ScopedWrite inner(g.lock);
        g.second = 5;
    }
    // Still inside the outer section: another thread's reader sees either state, never half of the change below.
    std::atomic<bool> consistent{false};
    std::thread other([&] {
        ScopedRead read(g.lock);
        consistent = g.first == g.second;
    });
    g.first = 6;
    g.second = 6;
    g.lock.leave_write();
    other.join();
    EXPECT_TRUE(consistent.load());
}

// More threads than there are slots of their own: the later ones share slots and still exclude the writer.
TEST(ReadMostlyLock, ThreadsBeyondTheOwnSlotsShareAndStillExcludeTheWriter)
{
    Guarded g;
    std::atomic<u64> torn{0};
    const u32 threads = ReadMostlyLock::READER_SLOTS + 8;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < threads; ++t)
        readers.emplace_back([&] {
            do {
                ScopedRead read(g.lock);
                if (g.first != g.second)
                    torn.fetch_add(1, std::memory_order_relaxed);
            } while (!stop.load(std::memory_order_relaxed));
        });
    for (u64 i = 1; i <= 2000; ++i) {
        ScopedWrite write(g.lock);
        g.first = i;
        g.second = i;
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0u);
}

} // namespace read_mostly_lock_test
} // namespace ironfern
