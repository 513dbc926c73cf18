// The parameter values an event plays with, and what the master makes of them: switch conditions and the volume
// and pitch modulation of a voice. Pure functions over a checked master (check_sound_master_resource); main thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class SoundMasterResource;

struct SoundParameterValue {
    u32 id;
    f32 value; // FLT_MAX: not set
};

// Whether switch condition `condition` (from the start of the condition area; SOUND_NONE: unconditional) holds:
// one of its groups holds when each of its terms does (an empty group holds); a term takes the last entry of its
// parameter in `parameters`, and a missing parameter or one at FLT_MAX makes it false whatever its comparison.
bool switch_condition_holds(const u8 *condition_area, u32 condition, const SoundParameterValue *parameters, u32 count);

struct SoundModulationResult {
    f32 gain;  // 10^(volume sum / 20)
    f32 ratio; // 2^(pitch sum / 1200)
};

// Sums the chain from `first` (SOUND_NONE: none): each record takes the first entry of its parameter, evaluates
// its curve at value / range and adds it to the volume or pitch sum; a missing parameter or an unknown target adds
// nothing.
SoundModulationResult modulate(const SoundMasterResource &master, u32 first, const SoundParameterValue *parameters,
                               u32 count);

} // namespace ironfern
