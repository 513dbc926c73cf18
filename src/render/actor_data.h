// Questions units ask of an actor template of their unit resource. Main thread, while the resource is brought in;
// nothing fails. Whether an actor keeps last-frame motion is a flag of its actor settings in the global physics
// properties: with physics off there are none, and no actor keeps motion.
#pragma once

#include "physics/actor_template.h"

namespace ironfern {

struct ActorData {
    // Bit 0 of the first word of the actor settings named by the template; false without physics properties.
    static bool keeps_motion(const UnitActorTemplate &actor);
};

} // namespace ironfern
