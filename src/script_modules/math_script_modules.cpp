/*
 * Fills one Lua state with the math types and functions by calling each module's registrar in
 * turn; the sequence of calls is the whole logic, so moving a line changes the registration order.
 */
#include "script_modules/math_script_modules.h"

#include "script/light_user_data_module.h"
#include "script_modules/math_module.h"
#include "script_modules/matrix4x4_module.h"
#include "script_modules/quaternion_module.h"
#include "script_modules/vector_modules.h"

namespace ironfern {

void register_math_script_modules(lua_State *state)
{
    register_vector2_module(state);
    register_vector3_module(state);
    register_vector4_module(state);
    register_light_user_data_module(state);
    register_quaternion_module(state);
    register_matrix4x4_module(state);
    register_math_module(state);
}

} // namespace ironfern
