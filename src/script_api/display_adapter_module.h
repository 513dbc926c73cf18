// The "DisplayAdapter" script module: the display adapters of the machine, their outputs (monitors) and the
// resolutions each output offers, from the render interface's list (enumerated on first use; empty while rendering
// is off). Adapter, output and mode arguments are script indices (the script index offset is subtracted); one out of
// range makes the call return nothing.
// Registered once per Lua state by the master registrar with the running application (as its host), which must
// outlive the state. Main thread only. No function raises a Lua error of its own.
#pragma once

struct lua_State;

namespace ironfern {

class ApplicationHost;

void register_display_adapter_module(lua_State *state, ApplicationHost &host);

} // namespace ironfern
