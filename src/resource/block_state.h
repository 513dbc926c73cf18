// The state of one slot of a block codec (BlockDeflater, BlockInflater). Work on a slot runs to its end inside the
// call that starts it, so Busy is never seen from outside; Failed means the slot's output must not be used.
#pragma once

#include "foundation/types.h"

namespace ironfern {

enum class BlockState : u32 { Free = 0, Busy = 1, Done = 2, Failed = 3 };

} // namespace ironfern
