// The data tool's look into a built "flow" resource (or the flow a unit embeds): checks its bytes as the engine's
// loader does and prints one line with its counts, or why the engine would refuse it, then one line per node (its
// type id, slots and static bytes) and per external entry (its id and the node and input event it reaches).
// Plain function, one thread; the bytes are the caller's.
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern {

// True when the engine would take the flow.
bool inspect_flow_resource(const std::vector<u8> &bytes, const char *indent = "    ");

} // namespace ironfern
