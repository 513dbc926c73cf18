/*
 * Keeps one entry per window being dragged, holding the clock value of its latest size change.
 * size_changed opens or refreshes the entry, and update, which has to run regularly, removes it
 * once it has gone quiet. Without those calls a drag never ends.
 */
#include "platform/window/resize_debouncer.h"

#include "os/clock.h"
#include "platform/window/window_backend.h"

namespace ironfern {

void ResizeDebouncer::size_changed(WindowBackend &backend, NativeWindow window, i32 width, i32 height)
{
    WindowEvent event;
    event.window = window;
    u64 now = performance_counter();
    bool found = false;
    for (Drag &drag : m_drags) {
        if (drag.window == window) {
            drag.last_counter = now;
            found = true;
        }
    }
    if (!found) {
        // The entry is added together with SizeMoveBegin, so later sizes of the same drag post
        // Size alone.
        m_drags.push_back({window, now});
        event.kind = WindowEventKind::SizeMoveBegin;
        backend.post_event(event);
    }
    event.kind = WindowEventKind::Size;
    event.width = width;
    event.height = height;
    backend.post_event(event);
}

void ResizeDebouncer::update(WindowBackend &backend)
{
    if (m_drags.empty())
        return;
    u64 now = performance_counter();
    u32 kept = 0;
    for (u32 i = 0; i < m_drags.size(); ++i) {
        Drag drag = m_drags[i];
        // Each size change restarts the wait: with changes at 0 and 150 ms, the first update at
        // 350 ms or later posts the end.
        if (counter_seconds(drag.last_counter, now) * 1000.0 >= SIZE_QUIET_MILLISECONDS) {
            WindowEvent event;
            event.kind = WindowEventKind::SizeMoveEnd;
            event.window = drag.window;
            backend.post_event(event);
        } else {
            m_drags[kept++] = drag;
        }
    }
    m_drags.resize(kept);
}

void ResizeDebouncer::forget(NativeWindow window)
{
    u32 kept = 0;
    for (u32 i = 0; i < m_drags.size(); ++i)
        if (m_drags[i].window != window)
            m_drags[kept++] = m_drags[i];
    m_drags.resize(kept);
}

bool ResizeDebouncer::drag_open(NativeWindow window) const
{
    for (const Drag &drag : m_drags)
        if (drag.window == window)
            return true;
    return false;
}

} // namespace ironfern
