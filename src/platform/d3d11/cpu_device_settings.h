// The knobs and the observation hooks of the CPU render device. D3D11CreateDevice copies the process-wide settings
// into each device it makes; a device's own copy can then be changed through CpuDevice::settings(). Set them on the
// thread that creates devices, before creating. Refusals and ignored calls are counted by the device and reported
// through `report` (under the device's lock: a hook must not call the device); with no hook they are logged as
// warnings in category "D3D11".
#pragma once

#include "platform/d3d11/d3d11_types.h"

namespace ironfern {

class Allocator;

// Kinds of objects the device accounts, one per interface.
enum class CpuObjectKind : std::uint8_t {
    buffer,
    texture2d,
    texture3d,
    shader_resource_view,
    render_target_view,
    depth_stencil_view,
    unordered_access_view,
    query,
    vertex_shader,
    hull_shader,
    domain_shader,
    geometry_shader,
    pixel_shader,
    compute_shader,
    input_layout,
    rasterizer_state,
    depth_stencil_state,
    blend_state,
    sampler_state,
    command_list,
    deferred_context,
    texture1d,
    count,
};

// The interface name of a kind ("ID3D11Buffer", ...).
const char *cpu_object_kind_name(CpuObjectKind kind);

// A refused creation (result is the failure code) or an ignored context call (result is S_OK for calls without a
// result). `call` is the API call's name, `reason` says which rule failed.
struct CpuDeviceProblem {
    const char *call;
    HRESULT result;
    const char *reason;
};

// How much a context's logs keep.
enum class CpuLogMode : std::uint8_t {
    full,     // every call in order and every draw's bound state
    counters, // only the counts
};

using CpuDeviceProblemHook = void (*)(const CpuDeviceProblem &problem, void *user);
using CpuDeviceLineHook = void (*)(const char *line, void *user);

struct CpuDeviceSettings {
    // Every byte of the device comes from here; the default allocator when null.
    Allocator *allocator = nullptr;
    // The highest feature level a device reaches.
    D3D_FEATURE_LEVEL level_cap = D3D_FEATURE_LEVEL_11_0;
    // GetData answers S_FALSE this many times for each ended event query before S_OK (Flush completes it).
    std::uint32_t query_delay = 0;
    // Row pitch alignment of mapped textures (256 like many drivers); 0 maps rows tightly packed.
    std::uint32_t map_row_pitch_alignment = 0;
    // Strict mode fills memory handed out by WRITE_DISCARD with `discard_pattern`, so stale bytes show.
    bool strict = false;
    std::uint8_t discard_pattern = 0xCD;
    // Live resource bytes may not exceed this; creations past it fail with E_OUTOFMEMORY.
    std::uint64_t memory_budget = std::uint64_t(4) << 30;
    CpuDeviceProblemHook report = nullptr;
    void *report_user = nullptr;
    // Lines of the live-object report; logged as information in category "D3D11" when null.
    CpuDeviceLineHook live_report = nullptr;
    void *live_report_user = nullptr;
    // The mode of every context's call and draw logs (CpuDeviceContext::set_log_mode changes one context's).
    CpuLogMode log_mode = CpuLogMode::full;
    // Bytes each context's draw log, and entries its call log, may hold before further ones are only counted
    // (dropped()): an application left running on the device must not run out of memory through its logs.
    std::uint64_t log_limit = std::uint64_t(256) << 20;
    // Called inside every admitted context call, with the call's name; lets a test hold a call open on one thread.
    CpuDeviceLineHook context_call_hook = nullptr;
    void *context_call_user = nullptr;
};

// The settings the next D3D11CreateDevice copies.
CpuDeviceSettings &cpu_device_settings();

} // namespace ironfern
