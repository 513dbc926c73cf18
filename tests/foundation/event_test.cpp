#include "foundation/event.h"

#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Starts `count` threads blocked in event.wait(); returns once every one of them is inside the wait.
std::vector<std::thread> start_waiters(Event &event, int count, std::atomic<int> &out_released)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&event, &out_released] {
            event.wait();
            out_released.fetch_add(1);
        });
    }
    EXPECT_TRUE(test::wait_until([&] { return event_waiting_threads(event.handle()) == std::uint32_t(count); }));
    return threads;
}

void join_all(std::vector<std::thread> &threads)
{
    for (std::thread &t : threads)
        t.join();
}

TEST(Event, ManualResetReleasesAllWaitersAndStaysSetUntilReset)
{
    constexpr int WAITERS = 4;
    Event event(true, false, "test manual");
    std::atomic<int> released{0};
    std::vector<std::thread> threads = start_waiters(event, WAITERS, released);
    EXPECT_EQ(released.load(), 0);
    event.set();
    join_all(threads);
    EXPECT_EQ(released.load(), WAITERS);
    EXPECT_TRUE(event.wait_timeout(0));
    EXPECT_TRUE(event.wait_timeout(0));
    event.reset();
    EXPECT_FALSE(event.wait_timeout(0));
}

TEST(Event, AutomaticResetReleasesOneWaiterPerSet)
{
    constexpr int WAITERS = 4;
    Event event(false, false, "test automatic");
    std::atomic<int> released{0};
    std::vector<std::thread> threads = start_waiters(event, WAITERS, released);
    for (int i = 1; i <= WAITERS; ++i) {
        event.set();
        EXPECT_TRUE(test::wait_until([&] { return released.load() == i; }));
        EXPECT_EQ(event_waiting_threads(event.handle()), std::uint32_t(WAITERS - i)) << "one set released two";
    }
    join_all(threads);
    EXPECT_FALSE(event.wait_timeout(0)) << "each set went to a waiter; none is left in the event";

    // With nobody waiting the set is kept for the next wait, which takes it.
    event.set();
    EXPECT_TRUE(event.wait_timeout(0));
    EXPECT_FALSE(event.wait_timeout(0));
}

TEST(Event, InitialState)
{
    struct Case {
        bool manual_reset;
        bool initially_set;
        bool first_poll;
        bool second_poll;
    };
    const Case cases[] = {
        {true, true, true, true},     // like the command thread's queue events: set from the start, stays set
        {false, true, true, false},   // the first wait takes the set
        {true, false, false, false},  // like wait_for_either's temporary event
        {false, false, false, false}, // like "render fence"
    };
    for (const Case &c : cases) {
        Event event(c.manual_reset, c.initially_set, "test initial");
        EXPECT_EQ(event.wait_timeout(0), c.first_poll) << c.manual_reset << c.initially_set;
        EXPECT_EQ(event.wait_timeout(0), c.second_poll) << c.manual_reset << c.initially_set;
    }
}

TEST(Event, TimedWaitOfZeroOnUnsetEventFailsAtOnce)
{
    Event event(false, false, "test poll");
    // A blocked poll would show as a waiting thread, and it could take as long as a real wait would.
    std::thread other([&] { EXPECT_FALSE(event.wait_timeout(0)); });
    other.join();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait_timeout(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(threads_waiting_on_events(), 0u);
}

TEST(Event, TimedWaitReleasedBySetFromAnotherThread)
{
    Event event(false, false, "test timed");
    std::atomic<bool> result{false};
    std::thread waiter([&] { result = event.wait_timeout(600000); });
    EXPECT_TRUE(test::wait_until([&] { return event_waiting_threads(event.handle()) == 1; }));
    event.set();
    waiter.join();
    EXPECT_TRUE(result.load());
}

TEST(Event, SetAlsoSetsTheChainedEvent)
{
    Event source(false, false, "test source");
    Event chained(true, false, "test chained");
    source.set_chained(&chained);
    source.set();
    EXPECT_TRUE(source.wait_timeout(0));
    EXPECT_TRUE(chained.wait_timeout(0));
    EXPECT_TRUE(chained.wait_timeout(0)) << "a manual-reset chained event stays set until reset";
    chained.reset();
    EXPECT_FALSE(chained.wait_timeout(0));

    // Setting an event that is already set still forwards.
    source.set();
    source.set();
    EXPECT_TRUE(chained.wait_timeout(0));
    chained.reset();

    source.set_chained(nullptr);
    source.set();
    EXPECT_FALSE(chained.wait_timeout(0)) << "an unlinked event must not forward";
}

TEST(Event, ChainedSetReleasesThreadWaitingOnTheChainedEvent)
{
    Event first(false, false, "test first");
    Event second(false, false, "test second");
    Event last(true, false, "test last");
    first.set_chained(&second);
    second.set_chained(&last); // forwarding carries on down a chain
    std::atomic<int> released{0};
    std::vector<std::thread> threads = start_waiters(last, 2, released);
    first.set();
    join_all(threads);
    EXPECT_EQ(released.load(), 2);
    EXPECT_TRUE(second.wait_timeout(0));
}

TEST(Event, DestructionClosesTheSystemEvent)
{
    const std::uint32_t live_before = live_event_count();
    EventHandle handle;
    {
        Event event(true, true, "test destroyed");
        handle = event.handle();
        EXPECT_EQ(live_event_count(), live_before + 1);
    }
    EXPECT_EQ(live_event_count(), live_before);
    // Whoever kept the handle now reaches nothing: no effect, and no wait blocks.
    EXPECT_FALSE(set_event(handle));
    EXPECT_FALSE(wait_event(handle));
    EXPECT_FALSE(wait_event_timeout(handle, 0));
}

TEST(Event, WaitForEitherReturnsAtOnceWhenOneIsAlreadySet)
{
    struct Case {
        bool a_manual;
        bool set_a;
        bool set_b;
        bool a_after; // a's state after the call
        bool b_after;
    };
    const Case cases[] = {
        {true, true, false, true, false},   // a set and manual-reset: it stays set
        {false, true, false, false, false}, // a set and automatic-reset: the poll took its set
        {true, false, true, false, false},  // only b set (automatic-reset): polled second, taken
        {false, true, true, false, true},   // both set: a answers first and b is never polled
    };
    for (const Case &c : cases) {
        Event a(c.a_manual, c.set_a, "test a");
        Event b(false, c.set_b, "test b");
        const std::uint32_t live_before = live_event_count();
        wait_for_either(a, b);
        EXPECT_EQ(live_event_count(), live_before) << "the temporary event was not destroyed";
        EXPECT_EQ(a.wait_timeout(0), c.a_after) << c.a_manual << c.set_a << c.set_b;
        EXPECT_EQ(b.wait_timeout(0), c.b_after) << c.a_manual << c.set_a << c.set_b;
    }
}

TEST(Event, WaitForEitherReturnsWhenEitherIsSetLater)
{
    for (int which = 0; which < 2; ++which) {
        Event a(false, false, "test a");
        Event b(true, false, "test b");
        Event other_link(true, false, "test earlier link");
        a.set_chained(&other_link);
        const std::uint32_t blocked_before = threads_waiting_on_events();
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            wait_for_either(a, b);
            returned = true;
        });
        // Blocked on the temporary event: linked to both, neither was set when polled.
        EXPECT_TRUE(test::wait_until([&] { return threads_waiting_on_events() == blocked_before + 1; }));
        EXPECT_FALSE(returned.load());
        (which == 0 ? a : b).set();
        waiter.join();
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(a.wait_timeout(0), which == 0) << "the set of a stays for its owner";
        EXPECT_EQ(b.wait_timeout(0), which == 1);

        // Both links were removed (the earlier link of a was replaced, not restored).
        other_link.reset();
        a.set();
        EXPECT_FALSE(other_link.wait_timeout(0));
    }
}

TEST(Event, TwoThreadsWaitingForEitherOnOneEventEachKeepTheirWakeUp)
{
    // Both threads wait on `shared`; one also on `first`, the other on `second`. Ending one wait must not remove
    // the other thread's link, and the second link must not replace the first.
    struct Case {
        bool end_first_through_its_own_event; // else both end through `shared`
    };
    const Case cases[] = {
        {true},  // the first ends through its own event; `shared` must still wake the second
        {false}, // one set of `shared` wakes both
    };
    for (const Case &c : cases) {
        Event shared(true, false, "test shared");
        Event first(false, false, "test first");
        Event second(false, false, "test second");
        const std::uint32_t blocked_before = threads_waiting_on_events();
        std::atomic<int> returned{0};
        std::thread a([&] {
            wait_for_either(shared, first);
            returned.fetch_add(1);
        });
        std::thread b([&] {
            wait_for_either(shared, second);
            returned.fetch_add(1);
        });
        ASSERT_TRUE(test::wait_until([&] { return threads_waiting_on_events() == blocked_before + 2; }));
        if (c.end_first_through_its_own_event) {
            first.set();
            a.join();
            EXPECT_EQ(returned.load(), 1);
            EXPECT_TRUE(test::wait_until([&] { return threads_waiting_on_events() == blocked_before + 1; }));
        }
        shared.set();
        EXPECT_TRUE(test::wait_until([&] { return returned.load() == 2; })) << "a wake-up was lost";
        first.set(); // frees a thread whose wake-up was lost, so a failure does not hang
        second.set();
        if (!c.end_first_through_its_own_event)
            a.join();
        b.join();
    }
}

} // namespace
} // namespace ironfern
