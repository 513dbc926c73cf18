// The "Localizer" script module: Localizer(name) makes a value naming one "strings" resource (an 8-byte userdata
// holding its IdString64, with this module as metatable, so localizer:lookup(key) works); lookup fetches the
// resource from the environment's resource manager at every call and answers the key's text in the current
// language; set_language changes that language for every localizer (and plug-in). Values hold no pointer into the
// resource and may outlive it. Main thread only.
// Failure: a key without text gives nil; a strings resource that is not loaded gives nil and a message naming it;
// a lookup on a value that is not a localizer raises a Lua error.
#pragma once

struct lua_State;

namespace ironfern {

// __call (on the module table), lookup, set_language.
void register_localizer_module(lua_State *state);

} // namespace ironfern
