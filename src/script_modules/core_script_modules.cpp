/*
 * Fills one Lua state with the core script modules by calling their registration functions in a
 * fixed order. Only two take more than the state: Mod gets the services, and Float32Array gets the
 * allocator, whose address its closures keep for as long as the state lives.
 */
#include "script_modules/core_script_modules.h"

#include "script_modules/float32_array_module.h"
#include "script_modules/localizer_module.h"
#include "script_modules/mod_module.h"
#include "script_modules/profiler_module.h"
#include "script_modules/ref_tracker_module.h"
#include "script_modules/resource_package_module.h"
#include "script_modules/script_module.h"
#include "script_modules/script_value_printing.h"
#include "script_modules/utf8_module.h"

namespace ironfern {

void register_core_script_modules(lua_State *state, const ModModuleServices &services, Allocator &script_allocator)
{
    register_resource_package_module(state);
    register_mod_module(state, services);
    register_profiler_module(state);
    register_script_module(state);
    register_script_value_printing(state);
    register_localizer_module(state);
    register_utf8_module(state);
    register_ref_tracker_module(state);
    register_float32_array_module(state, script_allocator);
}

} // namespace ironfern
