// The flow state of one owner (a world, a level, a unit): the application, world and level its flows reach, the
// Lua registry reference of its private table (-2 until first used) in the Lua state its flows call into, and
// eight typed variable stores. A unit's context is a copy of its world's: the stores are copied deeply, the Lua
// table is not shared (the copy starts without one), so each owner releases only its own. Owned by value; main
// thread only.
#pragma once

#include "flow/flow_variables.h"
#include "foundation/memory.h"

struct lua_State;

namespace ironfern {

class Level;
class World;

struct FlowCallbackContext : FlowVariableStores {
    static constexpr i32 NO_LUA_REFERENCE = -2;

    // The application (void: the flow runtime sits below it).
    void *owner = nullptr;
    World *world = nullptr;
    Level *level = nullptr;
    i32 lua_reference = NO_LUA_REFERENCE;
    lua_State *lua_state = nullptr;

    explicit FlowCallbackContext(Allocator &allocator = *default_allocator()) : FlowVariableStores(allocator) {}
    // Same pointers and a deep copy of every store over the source's allocator; no Lua table of its own yet.
    FlowCallbackContext(const FlowCallbackContext &source);
    FlowCallbackContext &operator=(const FlowCallbackContext &) = delete;

    // The variables of one scope key in a store, inserted empty when missing.
    template <class T> static FlowVariables<T> &scoped_variables(FlowScopedVariables<T> &store, u64 scope)
    {
        return store.get_or_insert(scope);
    }

    // Stores the value on top of the Lua stack in the private table (made on first use) and pops it; answers its
    // key. Without a live Lua state there is no stack: it answers a negative key and does nothing.
    i32 ref_lua_value();
    // Pushes the value under the key (nil when there is no table).
    void push_lua_value(i32 reference);
    void unref_lua_value(i32 reference);

    // Releases the private table and empties every store. The context may be used again afterwards.
    void destroy();
};

namespace FlowContext {
inline void destroy(FlowCallbackContext &context) { context.destroy(); }
} // namespace FlowContext

} // namespace ironfern
