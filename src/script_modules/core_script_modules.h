// The core script modules in the order the game registers them: ResourcePackage and Mod, Profiler, Script, the
// global tostring, Localizer, Utf8, RefTracker and Float32Array. The services and the allocator (the script game's
// "script" allocator, which holds every Float32Array) must outlive the Lua state. Main thread, once per state,
// with the environment already made. Nothing fails except Lua memory errors, which Lua raises.
#pragma once

struct lua_State;

namespace ironfern {

class Allocator;
struct ModModuleServices;

void register_core_script_modules(lua_State *state, const ModModuleServices &services, Allocator &script_allocator);

} // namespace ironfern
