// Where a swap chain's presented frames go: the chain hands each real present's buffer 0 (R8G8B8A8 bytes) to its
// sink. The window sink shows it through the window bridge (on the SDL backend a streaming texture in the window,
// waiting for the refresh when the sync interval asks); the PNG sink (png_present_sink.h) writes files. No sink:
// frames go nowhere. A sink belongs to one chain, is made and destroyed with the chain's allocator and used on the
// chain's thread. A sink that fails answers false; the chain logs and counts it, the present itself succeeds.
#pragma once

#include "platform/d3d11/dxgi_types.h"

namespace ironfern {

class Allocator;
class WindowPresentBridge;

struct PresentFrame {
    const std::uint8_t *rgba;
    std::uint32_t width, height;
    std::uint64_t row_pitch;
    std::uint32_t sync_interval;
    std::uint64_t number; // real presents of the chain before this one
};

class PresentSink {
public:
    virtual ~PresentSink() = default;
    virtual bool present(const PresentFrame &frame) = 0;
    // Whether present would use frame `number` (the chain's real presents before it); a device that must read its
    // buffer back first skips the read-back for frames the sink would drop.
    virtual bool wants(std::uint64_t) const { return true; }
    // The next present is written whatever the sink's own rhythm (PNG files); other sinks show every frame anyway.
    virtual void capture_next() {}
};

class WindowPresentSink final : public PresentSink {
public:
    WindowPresentSink(WindowPresentBridge &bridge, HWND window) : m_bridge(bridge), m_window(window) {}
    bool present(const PresentFrame &frame) override;

private:
    WindowPresentBridge &m_bridge;
    HWND m_window;
};

} // namespace ironfern
