// The input manager as the engine has it without input devices: no keyboard, mouse, pad, touch panel or tablet is
// read, so every device query the game makes sees nothing pressed. It keeps the settings it was given, the touch
// panel's screen size and the per-frame value, and counts device updates. Owned by the Application; main thread.
// Nothing fails. The input subsystem that replaces this keeps these names.
#pragma once

#include "foundation/const_config_value.h"

namespace ironfern {

class InputDevice;
class TouchPanel;
class VirtualTouchPanel;

// The devices the manager holds, by kind; the device layer owns them and fills this in. All null and counts 0 while
// there is none.
struct InputDeviceSet {
    static constexpr u32 MAX_PADS = 4;
    static constexpr u32 MAX_TOUCH_PANELS = 4;
    InputDevice *keyboard = nullptr;
    InputDevice *mouse = nullptr;
    InputDevice *xbox_pads[MAX_PADS] = {};
    u32 xbox_pad_count = 0;
    InputDevice *ps4_pads[MAX_PADS] = {};
    u32 ps4_pad_count = 0;
    TouchPanel *touch_panels[MAX_TOUCH_PANELS] = {};
    u32 touch_panel_count = 0;
    InputDevice *pen_pressure = nullptr;
    VirtualTouchPanel *virtual_touch_panel = nullptr;
};

class InputManager {
public:
    // settings: the "win32" -> "input" value (the null view when absent).
    explicit InputManager(ConstConfigValue settings) : m_settings(settings) {}
    InputManager(const InputManager &) = delete;
    InputManager &operator=(const InputManager &) = delete;

    // Once per full frame with the game step.
    void update_devices(f32 step)
    {
        m_last_step = step;
        ++m_device_updates;
    }
    // Resets every device's buttons and axes; there are none.
    void update() {}
    void set_touch_screen_size(f32 width, f32 height)
    {
        m_touch_screen_size[0] = width;
        m_touch_screen_size[1] = height;
    }

    // Reset to 0 by the frame after the game update.
    f32 frame_value = 0.0f;
    InputDeviceSet devices;

    ConstConfigValue settings() const { return m_settings; }
    u32 device_updates() const { return m_device_updates; }
    f32 last_step() const { return m_last_step; }
    const f32 *touch_screen_size() const { return m_touch_screen_size; }

private:
    ConstConfigValue m_settings;
    u32 m_device_updates = 0;
    f32 m_last_step = 0.0f;
    f32 m_touch_screen_size[2] = {0.0f, 0.0f};
};

} // namespace ironfern
