/*
 * Turns a stage's slot descriptions and one job's constant data into the constant buffers,
 * samplers, shader-resource views and unordered-access records handed to the executor. Handles are
 * read from the constant data through the template's binding table, resolved by the resource
 * manager and placed by register in zeroed arrays, so an entry that resolves to nothing leaves a
 * null there. create_constant_buffers must come first because it stores the descriptions the
 * binding methods read. Those descriptions and the sampler blocks are held by pointer and must
 * outlive their use here.
 */
#include "render/d3d11/stage_binder.h"

#include "foundation/temp_allocator.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_stage_helpers.h"
#include "render/d3d11/render_state_blocks.h"
#include "render/render_resource.h"
#include "render/shader_instance.h"
#include "render/shader_program_desc.h"
#include "render/shader_template.h"

#include <cstring>

namespace ironfern {

namespace stage_binder_detail {

// The low 24 bits of a handle are its index and the top 8 its type, so the test is made on the
// masked value: 0x02ffffff names no object whatever its type.
constexpr u32 NO_INDEX = 0xffffff;

enum BindingKindRange : u32 { RESOURCE_KIND = 3, UAV_KIND_LOW = 5, UAV_KIND_HIGH = 6 };

// The value of binding `index` in the constant data (`bytes` long), or null when the binding or its value is not
// there; `kind` receives the binding's kind.
const u8 *binding_value(const ShaderTemplate &shader_template, const ConstantData &constants, u32 index, u32 bytes,
                        u32 &kind)
{
    const ShaderTemplateDesc *desc = shader_template.desc;
    if (!desc || !constants.bytes || index >= desc->layout.bindings.size())
        return nullptr;
    const ShaderBinding &binding = desc->layout.bindings[index];
    // The sum is made in 64 bits: an offset of 0xfffffffc plus 16 would wrap to 12 in 32 bits and
    // pass the test. On a null answer kind is left unwritten, so callers must look at the pointer
    // first.
    if (u64(binding.slot_offset) + bytes > constants.size)
        return nullptr;
    kind = binding.kind;
    return constants.bytes + binding.slot_offset;
}

// A missing value gives NO_INDEX and kind ~0u, which matches none of the binding kinds tested
// here, so callers need no separate failure check.
u32 handle_value(const ShaderTemplate &shader_template, const ConstantData &constants, u32 index, u32 &kind)
{
    u32 handle = NO_INDEX;
    if (const u8 *value = binding_value(shader_template, constants, index, 4, kind))
        std::memcpy(&handle, value, 4);
    else
        kind = ~0u;
    return handle;
}

ID3D11Buffer *buffer_of(const ResourceObject *holder)
{
    return holder ? static_cast<ID3D11Buffer *>(holder->resource()) : nullptr;
}

template <class View> View *view_at(const Array<OwnedView<View>> &views, u32 mips, u32 slice, u32 mip)
{
    // With 4 mips, slice 2 mip 1 is at 2 x 4 + 1 = 9. The mip is tested on its own because mip 4
    // of slice 0 would otherwise land on slice 1's mip 0.
    const u64 at = u64(slice) * mips + mip;
    return mip < mips && at < views.size() ? views[u32(at)].get() : nullptr;
}

// The view a resource slot reads: render targets bound for output are read through a copy, or through the view of
// the wanted subresource when they are bound at another mip.
ID3D11ShaderResourceView *render_target_view(D3DContextExecutor &executor, const RenderTargetRecord &record,
                                             const SamplerStateBlock *sampler, bool srgb)
{
    const u32 slice = sampler ? sampler->array_slice : 0, mip = sampler ? sampler->mip_level : 0;
    const RenderTargetRecord *copy = nullptr;
    u32 noted_mip = mip;
    if (!record.skip_hazard_check) {
        D3DOutputMergerState &om = executor.output_merger();
        D3DResourceManager &manager = executor.resource_manager();
        for (u32 k = 0; k < D3DOutputMergerState::COLOUR_TARGETS && !copy; ++k) {
            if (om.colour_record(k) != &record)
                continue;
            const TargetSpecification &spec = om.specification(k);
            // Output to the very subresource being read needs a copy, since Direct3D 11 does not
            // let one subresource be bound for both. A target bound elsewhere only notes its mip:
            // reading mip 0 while mip 1 is drawn leaves noted_mip at 1, which selects the
            // single-mip view below.
            if (spec.first_word == slice && spec.slice == 0 && spec.mip == mip) {
                if (const RenderResource *object = om.colour_object(k))
                    copy = manager.render_target_copy(executor.context(), executor.copy_allowance_ref(), *object,
                                                      record);
            } else {
                noted_mip = spec.mip;
            }
        }
        // A bound depth target is copied whichever mip or slice is wanted, and only if no colour
        // slot has already given a copy.
        if (!copy && om.depth_record() == &record && om.depth_object())
            copy = manager.render_target_copy(executor.context(), executor.copy_allowance_ref(), *om.depth_object(),
                                              record);
    }
    if (!copy && noted_mip != mip) {
        const u32 mips = record.mip_count ? record.mip_count : 1;
        return view_at(srgb ? record.srgb_subresource_views : record.subresource_views, mips, slice, mip);
    }
    const RenderTargetRecord &source = copy ? *copy : record;
    return srgb ? source.srgb_view.get() : source.view.get();
}

} // namespace stage_binder_detail

namespace sbd = stage_binder_detail;

bool read_template_variable(const ShaderTemplate &shader_template, const ConstantData &constants, u32 name,
                            u32 &value)
{
    const ShaderTemplateDesc *desc = shader_template.desc;
    if (!desc || !constants.bytes)
        return false;
    ShaderDataBlock block{&desc->layout, const_cast<u8 *>(constants.bytes), desc->constant_buffer_layouts.size(),
                          desc->constant_buffer_layouts.data()};
    const VariableLocations found = find_variable_locations(block, name);
    // Only the first position is read. value stays untouched when the answer is false, so callers
    // must test the result.
    const u32 at = found.positions[0];
    if (at == VariableLocations::NONE || u64(at) + 4 > constants.size)
        return false;
    std::memcpy(&value, constants.bytes + at, 4);
    return true;
}

StageBinder::StageBinder(D3DRenderDevice &device_, D3DConstantBufferManager &manager, Allocator &allocator,
                         u32 stage_)
    : device(&device_), constant_buffer_manager(&manager), constant_buffers(allocator), samplers(allocator),
      view_selectors(allocator), stage(stage_)
{
}

void StageBinder::create_constant_buffers(const ShaderProgramDesc &program_description,
                                          const ShaderStageDesc &description,
                                          const ShaderTemplateDesc &template_description)
{
    program = &program_description;
    stage_description = &description;
    const u32 n = description.constant_buffers.size();
    constant_buffers.resize(n);
    const Array<ShaderBinding> &bindings = template_description.layout.bindings;
    for (u32 i = 0; i < n; ++i) {
        // Slots are overwritten without being released, so destroy has to run before a binder is
        // built a second time.
        constant_buffers[i] = ConstantBufferSlot{};
        const ConstantBufferSlotDesc &entry = description.constant_buffers[i];
        // A buffer shared by name is bound from its handle at draw time; an entry naming no binding is never bound.
        if (entry.binding >= bindings.size() || bindings[entry.binding].kind == BINDING_SHARED_CONSTANT_BUFFER)
            continue;
        constant_buffer_manager->create(constant_buffers[i], entry.size);
    }
}

void StageBinder::set_sampler_blocks(u32 count, SamplerStateBlock *const *blocks)
{
    samplers.resize(count);
    if (count)
        std::memcpy(samplers.data(), blocks, u64(count) * sizeof *blocks);
}

void StageBinder::destroy()
{
    // Buffers go back to the manager before the arrays are emptied, because the slots are this
    // binder's only record of them.
    for (ConstantBufferSlot &slot : constant_buffers)
        constant_buffer_manager->release(slot);
    view_selectors.set_capacity(0);
    samplers.set_capacity(0);
    constant_buffers.set_capacity(0);
}

// Sets constant buffers and resources on each call, but samplers only when a variable supplied a
// value; the fixed sampler states come from a separate bind_samplers call.
void StageBinder::bind(D3DContextExecutor &executor, const ShaderTemplate &shader_template,
                       const ConstantData &constants)
{
    if (!stage_description)
        return;
    const ShaderStageDesc &description = *stage_description;
    D3DResourceManager &manager = executor.resource_manager();
    TempAllocator temp;

    // Constant buffers, on every job.
    const u32 n = constant_buffers.size();
    if (n) {
        Array<ID3D11Buffer *> buffers(temp);
        // The first n entries are the first GPU's buffers by register and the next n the second
        // GPU's: with n = 3, register 1 uses entries 1 and 4.
        buffers.resize(2 * n);
        std::memset(buffers.data(), 0, u64(2) * n * sizeof(ID3D11Buffer *));
        for (u32 i = 0; i < n; ++i) {
            const ConstantBufferSlotDesc &entry = description.constant_buffers[i];
            if (entry.slot >= n)
                continue;
            u32 kind;
            // A constant-buffer value is 16 bytes: the handle in the first 4 and a 64-bit offset
            // in the last 8; bytes 4 to 7 are not read.
            const u8 *value = sbd::binding_value(shader_template, constants, entry.binding, 16, kind);
            if (!value)
                continue;
            u32 handle;
            u64 offset;
            std::memcpy(&handle, value, 4);
            std::memcpy(&offset, value + 8, 8);
            const ConstantBufferSlot *source;
            if ((handle & sbd::NO_INDEX) != sbd::NO_INDEX) {
                source = manager.constant_buffer(handle);
            } else {
                ConstantBufferSlot &own = constant_buffers[i];
                // Comparing before subtracting keeps a huge offset from wrapping. With 256 bytes
                // of data, offset 192 and a 128-byte buffer, 64 bytes are available and 64 are
                // uploaded; an offset at or past the end uploads nothing, yet the buffer is still
                // bound.
                if (offset < constants.size) {
                    const u64 available = constants.size - offset;
                    constant_buffer_manager->update(executor, own, constants.bytes + offset,
                                                    u32(available < own.size ? available : own.size));
                }
                source = &own;
            }
            if (source) {
                buffers[entry.slot] = sbd::buffer_of(source->gpu0);
                buffers[n + entry.slot] = sbd::buffer_of(source->gpu1);
            }
        }
        // The multi-GPU call, which is given both halves, is used only when some register has
        // different buffers for the two GPUs.
        if (std::memcmp(buffers.data(), buffers.data() + n, u64(n) * sizeof(ID3D11Buffer *)) != 0)
            set_stage_constant_buffers_multi_gpu(executor, stage, n, buffers.data());
        else
            set_stage_constant_buffers(executor, stage, n, buffers.data());
    }

    // Samplers whose settings follow variables: a job-local copy of each block is re-applied, from the first one
    // whose variables were found on, and the copies are bound.
    const u32 sampler_count = samplers.size();
    bool variable_bound = false;
    for (SamplerStateBlock *block : samplers)
        variable_bound = variable_bound || (block && block->variable_bound);
    if (variable_bound && program) {
        Array<SamplerStateBlock *> bound(temp);
        bound.assign(samplers);
        // Raw temporary memory for up to one copy per sampler; each copy is placement-constructed
        // and never destroyed, which relies on the block owning nothing. A null pointer skips the
        // loop below.
        auto *copies = static_cast<SamplerStateBlock *>(
            temp.allocate(u64(sampler_count) * sizeof(SamplerStateBlock), alignof(SamplerStateBlock)).pointer);
        bool found = false;
        for (u32 i = 0; copies && i < sampler_count && i < description.samplers.size(); ++i) {
            SamplerStateBlock *block = samplers[i];
            if (!block || !block->variable_bound)
                continue;
            Array<StateSetting> settings(temp);
            for (const SamplerDesc &sampler : program->samplers) {
                if (sampler.name != description.samplers[i].sampler_name)
                    continue;
                for (const StateSetting &s : sampler.settings) {
                    u32 value;
                    // The value read from the job replaces the variable reference: a setting with
                    // id 3 whose variable holds 2 becomes {3, STATE_CONSTANT, 2, 0}. A variable
                    // that is not found drops its setting from the list.
                    if (s.kind == STATE_VARIABLE_BOUND && read_template_variable(shader_template, constants, s.extra,
                                                                                 value))
                        settings.push_back({s.id, STATE_CONSTANT, value, 0});
                }
                break;
            }
            // found never goes back to false, so after the first hit a later variable-bound block
            // is copied and applied even with an empty list.
            found = found || !settings.empty();
            if (!found)
                continue;
            SamplerStateBlock *copy = new (copies + i) SamplerStateBlock(*block);
            copy->apply(settings, manager);
            bound[i] = copy;
        }
        if (found)
            bind_samplers(executor, bound.data());
    }

    // Shader resources, through the stage's cache.
    ID3D11ShaderResourceView *views[ShaderResourceCache::SLOTS] = {};
    u32 count = 0;
    for (u32 k = 0; k < description.resources.size(); ++k) {
        const ResourceSlotDesc &slot = description.resources[k];
        if (slot.slot >= ShaderResourceCache::SLOTS)
            continue;
        // count is raised before the handle is checked, so a register whose handle fails is handed
        // on as null instead of being left out. Registers 0 and 5 give a count of 6, with nulls at
        // 1 to 4.
        count = slot.slot + 1 > count ? slot.slot + 1 : count;
        u32 kind;
        const u32 handle = sbd::handle_value(shader_template, constants, slot.binding, kind);
        if (kind != sbd::RESOURCE_KIND || (handle & sbd::NO_INDEX) == sbd::NO_INDEX)
            continue;
        // The selector is indexed by the resource entry k, not by register; entries past the end
        // of view_selectors read the linear view.
        const bool srgb = k < view_selectors.size() && view_selectors[k];
        const u32 type = handle >> 24;
        ID3D11ShaderResourceView *view = nullptr;
        // The range test relies on the render-target handle types having consecutive values that
        // end at HANDLE_BACK_BUFFER.
        if (type >= HANDLE_RENDER_TARGET && type <= HANDLE_BACK_BUFFER) {
            if (const RenderTargetRecord *record = manager.render_target(handle))
                view = sbd::render_target_view(executor, *record, slot.slot < samplers.size() ? samplers[slot.slot]
                                                                                              : nullptr,
                                               srgb);
        } else if (type == HANDLE_RAW_BUFFER) {
            if (const RawBufferRecord *record = manager.raw_buffer(handle))
                view = record->view.get();
        } else if (const TextureRecord *record = manager.texture(handle)) {
            view = srgb ? record->srgb_view.get() : record->view.get();
        }
        views[slot.slot] = view;
    }
    set_stage_shader_resources(executor, stage, count, views);
}

void StageBinder::bind_samplers(D3DContextExecutor &executor, SamplerStateBlock *const *blocks)
{
    if (!stage_description)
        return;
    const u32 n = stage_description->samplers.size();
    if (!n)
        return;
    TempAllocator temp;
    Array<ID3D11SamplerState *> states(temp);
    states.resize(n);
    std::memset(states.data(), 0, u64(n) * sizeof(ID3D11SamplerState *));
    for (u32 i = 0; i < n; ++i) {
        const u32 reg = stage_description->samplers[i].slot;
        const SamplerStateBlock *block = i < samplers.size() ? (blocks ? blocks[i] : samplers[i]) : nullptr;
        if (reg < n && block)
            states[reg] = block->state;
    }
    set_stage_samplers(executor, stage, n, states.data());
}

void StageBinder::collect_unordered_access_views(D3DContextExecutor &executor, const ShaderTemplate &shader_template,
                                                 const ConstantData &constants)
{
    if (!stage_description || stage_description->unordered_access.empty()) {
        // A stage with no UAVs clears its list explicitly, so views collected for an earlier pass
        // do not stay with it.
        clear_stage_unordered_access_views(executor, stage);
        return;
    }
    D3DResourceManager &manager = executor.resource_manager();
    const RenderTargetRecord *targets[D3DOutputMergerState::UAV_SLOTS] = {};
    const RawBufferRecord *buffers[D3DOutputMergerState::UAV_SLOTS] = {};
    u32 count = 0;
    for (const UnorderedAccessSlotDesc &slot : stage_description->unordered_access) {
        if (slot.slot >= D3DOutputMergerState::UAV_SLOTS)
            continue;
        count = slot.slot + 1 > count ? slot.slot + 1 : count;
        u32 kind;
        const u32 handle = sbd::handle_value(shader_template, constants, slot.binding, kind);
        const bool uav_kind = kind == sbd::RESOURCE_KIND || kind == sbd::UAV_KIND_LOW || kind == sbd::UAV_KIND_HIGH;
        if (!uav_kind || (handle & sbd::NO_INDEX) == sbd::NO_INDEX)
            continue;
        // Only the plain render-target type is accepted here, unlike the range bind accepts; other
        // types except raw buffers leave both entries null.
        if (handle >> 24 == HANDLE_RENDER_TARGET)
            targets[slot.slot] = manager.render_target(handle);
        else if (handle >> 24 == HANDLE_RAW_BUFFER)
            buffers[slot.slot] = manager.raw_buffer(handle);
    }
    set_stage_unordered_access_views(executor, stage, count, targets, buffers);
}

} // namespace ironfern
