// The "Profiler" script module: the script interface of a profiler that this engine does not have. Every function
// accepts any arguments, does nothing and returns nothing, so game scripts that profile themselves run unchanged.
// Main thread only; nothing fails.
#pragma once

struct lua_State;

namespace ironfern {

// start, stop, record_statistics, render_stats.
void register_profiler_module(lua_State *state);

} // namespace ironfern
