// The render device that draws through the Direct3D 11-shaped API (platform/d3d11): it owns the DXGI factory, the
// chosen adapter and fullscreen output, the Direct3D device with its immediate context, the optional debug
// interface and the vendor stereo and multi-GPU state, and publishes the capabilities the render configuration
// reads, and its resource manager, which executes resource contexts. The render interface builds it and calls it on
// the renderer thread only.
// Failures: initialize answers false (no factory, no adapter of that index, device creation refused) with the
// reason logged under "D3DRenderDevice"; a feature level below the settings' minimum ends the process through
// fatal_error. Swap-chain creation answers -1 (logged) when DXGI refuses the chain or the window functions give no
// native window; every other swap-chain operation acts on the records of its window or index only and does nothing
// without one. Dispatch before initialize executes nothing; a deferred context or command list the device refuses
// sends that work to the immediate context instead (with a warning), so nothing of a frame is lost. A fence,
// a read-back or a target write the device cannot carry out (no query, a refused staging texture, a bad mip) fails
// alone, with a warning, and leaves the caller's memory untouched.
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "platform/nvapi/nvapi.h"
#include "render/d3d11/owned_interface.h"
#include "render/d3d11/shader_instance_info.h"
#include "render/d3d11/swap_chain_record.h"
#include "render/d3d11/swap_chain_window.h"
#include "render/render_device.h"

namespace ironfern {

class D3DContextExecutor;
class D3DResourceManager;
class IDXGISwapChain;
class JobManager;
class RenderJobMerger;
struct ShaderPassDesc;

// "DX9_1" ... "DX11_1" for the seven levels the device knows, "" for any other value.
const char *feature_level_name(u32 level);

class D3DRenderDevice : public RenderDevice {
public:
    // Creates the factory and tries the vendor library; neither failing stops construction.
    explicit D3DRenderDevice(JobManager *job_manager);
    // Waits for every GPU fence, then lets go of everything in the reverse order of making it.
    ~D3DRenderDevice() override;

    bool initialize(const RenderDeviceSettings &settings) override;
    void shutdown() override;
    // Presents with the device's vsync; an occluded chain only tests (DXGI_PRESENT_TEST) until DXGI stops
    // reporting occlusion, and the immediate executor's transient rings are rewound only after a shown frame.
    void present(i32 swap_chain) override;
    // 2 (single-pass stereo) needs the vendor's support, 3 (VR over two GPUs) the multi-GPU device; a refused mode
    // leaves the current one.
    bool set_stereo_mode(u32 mode) override;
    // A chain over the window's client area with its back-buffer target (and the targets sized from it), presented
    // once; the lowest free slot is reused. -1 on failure, with nothing kept.
    i32 create_swap_chain(Window *window, bool fullscreen) override;
    void destroy_swap_chain(i32 swap_chain) override;
    i32 find_swap_chain(Window *window) override;
    // New buffers of that size (count and format kept); the targets sized from the chain are made again.
    void resize_swap_chain(Window *window, u32 width, u32 height) override;
    // Windowed to fullscreen on the device's output at the window's client size, or back.
    void change_display_mode(Window *window) override;
    // Fullscreen on output `output` (an index past the last keeps the device's output), or windowed; a chain
    // already in the requested state on that output is left alone.
    void set_fullscreen(Window *window, bool fullscreen, u32 output) override;
    void resize_window(Window *window, u32 width, u32 height) override;
    // One flag for every swap chain; the index is not read.
    void set_vsync(i32 swap_chain, bool vsync) override;
    // Copies mip `mip` of slice `slice` of a render target into `destination`, rows packed; 8-bit RGBA arrives
    // BGRA unless `keep_order`. Refused (nothing written): an unknown target, a bad mip or slice, a multisampled
    // target, or `size` below the pixels' bytes. The last word is not read.
    void read_back(RenderResource *target, void *destination, u32 size, u32 keep_order, u32 mip, u32 slice,
                   u32 unused) override;
    // The same into a block of exactly the pixels' bytes from `allocator`, stored in *out (the caller owns it);
    // *out is null when the read-back is refused. The last word is not read.
    void allocate_and_read_back(RenderResource *target, Allocator &allocator, void **out, u32 keep_order, u32 mip,
                                u32 slice, u32 unused) override;
    // Executes each context's packets in order through the resource manager.
    void execute_resource_contexts(u32 count, RenderResourceContext **contexts, u32 options) override;
    // Gathers and sorts the contexts' entries, lets the merger fold mergeable render jobs into instanced ones and
    // executes the sorted list on the immediate context, or, when the render cap
    // "use_deferred_contexts" is true, in chunks recorded on deferred contexts by "parallel_dispatch_job" jobs and
    // executed in list order. The option word is not read.
    void dispatch(u32 count, RenderContext **contexts, u32 options) override;
    // Writes "feature_level" (only while its text is empty), "nv_stereo", "nv_single_pass_stereo" and "nv_vr_sli"
    // into the capabilities the table declares; declares nothing new. The other two tables are not touched.
    void export_settings(RenderVariableTable &caps, RenderVariableTable &settings,
                         RenderVariableTable &third) override;
    // The merge description of the pass that sort_key selects of the shader (pass number in bits 52-54 for a shader
    // of key mode 1, else bits 0-2; pass p is the shader's pass p - 1): its variable table and instance stride, all
    // zero when the shader or the pass is unknown. Any thread; reads only.
    using RenderDevice::shader_variable_info;
    ShaderInstanceInfo shader_variable_info(u32 shader_handle, u64 sort_key) const;
    // Writes the buffer handle at the pass's handle offset of the job's constants and the first element, as a float,
    // at each of its first-element offsets; a job without constants of its own, or an offset past the payload, is
    // left alone. Any thread; writes only the payload.
    using RenderDevice::write_shader_constants;
    void write_shader_constants(const InstanceConstantsRecord &record) const;
    // The description behind the two above (the pass's program links it when the shader is built), or null.
    const ShaderPassDesc *instance_pass(u32 shader_handle, u64 sort_key) const;
    // Made by initialize (on the job manager's pool, or running its tasks itself without one), gone after shutdown.
    RenderJobMerger *merger() const { return m_merger; }

    // A point the GPU will pass; 0xffffffff when no query could be made (it reads as passed).
    u32 insert_gpu_fence() override;
    // True once, when the GPU has passed the fence; afterwards its slot may be handed out again. A value never
    // handed out (or already answered) reads as passed, with a warning.
    bool gpu_fence_done(u32 fence) override;

    // Frame pacing for the render interface: a new ended event query in *out (null when none could be made), and
    // the wait for one (spinning until the GPU has passed it), which releases it.
    void issue_event_query(ID3D11Query **out);
    void wait_and_release_query(ID3D11Query *query);
    void *issue_frame_query() override;
    void wait_frame_query(void *query) override;
    // Replaces mip 0 of slice 0 of a render target with `pixels` (tightly packed rows of the description's width).
    // 8-bit RGBA pixels are handed over BGRA and swizzled in place, so the caller's buffer is RGBA afterwards.
    void write_render_target(const RenderResource &target, void *pixels);

    // The DXGI swap chain of the first record of `window`, or null.
    IDXGISwapChain *find_dxgi_swap_chain(Window *window) const;
    // The record of an index, or null past the table.
    SwapChainRecord *swap_chain_at(i32 index);
    bool swap_chain_occluded(i32 index) const override;
    u32 swap_chain_slots() const { return m_swap_chains.size(); }
    void set_window_functions(const SwapChainWindowFunctions &functions) { m_window_functions = functions; }
    // The executor of the immediate context; null before initialize.
    D3DContextExecutor *immediate_executor() const { return m_immediate_executor; }
    // The entries of the last dispatch, sorted (and merged); refilled by every dispatch.
    const Array<RenderContextEntry> &sorted_entries() const { return m_sorted_entries; }
    // Deferred contexts kept for later dispatches.
    u32 idle_deferred_contexts() const { return m_idle_deferred_contexts.size(); }

    // Output `index` of the device's adapter with a reference the holder releases; empty past the last output or
    // before initialize. Its description (GetDesc) gives the desktop rectangle.
    OwnedInterface<IDXGIOutput> output_at(u32 index) const;

    ID3D11Device *device() const { return m_device.get(); }
    ID3D11DeviceContext *immediate_context() const { return m_immediate_context.get(); }
    IDXGIAdapter *adapter() const { return m_adapter.get(); }
    const DXGI_ADAPTER_DESC &adapter_desc() const { return m_adapter_desc; }
    // The fullscreen output chosen by initialize, or null when "fullscreen_output" names none.
    IDXGIOutput *output() const { return m_output.get(); }
    u32 output_index() const { return m_output_index; }
    u32 feature_level() const { return m_feature_level; }
    bool vsync() const { return m_vsync; }
    bool nvapi_available() const { return m_nvapi_available; }
    // The render cap "nv_single_pass_stereo": vertex shaders are then made through the vendor library.
    bool single_pass_stereo() const { return m_nvidia.single_pass_stereo; }
    u32 sample_count() const { return m_sample_count; }
    u32 sample_quality() const { return m_sample_quality; }
    ID3D11Debug *debug_interface() const { return m_debug.get(); }
    // The vendor's two-GPU device of the VR SLI mode, or null.
    ID3D11MultiGPUDevice *multi_gpu_device() const { return m_nvidia.multi_gpu_device; }
    D3DResourceManager &resource_manager() { return *m_resource_manager; }

private:
    struct NvidiaState {
        StereoHandle stereo_handle = nullptr;
        ID3D11MultiGPUDevice *multi_gpu_device = nullptr;
        bool single_pass_stereo = false;
    };

    bool choose_adapter(const RenderDeviceSettings &settings);
    void choose_output(const RenderDeviceSettings &settings);
    bool prepare_vr_sli(const RenderDeviceSettings &settings, u32 &out_sli_gpus);
    void enable_nvidia_features(bool vr_sli_wanted, u32 sli_gpus);
    void clear_nvidia_state();
    // Destroys the stereo handle and the multi-GPU device, when there are any.
    void release_nvidia_state();
    void wait_for_fence_queries();
    // Puts the record's swap chain into full screen on the chosen output at its window's client size.
    void enter_fullscreen(SwapChainRecord &record);
    // Spins until the query is signalled; false when the device refuses to answer for it.
    bool wait_for_query(ID3D11Query *query);
    struct ReadBackExtent {
        ID3D11Texture2D *texture = nullptr;
        D3D11_TEXTURE2D_DESC desc{};
        u32 width = 0, height = 0, subresource = 0;
        u64 row = 0; // bytes of one packed row
    };
    // The texture and size of one mip and slice of a render target, or false (logged) when it cannot be read.
    bool read_back_extent(const RenderResource &target, u32 mip, u32 slice, ReadBackExtent &out);
    bool read_back_into(const RenderResource &target, void *destination, u64 size, bool keep_order, u32 mip,
                        u32 slice);

    // The steps of dispatch (d3d_dispatch.cpp).
    void merge_sorted_entries();
    void end_merged_dispatch();
    void execute_sorted_entries_immediately();
    // False (nothing executed, every context back in the pool) when no deferred context could be had.
    bool execute_sorted_entries_deferred();
    ID3D11DeviceContext *take_deferred_context();

    void destroy_all_swap_chains();
    void free_back_buffer(RenderResource *back_buffer);
    void reset_immediate_state();
    void destroy_merger();

    ProxyAllocator m_allocator;
    JobManager *m_job_manager;
    D3DResourceManager *m_resource_manager = nullptr;
    OwnedInterface<IDXGIFactory1> m_factory;
    OwnedInterface<IDXGIOutput> m_output;
    u32 m_output_index = 0;
    OwnedInterface<IDXGIAdapter> m_adapter;
    DXGI_ADAPTER_DESC m_adapter_desc{};
    u32 m_feature_level = 0;
    bool m_vsync = false;
    bool m_nvapi_available = false;
    NvidiaState m_nvidia;
    OwnedInterface<ID3D11Device> m_device;
    OwnedInterface<ID3D11DeviceContext> m_immediate_context;
    OwnedInterface<ID3D11Debug> m_debug;
    u32 m_sample_count = 1;
    u32 m_sample_quality = 0;
    // GPU fences: queries by fence index and the indices free for reuse.
    Array<u32> m_free_fence_slots;
    Array<ID3D11Query *> m_fence_queries;
    // Deferred contexts kept between dispatches.
    Array<ID3D11DeviceContext *> m_idle_deferred_contexts;
    Array<RenderContextEntry> m_sorted_entries;
    D3DContextExecutor *m_immediate_executor = nullptr;
    RenderJobMerger *m_merger = nullptr;
    Array<SwapChainRecord> m_swap_chains;
    SwapChainWindowFunctions m_window_functions;
    bool m_removal_logged = false;
};

} // namespace ironfern
