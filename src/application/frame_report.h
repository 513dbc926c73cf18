// Where a run's frame time went, for IRONFERN_FRAME_REPORT=1 in the environment: per frame the wall time of the
// main thread's frame, the part in the game's update and render calls, and the renderer thread's time rendering world
// views (culling, the kernel, recording and the device's translation of it); the rest of the frame is mostly the
// device's work and the waits for it. The game's part leaves out its calls' time in the render interface's fences (a
// read-back, the flush before a package unloads) and display changes (waits for the renderer, the swap chain and the
// window system, and the render configuration loaded again): that goes to the rest, and is also given on its own.
// Those parts are wall time: on a software device whose rasterizer threads take every core, the game's calls stand
// preempted while it draws the previous frame, so each part's CPU time on its own thread is given beside it.
// Logged once at the end of the run. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct FrameReport {
    u32 frames = 0;
    f64 frame_seconds = 0.0;
    f64 game_seconds = 0.0;
    f64 render_world_seconds = 0.0;
    f64 game_cpu_seconds = 0.0;
    f64 render_world_cpu_seconds = 0.0;
    // Within the rest: the game's calls' time in render fences and display changes.
    f64 game_wait_seconds = 0.0;

    // Whether the environment asks for the report.
    static bool requested();
    // "Frame report: 10 frames, 4.20 ms a frame: game 0.30 ms (7.1 %), render world 0.20 ms (4.8 %), device and
    // the rest 3.70 ms (88.1 %), the game's calls in render fences and display changes 0.40 ms (9.5 %) of it; CPU
    // time on their threads: game 0.10 ms (2.4 %), render world 0.15 ms (3.6 %)", in category "Application";
    // nothing without frames.
    void log() const;
};

} // namespace ironfern
