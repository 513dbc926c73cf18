// The "Application" script module: what a game's scripts ask of the running application. Process and build
// (platform, build, argv, process id, quit, time since launch, the time-step policy, hashes, opening web pages),
// worlds (made, released, listed, the main one, rendered), the flow callback contexts, settings and user settings,
// the application-wide script data, and resource packages and overrides. Most functions are thin bindings over the
// Application entries of the C API, so scripts and plug-ins share one implementation.
// Registered once per Lua state by the master registrar, which hands in the running application (as its host) and
// the script allocator that packages made here come from; both must outlive the state. Packages still listed when the state
// closes are destroyed then. Main thread only.
// Failure: no function raises a Lua error of its own: a missing or destroyed object, or a value of another kind
// where an engine object is expected, gives nothing (with a warning, category "Lua").
#pragma once

struct lua_State;

namespace ironfern {

class Allocator;
class ApplicationHost;

void register_application_module(lua_State *state, ApplicationHost &host, Allocator &script_allocator);

} // namespace ironfern
