#include "render/actor_data.h"


namespace ironfern {

bool ActorData::keeps_motion(const UnitActorTemplate &)
{
    // The physics properties are read by the physics subsystem; until it reads them no settings are found, and a
    // template the properties do not know has the default settings, which keep no motion.
    return false;
}

} // namespace ironfern
