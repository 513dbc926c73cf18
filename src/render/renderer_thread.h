// The "renderer" thread: it takes the render interface's commands out of the ring in posting order, one at a time,
// into the receive buffer and has them executed; while the ring is empty it runs the thread pool's queued tasks and
// then sleeps on the ring's has-data event. The render interface owns the ring, the receive buffer
// (RENDER_RECEIVE_BUFFER_SIZE bytes), the stop flag and the thread; these functions only work over them.
// The loop ends after the command that set the stop flag (only the executor sets it, on this thread); the commands
// queued behind it are dropped, never executed. Starting a thread the system refuses answers 0 (logged).
//
//     u32 id = start_renderer_thread(registry, renderer_main, this);   // renderer_main calls run_renderer_loop
//     ...  stop_renderer_thread(ring, registry, id);                    // posts the stop command and joins
#pragma once

#include "foundation/thread_registry.h"

namespace ironfern {

class RenderCommandRing;
class ThreadPool;

inline constexpr const char *RENDERER_THREAD_NAME = "renderer";
inline constexpr u32 RENDERER_THREAD_STACK_SIZE = 0x100000;

// Runs one command that sits in the receive buffer (header first), on the renderer thread.
using RenderCommandExecutor = void (*)(void *context, const char *command);

// The renderer thread's body: takes a thread index, runs until stop_flag is nonzero, then resets the ring.
void run_renderer_loop(RenderCommandRing &ring, char *receive_buffer, const u8 &stop_flag, ThreadPool &pool,
                       RenderCommandExecutor execute, void *context);

// Creates the thread named "renderer" (normal priority, 1 MiB stack) running entry(context); its id, or 0.
u32 start_renderer_thread(ThreadRegistry &registry, ThreadEntry entry, void *context);

// Main thread: posts the stop command, waits until the ring is empty and joins the thread.
void stop_renderer_thread(RenderCommandRing &ring, ThreadRegistry &registry, u32 thread_id);

} // namespace ironfern
