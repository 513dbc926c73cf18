// The LightUserData module: the one metatable that every light userdata shares (math temporaries, units, entities,
// engine objects, ids). Its metamethods give math temporaries arithmetic (+, -, scalar * and /, unary minus) and
// component keys (v.x, v[2], v.y = 1). The operand's tag decides its type: Vector2 and Vector3 by their tags (live or
// stale), everything else a math temporary can be -- Vector4, quaternion, Matrix4x4 -- as a Vector4. Operands that
// are no math temporary (units, entities, engine objects, ids, other Lua types) and operands of mismatched types raise
// a Lua error naming the expected type. Registered once by the math registrar; main thread only.
#pragma once

struct lua_State;

namespace ironfern {

// Adds the metamethods to the "LightUserData" module and makes that table the metatable of all light userdata.
void register_light_user_data_module(lua_State *state);

} // namespace ironfern
