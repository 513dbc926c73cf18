#include "platform/gamepad/input_devices.h"

namespace ironfern {

// No input layer yet: nothing to enumerate.
bool visit_input_devices(InputDeviceVisitor, void *)
{
    return false;
}

} // namespace ironfern
