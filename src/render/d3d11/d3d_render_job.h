// The execution of one render job (a kind-17 packet) on an executor: the pass its sort key names, the pass's states,
// shaders, samplers, constant buffers, resources and UAVs through the executor's cache, the geometry (transient data
// through the executor's rings), then the draw or the dispatch. Runs on the executor's thread; passes, records and
// declarations are read without locks (nothing changes them while jobs run), variable-bound states are re-applied
// only to job-local copies, and new input layouts go to the executor's pending list. A job that names no pass (a
// pass number of 0 or past the shader's passes, or a released shader) is skipped with one warning per shader; a
// job whose input layout can be neither found nor made ends before its draw.
#pragma once

#include "render/d3d11/render_state_blocks.h"
#include "render/d3d11/stage_binder.h"

namespace ironfern {

class D3DContextExecutor;
struct D3DShaderPass;
struct D3DShaderStage;
struct ShaderTemplate;

// Job-local copies of a pass's three blocks.
struct DynamicStates {
    RasterizerStateBlock rasterizer;
    DepthStencilStateBlock depth_stencil;
    BlendStateBlock blend;
};

// `job` is the packet's payload (a DrawRecord with its handles and constant data), `size` its bytes.
void execute_render_job(D3DContextExecutor &executor, const void *job, u32 size, u64 sort_key);
// Turns the pass's variable-bound settings found in the template's data into values and re-applies the blocks whose
// flag is set to `local` (copies of the pass's blocks); true when any was re-applied.
bool evaluate_dynamic_states(D3DContextExecutor &executor, const D3DShaderPass &pass,
                             const ShaderTemplate &shader_template, const ConstantData &constants,
                             DynamicStates &local);
// The layout of the declaration for that vertex stage: the executor's pending ones, the declaration's own, or a new
// one from the manager (then pending on the executor until merged). Null when none can be had.
ID3D11InputLayout *find_input_layout(D3DContextExecutor &executor, u32 declaration, const D3DShaderStage *stage);

} // namespace ironfern
