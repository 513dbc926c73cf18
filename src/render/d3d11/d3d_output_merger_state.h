// What an executor has bound for output on its context: eight colour targets and a depth-stencil target (each the
// caller's RenderResource, its resolved record, slice and mip), the views last handed to the context, the unordered-
// access views of pixel and compute shaders and the stream-output buffers. Changes are only marked here; `apply`
// makes the calls, once, before the next draw or dispatch. Part of its executor (same thread, same lifetime); the
// RenderResources are the recorders' and must outlive the packets that name them. A target index, slice or mip the
// record has no view for is refused with a warning and changes nothing.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/buffer_record.h"
#include "render/d3d11/render_target_record.h"

namespace ironfern {

class D3DContextExecutor;
struct RenderResource;

struct TargetSpecification {
    u32 first_word, slice, mip;
};

class D3DOutputMergerState {
public:
    static constexpr u32 COLOUR_TARGETS = 8;
    static constexpr u32 UAV_SLOTS = 8;
    static constexpr u32 STREAM_OUTPUT_SLOTS = 4;
    static constexpr u32 NO_HANDLE = 0xffffff;

    explicit D3DOutputMergerState(D3DContextExecutor &executor) : D3DOutputMergerState(&executor, 0) {}

    void reset();

    void set_render_target(u32 index, const RenderResource *object, const TargetSpecification &spec);
    void set_depth_stencil(const RenderResource *object, const TargetSpecification &spec);
    // Bit 0 colour targets up to the first without a record, bits 1 and 2 depth and stencil.
    void clear(u32 flags);
    // srgb_write: eight selectors, or null for none. Answers whether UAV bindings were dropped.
    bool apply(bool compute, const u8 *srgb_write);
    void apply_stream_output(bool rebound);
    // One stream-output slot (0 to 3): marks stream output dirty when handle or offset change.
    void set_stream_output(u32 slot, u32 vertex_buffer_handle, u32 offset);
    // Both lists indexed by UAV slot, `count` long (at most UAV_SLOTS); either entry of a slot may be null.
    void set_unordered_access_views(u32 count, const RenderTargetRecord *const *targets,
                                    const RawBufferRecord *const *buffers);
    void clear_unordered_access_views();

    // Inspection for the executor and render jobs.
    float target_width() const;
    float target_height() const;
    ID3D11RenderTargetView *bound_view(u32 index) const { return m_views[index]; }
    ID3D11DepthStencilView *bound_depth_view() const { return m_depth_view; }
    u32 bound_view_count() const { return m_view_count; }
    u32 first_uav_slot() const { return m_first_uav; }
    u32 uav_count() const { return m_uav_count; }
    u32 bound_uav_count() const { return m_bound_uavs; }
    ID3D11UnorderedAccessView *uav(u32 slot) const { return m_uavs[slot]; }
    bool targets_dirty() const { return m_targets_dirty; }
    bool stream_output_dirty() const { return m_stream_output_dirty; }
    u32 binding_mode() const { return m_mode; }
    const RenderTargetRecord *colour_record(u32 index) const { return m_records[index]; }
    const RenderResource *colour_object(u32 index) const { return m_objects[index]; }
    const TargetSpecification &specification(u32 index) const { return m_specs[index]; }
    const RenderTargetRecord *depth_record() const { return m_depth_record; }
    const RenderResource *depth_object() const { return m_depth_object; }

private:
    D3DOutputMergerState(D3DContextExecutor *executor, int);
    ID3D11RenderTargetView *colour_view(u32 index, bool srgb) const;
    ID3D11DepthStencilView *depth_view() const;
    void rebuild_views(const u8 *srgb_write);

    D3DContextExecutor *m_executor;
    bool m_targets_dirty = false;
    u32 m_view_count = 0;
    const RenderResource *m_objects[COLOUR_TARGETS]{};
    const RenderResource *m_depth_object = nullptr;
    const RenderTargetRecord *m_records[COLOUR_TARGETS]{};
    const RenderTargetRecord *m_depth_record = nullptr;
    u32 m_slices[COLOUR_TARGETS]{};
    u32 m_depth_slice = 0;
    u32 m_mip = 0;
    u32 m_depth_mip = 0;
    TargetSpecification m_specs[COLOUR_TARGETS]{};
    ID3D11RenderTargetView *m_views[COLOUR_TARGETS]{};
    ID3D11DepthStencilView *m_depth_view = nullptr;
    u32 m_mode = 0; // 0 graphics, 1 compute
    u32 m_bound_uavs = 0;
    ID3D11UnorderedAccessView *m_uavs[UAV_SLOTS]{};
    u32 m_initial_counts[UAV_SLOTS]{};
    bool m_uavs_dirty = false;
    bool m_uavs_present = false;
    u32 m_first_uav = 0;
    u32 m_uav_count = 0;
    float m_colour_size[2]{};
    float m_depth_size[2]{};
    // Stream output.
    bool m_stream_output_dirty = false;
    u32 m_stream_output_handles[STREAM_OUTPUT_SLOTS]{};
    u32 m_stream_output_offsets[STREAM_OUTPUT_SLOTS]{};
};

} // namespace ironfern
