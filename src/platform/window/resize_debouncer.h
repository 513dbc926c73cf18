// Turns the stream of size notifications a window system sends while the user drags a window frame into the
// begin / size / end shape the engine's windows expect, so that a drag ends in one resize. Linux window managers
// do not say when a drag starts or ends: the first size change opens a drag and SIZE_QUIET_MILLISECONDS without
// one closes it. Time comes from the process clock (os/clock.h), so tests drive it without waiting.
// One debouncer serves every window of a backend; main thread only. It allocates its window table from the
// allocator given at construction.
#pragma once

#include "foundation/array.h"
#include "platform/window/window_event.h"

namespace ironfern {

class WindowBackend;

class ResizeDebouncer {
public:
    static constexpr u32 SIZE_QUIET_MILLISECONDS = 200;

    explicit ResizeDebouncer(Allocator &allocator) : m_drags(allocator) {}

    // A size notification: posts SizeMoveBegin when no drag is open for the window, then Size.
    void size_changed(WindowBackend &backend, NativeWindow window, i32 width, i32 height);
    // Posts SizeMoveEnd for every drag that has been quiet long enough; call it on every pump.
    void update(WindowBackend &backend);
    // Forgets the window's drag without an end (the window is being destroyed).
    void forget(NativeWindow window);
    bool drag_open(NativeWindow window) const;

private:
    struct Drag {
        NativeWindow window;
        u64 last_counter;
    };
    Array<Drag> m_drags;
};

} // namespace ironfern
