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
// For measurements: each mixing pass of the output's engine goes through `procedure` (FAudio's engine-procedure
// extension, an FAudioEngineProcedureEXT, called on the mixing thread with `user`), which must call the default pass
// it is handed. Null puts the default back. False for an output that is not this one's.
bool set_faudio_engine_procedure(AudioOutput *output, void *procedure, void *user);

} // namespace ironfern
