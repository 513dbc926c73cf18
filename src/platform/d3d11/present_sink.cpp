/*
 * Passes frames to the window bridge, refusing a row pitch above 32 bits, which would otherwise be
 * cut short when narrowed.
 */
#include "platform/d3d11/present_sink.h"

#include "platform/window/window_present_bridge.h"

namespace ironfern {

bool WindowPresentSink::present(const PresentFrame &frame)
{
    if (frame.row_pitch > 0xffffffffu)
        return false;
    return m_bridge.show_pixels(m_window, frame.rgba, frame.width, frame.height, std::uint32_t(frame.row_pitch),
                                frame.sync_interval > 0);
}

} // namespace ironfern
