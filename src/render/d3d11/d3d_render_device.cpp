/*
 * Builds, rebuilds and tears down a Direct3D 11 device together with its adapter, fullscreen
 * output, vendor stereo state, immediate executor and job merger. The constructor makes the
 * factory and the resource manager. After that initialize picks an adapter and output, lets go of
 * what was made on the previous device and creates the new one, so it can run more than once.
 * Executor, swap chains and contexts go before the device they came from, there and in the
 * destructor. The queries at the end answer from this state: instance_pass serves the two
 * instancing methods, and the vendor state decides which stereo modes and capabilities are
 * offered.
 */
#include "render/d3d11/d3d_render_device.h"

#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/d3d11/render_job_merger.h"

#include "foundation/fatal_error.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "platform/vulkan/render_device_choice.h"
#include "render/draw_record.h"
#include "render/render_variable.h"
#include "render/shader_program_desc.h"

#include <cstddef>
#include <cstring>

#include <utility>

namespace ironfern {

namespace d3d_render_device_detail {

const char CATEGORY[] = "D3DRenderDevice";

// Best first: the device is made at the first level the adapter reaches.
const D3D_FEATURE_LEVEL k_feature_levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                              D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3};

// The variable the table declares under that name, or null: capabilities are only written, never declared here.
RenderVariable *declared(RenderVariableTable &table, const char *name)
{
    return table.find(IdString32(name).id);
}

// A name the table does not declare is passed over silently.
void set_declared_bool(RenderVariableTable &table, const char *name, bool value)
{
    if (RenderVariable *variable = declared(table, name))
        variable->set_bool(value);
}

} // namespace d3d_render_device_detail

namespace dd = d3d_render_device_detail;

// The cases are the numeric values of D3D_FEATURE_LEVEL, which grow with capability: 0xA100 gives
// DX10_1 and 0xB000 gives DX11_0.
const char *feature_level_name(u32 level)
{
    switch (level) {
    case 0x9100:
        return "DX9_1";
    case 0x9200:
        return "DX9_2";
    case 0x9300:
        return "DX9_3";
    case 0xA000:
        return "DX10_0";
    case 0xA100:
        return "DX10_1";
    case 0xB000:
        return "DX11_0";
    case 0xB100:
        return "DX11_1";
    default:
        return "";
    }
}

D3DRenderDevice::D3DRenderDevice(JobManager *job_manager)
    : m_allocator("D3DRenderDevice", *default_allocator(), 1), m_job_manager(job_manager),
      m_free_fence_slots(m_allocator), m_fence_queries(m_allocator), m_idle_deferred_contexts(m_allocator),
      m_sorted_entries(m_allocator), m_swap_chains(m_allocator)
{
    // The manager receives a device that is still under construction: m_device and the immediate
    // context are null until initialize has run.
    m_resource_manager = m_allocator.make_new<D3DResourceManager>(*this, m_allocator);
    // A missing factory is not an error yet: initialize reports it, and a device that is never initialised needs none.
    // The factory's kind (the CPU or the Vulkan device) decides the device's: it is made on one of its adapters.
    create_render_factory(m_factory.out(), nullptr);
    // Kept because initialize makes its vendor calls for multi-GPU and stereo only when the
    // library started.
    m_nvapi_available = NvAPI_Initialize() == NVAPI_OK;
    clear_nvidia_state();
}

D3DRenderDevice::~D3DRenderDevice()
{
    destroy_merger();
    destroy_all_swap_chains();
    m_swap_chains.set_capacity(0);
    // The wait has to come while the immediate context is alive, since Direct3D 11 answers queries
    // through a context.
    wait_for_fence_queries();
    release_nvidia_state();
    for (ID3D11DeviceContext *context : m_idle_deferred_contexts)
        context->Release();
    m_idle_deferred_contexts.clear();
    // The executor was built with a reference to the resource manager, so it goes before the
    // manager does.
    m_allocator.make_delete(m_immediate_executor);
    m_immediate_executor = nullptr;
    if (m_immediate_context) {
        // ClearState drops the references the context holds on bound objects, and Flush submits
        // what is pending. Direct3D 11 defers the destruction of objects, so without these two
        // calls some could linger after their last owner lets go.
        m_immediate_context->ClearState();
        m_immediate_context->Flush();
    }
    m_allocator.make_delete(m_resource_manager);
    m_resource_manager = nullptr;
    m_idle_deferred_contexts.set_capacity(0);
    m_sorted_entries.set_capacity(0);
    m_fence_queries.set_capacity(0);
    m_free_fence_slots.set_capacity(0);
    m_debug.reset();
    m_immediate_context.reset();
    m_device.reset();
    // The adapter and output are kept for the device's lifetime; the factory that enumerated them goes last.
    m_output.reset();
    m_adapter.reset();
    m_factory.reset();
}

// Forgets the handles without destroying them, so live ones must go through release_nvidia_state.
void D3DRenderDevice::clear_nvidia_state() { m_nvidia = NvidiaState{}; }

// Null handles are skipped and the state is cleared at the end, so a second call, or one without
// vendor support, does nothing.
void D3DRenderDevice::release_nvidia_state()
{
    if (m_nvidia.stereo_handle)
        NvAPI_Stereo_DestroyHandle(m_nvidia.stereo_handle);
    if (m_nvidia.multi_gpu_device)
        m_nvidia.multi_gpu_device->Destroy();
    clear_nvidia_state();
}

// Forgets the previous adapter and output first, so choose_output starts from no output and index
// 0. On success m_adapter and m_adapter_desc describe the same adapter.
bool D3DRenderDevice::choose_adapter(const RenderDeviceSettings &settings)
{
    m_adapter.reset();
    m_output.reset();
    m_output_index = 0;
    if (!m_factory) {
        log_error(dd::CATEGORY, "No DXGI factory: the graphics system could not be reached");
        return false;
    }
    u32 counted = 0;
    OwnedInterface<IDXGIAdapter> candidate;
    for (UINT i = 0; m_factory->EnumAdapters(i, candidate.out()) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC desc;
        // An adapter without a readable description is not counted. If the one at DXGI index 1
        // fails here, "adapter_index" 1 selects the one at DXGI index 2.
        if (!candidate || FAILED(candidate->GetDesc(&desc)))
            continue;
        // The sign is tested before the cast, as -1 would otherwise turn into 4294967295. A
        // negative index matches nothing, and the loop then only counts adapters for the message
        // below.
        if (settings.adapter_index >= 0 && counted == u32(settings.adapter_index)) {
            m_adapter = std::move(candidate);
            m_adapter_desc = desc;
            return true;
        }
        ++counted;
    }
    candidate.reset();
    log_error(dd::CATEGORY, format_message("\"adapter_index\" %d names no display adapter (%u found)",
                                           settings.adapter_index, counted));
    return false;
}

// Needs the adapter that choose_adapter found. A negative index, or one past the last output,
// leaves m_output null and m_output_index 0, and initialize carries on regardless.
void D3DRenderDevice::choose_output(const RenderDeviceSettings &settings)
{
    if (settings.fullscreen_output < 0)
        return;
    OwnedInterface<IDXGIOutput> output;
    for (UINT i = 0; m_adapter->EnumOutputs(i, output.out()) != DXGI_ERROR_NOT_FOUND; ++i) {
        if (output && i == u32(settings.fullscreen_output)) {
            m_output = std::move(output);
            m_output_index = i;
            return;
        }
    }
}

// Runs before the device is created; the answer is used afterwards by enable_nvidia_features.
// False means no two-GPU device will be asked for. out_sli_gpus can still be 1 in that case, and
// it later serves only the error message.
bool D3DRenderDevice::prepare_vr_sli(const RenderDeviceSettings &settings, u32 &out_sli_gpus)
{
    out_sli_gpus = 0;
    if (!m_nvapi_available || !settings.disable_implicit_sli)
        return false;
    NV_MULTIGPU_CAPS caps{};
    if (NvAPI_D3D11_MultiGPU_GetCaps(&caps) != NVAPI_OK)
        return false;
    out_sli_gpus = caps.nSLIGPUs;
    // The && keeps the multi-GPU mode from being switched on for a single GPU.
    return caps.nSLIGPUs > 1 && NvAPI_D3D11_MultiGPU_Init(true) == NVAPI_OK;
}

// Fills the vendor state for the new device in steps, where an early return leaves the later
// features off. The clear at the top loses no handle, because initialize has already released the
// old ones.
void D3DRenderDevice::enable_nvidia_features(bool vr_sli_wanted, u32 sli_gpus)
{
    clear_nvidia_state();
    std::uint8_t stereo_on = 0;
    if (NvAPI_Stereo_IsEnabled(&stereo_on) == NVAPI_OK && stereo_on &&
        NvAPI_Stereo_CreateHandleFromIUnknown(m_device.get(), &m_nvidia.stereo_handle) != NVAPI_OK) {
        // Whatever the failed call left in the handle must not reach NvAPI_Stereo_DestroyHandle
        // later.
        clear_nvidia_state();
        return;
    }
    NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS params{};
    params.version = NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS_VER1;
    if (NvAPI_D3D_QuerySinglePassStereoSupport(m_device.get(), &params) != NVAPI_OK)
        return;
    if (vr_sli_wanted) {
        std::uint32_t version = 0;
        const NvAPI_Status status = NvAPI_D3D11_CreateMultiGPUDevice(m_device.get(), NV_MULTI_GPU_DEVICE_VERSION,
                                                                     &version, &m_nvidia.multi_gpu_device, 2);
        if (status != NVAPI_OK) {
            // Nulled so that set_stereo_mode refuses mode 3 and the release skips it. Returning
            // here also leaves single_pass_stereo false, while a stereo handle made above is kept.
            m_nvidia.multi_gpu_device = nullptr;
            log_error(dd::CATEGORY,
                      format_message("NvAPI_D3D11_CreateMultiGPUDevice failed, status code is %d, nSLIGPUS = %d",
                                     int(status), int(sli_gpus)));
            return;
        }
    }
    m_nvidia.single_pass_stereo = (params.bSinglePassStereoSupported & 1) != 0;
}

bool D3DRenderDevice::initialize(const RenderDeviceSettings &settings)
{
    m_vsync = settings.vsync;
    // The adapter is chosen before anything is torn down, so a bad index returns with the old
    // device and executor still in place.
    if (!choose_adapter(settings))
        return false;
    choose_output(settings);

    u32 sli_gpus = 0;
    const bool vr_sli_wanted = prepare_vr_sli(settings, sli_gpus);

    // The vendor handles belong to the device about to be replaced.
    release_nvidia_state();
    // The merger, swap chains and executor all work with the old device or its context, so they go
    // before either is reset.
    destroy_merger();
    destroy_all_swap_chains();
    m_allocator.make_delete(m_immediate_executor);
    m_immediate_executor = nullptr;
    // Deferred contexts belong to the device about to be replaced.
    for (ID3D11DeviceContext *context : m_idle_deferred_contexts)
        context->Release();
    m_idle_deferred_contexts.clear();
    m_debug.reset();
    m_immediate_context.reset();
    m_device.reset();
    D3D_FEATURE_LEVEL obtained{};
    const UINT flags = settings.d3d_debug ? D3D11_CREATE_DEVICE_DEBUG : 0;
    const HRESULT created =
        create_render_device(m_adapter.get(), flags, dd::k_feature_levels,
                             sizeof dd::k_feature_levels / sizeof dd::k_feature_levels[0], m_device.out(), &obtained,
                             m_immediate_context.out(), nullptr);
    // From here a failure leaves device, context, executor and merger null.
    if (FAILED(created)) {
        log_error(dd::CATEGORY, format_message("D3D11CreateDevice failed with 0x%08x", unsigned(created)));
        return false;
    }
    m_feature_level = obtained;
    // Levels compare as plain numbers: a minimum of 0xB000 refuses an adapter that reached 0xA100.
    if (i32(m_feature_level) < settings.minimum_feature_level) {
        const char *message = format_message("Requires a graphics card that supports at least feature level: %s",
                                             feature_level_name(u32(settings.minimum_feature_level)));
        fatal_error(message);
    }

    m_sample_count = u32(settings.sample_count);
    m_sample_quality = u32(settings.sample_quality);
    if (m_nvapi_available)
        enable_nvidia_features(vr_sli_wanted, sli_gpus);
    if (settings.d3d_debug)
        m_device->QueryInterface(m_debug.out());
    // Made last, when the device, its context and the vendor state are complete.
    m_immediate_executor = m_allocator.make_new<D3DContextExecutor>(*this, *m_resource_manager, m_allocator);
    m_immediate_executor->set_context(m_immediate_context.get());
    m_merger = m_allocator.make_new<RenderJobMerger>(*this, m_allocator,
                                                     m_job_manager ? m_job_manager->thread_pool() : nullptr);
    return true;
}

// Leaves the device, its context and the executor alive; the destructor or the next initialize
// drops those.
void D3DRenderDevice::shutdown()
{
    destroy_merger();
    destroy_all_swap_chains();
}

// Called by shutdown, initialize and the destructor, so the pointer is nulled to keep a later call
// from deleting the same merger again.
void D3DRenderDevice::destroy_merger()
{
    m_allocator.make_delete(m_merger);
    m_merger = nullptr;
}

// Each link may be missing: the shader, the pass its key selects, or the pass's program. Any gap
// gives null, which both callers treat as nothing to do.
const ShaderPassDesc *D3DRenderDevice::instance_pass(u32 shader_handle, u64 sort_key) const
{
    const D3DShader *shader = m_resource_manager->shader(shader_handle);
    const D3DShaderPass *pass = shader ? shader->pass_for_key(sort_key) : nullptr;
    return pass && pass->program ? pass->program->instance_pass : nullptr;
}

ShaderInstanceInfo D3DRenderDevice::shader_variable_info(u32 shader_handle, u64 sort_key) const
{
    const ShaderPassDesc *pass = instance_pass(shader_handle, sort_key);
    if (!pass)
        return {0, 0, nullptr};
    // The variable table is handed out by address from the pass's description, so the result must
    // not outlive the shader.
    return {pass->instance_variables.size(), pass->instance_stride, pass->instance_variables.data()};
}

void D3DRenderDevice::write_shader_constants(const InstanceConstantsRecord &record) const
{
    const ShaderPassDesc *pass = instance_pass(record.shader_handle, record.sort_key);
    if (!pass || !record.payload || record.payload_size < DrawRecord::HEADER_SIZE)
        return;
    u32 constants;
    // The bytes are copied out because the payload need not be aligned for a DrawRecord. Offset 0
    // means the job has no constants of its own.
    std::memcpy(&constants, record.payload + offsetof(DrawRecord, constants_offset), 4);
    if (constants == 0)
        return;
    // The sum is taken in 64 bits so that a huge offset cannot wrap back into the payload. With
    // constants at 64 and a payload of 96 bytes, offset 16 writes bytes 80 to 83, while offset 32
    // would end at 100 and is skipped.
    const auto put = [&](u32 offset, const void *value) {
        const u64 at = u64(constants) + offset;
        if (at + 4 <= record.payload_size)
            std::memcpy(record.payload + at, value, 4);
    };
    put(pass->buffer_handle_offset, &record.buffer_handle);
    // A float holds whole numbers exactly up to 16777216; larger element indices may be rounded.
    const f32 first = f32(record.first_element);
    for (u32 offset : pass->first_element_offsets) {
        // 0xffffffff ends the list early; entries after it are not read.
        if (offset == 0xffffffffu)
            break;
        put(offset, &first);
    }
}

// Modes other than 2 and 3 are stored without a check.
bool D3DRenderDevice::set_stereo_mode(u32 mode)
{
    if (mode == 2 && !m_nvidia.single_pass_stereo)
        return false;
    if (mode == 3 && !m_nvidia.multi_gpu_device)
        return false;
    m_stereo_mode = mode;
    return true;
}

void D3DRenderDevice::set_vsync(i32, bool vsync) { m_vsync = vsync; }

// Belongs after initialize, which sets the level and the vendor state. The level is written only
// over an empty text, so a configured one wins, whereas the three flags are overwritten on every
// call.
void D3DRenderDevice::export_settings(RenderVariableTable &caps, RenderVariableTable &, RenderVariableTable &)
{
    if (RenderVariable *level = dd::declared(caps, "feature_level"); level && level->c_str()[0] == 0)
        level->set_string(feature_level_name(m_feature_level));
    dd::set_declared_bool(caps, "nv_stereo", m_nvidia.stereo_handle != nullptr);
    dd::set_declared_bool(caps, "nv_single_pass_stereo", m_nvidia.single_pass_stereo);
    dd::set_declared_bool(caps, "nv_vr_sli", m_nvidia.multi_gpu_device != nullptr);
}

OwnedInterface<IDXGIOutput> D3DRenderDevice::output_at(u32 index) const
{
    OwnedInterface<IDXGIOutput> output;
    // Anything but S_OK empties the holder, so callers need to test only for an empty result.
    if (m_adapter && m_adapter->EnumOutputs(index, output.out()) != S_OK)
        output.reset();
    return output;
}

} // namespace ironfern
