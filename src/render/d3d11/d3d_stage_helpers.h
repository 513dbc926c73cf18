// The calls one shader stage makes on an executor's context, told once for the six stages: constant buffers (one
// GPU, or both through the multi-GPU device), shader resources through the stage's cache (one call over the touched
// range, only when a slot changed or the stage was marked dirty), samplers, and the UAV lists that only the pixel
// and compute stages have. The executor's thread; they touch only that executor's caches and context.
#pragma once

#include "foundation/types.h"
#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

class D3DContextExecutor;
struct RawBufferRecord;
struct RenderTargetRecord;

void set_stage_constant_buffers(D3DContextExecutor &executor, u32 stage, u32 count, ID3D11Buffer *const *buffers);
// 2 × count buffers: GPU 0's, then GPU 1's, bound with GPU mask 3.
void set_stage_constant_buffers_multi_gpu(D3DContextExecutor &executor, u32 stage, u32 count,
                                          ID3D11Buffer *const *buffers);
// views[i] for slots 0 to count − 1 (at most 128); the slots above count that held a view become none.
void set_stage_shader_resources(D3DContextExecutor &executor, u32 stage, u32 count,
                                ID3D11ShaderResourceView *const *views);
void set_stage_samplers(D3DContextExecutor &executor, u32 stage, u32 count, ID3D11SamplerState *const *samplers);
void clear_stage_unordered_access_views(D3DContextExecutor &executor, u32 stage);
void set_stage_unordered_access_views(D3DContextExecutor &executor, u32 stage, u32 count,
                                      const RenderTargetRecord *const *targets, const RawBufferRecord *const *buffers);

} // namespace ironfern
