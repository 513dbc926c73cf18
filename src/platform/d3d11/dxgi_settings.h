// The knobs of the DXGI side of the CPU render device, process-wide: where its memory comes from, the adapter table
// a new factory takes (the window system's displays by default), the window bridge, the sink new swap chains present
// to, injected failures, and the report of live DXGI objects. Set them on the thread that creates factories, before
// creating; a factory copies the adapter table when it is made. Tables are the caller's and only read.
#pragma once

#include "platform/d3d11/dxgi_types.h"

namespace ironfern {

class Allocator;
class WindowPresentBridge;

struct DxgiModeEntry {
    UINT width, height;
    UINT refresh_numerator, refresh_denominator;
};

struct DxgiOutputEntry {
    const WCHAR *name = nullptr; // NUL-terminated; cut to 31 code units
    RECT desktop{};
    const DxgiModeEntry *modes = nullptr;
    UINT mode_count = 0;
    UINT display = 0; // the window system's display that fullscreen on this output asks for
};

struct DxgiAdapterEntry {
    const WCHAR *description = nullptr; // NUL-terminated UTF-16; cut to 127 code units, never inside a pair
    UINT vendor_id = 0, device_id = 0;
    UINT64 dedicated_video_memory = 0;
    const DxgiOutputEntry *outputs = nullptr;
    UINT output_count = 0;
};

struct DxgiAdapterTable {
    const DxgiAdapterEntry *adapters = nullptr;
    UINT adapter_count = 0;
};

enum class DxgiObjectKind : std::uint8_t { factory, adapter, output, swap_chain, count };

// "IDXGIFactory1", "IDXGIAdapter", "IDXGIOutput", "IDXGISwapChain".
const char *dxgi_object_kind_name(DxgiObjectKind kind);

enum class PresentSinkKind : std::uint8_t {
    none,   // frames go nowhere
    window, // the bridge shows them in the chain's window (an SDL2 window on the SDL backend)
    png,    // PNG files in png_directory
};

using DxgiLineHook = void (*)(const char *line, void *user);

struct DxgiSettings {
    // Every byte of the factories, adapters, outputs, chains and sinks; the default allocator when null.
    Allocator *allocator = nullptr;
    // Null: one adapter with an output per display of the window bridge, or the fixed table when there is none.
    const DxgiAdapterTable *adapters = nullptr;
    // Null: the bridge of the installed window backend.
    WindowPresentBridge *bridge = nullptr;
    // The sink of a new swap chain.
    PresentSinkKind sink = PresentSinkKind::window;
    const char *png_directory = nullptr; // opened by each new chain; the path is not kept
    // Every Nth present is written (1: all of them); 0 writes only presents asked for (CpuSwapChain::capture_next).
    std::uint32_t png_every = 1;
    // Lines of report_live_dxgi_objects; logged as information in category "DXGI" when null.
    DxgiLineHook live_report = nullptr;
    void *live_report_user = nullptr;
};

DxgiSettings &dxgi_settings();

// The table a factory takes when the settings name none and no window bridge has a display.
const DxgiAdapterTable &dxgi_fixed_adapter_table();

// Makes the nth creation of `kind` from now (1 = the next) fail with `result`; 0 disarms.
void dxgi_fail_creation(DxgiObjectKind kind, std::uint32_t nth, HRESULT result);

// One line per live DXGI object of the process, then per kind the live count.
void report_live_dxgi_objects();
std::uint64_t live_dxgi_objects(DxgiObjectKind kind);

} // namespace ironfern
