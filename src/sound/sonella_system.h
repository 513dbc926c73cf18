// The sound system as the engine has it without a sound device: a master sound resource still makes a system, but
// nothing is mixed or played; it counts its updates and the time they carried so the frame can be checked.
// Made and destroyed through the default allocator by the Application (create_sound_system/destroy_sound_system);
// main thread. Nothing fails. The sound subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"
#include "sound/sound_master_resource.h"

namespace ironfern {

class JobManager;
class ResourceManager;

// Handed to the sound system when it is made; it holds nothing yet.
struct SoundContext {};

class SonellaSystem {
public:
    SonellaSystem(SoundContext &context, SoundMasterResource master) : m_context(&context), m_master(master) {}
    SonellaSystem(const SonellaSystem &) = delete;
    SonellaSystem &operator=(const SonellaSystem &) = delete;

    // Once per full frame.
    void update(f32 frame_time)
    {
        m_total_time += frame_time;
        ++m_updates;
    }

    const void *master() const { return m_master.data(); }
    const SoundMasterResource &master_resource() const { return m_master; }
    SoundContext &context() { return *m_context; }
    u32 updates() const { return m_updates; }
    f64 total_time() const { return m_total_time; }

private:
    SoundContext *m_context;
    SoundMasterResource m_master;
    u32 m_updates = 0;
    f64 m_total_time = 0.0;
};

// master: a loaded sonella_master resource, which its load checked.
SonellaSystem *create_sound_system(SoundContext &context, JobManager &job_manager, ResourceManager &resource_manager,
                                   SoundMasterResource master);
void destroy_sound_system(SonellaSystem *system);

} // namespace ironfern
