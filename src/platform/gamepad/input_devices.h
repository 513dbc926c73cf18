// The attached input devices (keyboards, mice, game pads, ...) for the system report: the device type and subtype
// numbers the input code uses (type 0x12 mouse, 0x13 keyboard, 0x14 joystick, 0x15 gamepad, ...) and the product
// name. Until the input layer exists nothing can be enumerated: the call answers false and visits nothing.
// Any thread may call it; it keeps no state.
#pragma once

#include <cstdint>

namespace ironfern {

struct InputDeviceInfo {
    std::uint32_t type;
    std::uint32_t subtype;
    char product_name[260];
};

using InputDeviceVisitor = void (*)(const InputDeviceInfo &device, void *user);

// False when the devices cannot be enumerated.
bool visit_input_devices(InputDeviceVisitor visit, void *user);

} // namespace ironfern
