/*
 * Keeps the process-wide backend pointer and the queue handling the backends share. Peeking and
 * taking both search through find_event, so they agree on which event comes next, and removal
 * keeps the remaining events in order. Nothing here locks, so callers must stay on the owning
 * thread.
 */
#include "platform/window/window_backend.h"

#include <cstring>

namespace ironfern {

namespace window_backend_detail {
WindowBackend *g_backend = nullptr;
}

WindowBackend *window_backend() { return window_backend_detail::g_backend; }
void set_window_backend(WindowBackend *backend) { window_backend_detail::g_backend = backend; }

u32 WindowBackend::find_event(NativeWindow window) const
{
    for (u32 i = 0; i < m_queue.size(); ++i)
        if (window == 0 || m_queue[i].window == window)
            return i;
    return NOT_FOUND;
}

bool WindowBackend::peek_event(NativeWindow window, WindowEvent &out_event) const
{
    u32 i = find_event(window);
    if (i == NOT_FOUND)
        return false;
    out_event = m_queue[i];
    return true;
}

bool WindowBackend::take_event(NativeWindow window, WindowEvent &out_event)
{
    u32 i = find_event(window);
    if (i == NOT_FOUND)
        return false;
    // Copied out before the move below overwrites slot i.
    out_event = m_queue[i];
    // Queues stay short (one frame's input); keeping order matters more than the move.
    std::memmove(static_cast<void *>(m_queue.data() + i), m_queue.data() + i + 1,
                 u64(m_queue.size() - i - 1) * sizeof(WindowEvent));
    m_queue.resize(m_queue.size() - 1);
    return true;
}

void WindowBackend::discard_events(NativeWindow window)
{
    // Compacts in place: kept never passes i, so no unread event is overwritten. Here 0 is matched
    // literally, not as a wildcard.
    u32 kept = 0;
    for (u32 i = 0; i < m_queue.size(); ++i)
        if (m_queue[i].window != window)
            m_queue[kept++] = m_queue[i];
    m_queue.resize(kept);
}

} // namespace ironfern
