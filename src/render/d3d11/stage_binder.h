// What one stage of a shader pass binds for each render job: its constant-buffer slots (own dynamic buffers, or the
// shared buffer a binding names by handle), its sampler blocks (owned by the pass's sampler table) and, per resource
// slot, whether the resource is read through its sRGB view. Made while its pass is built and destroyed with it, on
// the renderer thread; binding runs on the thread of the executor that records the job and touches only that
// executor's caches and context (uploads map with write-discard on it). Registers and binding indices are game data:
// a constant-buffer or sampler register past the stage's count, a resource register of 128 or more, a UAV register
// past the output merger's slots, a binding index past the template's bindings or a value past the constant data
// binds none there.
#pragma once

#include "foundation/array.h"
#include "render/d3d11/d3d_constant_buffer_manager.h"

namespace ironfern {

class D3DContextExecutor;
class D3DRenderDevice;
struct SamplerStateBlock;
struct ShaderProgramDesc;
struct ShaderStageDesc;
struct ShaderTemplate;
struct ShaderTemplateDesc;

// A job's constant data: the job's own copy of the data image, or its template's default image.
struct ConstantData {
    const u8 *bytes;
    u32 size;
};

// The 32-bit value at the first position of the named variable in the constant data; false when the template has
// no such variable or the position lies past the data.
bool read_template_variable(const ShaderTemplate &shader_template, const ConstantData &constants, u32 name,
                            u32 &value);

struct StageBinder {
    StageBinder(D3DRenderDevice &device, D3DConstantBufferManager &manager, Allocator &allocator, u32 stage);

    // One slot per constant-buffer entry of the stage: empty for a buffer shared by name, else a buffer of the
    // entry's size.
    void create_constant_buffers(const ShaderProgramDesc &program, const ShaderStageDesc &stage_description,
                                 const ShaderTemplateDesc &template_description);
    void set_sampler_blocks(u32 count, SamplerStateBlock *const *blocks);
    // Releases the slots' buffers and empties the arrays.
    void destroy();

    // Constant buffers (every job), variable-bound samplers and shader resources (through the executor's cache).
    void bind(D3DContextExecutor &executor, const ShaderTemplate &shader_template, const ConstantData &constants);
    // Every sampler slot's state; `blocks`, when given, replaces the binder's blocks (one per sampler slot).
    void bind_samplers(D3DContextExecutor &executor, SamplerStateBlock *const *blocks = nullptr);
    // The UAV lists of a pixel or compute stage for the executor's output merger.
    void collect_unordered_access_views(D3DContextExecutor &executor, const ShaderTemplate &shader_template,
                                        const ConstantData &constants);

    D3DRenderDevice *device;
    D3DConstantBufferManager *constant_buffer_manager;
    Array<ConstantBufferSlot> constant_buffers;
    const ShaderProgramDesc *program = nullptr;
    const ShaderStageDesc *stage_description = nullptr;
    Array<SamplerStateBlock *> samplers;
    Array<u8> view_selectors;
    u32 stage; // ShaderStageIndex
};

} // namespace ironfern
