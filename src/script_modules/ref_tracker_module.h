// The "RefTracker" script module, for hunting leaks of script objects: RefTracker(name) makes a tracker (a 64-byte
// userdata holding its name, at most 63 bytes, never a cut UTF-8 character) and its collection is logged, each
// with the number of trackers alive in the whole process ("RefTracker", information level). Scripts attach a
// tracker to whatever they watch. The count is never reset. Main thread only (the collector runs there too).
// Failure: a name that is not a string gives the empty name; name() or __gc on a value that is not a tracker
// raises a Lua error.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

// __call (on the module table), __gc, name.
void register_ref_tracker_module(lua_State *state);

// Trackers created and not yet collected, in every Lua state of the process.
u32 ref_tracker_live_count();

} // namespace ironfern
