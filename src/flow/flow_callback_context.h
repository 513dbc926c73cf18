// The context a flow graph calls back into: its owner (the application for world and level contexts), its world,
// its level (null for the world's own) and the Lua reference of its callback object (-2 = none). Flow graphs and
// their typed flow-variable maps do not exist yet, so the context holds only these and destroying it releases
// nothing. Owned by value by a world or a level; main thread. The flow subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Level;
class World;

struct FlowCallbackContext {
    static constexpr i32 NO_LUA_REFERENCE = -2;

    void *owner = nullptr;
    World *world = nullptr;
    Level *level = nullptr;
    i32 lua_reference = NO_LUA_REFERENCE;
};

namespace FlowContext {
inline void destroy(FlowCallbackContext &context)
{
    context.lua_reference = FlowCallbackContext::NO_LUA_REFERENCE;
}
} // namespace FlowContext

} // namespace ironfern
