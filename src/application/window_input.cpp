/*
 * Links a window's event lists to an input manager by adding plain functions with the manager's
 * address as their context. Activation and focus events cast that context back and call the
 * manager's update; the other handlers take their event and do nothing with it. The two public
 * functions mirror each other, so an add put into one needs its remove in the other. The manager
 * must stay alive while it is registered, since the handlers use its bare address.
 */
#include "application/window_input.h"

#include "application/window.h"
#include "input/input_manager.h"

namespace ironfern {
namespace window_input_detail {

// Keyboards, the mouse and the pen are not among the input manager's devices yet: the events that would go to them
// find no device and are dropped, as for any absent device. Activation and focus changes reset every device.
void on_char(void *, u32) {}
void on_key_down(void *, u32, u16, u8, bool, bool) {}
void on_key_up(void *, u32, u8, bool) {}
void on_button(void *, u32) {}
void on_motion(void *, const Vector3 *) {}
void on_mouse_move(void *, i32, i32) {}
void on_pen_pressure(void *, f32) {}
void on_pen_proximity(void *, bool) {}
// The flag is ignored, so gaining and losing activation both lead to an update. The cast holds
// because register_window_input passes an InputManager as the context.
void on_activate(void *input, bool) { static_cast<InputManager *>(input)->update(); }
void on_set_focus(void *input) { static_cast<InputManager *>(input)->update(); }

} // namespace window_input_detail

namespace wid = window_input_detail;

void register_window_input(InputManager &input, Window &window)
{
    void *user = &input;
    window.char_callbacks().add(&wid::on_char, user);
    window.key_down_callbacks().add(&wid::on_key_down, user);
    window.key_up_callbacks().add(&wid::on_key_up, user);
    // One handler serves presses and releases, as on_motion serves raw movement and the wheel;
    // neither is told which list called it.
    window.button_down_callbacks().add(&wid::on_button, user);
    window.button_up_callbacks().add(&wid::on_button, user);
    window.raw_mouse_callbacks().add(&wid::on_motion, user);
    window.wheel_callbacks().add(&wid::on_motion, user);
    window.mouse_move_callbacks().add(&wid::on_mouse_move, user);
    window.activate_callbacks().add(&wid::on_activate, user);
    window.set_focus_callbacks().add(&wid::on_set_focus, user);
    window.pen_pressure_callbacks().add(&wid::on_pen_pressure, user);
    window.pen_proximity_callbacks().add(&wid::on_pen_proximity, user);
}

void unregister_window_input(InputManager &input, Window &window)
{
    void *user = &input;
    // Repeats until remove answers false, so a pair that was registered twice goes completely. The
    // body is empty because the condition does the work.
    while (window.char_callbacks().remove(&wid::on_char, user)) {
    }
    while (window.key_down_callbacks().remove(&wid::on_key_down, user)) {
    }
    while (window.key_up_callbacks().remove(&wid::on_key_up, user)) {
    }
    while (window.button_down_callbacks().remove(&wid::on_button, user)) {
    }
    while (window.button_up_callbacks().remove(&wid::on_button, user)) {
    }
    while (window.raw_mouse_callbacks().remove(&wid::on_motion, user)) {
    }
    while (window.wheel_callbacks().remove(&wid::on_motion, user)) {
    }
    while (window.mouse_move_callbacks().remove(&wid::on_mouse_move, user)) {
    }
    while (window.activate_callbacks().remove(&wid::on_activate, user)) {
    }
    while (window.set_focus_callbacks().remove(&wid::on_set_focus, user)) {
    }
    while (window.pen_pressure_callbacks().remove(&wid::on_pen_pressure, user)) {
    }
    while (window.pen_proximity_callbacks().remove(&wid::on_pen_proximity, user)) {
    }
}

} // namespace ironfern
