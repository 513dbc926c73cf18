// The data tool's look into a built "level" resource: checks its bytes the way the engine's loader does, reads its
// embedded units with the engine's unit reader, and prints one line under the resource's line: the size of each
// table, or why the engine would refuse the level; then one line per placed unit: its resource's name and position.
// Plain function, one thread; the bytes are the caller's.
#pragma once

#include "foundation/types.h"

#include <functional>
#include <string>
#include <vector>

namespace ironfern {

// True when the engine would take the level.
// True when the engine would take the level. name_of turns an IdString64 into the name to print.
bool inspect_level_resource(const std::vector<u8> &bytes, const std::function<std::string(u64)> &name_of);

} // namespace ironfern
