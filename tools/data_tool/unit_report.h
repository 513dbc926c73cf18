// The data tool's look into a built "unit" resource: reads its bytes the way the engine's loader does and prints
// one line under the resource's line, either the record counts of its sections or why the engine would refuse it,
// then one line per scene-graph node: its parent and local position.
// Plain function, one thread; the bytes are the caller's.
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern {

// True when the engine would take the unit.
bool inspect_unit_resource(const std::vector<u8> &bytes);

} // namespace ironfern
