// Flow nodes over the world's input devices. The button and axis nodes are listeners: the world's flow input
// listeners call their events when a button is pressed (input 0), released (1) or held (2), or while an axis is off
// centre and once after it returns; the node reads the device's current value into its output and fires the output
// event of its input. The touch nodes are values pulled from the node's touch panel (on "win32" the simulated
// panel, whatever the index): contact count, location, movement, pressure, starting edge and whether a contact is
// the primary one; a contact index outside 0 to 63 (NaN too) reads as no contact. One action enables or disables
// the simulated panel. Indices held in float slots are truncated toward zero. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace input_node_types {
inline constexpr u32 INPUT_BUTTON[] = {0x0163c882u, 0x56efe9d6u, 0x0a9f907du, 0xe58b44f0u};
inline constexpr u32 INPUT_AXIS[] = {0xd1041674u, 0xc2373ce6u, 0x8659e33eu, 0xd5a97eb5u};
inline constexpr u32 TOUCH_CONTACT_COUNT = 0x83828928u;
inline constexpr u32 TOUCH_CONTACT_LOCATION = 0xb76f0fbbu;
inline constexpr u32 TOUCH_CONTACT_DELTA = 0x97877a42u;
inline constexpr u32 TOUCH_CONTACT_PRESSURE = 0x7b896065u;
inline constexpr u32 TOUCH_CONTACT_EDGE = 0x2107acdau;
inline constexpr u32 IS_PRIMARY_TOUCH_CONTACT = 0xcdf8cf65u;
inline constexpr u32 ENABLE_SIMULATED_TOUCH_PANEL = 0xe4ef1c15u;
} // namespace input_node_types

void register_input_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_input_nodes();

} // namespace ironfern
