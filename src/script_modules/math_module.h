// The script module Math: random numbers from the engine-wide generator (random) or from a seed the script carries
// (next_random), a validity test for numbers, and tests on oriented boxes given as a pose and half extents: point
// inside, ray hit, inside or intersecting a frustum, and the merge of several boxes. Main thread only. Vector and
// matrix arguments of the wrong kind raise a Lua error; a missing number reads as 0.
#pragma once

struct lua_State;

namespace ironfern {

void register_math_module(lua_State *state);

} // namespace ironfern
