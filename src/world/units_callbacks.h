// The callbacks that hear of units entering and leaving worlds (plug-ins register them through the plug-in layer),
// called by the world in registration order; a callback is kept once, and at most 64 of each kind (more is refused
// with a warning). The lists are handed on whole, null entries included. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Unit;

// The list of units and its count.
using UnitsCallback = void (*)(Unit *const *units, u32 count);

// Both or neither are registered: false, with a warning, when either list is full.
bool add_units_callbacks(UnitsCallback spawned, UnitsCallback unspawned);
void remove_units_callbacks(UnitsCallback spawned, UnitsCallback unspawned);
void call_units_spawned_callbacks(Unit *const *units, u32 count);
void call_units_unspawned_callbacks(Unit *const *units, u32 count);

} // namespace ironfern
