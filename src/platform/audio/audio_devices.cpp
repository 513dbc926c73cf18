#include "platform/audio/audio_devices.h"

namespace ironfern {

// No audio engine yet: it cannot be created, so there is no device to list.
bool visit_audio_devices(AudioDeviceVisitor, void *)
{
    return false;
}

} // namespace ironfern
