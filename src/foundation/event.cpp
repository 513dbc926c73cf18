#include "foundation/event.h"

#include "foundation/log.h"

#include <cstdio>

namespace ironfern {

Event::Event(bool manual_reset, bool initially_set, const char *name)
    : m_handle(create_event(manual_reset, initially_set)), m_chained(nullptr),
      m_lock(CriticalSection::DEFAULT_SPIN_COUNT), m_name(name)
{
    if (m_handle == INVALID_EVENT_HANDLE) {
        char text[160];
        std::snprintf(text, sizeof text, "the system event for \"%s\" could not be created; its waits return at once",
                      name ? name : "");
        log_error("Event", text);
    }
}

Event::~Event()
{
    ScopedCriticalSection guard(m_lock);
    close_event(m_handle);
}

void Event::set()
{
    // The lock is held across the forward so that the chained event cannot be unlinked and destroyed between the
    // two steps.
    ScopedCriticalSection guard(m_lock);
    set_event(m_handle);
    if (m_chained)
        m_chained->set();
    for (WaiterLink *link = m_waiter_links; link; link = link->next)
        link->target->set();
}

void Event::reset()
{
    reset_event(m_handle);
}

void Event::wait()
{
    wait_event(m_handle);
}

bool Event::wait_timeout(u32 milliseconds)
{
    return wait_event_timeout(m_handle, milliseconds);
}

void Event::set_chained(Event *event)
{
    ScopedCriticalSection guard(m_lock);
    m_chained = event;
}

void Event::add_waiter_link(WaiterLink &link)
{
    ScopedCriticalSection guard(m_lock);
    m_chained = nullptr;
    link.next = m_waiter_links;
    m_waiter_links = &link;
}

void Event::remove_waiter_link(WaiterLink &link)
{
    ScopedCriticalSection guard(m_lock);
    for (WaiterLink **at = &m_waiter_links; *at; at = &(*at)->next) {
        if (*at == &link) {
            *at = link.next;
            return;
        }
    }
}

void wait_for_either(Event &a, Event &b)
{
    Event either(true, false, "wait_for_either");
    Event::WaiterLink link_a{&either, nullptr};
    Event::WaiterLink link_b{&either, nullptr};
    // Linked before polling: a set that lands after its event was polled still reaches `either`. Each lock is
    // taken on its own, never both at once.
    a.add_waiter_link(link_a);
    b.add_waiter_link(link_b);
    if (!a.wait_timeout(0) && !b.wait_timeout(0))
        either.wait();
    // Unlinked before `either` goes: a set that forwards holds the event's lock, which these calls wait for.
    a.remove_waiter_link(link_a);
    b.remove_waiter_link(link_b);
}

} // namespace ironfern
