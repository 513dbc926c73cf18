// Input devices for tests, driven by the test itself: an input manager holding a keyboard (buttons "a", "b" and
// "space", axis "wheel"), a mouse (button "left", axes "cursor" and "wheel"), four Xbox pads (buttons "a" and "b",
// axes "left" and "right", the pad's index in its name), one touch panel and the virtual touch panel. Buttons and
// axes change through the devices' own setters; end_frame clears what was pressed and released. Main thread.
#pragma once

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "input/input_device.h"
#include "input/input_manager.h"
#include "input/touch_panel.h"

#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

inline u32 input_id(const char *name)
{
    return IdString32(name).id;
}

class ScriptedInput {
public:
    InputManager manager{ConstConfigValue{}};
    std::unique_ptr<InputDevice> keyboard, mouse;
    std::vector<std::unique_ptr<InputDevice>> pads;
    std::unique_ptr<TouchPanel> touch_panel;
    std::unique_ptr<VirtualTouchPanel> virtual_panel;

    explicit ScriptedInput(u32 pad_count = 4)
    {
        Allocator &a = *default_allocator();
        const u32 keys[] = {input_id("a"), input_id("b"), input_id("space")}, wheel[] = {input_id("wheel")};
        keyboard = std::make_unique<InputDevice>(a, "keyboard", keys, 3, wheel, 1);
        const u32 left[] = {input_id("left")}, mouse_axes[] = {input_id("cursor"), input_id("wheel")};
        mouse = std::make_unique<InputDevice>(a, "mouse", left, 1, mouse_axes, 2);
        const u32 pad_buttons[] = {input_id("a"), input_id("b")}, sticks[] = {input_id("left"), input_id("right")};
        for (u32 i = 0; i < pad_count && i < InputDeviceSet::MAX_PADS; ++i) {
            pads.push_back(
                std::make_unique<InputDevice>(a, ("pad " + std::to_string(i)).c_str(), pad_buttons, 2, sticks, 2));
            manager.devices.xbox_pads[i] = pads.back().get();
        }
        manager.devices.xbox_pad_count = u32(pads.size());
        touch_panel = std::make_unique<TouchPanel>(a, "touch panel");
        virtual_panel = std::make_unique<VirtualTouchPanel>(a, "simulated touch panel");
        manager.devices.keyboard = keyboard.get();
        manager.devices.mouse = mouse.get();
        manager.devices.touch_panels[0] = touch_panel.get();
        manager.devices.touch_panel_count = 1;
        manager.devices.virtual_touch_panel = virtual_panel.get();
    }

    void end_frame()
    {
        keyboard->end_frame();
        mouse->end_frame();
        for (auto &pad : pads)
            pad->end_frame();
        for (TouchPanel *panel :
             {static_cast<TouchPanel *>(touch_panel.get()), static_cast<TouchPanel *>(virtual_panel.get())})
            for (u32 c = 0; c < TouchPanel::CONTACT_SLOTS; ++c) {
                TouchContact &contact = panel->contact(c);
                contact.began = contact.ended = 0;
            }
    }
};

} // namespace ironfern::test
