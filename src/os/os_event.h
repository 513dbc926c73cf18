// The operating system's event, reached through a bare handle: a waitable flag that is either manual-reset (stays
// set until reset, releasing every waiter) or automatic-reset (releases one waiter and clears itself). A set
// releases the threads already waiting at that moment even if the event is reset before they run.
// Every function may be called from any thread. A handle that was never created, was closed, or is
// INVALID_EVENT_HANDLE makes every operation fail without effect (false); close_event overwrites the caller's handle
// with INVALID_EVENT_HANDLE, and copies of a closed handle stay harmless because each handle carries a generation.
// Closing an event wakes the threads still waiting on it; their waits fail. Time-outs are measured on the monotonic
// clock; a time-out of 0 only polls.
#pragma once

#include <cstdint>

namespace ironfern {

struct EventHandle {
    std::uint64_t value;
    friend bool operator==(EventHandle, EventHandle) = default;
};

// All bits set, as the engine stores in an event it has destroyed.
inline constexpr EventHandle INVALID_EVENT_HANDLE{~std::uint64_t(0)};

// INVALID_EVENT_HANDLE when the system has no room for another event.
EventHandle create_event(bool manual_reset, bool initially_set);
bool close_event(EventHandle &handle);
bool set_event(EventHandle handle);
bool reset_event(EventHandle handle);
// Waits until the event is set; true once it was, false when the handle is not (or no longer) a live event.
bool wait_event(EventHandle handle);
// True when the event was set within the time-out; false on time-out or for a handle that is not a live event.
bool wait_event_timeout(EventHandle handle, std::uint32_t milliseconds);

// Diagnostics: the threads blocked in a wait on the event (0 for a handle that is not live), the threads blocked
// in a wait on any event, and the live events of the process.
std::uint32_t event_waiting_threads(EventHandle handle);
std::uint32_t threads_waiting_on_events();
std::uint32_t live_event_count();

} // namespace ironfern
