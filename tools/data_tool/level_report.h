// The data tool's look into a built "level" resource: checks its bytes the way the engine's loader does, reads its
// embedded units with the engine's unit reader, and prints one line under the resource's line: the size of each
// table, or why the engine would refuse the level. Plain function, one thread; the bytes are the caller's.
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern {

// True when the engine would take the level.
bool inspect_level_resource(const std::vector<u8> &bytes);

} // namespace ironfern
