/*
 * Creates the shaders, input layouts and state objects of the Vulkan device and releases what they
 * hold. Shader calls go through create_shader, where make_shader_code checks and copies the byte
 * code and builds the module before an object takes ownership of the result. State calls go
 * through create_state with a verdict already worked out from the description. CreateInputLayout
 * matches elements to the inputs of a vertex shader's container. The shared contract is that the
 * out pointer is nulled first, and that a null out pointer means validate only and returns S_FALSE
 * on success.
 */
#include "platform/vulkan/vulkan_pipeline_objects.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/d3d11/pipeline_rules.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_draw_state.h"
#include "platform/vulkan/vulkan_formats.h"
#include "platform/vulkan/vulkan_state_translation.h"

#include <atomic>
#include <strings.h>
#include <type_traits>

namespace ironfern {

// Counting starts at 1, so no part gets the 0 that an unfilled VulkanShaderCode carries. The
// counter is atomic because parts may be created on several threads at once.
std::uint64_t vulkan_next_part_id()
{
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

// Each member is tested, so code that was only partly filled can be released as well. The reset at
// the end makes a second call do nothing.
void vulkan_release_shader_code(VulkanDevice &device, VulkanShaderCode &code)
{
    // A pipeline keeps what it needs of a module: the module may go at once.
    if (code.module)
        vkDestroyShaderModule(device.vk(), code.module, nullptr);
    if (code.container)
        device.allocator().make_delete(code.container);
    if (code.bytes)
        device.allocator().deallocate(code.bytes);
    code = {};
}

// With a draw state the sampler is handed over, since recorded work may still refer to it; without
// one it is destroyed at once.
void vulkan_retire_sampler(VulkanDevice &device, VkSampler sampler)
{
    if (VulkanDrawState *draws = device.draw_state())
        draws->retire_sampler(sampler);
    else
        vkDestroySampler(device.vk(), sampler, nullptr);
}

// The argument is only known as a device child, so each shader class is tried by exact type;
// anything else gives null. The pointer returned is to a member of the shader and lasts no longer
// than the shader does.
const VulkanShaderCode *vulkan_shader_code(ID3D11DeviceChild *shader)
{
    if (!shader)
        return nullptr;
    if (auto *s = vulkan_exact<VulkanVertexShader>(shader))
        return &s->code;
    if (auto *s = vulkan_exact<VulkanPixelShader>(shader))
        return &s->code;
    if (auto *s = vulkan_exact<VulkanComputeShader>(shader))
        return &s->code;
    if (auto *s = vulkan_exact<VulkanGeometryShader>(shader))
        return &s->code;
    if (auto *s = vulkan_exact<VulkanHullShader>(shader))
        return &s->code;
    if (auto *s = vulkan_exact<VulkanDomainShader>(shader))
        return &s->code;
    return nullptr;
}

// Runs before the base destructor, while m_device can still be used. `sampler` stays null for the
// other three kinds of state, which then have nothing to retire.
template <class Interface, class Desc> VulkanState<Interface, Desc>::~VulkanState()
{
    if (sampler)
        vulkan_retire_sampler(this->m_device, sampler);
}

// The destructor is defined in this source file and not in the header, so the four kinds are
// instantiated here for other files to link against.
template class VulkanState<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>;
template class VulkanState<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>;
template class VulkanState<ID3D11BlendState, D3D11_BLEND_DESC>;
template class VulkanState<ID3D11SamplerState, D3D11_SAMPLER_DESC>;

namespace {

// Reads and copies a container for a shader of `stage`; E_INVALIDARG for any other byte code.
HRESULT make_shader_code(VulkanDevice &device, const char *call, const void *bytecode, SIZE_T size, ShaderStage stage,
                         VulkanShaderCode *out)
{
    *out = {};
    if (device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    if (!bytecode || size == 0) {
        device.refuse(call, E_INVALIDARG, "no byte code");
        return E_INVALIDARG;
    }
    Allocator &allocator = device.allocator();
    // This first parse reads the caller's memory, so bad byte code is refused before anything is
    // copied. From here each failing path has to delete the container.
    auto *container = allocator.make_new<ShaderContainer>();
    const char *error = nullptr;
    if (!read_shader_container(bytecode, size, container, &error)) {
        allocator.make_delete(container);
        device.refuse(call, E_INVALIDARG,
                      format_message("byte code is not a shader container for the Vulkan device: %s", error));
        return E_INVALIDARG;
    }
    // The name needs room for its terminator in the 64-byte array: 63 characters pass, 64 are
    // refused.
    if (container->stage != stage || container->entry_point_length >= sizeof out->entry_point) {
        // Saved because the message needs the stage after the container is deleted.
        const ShaderStage made = container->stage;
        allocator.make_delete(container);
        device.refuse(
            call, E_INVALIDARG,
            format_message("a %s shader's byte code, or an entry point of 64 bytes or more", shader_stage_name(made)));
        return E_INVALIDARG;
    }
    // Words are copied to a block of their own: Vulkan takes them aligned, and the container keeps pointing into it.
    MemoryBlock block = allocator.allocate(size, 16);
    if (!block.pointer) {
        allocator.make_delete(container);
        return E_OUTOFMEMORY;
    }
    std::memcpy(block.pointer, bytecode, size);
    // Parsing the copy makes the container's pointers lead into memory the shader owns; those from
    // the first parse would dangle once the caller frees its byte code.
    read_shader_container(block.pointer, size, container, &error);
    out->container = container;
    out->bytes = static_cast<std::uint8_t *>(block.pointer);
    // No terminator is copied: `*out = {}` zeroed the array and the length check left at least one
    // zero at the end.
    std::memcpy(out->entry_point, container->entry_point, container->entry_point_length);
    // codeSize is in bytes while the container counts 32-bit words: 300 words give 1200.
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                  std::size_t(container->word_count) * 4,
                                  reinterpret_cast<const std::uint32_t *>(container->words)};
    const VkResult result = vkCreateShaderModule(device.vk(), &info, nullptr, &out->module);
    if (result != VK_SUCCESS) {
        // The container and the copied bytes already belong to `out`, so this one call frees both.
        vulkan_release_shader_code(device, *out);
        return device.fail(call, result);
    }
    out->id = vulkan_next_part_id();
    return S_OK;
}

template <class Shader, class Interface>
HRESULT create_shader(VulkanDevice &device, const char *call, CpuObjectKind kind, ShaderStage stage,
                      const void *bytecode, SIZE_T size, Interface **out)
{
    if (out)
        *out = nullptr;
    // The code is built in full even when `out` is null, so a validating caller gets the same
    // errors as a creating one, module creation included.
    VulkanShaderCode code;
    const HRESULT result = make_shader_code(device, call, bytecode, size, stage, &code);
    if (result != S_OK)
        return result;
    if (!out) {
        vulkan_release_shader_code(device, code);
        return S_FALSE;
    }
    *out = device.allocator().make_new<Shader>(device, kind, size, code);
    return S_OK;
}

// The shader's semantic is compared by length, not by terminator. The equal-length test keeps
// "TEX" from matching "TEXCOORD", and case is ignored, so "Position" matches "POSITION".
bool same_semantic(const ShaderSignatureElement &input, const D3D11_INPUT_ELEMENT_DESC &element)
{
    return element.SemanticIndex == input.semantic_index &&
           std::strlen(element.SemanticName) == input.semantic_length &&
           strncasecmp(element.SemanticName, input.semantic, input.semantic_length) == 0;
}

// `desc` is dereferenced only after the verdict has passed, so a refused description is not read
// here.
template <class State, class Interface, class Desc>
HRESULT create_state(VulkanDevice &device, const char *call, CpuObjectKind kind, const Desc *desc,
                     CreationVerdict verdict, Interface **out)
{
    if (out)
        *out = nullptr;
    if (device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    if (verdict.result != S_OK) {
        device.refuse(call, verdict.result, verdict.reason);
        return verdict.result;
    }
    if (!out)
        return S_FALSE;
    State *state = device.allocator().make_new<State>(device, kind, *desc);
    // Decided at compile time: vulkan_sampler takes a sampler description, so this branch must not
    // be compiled for the other states.
    if constexpr (std::is_same_v<Desc, D3D11_SAMPLER_DESC>) {
        const VkSamplerCreateInfo info = vulkan_sampler(*desc);
        const VkResult result = vkCreateSampler(device.vk(), &info, nullptr, &state->sampler);
        if (result != VK_SUCCESS) {
            // The handle is cleared first because Release drops the only reference and runs the
            // destructor, which would otherwise retire a sampler that was not created.
            state->sampler = VK_NULL_HANDLE;
            state->Release();
            return device.fail(call, result);
        }
    }
    *out = state;
    return S_OK;
}

} // namespace

// Like the other shader calls below, this ignores the class linkage argument and only names the
// stage the byte code must have.
HRESULT VulkanDevice::CreateVertexShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11VertexShader **out)
{
    return create_shader<VulkanVertexShader>(*this, "CreateVertexShader", CpuObjectKind::vertex_shader,
                                             ShaderStage::vertex, b, n, out);
}
HRESULT VulkanDevice::CreateHullShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11HullShader **out)
{
    return create_shader<VulkanHullShader>(*this, "CreateHullShader", CpuObjectKind::hull_shader, ShaderStage::hull, b,
                                           n, out);
}
HRESULT VulkanDevice::CreateDomainShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11DomainShader **out)
{
    return create_shader<VulkanDomainShader>(*this, "CreateDomainShader", CpuObjectKind::domain_shader,
                                             ShaderStage::domain, b, n, out);
}
HRESULT VulkanDevice::CreateGeometryShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11GeometryShader **out)
{
    return create_shader<VulkanGeometryShader>(*this, "CreateGeometryShader", CpuObjectKind::geometry_shader,
                                               ShaderStage::geometry, b, n, out);
}
HRESULT VulkanDevice::CreateGeometryShaderWithStreamOutput(const void *, SIZE_T, const D3D11_SO_DECLARATION_ENTRY *,
                                                           UINT, const UINT *, UINT, UINT, ID3D11ClassLinkage *,
                                                           ID3D11GeometryShader **out)
{
    if (out)
        *out = nullptr;
    refuse("CreateGeometryShaderWithStreamOutput", E_NOTIMPL, "stream output is not offered by the Vulkan device");
    return E_NOTIMPL;
}
HRESULT VulkanDevice::CreatePixelShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11PixelShader **out)
{
    return create_shader<VulkanPixelShader>(*this, "CreatePixelShader", CpuObjectKind::pixel_shader, ShaderStage::pixel,
                                            b, n, out);
}
HRESULT VulkanDevice::CreateComputeShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11ComputeShader **out)
{
    return create_shader<VulkanComputeShader>(*this, "CreateComputeShader", CpuObjectKind::compute_shader,
                                              ShaderStage::compute, b, n, out);
}

// Checks the elements by the D3D11 rules first, then opens the byte code as a vertex shader
// container and builds one attribute per shader input. `vs` is a temporary that must be deleted on
// each way out; the layout keeps none of it.
HRESULT VulkanDevice::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count, const void *bytecode,
                                        SIZE_T size, ID3D11InputLayout **out)
{
    const char *call = "CreateInputLayout";
    if (out)
        *out = nullptr;
    if (m_removed)
        return DXGI_ERROR_DEVICE_REMOVED;
    ShaderBytecodeInfo opaque;
    read_shader_bytecode(bytecode, size, &opaque);
    const CreationVerdict verdict = check_input_layout(elements, count, opaque);
    if (verdict.result != S_OK) {
        refuse(call, verdict.result, verdict.reason);
        return verdict.result;
    }
    auto *vs = m_allocator.make_new<ShaderContainer>();
    const char *error = nullptr;
    if (!read_shader_container(bytecode, size, vs, &error) || vs->stage != ShaderStage::vertex) {
        m_allocator.make_delete(vs);
        refuse(call, E_INVALIDARG, "the byte code is not a vertex shader's container");
        return E_INVALIDARG;
    }
    std::uint32_t offsets[D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT];
    // An element may ask to be placed right after the one before it
    // (D3D11_APPEND_ALIGNED_ELEMENT), so offsets are resolved over the whole list, including
    // elements the shader does not read.
    resolve_input_offsets(elements, count, offsets);
    VulkanVertexInput made;
    // Each input the shader reads is fed by the element of its semantic; elements it does not read are skipped.
    for (std::uint32_t k = 0; k < vs->input_count; ++k) {
        const ShaderSignatureElement &input = vs->inputs[k];
        // `count` stands for "not found" and also keeps the search going, so the first matching
        // element wins.
        UINT found = count;
        for (UINT i = 0; i < count && found == count; ++i)
            if (same_semantic(input, elements[i]))
                found = i;
        if (found == count) {
            // The message reads the semantic through `vs`, so `vs` is deleted only afterwards.
            refuse(call, E_INVALIDARG,
                   format_message("no element feeds the vertex shader's input %.*s%u", int(input.semantic_length),
                                  input.semantic, unsigned(input.semantic_index)));
            m_allocator.make_delete(vs);
            return E_INVALIDARG;
        }
        const D3D11_INPUT_ELEMENT_DESC &e = elements[found];
        const bool per_instance = e.InputSlotClass == D3D11_INPUT_PER_INSTANCE_DATA;
        made.attributes[made.count++] = {input.location,          e.InputSlot,  offsets[found],
                                         vulkan_format(e.Format), per_instance, e.InstanceDataStepRate};
        // Elements that share a slot write the same entry, and the last one written stays. Slots
        // that feed no input keep false and 0.
        made.slot_per_instance[e.InputSlot] = per_instance;
        made.slot_step_rate[e.InputSlot] = e.InstanceDataStepRate;
    }
    m_allocator.make_delete(vs);
    // Checked after matching, so an element without a Vulkan format causes a refusal only when the
    // shader reads it.
    for (std::uint32_t i = 0; i < made.count; ++i)
        if (made.attributes[i].format == VK_FORMAT_UNDEFINED) {
            refuse(call, E_INVALIDARG, "an element's format has no Vulkan vertex format");
            return E_INVALIDARG;
        }
    if (!out)
        return S_FALSE;
    // The size accounted is that of the caller's whole element array, not of the matched
    // attributes: with 64-bit pointers an element takes 32 bytes, so three count as 96.
    auto *layout = m_allocator.make_new<VulkanInputLayout>(*this, std::uint64_t(count) * sizeof *elements, made);
    *out = layout;
    return S_OK;
}

// The verdict is an argument, so the description is checked before create_state runs and looks at
// whether the device was removed. The same holds for the three calls below.
HRESULT VulkanDevice::CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **out)
{
    return create_state<VulkanRasterizerState>(*this, "CreateRasterizerState", CpuObjectKind::rasterizer_state, desc,
                                               check_rasterizer_state(desc), out);
}
HRESULT VulkanDevice::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc, ID3D11DepthStencilState **out)
{
    return create_state<VulkanDepthStencilState>(*this, "CreateDepthStencilState", CpuObjectKind::depth_stencil_state,
                                                 desc, check_depth_stencil_state(desc), out);
}
HRESULT VulkanDevice::CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **out)
{
    return create_state<VulkanBlendState>(*this, "CreateBlendState", CpuObjectKind::blend_state, desc,
                                          check_blend_state(desc), out);
}
// The only state call that makes a Vulkan object right away, so it can also fail with an error
// from vkCreateSampler.
HRESULT VulkanDevice::CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out)
{
    return create_state<VulkanSamplerState>(*this, "CreateSamplerState", CpuObjectKind::sampler_state, desc,
                                            check_sampler_state(desc), out);
}

} // namespace ironfern
