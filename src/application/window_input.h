// The link from a window's callback lists to the input manager: registering puts one handler, with the input
// manager as its context, on twelve of the window's fourteen lists (not resize, not Alt+Enter); each handler hands
// the event on to the input device it belongs to, and does nothing when that device does not exist. Unregistering
// takes exactly those entries off again. Main thread only, like the windows; nothing fails.
#pragma once

namespace ironfern {

class InputManager;
class Window;

void register_window_input(InputManager &input, Window &window);
void unregister_window_input(InputManager &input, Window &window);

} // namespace ironfern
