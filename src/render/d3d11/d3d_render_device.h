// The render device that draws through the Direct3D 11-shaped API (platform/d3d11): it owns the DXGI factory, the
// chosen adapter and fullscreen output, the Direct3D device with its immediate context, the optional debug
// interface and the vendor stereo and multi-GPU state, and publishes the capabilities the render configuration
// reads, and its resource manager, which executes resource contexts. The render interface builds it and calls it on
// the renderer thread only.
// Failures: initialize answers false (no factory, no adapter of that index, device creation refused) with the
// reason logged under "D3DRenderDevice"; a feature level below the settings' minimum ends the process through
// fatal_error. Swap chains, dispatch, fences and read-back answer as the null device does
// until they are built on it.
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "platform/nvapi/nvapi.h"
#include "render/d3d11/owned_interface.h"
#include "render/render_device.h"

namespace ironfern {

class D3DResourceManager;
class JobManager;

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
    void present(i32) override {}
    // 2 (single-pass stereo) needs the vendor's support, 3 (VR over two GPUs) the multi-GPU device; a refused mode
    // leaves the current one.
    bool set_stereo_mode(u32 mode) override;
    i32 create_swap_chain(Window *, bool) override { return -1; }
    void destroy_swap_chain(i32) override {}
    i32 find_swap_chain(Window *) override { return -1; }
    void resize_swap_chain(Window *, u32, u32) override {}
    void change_display_mode(Window *) override {}
    void set_fullscreen(Window *, bool, u32) override {}
    void resize_window(Window *, u32, u32) override {}
    // One flag for every swap chain; the index is not read.
    void set_vsync(i32 swap_chain, bool vsync) override;
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    // Executes each context's packets in order through the resource manager.
    void execute_resource_contexts(u32 count, RenderResourceContext **contexts, u32 options) override;
    void dispatch(u32, RenderContext **, u32) override {}
    // Writes "feature_level" (only while its text is empty), "nv_stereo", "nv_single_pass_stereo" and "nv_vr_sli"
    // into the capabilities the table declares; declares nothing new. The other two tables are not touched.
    void export_settings(RenderVariableTable &caps, RenderVariableTable &settings,
                         RenderVariableTable &third) override;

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
};

} // namespace ironfern
