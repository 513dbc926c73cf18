// A world's sound, as the engine has it without a sound device: the interface is always disabled and has no sound
// scape, so levels add no sound-scape items and no source ever plays. It keeps the flag the world asked for.
// Made and destroyed by its world from the world's allocator; main thread. Nothing fails. The sound subsystem that
// replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class LineObjectManager;
class SonellaSystem;
class SoundScape;

class SonellaWorldInterface : public InstanceCounter<SonellaWorldInterface> {
public:
    SonellaWorldInterface(SonellaSystem *system, LineObjectManager &, bool disabled)
        : m_system(system), m_requested_disabled(disabled)
    {}
    void update(f32) {}
    void release_dead_unit_sources() {}

    // Always true here: there is no sound device to play through.
    bool disabled() const { return true; }
    // Whether the world asked for sound to be off.
    bool requested_disabled() const { return m_requested_disabled; }
    SoundScape *sound_scape() const { return nullptr; }
    SonellaSystem *sound_system() const { return m_system; }

private:
    SonellaSystem *m_system;
    bool m_requested_disabled;
};

} // namespace ironfern
