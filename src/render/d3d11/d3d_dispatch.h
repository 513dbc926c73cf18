// The pieces of a parallel dispatch that live apart from the device: the split of the sorted entries into jobs, the
// preamble each job replays before its own entries, the kernel of "parallel_dispatch_job" and the hand-over of the
// recorded command lists to the immediate context. The device (D3DRenderDevice::dispatch, d3d_dispatch.cpp) fills the
// arrays on the renderer thread; each kernel runs on one pool worker with its own executor and deferred context, only
// reads the entries and its preamble, and marks its job recorded. Only the renderer thread executes lists, in job
// order. Nothing fails here: an entry without packets executes nothing.
#pragma once

#include "foundation/job_decl.h"
#include "render/render_context.h"

#include <thread>

namespace ironfern {

class D3DContextExecutor;
class ID3D11DeviceContext;

// About twenty jobs of at least ten entries each.
inline constexpr JobSplit PARALLEL_DISPATCH_SPLIT = {20, 10, 1};

// preambles[0] is empty; preambles[i] (0 < i < jobs) is the last command-stream entry among entries 0 to i * per,
// both included (the job's own first entry among them), or preambles[i - 1] when that range holds none.
void find_dispatch_preambles(const RenderContextEntry *entries, u32 count, u32 jobs, u32 per,
                             RenderContextEntry *preambles);

// The command lists of a parallel dispatch, executed on the immediate context in job order as their jobs end, so that
// the renderer thread executes the first lists while workers still record the last ones.
struct DispatchHandover {
    ID3D11DeviceContext *immediate = nullptr;
    D3DContextExecutor *const *executors = nullptr;
    u32 *recorded = nullptr; // per job, set (release) by its kernel once the job's list is finished
    u32 jobs = 0;
    u32 next = 0;               // the first job whose list is not executed yet
    std::thread::id renderer{}; // the thread that executes lists; none: every list waits for the device
    // Renderer thread: executes the lists recorded so far, in order, from `next`; stops at a job not recorded yet or
    // recorded without a list (the device executes that one's entries itself, after every job has ended). True when
    // it executed any.
    bool execute_recorded();
    // The job at `next` ended without a list.
    bool stalled() const;
};

// Slot 0: the job's run of sorted entries; slot 1: its D3DContextExecutor pointer; slot 2: its preamble; slot 3: its
// recorded flag; slot 4: the DispatchHandover (stride 0), or nothing. Replays the preamble's binding packets, executes
// the run, finishes the executor's command list and marks the job recorded; on the renderer thread it then executes
// the lists recorded so far.
void parallel_dispatch_kernel(JobDecl *slice);

} // namespace ironfern
