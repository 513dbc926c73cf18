// The pieces of a parallel dispatch that live apart from the device: the split of the sorted entries into jobs, the
// preamble each job replays before its own entries, and the kernel of "parallel_dispatch_job". The device
// (D3DRenderDevice::dispatch, d3d_dispatch.cpp) fills the arrays on the renderer thread; each kernel runs on one pool
// worker with its own executor and deferred context and only reads the entries and its preamble. Nothing fails here:
// an entry without packets executes nothing.
#pragma once

#include "foundation/job_decl.h"
#include "render/render_context.h"

namespace ironfern {

// About twenty jobs of at least ten entries each.
inline constexpr JobSplit PARALLEL_DISPATCH_SPLIT = {20, 10, 1};

// preambles[0] is empty; preambles[i] (0 < i < jobs) is the last command-stream entry among entries 0 to i * per,
// both included (the job's own first entry among them), or preambles[i - 1] when that range holds none.
void find_dispatch_preambles(const RenderContextEntry *entries, u32 count, u32 jobs, u32 per,
                             RenderContextEntry *preambles);

// Slot 0: the job's run of sorted entries; slot 1: its D3DContextExecutor pointer; slot 2: its preamble. Replays
// the preamble's binding packets, executes the run and finishes the executor's command list.
void parallel_dispatch_kernel(JobDecl *slice);

} // namespace ironfern
