/*
 * Lets Lua scripts look up a curves resource and evaluate it. The lookup hands the script the
 * resource's bare address, so sampling starts by checking that address and its tag before using it
 * as a resource. The resource then fills two parallel lists, value types and a flat run of floats,
 * which are walked together to push the Lua results. Nothing is kept between calls.
 */
#include "script_api/animation_curves_module.h"

#include "animation/animation_curves_resource.h"
#include "foundation/temp_allocator.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace animation_curves_module {

// AnimationCurves(name): argument 1 is the module table itself.
int get(lua_State *state)
{
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(2);
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    // A missing environment or manager ends in nil, just as an unknown name does.
    ResourceManager *manager = environment ? environment->resource_manager() : nullptr;
    void *data = manager ? manager->get(AnimationCurvesResource::RESOURCE_TYPE, name) : nullptr;
    if (data)
        lua_pushlightuserdata(state, data);
    else
        lua_pushnil(state);
    return 1;
}

// The resource at argument 1; any other value is a script error, never a read of stray bytes as records.
const AnimationCurvesResource &curves_argument(lua_State *state)
{
    const void *value = lua_type(state, 1) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 1) : nullptr;
    // Stays zero when the pointer check refuses the value, so one comparison covers both a wrong
    // kind of value and a wrong tag.
    u32 tag = 0;
    if (is_tagged_script_pointer(value))
        std::memcpy(&tag, value, 4);
    if (tag != AnimationCurvesResource::TAG)
        luaL_error(state, "AnimationCurves.sample: expected an AnimationCurvesResource, got %s",
                   lua_type_name(state, 1));
    return *static_cast<const AnimationCurvesResource *>(value);
}

int sample(lua_State *state)
{
    const AnimationCurvesResource &curves = curves_argument(state);
    const LuaStack stack{state, 0, 0};
    const u32 object = stack.read_id_string32(2);
    const u32 parameter = stack.read_id_string32(3);
    const f32 t = f32(lua_tonumber(state, 4));
    // An absent fifth argument reads as false, so interpolation is on by default.
    const bool interpolate = !lua_toboolean(state, 5);
    TempAllocator scratch;
    Array<i32> types(scratch);
    Array<f32> components(scratch);
    if (!curves.sample(object, parameter, t, interpolate, types, components))
        return 0;
    // At most four values of four numbers each.
    luaL_checkstack(state, 16, "AnimationCurves.sample");
    // Counts Lua results, not curve values: a Vector3 adds three, a matrix or quaternion one.
    int pushed = 0;
    const f32 *c = components.data();
    for (i32 type : types) {
        switch (type) {
        case CURVE_VALUE_SCALAR:
        case CURVE_VALUE_VECTOR2:
        case CURVE_VALUE_VECTOR3:
        case CURVE_VALUE_VECTOR4:
            for (u32 k = 0; k < curve_value_components(type); ++k, ++pushed)
                lua_pushnumber(state, c[k]);
            break;
        case CURVE_VALUE_MATRIX4X4: {
            Matrix4x4 m;
            std::memcpy(m.m, c, sizeof(m.m));
            stack.push_matrix4x4(m);
            ++pushed;
            break;
        }
        case CURVE_VALUE_QUATERNION:
            stack.push_vector4(c[0], c[1], c[2], c[3]);
            ++pushed;
            break;
        default: break;
        }
        // Must advance by the stored size, whatever was pushed: after a Vector3, a quaternion
        // reads components 3 to 6, and the two give 3 + 1 = 4 results.
        c += curve_value_components(type);
    }
    return pushed;
}

} // namespace animation_curves_module

void register_animation_curves_module(lua_State *state)
{
    register_script_metamethod(state, ANIMATION_CURVES_MODULE, "__call", animation_curves_module::get);
    // Called with a dot, so no module table comes first and the curves are argument 1.
    register_script_function(state, ANIMATION_CURVES_MODULE, "sample", animation_curves_module::sample);
}

} // namespace ironfern
