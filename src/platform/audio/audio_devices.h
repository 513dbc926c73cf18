// The sound output devices of the machine as the audio engine sees them, for the system report: name and output
// format of each, read from a short-lived FAudio engine. Without an audio driver the engine cannot be created: the
// call answers false and visits nothing, as on a machine without a sound card. Any thread may call it.
#pragma once

#include "foundation/types.h"

#include <cstdint>

namespace ironfern {

struct AudioDeviceInfo {
    char display_name[256];
    std::uint32_t sample_rate;
    std::uint32_t channels;
    // One bit per speaker, bit 0 front left ... bit 17 top back right.
    std::uint32_t channel_mask;
};

using AudioDeviceVisitor = void (*)(const AudioDeviceInfo &device, void *user);

// False when the audio engine cannot be created; a device whose details cannot be read is not visited.
bool visit_audio_devices(AudioDeviceVisitor visit, void *user);

} // namespace ironfern
