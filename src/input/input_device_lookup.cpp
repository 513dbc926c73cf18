/*
 * Maps a controller type id and an index to a pointer in the manager's device set. Single devices
 * are returned as stored, null included, while pads and touch panels go through one bounds-checked
 * list access. Touch panels can also be chosen by platform name.
 */
#include "input/input_device_lookup.h"

#include "foundation/platform_names.h"
#include "input/input_device.h"
#include "input/input_manager.h"
#include "input/touch_panel.h"

#include <cstring>

namespace ironfern {
namespace input_device_lookup_detail {

template <class T> T *at(T *const *list, u32 count, i32 index)
{
    // The sign is tested before the cast, so -1 answers null and the unsigned comparison sees no
    // negative index.
    return index >= 0 && u32(index) < count ? list[index] : nullptr;
}

} // namespace input_device_lookup_detail

InputDevice *find_input_device(u32 controller_type, i32 index, InputManager *input)
{
    namespace d = input_device_lookup_detail;
    namespace types = input_controller_types;
    if (!input)
        return nullptr;
    InputDeviceSet &devices = input->devices;
    switch (controller_type) {
    case types::KEYBOARD: return devices.keyboard;
    case types::MOUSE: return devices.mouse;
    case types::XBOX_PAD:
    case types::XBOX_PAD_ALIAS: return d::at(devices.xbox_pads, devices.xbox_pad_count, index);
    case types::PS4_PAD:
    case types::PS4_PAD_ALIAS: return d::at(devices.ps4_pads, devices.ps4_pad_count, index);
    // Converting a panel to InputDevice needs the full class definition, hence the touch_panel.h
    // include.
    case types::TOUCH_PANEL: return d::at(devices.touch_panels, devices.touch_panel_count, index);
    case types::PEN_PRESSURE: return devices.pen_pressure;
    case types::VIRTUAL_TOUCH_PANEL: return devices.virtual_touch_panel;
    default: return nullptr;
    }
}

TouchPanel *select_touch_panel(InputManager *input, i32 index, const char *platform)
{
    if (!input)
        return nullptr;
    InputDeviceSet &devices = input->devices;
    // Compares the text, not the pointer; a null platform falls through to the indexed list.
    if (platform && std::strcmp(platform, "win32") == 0)
        return devices.virtual_touch_panel;
    return input_device_lookup_detail::at(devices.touch_panels, devices.touch_panel_count, index);
}

TouchPanel *select_touch_panel(InputManager *input, i32 index)
{
    // The game data is built for the first platform of the table, the one the engine runs as.
    return select_touch_panel(input, index, platform_name(0));
}

} // namespace ironfern
