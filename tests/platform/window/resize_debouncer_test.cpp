/*
 * Drives a ResizeDebouncer by hand and checks the window events it queues in a headless backend.
 * Size changes open drags or refresh them, update closes those that have been quiet long enough,
 * and take_all empties the queue between steps so that indices start at 0 again. Time moves only
 * through the manual clock, so the edges of the quiet time are tested to the microsecond.
 */
#include "platform/window/resize_debouncer.h"

#include "platform/window/headless_window_backend.h"
#include "support/manual_clock.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vector>

namespace ironfern {
namespace resize_debouncer_test {

std::vector<WindowEvent> take_all(WindowBackend &backend)
{
    std::vector<WindowEvent> events;
    WindowEvent e;
    while (backend.take_event(0, e))
        events.push_back(e);
    return events;
}

TEST(ResizeDebouncer, DragsOfTwoWindowsOpenAndCloseApart)
{
    test::ScopedManualClock clock;
    test::TestAllocator allocator;
    HeadlessWindowBackend backend(allocator);
    ResizeDebouncer debouncer(allocator);
    const u64 quiet_us = ResizeDebouncer::SIZE_QUIET_MILLISECONDS * 1000ull;

    debouncer.size_changed(backend, 1, 100, 100);
    clock.advance_microseconds(quiet_us / 2);
    debouncer.size_changed(backend, 2, 50, 50);
    debouncer.size_changed(backend, 1, 110, 100);
    std::vector<WindowEvent> events = take_all(backend);
    // Each first size gives a begin and a size, and the repeated one only a size: 2 + 2 + 1.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, WindowEventKind::SizeMoveBegin);
    EXPECT_EQ(events[0].window, 1u);
    EXPECT_EQ(events[2].kind, WindowEventKind::SizeMoveBegin);
    EXPECT_EQ(events[2].window, 2u);
    EXPECT_EQ(events[4].kind, WindowEventKind::Size) << "no second begin while window 1's drag is open";
    EXPECT_EQ(events[4].width, 110);

    // Window 1 was refreshed with window 2's start: both close together, one end each.
    clock.advance_microseconds(quiet_us - 1);
    // Both windows last changed at the same instant, so neither is due one microsecond early.
    debouncer.update(backend);
    EXPECT_TRUE(take_all(backend).empty());
    clock.advance_microseconds(1);
    debouncer.update(backend);
    events = take_all(backend);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, WindowEventKind::SizeMoveEnd);
    EXPECT_EQ(events[1].kind, WindowEventKind::SizeMoveEnd);
    EXPECT_FALSE(debouncer.drag_open(1));

    // A forgotten window's drag never ends.
    debouncer.size_changed(backend, 3, 1, 1);
    debouncer.forget(3);
    clock.advance_microseconds(quiet_us * 2);
    debouncer.update(backend);
    events = take_all(backend);
    // The begin and the size from before forget are still delivered; only the end is missing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, WindowEventKind::Size);
}

} // namespace resize_debouncer_test
} // namespace ironfern
