#include "os/os_event.h"

#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Every operation on a handle that names no live event fails and changes nothing.
void expect_dead(EventHandle handle)
{
    EXPECT_FALSE(set_event(handle));
    EXPECT_FALSE(reset_event(handle));
    EXPECT_FALSE(wait_event(handle));
    EXPECT_FALSE(wait_event_timeout(handle, 0));
    EXPECT_FALSE(wait_event_timeout(handle, 1));
    EXPECT_EQ(event_waiting_threads(handle), 0u);
    EventHandle copy = handle;
    EXPECT_FALSE(close_event(copy));
    EXPECT_EQ(copy, INVALID_EVENT_HANDLE);
}

TEST(OsEvent, InitialStateAndResetModes)
{
    struct Case {
        bool manual_reset;
        bool initially_set;
        bool first_poll;
        bool second_poll;
    };
    const Case cases[] = {
        {true, true, true, true},     // manual reset stays set
        {false, true, true, false},   // automatic reset: the first poll takes the set
        {true, false, false, false},  // unset
        {false, false, false, false}, // unset
    };
    for (const Case &c : cases) {
        EventHandle event = create_event(c.manual_reset, c.initially_set);
        ASSERT_NE(event, INVALID_EVENT_HANDLE);
        EXPECT_EQ(wait_event_timeout(event, 0), c.first_poll) << c.manual_reset << c.initially_set;
        EXPECT_EQ(wait_event_timeout(event, 0), c.second_poll) << c.manual_reset << c.initially_set;
        EXPECT_TRUE(set_event(event));
        EXPECT_TRUE(reset_event(event));
        EXPECT_FALSE(wait_event_timeout(event, 0)) << "reset clears either kind";
        EXPECT_TRUE(close_event(event));
    }
}

TEST(OsEvent, ClosedAndStaleHandlesFailWithoutEffect)
{
    const std::uint32_t live_before = live_event_count();
    EventHandle event = create_event(true, false);
    EXPECT_EQ(live_event_count(), live_before + 1);
    const EventHandle copy = event;
    EXPECT_TRUE(close_event(event));
    EXPECT_EQ(event, INVALID_EVENT_HANDLE) << "close overwrites the caller's handle";
    EXPECT_EQ(live_event_count(), live_before);
    expect_dead(event);
    expect_dead(copy);
    expect_dead(EventHandle{0});

    // The closed event's slot is taken again; the old handle must not reach the new event.
    EventHandle reused = create_event(true, false);
    EXPECT_NE(reused, copy);
    expect_dead(copy);
    EXPECT_FALSE(wait_event_timeout(reused, 0)) << "a set through the stale handle reached the new event";
    EXPECT_TRUE(close_event(reused));
}

TEST(OsEvent, TimedWaitOnUnsetEventFailsAfterItsTime)
{
    EventHandle event = create_event(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_event_timeout(event, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    close_event(event);
}

// Starts `count` threads that each wait on the event (alternating plain and timed waits) and returns once all of
// them are blocked in it.
std::vector<std::thread> start_waiters(EventHandle event, int count, std::atomic<int> &out_released)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([event, i, &out_released] {
            const bool released = i % 2 ? wait_event(event) : wait_event_timeout(event, 600000);
            if (released)
                out_released.fetch_add(1);
        });
    }
    EXPECT_TRUE(test::wait_until([&] { return event_waiting_threads(event) == std::uint32_t(count); }));
    return threads;
}

TEST(OsEvent, ManualSetReleasesEveryThreadWaitingAtThatMoment)
{
    constexpr int WAITERS = 4;
    EventHandle event = create_event(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> threads = start_waiters(event, WAITERS, released);
    // Reset before any waiter ran: the set still released them all.
    set_event(event);
    reset_event(event);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(released.load(), WAITERS);
    EXPECT_FALSE(wait_event_timeout(event, 0));
    close_event(event);
}

TEST(OsEvent, AutomaticSetReleasesOneWaiterAndStaysUnset)
{
    constexpr int WAITERS = 4;
    EventHandle event = create_event(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> threads = start_waiters(event, WAITERS, released);
    for (int i = 1; i <= WAITERS; ++i) {
        set_event(event);
        // The set went to a waiting thread: a poll from here, even before that thread ran, must not take it.
        EXPECT_FALSE(wait_event_timeout(event, 0));
        EXPECT_TRUE(test::wait_until([&] { return released.load() == i; }));
        EXPECT_EQ(event_waiting_threads(event), std::uint32_t(WAITERS - i));
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(released.load(), WAITERS);
    close_event(event);
}

TEST(OsEvent, CloseReleasesWaitersWithFailure)
{
    constexpr int WAITERS = 3;
    EventHandle event = create_event(true, false);
    const std::uint32_t blocked_before = threads_waiting_on_events();
    std::atomic<int> released{0};
    std::vector<std::thread> threads = start_waiters(event, WAITERS, released);
    EXPECT_EQ(threads_waiting_on_events(), blocked_before + WAITERS);
    EXPECT_TRUE(close_event(event));
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(released.load(), 0) << "a wait ended by close must fail";
    EXPECT_EQ(threads_waiting_on_events(), blocked_before);
}

} // namespace
} // namespace ironfern
