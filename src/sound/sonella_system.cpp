#include "sound/sonella_system.h"

#include "foundation/allocator.h"
#include "foundation/memory.h"

namespace ironfern {

SonellaSystem *create_sound_system(SoundContext &context, JobManager &, ResourceManager &, SoundMasterResource master)
{
    return default_allocator()->make_new<SonellaSystem>(context, master);
}

void destroy_sound_system(SonellaSystem *system) { default_allocator()->make_delete(system); }

} // namespace ironfern
