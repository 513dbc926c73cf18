// The draw log of the CPU render device's immediate context: one record per draw or dispatch with the state bound at
// that moment, copied (shader ids, topology, counts, input elements with their names, buffers and offsets, every bound
// constant buffer's bytes, views and samplers with their descriptions, pixel viewports and scissors, the three state
// descriptions). Objects appear only as identities, never to be called: they may be gone by the time a test reads.
// In counters-only mode nothing is copied. Owned by its context; its thread only. A record that finds no memory is
// counted in dropped().
#pragma once

#include "platform/d3d11/cpu_arena.h"
#include "platform/d3d11/cpu_bound_state.h"
#include "platform/d3d11/cpu_call_log.h"

namespace ironfern {

enum class CpuDrawKind : std::uint8_t { draw, draw_indexed, draw_instanced, draw_indexed_instanced, dispatch };

template <class T> struct CpuSpan {
    const T *items = nullptr;
    std::uint32_t count = 0;
    const T *begin() const { return items; }
    const T *end() const { return items + count; }
    const T &operator[](std::uint32_t i) const { return items[i]; }
};

struct CpuDrawCounts {
    UINT vertex_or_index_count; // vertices for draw kinds, indices for indexed kinds
    UINT instance_count;        // 1 for the kinds without instances
    UINT start;                 // first vertex or first index
    INT base_vertex;
    UINT start_instance;
    UINT groups[3]; // dispatch only
};

struct CpuLoggedBuffer {
    UINT slot;
    const ID3D11Buffer *buffer;
    UINT stride; // vertex buffers only
    UINT offset;
};

struct CpuLoggedConstants {
    ShaderStage stage;
    UINT slot;
    const ID3D11Buffer *buffer;
    const std::uint8_t *bytes; // the buffer's bytes at the draw
    std::uint32_t size;
};

struct CpuLoggedShaderResource {
    ShaderStage stage;
    UINT slot;
    const ID3D11ShaderResourceView *view;
    const ID3D11Resource *resource;
    D3D11_SHADER_RESOURCE_VIEW_DESC desc;
};

struct CpuLoggedSampler {
    ShaderStage stage;
    UINT slot;
    const ID3D11SamplerState *sampler;
    D3D11_SAMPLER_DESC desc;
};

struct CpuLoggedRenderTarget {
    UINT slot;
    const ID3D11RenderTargetView *view;
    const ID3D11Resource *resource;
    D3D11_RENDER_TARGET_VIEW_DESC desc;
};

struct CpuLoggedUnorderedAccess {
    UINT slot;
    const ID3D11UnorderedAccessView *view;
    const ID3D11Resource *resource;
    D3D11_UNORDERED_ACCESS_VIEW_DESC desc;
};

struct CpuDrawRecord {
    CpuDrawKind kind;
    CpuDrawCounts counts;
    std::uint64_t shader_ids[int(ShaderStage::count)]; // 0: no shader at the stage
    D3D11_PRIMITIVE_TOPOLOGY topology;
    CpuSpan<D3D11_INPUT_ELEMENT_DESC> input_elements; // names copied
    CpuSpan<CpuLoggedBuffer> vertex_buffers;
    const ID3D11Buffer *index_buffer;
    DXGI_FORMAT index_format;
    UINT index_offset;
    CpuSpan<CpuLoggedConstants> constant_buffers;
    CpuSpan<CpuLoggedShaderResource> shader_resources;
    CpuSpan<CpuLoggedSampler> samplers;
    CpuSpan<CpuLoggedRenderTarget> render_targets;
    const ID3D11DepthStencilView *depth_stencil; // null: none bound
    const ID3D11Resource *depth_stencil_resource;
    D3D11_DEPTH_STENCIL_VIEW_DESC depth_stencil_desc;
    CpuSpan<CpuLoggedUnorderedAccess>
        unordered_access; // the output merger's for draws, the compute stage's for dispatches
    CpuSpan<CpuLoggedBuffer> stream_output;
    CpuSpan<D3D11_VIEWPORT> viewports;
    CpuSpan<D3D11_RECT> scissors;
    bool has_rasterizer, has_depth_stencil_state, has_blend; // false: the state was not bound (the API's defaults)
    D3D11_RASTERIZER_DESC rasterizer;
    D3D11_DEPTH_STENCIL_DESC depth_stencil_state;
    UINT stencil_ref;
    D3D11_BLEND_DESC blend;
    FLOAT blend_factor[4];
    UINT sample_mask;
    std::uint32_t hazards; // read bindings nulled at this draw
    std::uint64_t bytes;   // what the record and its copies occupy
};

class CpuDrawLog {
public:
    explicit CpuDrawLog(CpuDevice &device) : m_arena(device), m_records(device) {}
    // Past this many bytes, records are only counted.
    void set_limit(std::uint64_t bytes) { m_limit = bytes; }

    // Copies the state into a new record (mode full) or only counts.
    void append(CpuDrawKind kind, const CpuDrawCounts &counts, const CpuBoundState &state, std::uint32_t hazards,
                CpuLogMode mode);
    std::size_t size() const { return m_records.size(); }
    const CpuDrawRecord &operator[](std::size_t i) const { return *m_records[i]; }
    std::uint64_t draws() const { return m_draws; }
    std::uint64_t dispatches() const { return m_dispatches; }
    std::uint64_t dropped() const { return m_dropped; }
    // Empties the log; its memory is kept for the next records and goes with the context.
    void clear();

private:
    CpuArena m_arena;
    CpuGrowArray<CpuDrawRecord *> m_records;
    std::uint64_t m_draws = 0;
    std::uint64_t m_dispatches = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_limit = ~std::uint64_t(0);
};

} // namespace ironfern
