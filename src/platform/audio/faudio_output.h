// The sound output over FAudio, the XAudio2-compatible library: real sound through SDL's audio driver (the dummy or
// disk driver when headless). Thread rules as AudioOutput's.
#pragma once

#include "platform/audio/audio_output.h"

namespace ironfern {

class Allocator;

// Null when no audio engine can be created. The mastering voice and the submix are made through the interface.
AudioOutput *create_faudio_output(Allocator &allocator);
// Every source voice must be destroyed first.
void destroy_faudio_output(Allocator &allocator, AudioOutput *output);

} // namespace ironfern
