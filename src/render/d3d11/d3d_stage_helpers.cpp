/*
 * Turns a stage index into the matching per-stage call on the executor's D3D11 context. Constant
 * buffers and samplers go straight to the context from slot 0, while shader resources are first
 * compared with the executor's cache for that stage, which remembers the bound views and the range
 * of slots touched so far. Unordered access views are handed to the executor's output merger
 * instead. Without a context the single-GPU calls bind nothing.
 */
#include "render/d3d11/d3d_stage_helpers.h"

#include "platform/nvapi/multi_gpu_device.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"

namespace ironfern {

void set_stage_constant_buffers(D3DContextExecutor &executor, u32 stage, u32 count, ID3D11Buffer *const *buffers)
{
    ID3D11DeviceContext *c = executor.context();
    if (!c)
        return;
    switch (stage) {
    case STAGE_VS: c->VSSetConstantBuffers(0, count, buffers); return;
    case STAGE_HS: c->HSSetConstantBuffers(0, count, buffers); return;
    case STAGE_DS: c->DSSetConstantBuffers(0, count, buffers); return;
    case STAGE_GS: c->GSSetConstantBuffers(0, count, buffers); return;
    case STAGE_PS: c->PSSetConstantBuffers(0, count, buffers); return;
    default: c->CSSetConstantBuffers(0, count, buffers); return;
    }
}

void set_stage_constant_buffers_multi_gpu(D3DContextExecutor &executor, u32 stage, u32 count,
                                          ID3D11Buffer *const *buffers)
{
    ID3D11MultiGPUDevice *multi_gpu = executor.device().multi_gpu_device();
    // Without the multi-GPU device the first count pointers, GPU 0's half of the list, are bound
    // the ordinary way and the second half is not read.
    if (!multi_gpu) {
        set_stage_constant_buffers(executor, stage, count, buffers);
        return;
    }
    multi_gpu->SetConstantBuffers(executor.context(), stage, 3, 0, count, buffers);
}

void set_stage_shader_resources(D3DContextExecutor &executor, u32 stage, u32 count,
                                ID3D11ShaderResourceView *const *views)
{
    ShaderResourceCache &cache = executor.shader_resources(stage);
    // The call covers lowest..bound inclusive, so neither may reach past the cache's last slot.
    constexpr u32 LAST = ShaderResourceCache::SLOTS - 1;
    if (count > LAST)
        count = LAST;
    bool changed = false;
    for (u32 i = 0; i < count; ++i) {
        if (views[i] == cache.views[i])
            continue;
        // The range only widens in this loop. lowest is not raised again afterwards, so later
        // calls start from the lowest slot touched so far.
        cache.lowest = i < cache.lowest ? i : cache.lowest;
        cache.highest = i > cache.highest ? i : cache.highest;
        cache.views[i] = views[i];
        changed = true;
    }
    u32 bound = count;
    // Drops what an earlier, longer list left behind. With five views bound before and two now,
    // highest is 5, slots 2, 3 and 4 become null and bound ends at 4, so the call below covers
    // them. highest then falls to 4, and to 2 on the next call of that length.
    for (u32 j = count; j < cache.highest && j < ShaderResourceCache::SLOTS; ++j) {
        if (!cache.views[j])
            continue;
        cache.views[j] = nullptr;
        changed = true;
        bound = j > bound ? j : bound;
    }
    cache.highest = bound;
    // A dirty stage is bound again even if no slot differs; the comparison alone would skip that
    // call.
    const bool dirty = cache.dirty;
    cache.dirty = false;
    ID3D11DeviceContext *c = executor.context();
    // The last test also protects the unsigned n below, which would wrap if lowest lay well above
    // bound.
    if (!(changed || dirty) || !c || cache.lowest > bound)
        return;
    const u32 first = cache.lowest, n = bound - first + 1;
    ID3D11ShaderResourceView *const *from = cache.views + first;
    switch (stage) {
    case STAGE_VS: c->VSSetShaderResources(first, n, from); return;
    case STAGE_HS: c->HSSetShaderResources(first, n, from); return;
    case STAGE_DS: c->DSSetShaderResources(first, n, from); return;
    case STAGE_GS: c->GSSetShaderResources(first, n, from); return;
    case STAGE_PS: c->PSSetShaderResources(first, n, from); return;
    default: c->CSSetShaderResources(first, n, from); return;
    }
}

void set_stage_samplers(D3DContextExecutor &executor, u32 stage, u32 count, ID3D11SamplerState *const *samplers)
{
    ID3D11DeviceContext *c = executor.context();
    if (!c)
        return;
    switch (stage) {
    case STAGE_VS: c->VSSetSamplers(0, count, samplers); return;
    case STAGE_HS: c->HSSetSamplers(0, count, samplers); return;
    case STAGE_DS: c->DSSetSamplers(0, count, samplers); return;
    case STAGE_GS: c->GSSetSamplers(0, count, samplers); return;
    case STAGE_PS: c->PSSetSamplers(0, count, samplers); return;
    default: c->CSSetSamplers(0, count, samplers); return;
    }
}

void clear_stage_unordered_access_views(D3DContextExecutor &executor, u32 stage)
{
    if (stage == STAGE_PS || stage == STAGE_CS)
        executor.output_merger().clear_unordered_access_views();
}

void set_stage_unordered_access_views(D3DContextExecutor &executor, u32 stage, u32 count,
                                      const RenderTargetRecord *const *targets, const RawBufferRecord *const *buffers)
{
    if (stage == STAGE_PS || stage == STAGE_CS)
        executor.output_merger().set_unordered_access_views(count, targets, buffers);
}

} // namespace ironfern
