// The time a caller of the render interface spends in render fences (finish, the flush before a package's
// resources go, a read-back) and display changes (which wait for the renderer, the swap chain and the window system,
// and load the render configuration again): the renderer's and the window system's work, which the caller only
// waits for. Counter ticks (os/clock.h) and the calling thread's CPU time, a call made inside another counted one
// counted once. The frame report takes it out of the game's calls. One thread only: the render interface's (the
// main thread).
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct CallerWaitTime {
    u64 ticks = 0;
    f64 cpu_seconds = 0.0;
    u32 depth = 0; // counted calls open now
};

// Counts its lifetime into the given time when that is not null and no counted call encloses it.
class CallerWaitScope {
public:
    explicit CallerWaitScope(CallerWaitTime *time);
    ~CallerWaitScope();
    CallerWaitScope(const CallerWaitScope &) = delete;
    CallerWaitScope &operator=(const CallerWaitScope &) = delete;

private:
    CallerWaitTime *m_time;
    u64 m_start = 0;
    f64 m_cpu_start = 0.0;
};

} // namespace ironfern
