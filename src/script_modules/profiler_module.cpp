/*
 * Registers four Profiler names on one shared handler that leaves the Lua stack alone and reports
 * zero results, so a call used as a value reads as nil.
 */
#include "script_modules/profiler_module.h"

#include "script/script_registration.h"

namespace ironfern {
namespace profiler_module {

int nothing(lua_State *)
{
    return 0;
}

} // namespace profiler_module

void register_profiler_module(lua_State *state)
{
    register_script_function(state, "Profiler", "start", profiler_module::nothing);
    register_script_function(state, "Profiler", "stop", profiler_module::nothing);
    register_script_function(state, "Profiler", "record_statistics", profiler_module::nothing);
    register_script_function(state, "Profiler", "render_stats", profiler_module::nothing);
}

} // namespace ironfern
