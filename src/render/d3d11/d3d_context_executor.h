// The interpreter of render-context packets for one device context (the immediate one for the device's life, or a
// deferred one per chunk of a parallel dispatch), with its cache of the state set on that context so that calls that
// would change nothing are not made. It holds the context it records on (not owned), the device and the resource
// manager, the command list of its last finish (owned), the GPU mask byte last applied and the two transient rings.
// One thread at a time: the renderer thread for the immediate executor, one job worker for a deferred one.
// Packets are read within their recorded size: a packet too short for its kind, a handle that names nothing, or an
// index, count, slice or mip past what the state or the record holds is skipped (with a warning) and binds nothing.
#pragma once

#include "foundation/array.h"
#include "render/d3d11/d3d_output_merger_state.h"
#include "render/d3d11/d3d_shader_stage.h"
#include "render/d3d11/transient_ring.h"
#include "render/render_context.h"

namespace ironfern {

class D3DRenderDevice;
class D3DResourceManager;

// Per shader stage: the views bound by slot and the range of slots ever touched since the last reset.
struct ShaderResourceCache {
    static constexpr u32 SLOTS = 128;
    ID3D11ShaderResourceView *views[SLOTS];
    u32 lowest;
    u32 highest;
    bool dirty;
};

struct VertexBufferSlot {
    ID3D11Buffer *buffer;
    u32 stride;
    u32 offset;
};

// What render jobs last set on the context; none (null, -1 topology) after a reset.
struct RenderJobCache {
    const void *shader_pass;
    ID3D11RasterizerState *rasterizer;
    ID3D11DepthStencilState *depth_stencil;
    u32 stencil_reference;
    ID3D11BlendState *blend;
    u32 sample_mask;
    float blend_factor[4];
    void *shaders[STAGE_COUNT];
    ID3D11InputLayout *input_layout;
    i32 topology;
    ID3D11Buffer *index_buffer;
    u32 index_format;
    u32 index_offset;
};

class D3DContextExecutor {
public:
    static constexpr u32 MAX_VIEWPORTS = 6;
    static constexpr u32 GPUS = 2;
    static constexpr u32 VERTEX_BUFFER_SLOTS = 16;

    // Reset at once; the device context is attached afterwards by whoever made the executor.
    D3DContextExecutor(D3DRenderDevice &device, D3DResourceManager &manager, Allocator &allocator);
    ~D3DContextExecutor();
    D3DContextExecutor(const D3DContextExecutor &) = delete;
    D3DContextExecutor &operator=(const D3DContextExecutor &) = delete;

    void set_context(ID3D11DeviceContext *context) { m_context = context; }
    ID3D11DeviceContext *context() const { return m_context; }
    D3DRenderDevice &device() const { return *m_device; }
    D3DResourceManager &resource_manager() const { return *m_manager; }
    Allocator &allocator() const { return *m_allocator; }

    // Interprets the packets of the entries in order (render jobs through execute_render_job).
    void execute(u32 count, const RenderContextEntry *entries);
    // Only the packets of the entry that bind state for later work (targets, depth target, viewports, scissors,
    // resolve count, view count, stream output, stereo mode): the state a chunk of a parallel dispatch starts from,
    // without repeating the entry's clears or copies.
    void execute_bindings(const RenderContextEntry &entry);
    static bool is_binding_packet(u32 kind);
    // ClearState on the attached context, then every cached value back to its first value.
    void reset();
    // Releases the previous command list and records the deferred context's commands into a new one.
    void finish_command_list();
    ID3D11CommandList *command_list() const { return m_command_list; }
    // Hands the input layouts made by render jobs to their declarations and empties the list (renderer thread).
    void merge_input_layouts();
    void add_pending_input_layout(u32 declaration, const D3DShaderStage *stage, ID3D11InputLayout *layout);
    ID3D11InputLayout *pending_input_layout(u32 declaration, const D3DShaderStage *stage) const;
    // After a present that was shown: the next transient appends overwrite the rings from the start.
    void rewind_transient_rings();

    // Bit 0 GPU 0, bit 1 GPU 1; 0 without a multi-GPU device. Executing an entry stores its mask here.
    u8 gpu_mask() const { return m_gpu_mask; }
    void set_gpu_mask(u8 mask) { m_gpu_mask = mask; }

    // Fractions of the bound target, at most MAX_VIEWPORTS (more are refused with a warning).
    void set_viewports(u32 count, const NormalizedViewport *viewports);
    void set_scissor_rects(u32 count, const NormalizedRect *rects);
    // After a target change: the stored fractions again, at the new target's size.
    void reapply_viewports_and_scissors();
    // Sets every slot of every stage that holds the view to none, on the context too.
    void unbind_shader_resource(ID3D11ShaderResourceView *view);
    // Binds one shader resource through the cache (render jobs and tests).
    void set_shader_resource(u32 stage, u32 slot, ID3D11ShaderResourceView *view);

    D3DOutputMergerState &output_merger() { return m_output_merger; }
    RenderJobCache &job_cache() { return m_job_cache; }
    ShaderResourceCache &shader_resources(u32 stage) { return m_shader_resources[stage]; }
    VertexBufferSlot &vertex_buffer_slot(u32 slot) { return m_vertex_buffers[slot]; }
    TransientRing &vertex_ring() { return m_vertex_ring; }
    TransientRing &index_ring() { return m_index_ring; }
    i32 copy_allowance() const { return m_copy_allowance; }
    i32 &copy_allowance_ref() { return m_copy_allowance; }
    u32 instance_multiplier() const { return m_instance_multiplier; }
    u32 viewport_count() const { return m_viewport_count; }
    u32 scissor_count() const { return m_scissor_count; }
    const D3D11_VIEWPORT &pixel_viewport(u32 i) const { return m_pixel_viewports[i]; }
    const RECT &pixel_scissor(u32 i) const { return m_pixel_scissors[i]; }
    u32 pending_input_layouts() const { return m_pending_layouts.size(); }

private:
    struct PendingInputLayout {
        u32 declaration;
        const D3DShaderStage *stage;
        ID3D11InputLayout *layout;
    };

    void apply_entry_gpu_mask(u32 flags);
    void execute_packet(const RenderPacket &packet, u64 sort_key);
    void convert_viewports(u32 count, const NormalizedViewport *in, D3D11_VIEWPORT *out) const;
    void convert_scissors(u32 count, const NormalizedRect *in, RECT *out) const;

    Allocator *m_allocator;
    D3DOutputMergerState m_output_merger;
    ID3D11CommandList *m_command_list = nullptr;
    ID3D11DeviceContext *m_context = nullptr;
    D3DResourceManager *m_manager;
    D3DRenderDevice *m_device;
    u8 m_gpu_mask = 0;
    VertexBufferSlot m_vertex_buffers[VERTEX_BUFFER_SLOTS];
    NormalizedViewport m_viewports[GPUS][MAX_VIEWPORTS];
    D3D11_VIEWPORT m_pixel_viewports[GPUS * MAX_VIEWPORTS];
    u32 m_viewport_count = 0;
    NormalizedRect m_scissors[GPUS][MAX_VIEWPORTS];
    RECT m_pixel_scissors[GPUS * MAX_VIEWPORTS];
    u32 m_scissor_count = 0;
    RenderJobCache m_job_cache;
    ShaderResourceCache m_shader_resources[STAGE_COUNT];
    Array<PendingInputLayout> m_pending_layouts;
    TransientRing m_vertex_ring;
    TransientRing m_index_ring;
    i32 m_copy_allowance = -1;
    u32 m_instance_multiplier = 1;
};

} // namespace ironfern
