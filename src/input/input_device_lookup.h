// Finding a device of the input manager the way flow graphs name one: by a controller type id (the IdString32 a
// flow node holds) and an index, and a touch panel by index. Main thread only; nothing is kept.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class InputDevice;
class InputManager;
class TouchPanel;

namespace input_controller_types {
inline constexpr u32 KEYBOARD = 0x413d83f1u;
inline constexpr u32 MOUSE = 0x7c351278u;
inline constexpr u32 XBOX_PAD = 0x4d967a4au;
inline constexpr u32 XBOX_PAD_ALIAS = 0xf0dcb304u;
inline constexpr u32 PS4_PAD = 0x6edd9c1du;
inline constexpr u32 PS4_PAD_ALIAS = 0xf306d3c5u;
inline constexpr u32 TOUCH_PANEL = 0x80d9542bu;
inline constexpr u32 PEN_PRESSURE = 0x9f4e9eacu;
inline constexpr u32 VIRTUAL_TOUCH_PANEL = 0xa18629afu;
} // namespace input_controller_types

// The keyboard, mouse, pen pressure device and virtual touch panel whatever the index; a pad or touch panel at
// 0 <= index < its list's count. Null for any other id, an index out of range or a null manager.
InputDevice *find_input_device(u32 controller_type, i32 index, InputManager *input);

// The touch panel flow nodes read on a platform: on "win32" the virtual touch panel whatever the index, elsewhere
// the panel at 0 <= index < the count. Null when there is none.
TouchPanel *select_touch_panel(InputManager *input, i32 index, const char *platform);
// On the platform the engine runs as.
TouchPanel *select_touch_panel(InputManager *input, i32 index);

} // namespace ironfern
