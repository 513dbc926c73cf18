// What a state machine's ragdoll states call on the owner of the physics actors: the world fills it in for each
// unit's machine, so the animation library never reaches into units. A null owner has no actors to hand the bones
// to. Main thread only.
#pragma once

#include "foundation/array.h"
#include "foundation/id_string.h"

namespace ironfern {

struct RagdollActors {
    using Change = void (*)(void *owner, const Array<IdString32> &first_names, const Array<IdString32> &second_names);

    void *owner = nullptr;
    // Makes the named actors: the first simulated, the second kinematic.
    Change create = nullptr;
    // Destroys the named actors of both lists.
    Change destroy = nullptr;
};

} // namespace ironfern
