// A waitable flag owned by one object and signalled from any thread: manual-reset (stays set until reset, releasing
// every waiter) or automatic-reset (releases one waiter, then clears itself). An event may forward its sets to one
// chained event, and besides to the temporary events of the threads inside wait_for_either on it.
// set and set_chained take the event's lock (then, while forwarding, the chained event's: always in that order);
// reset, wait and wait_timeout take none. The owner destroys the event only after every thread stopped waiting on
// it and after unlinking it from any event that forwards to it. Operations on a destroyed event, or on one whose
// system event could not be created (logged under "Event"), do nothing and their waits return at once.
//
//     Event done(false, false, "resource loader exited");   // worker: done.set();  owner: done.wait();
#pragma once

#include "foundation/types.h"
#include "os/critical_section.h"
#include "os/os_event.h"

namespace ironfern {

class Event {
public:
    // name is kept for diagnostics only; it must outlive the event.
    Event(bool manual_reset, bool initially_set, const char *name);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void set();
    void reset();
    void wait();
    // True when the event was set within the time-out; 0 only polls. On an automatic-reset event a true answer
    // takes the set, whether it polled or waited.
    bool wait_timeout(u32 milliseconds);
    // From now on every set of this event also sets event; null removes the link. One link at a time: a new one
    // replaces the old.
    void set_chained(Event *event);

    const char *name() const { return m_name; }
    // The system event, for diagnostics (see os_event.h); INVALID_EVENT_HANDLE once destroyed.
    EventHandle handle() const { return m_handle; }

private:
    friend void wait_for_either(Event &a, Event &b);

    // One per thread inside wait_for_either on this event, on that thread's stack; each thread adds and removes
    // only its own, so two threads waiting on one event cannot drop each other's wake-up.
    struct WaiterLink {
        Event *target;
        WaiterLink *next;
    };
    void add_waiter_link(WaiterLink &link);
    void remove_waiter_link(WaiterLink &link);

    EventHandle m_handle;
    Event *m_chained;
    WaiterLink *m_waiter_links = nullptr;
    CriticalSection m_lock;
    const char *m_name;
};

// Returns once a or b is set: at once when one of them is set already (polling a, then b, which takes the set of an
// automatic-reset event), otherwise when either is set later. Meanwhile a and b forward to a temporary event of the
// calling thread. Any number of threads may wait on the same events at once. A link that a or b had from
// set_chained is removed.
void wait_for_either(Event &a, Event &b);

} // namespace ironfern
