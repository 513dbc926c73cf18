/*
 * Lets scripts drive an entity's animation blender and its animation state machine. Each binding
 * first resolves the component manager and the entity at argument 2 to the engine object, and
 * returns no value when that gives null; its own arguments start at 3. Variables and constraint
 * targets are addressed by index: the find functions hand out script indices through push_found,
 * and slot turns them back and checks them against the current count before the get and set
 * functions touch an element. Numbers from scripts are range-checked before they become ids,
 * layers or indices. The two register functions publish the bindings, and the blender's also
 * publishes the names of its modes.
 */
#include "script_modules/animation_component_modules.h"

#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/animation_state_machine_resource.h"
#include "animation/bones_resource.h"
#include "entity/animation_blender_component.h"
#include "entity/animation_state_machine_component.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/resource_manager.h"
#include "script/lua_stack.h"
#include "script/luajit_layout.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_modules/component_functions.h"
#include "script_modules/entity_manager_module.h"
#include "world/world.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ironfern {
namespace animation_component_modules {

const char *const B = ANIMATION_BLENDER_COMPONENT_MODULE;
const char *const S = ANIMATION_STATE_MACHINE_COMPONENT_MODULE;

// The entity's blender; null (nothing to do) when an argument is wrong or the entity has none.
AnimationBlender *blender_of(lua_State *state, const char *function, AnimationBlenderComponent **out = nullptr)
{
    auto *manager = static_cast<AnimationBlenderComponent *>(component_manager_argument(state, B, function));
    Entity entity;
    if (!manager || !entity_argument(state, 2, B, function, entity))
        return nullptr;
    // Set only once both arguments have passed. A caller may read it after a non-null blender, as
    // crossfade does to reach the world.
    if (out)
        *out = manager;
    return manager->blender(manager->instance_of(entity));
}

// The state machine's counterpart of blender_of, with the same meaning of null. It hands out no
// manager, since no state machine function needs one.
AnimationStateMachine *machine_of(lua_State *state, const char *function)
{
    auto *manager = static_cast<AnimationStateMachineComponent *>(component_manager_argument(state, S, function));
    Entity entity;
    if (!manager || !entity_argument(state, 2, S, function, entity))
        return nullptr;
    return manager->state_machine(manager->instance_of(entity));
}

// A whole number at index that a u32 holds; fallback for anything else (no animation has that id).
u32 whole_number(lua_State *state, i32 index, u32 fallback)
{
    // A value of another type becomes -1 and so fails the range test below; a numeric string such
    // as "3" is not converted.
    const f64 n = lua_type(state, index) == LUA_TNUMBER ? lua_tonumber(state, index) : -1.0;
    // The range is tested before the cast, and NaN fails it. With a fallback of 0, 2 gives 2,
    // while 2.5, -1 and 4294967296 give 0.
    return n >= 0.0 && n < 4294967296.0 && n == std::floor(n) ? u32(n) : fallback;
}

// The format must hold exactly one conversion for a double, such as %g. A message longer than the
// buffer is cut, not overrun.
void warn(const char *module, const char *function, const char *format, f64 value)
{
    char detail[160];
    std::snprintf(detail, sizeof detail, format, value);
    warn_component_call(module, function, detail, "");
}

// Starts a loaded animation on a layer and returns its id, which set_time and set_speed take as
// argument 3. Layer, blend time and loop may be left out from the end and are then 0, 0 and true.
int crossfade(lua_State *state)
{
    AnimationBlenderComponent *manager = nullptr;
    AnimationBlender *blender = blender_of(state, "crossfade", &manager);
    if (!blender)
        return 0;
    const i32 top = lua_gettop(state);
    const LuaStack stack{state, 0, 0};
    const u64 name = stack.read_id_string64(3);
    // The layer is a plain layer number, not shifted by the script index offset.
    u32 layer = 0;
    if (top >= 4) {
        // The fallback doubles as the mark of a bad layer, so 4294967295 itself is refused too. An
        // explicit nil counts as given and is refused, unlike a layer left out.
        layer = whole_number(state, 4, 0xffffffffu);
        if (layer == 0xffffffffu) {
            warn(B, "crossfade", "the layer %g is no layer number; nothing done", lua_tonumber(state, 4));
            return 0;
        }
    }
    const f32 blend_time = top >= 5 ? f32(lua_tonumber(state, 5)) : 0.0f;
    // An explicit nil at 6 is read as false; only leaving the argument out gives looping.
    const bool loop = top < 6 || lua_toboolean(state, 6);
    World *world = world_owning_manager(manager);
    ResourceManager *resources = world ? world->resource_manager() : nullptr;
    // can_get is asked before get, so a name that is not loaded ends in the warning below and not
    // in a request for a missing resource.
    const auto *clip = resources && resources->can_get(AnimationResource::RESOURCE_TYPE, name)
                           ? static_cast<const AnimationResource *>(resources->get(AnimationResource::RESOURCE_TYPE, name))
                           : nullptr;
    if (!clip) {
        // A script that passed an id and not a text has no name to show, so the id is formatted in
        // its place.
        const char *shown =
            lua_type(state, 3) == LUA_TSTRING ? lua_tostring(state, 3) : format_id64(IdString64::from_id(name));
        char detail[160];
        std::snprintf(detail, sizeof detail, "animation `%s` is not loaded; nothing done", shown);
        warn_component_call(B, "crossfade", detail, "");
        return 0;
    }
    lua_pushnumber(state, blender->crossfade(*clip, layer, blend_time, loop, BLEND_NORMAL, nullptr, 0));
    return 1;
}

int set_time(lua_State *state)
{
    // A bad id becomes 0, which no animation has, and the call goes on without a warning. The same
    // holds in set_speed.
    if (AnimationBlender *blender = blender_of(state, "set_time"))
        blender->set_time(whole_number(state, 3, 0), lua_tonumber(state, 4), false);
    return 0;
}

int set_speed(lua_State *state)
{
    if (AnimationBlender *blender = blender_of(state, "set_speed"))
        blender->set_speed(whole_number(state, 3, 0), f32(lua_tonumber(state, 4)));
    return 0;
}

int is_crossfading(lua_State *state)
{
    const AnimationBlender *blender = blender_of(state, "is_crossfading");
    if (!blender)
        return 0;
    lua_pushboolean(state, blender->is_crossfading());
    return 1;
}

int root_mode(lua_State *state)
{
    const AnimationBlender *blender = blender_of(state, "root_mode");
    if (!blender)
        return 0;
    lua_pushnumber(state, blender->root_mode);
    return 1;
}

int bone_mode(lua_State *state)
{
    const AnimationBlender *blender = blender_of(state, "bone_mode");
    if (!blender)
        return 0;
    lua_pushnumber(state, blender->bone_mode);
    return 1;
}

// Modes are kept as given: the blender reads only their bits.
int set_root_mode(lua_State *state)
{
    if (AnimationBlender *blender = blender_of(state, "set_root_mode"))
        blender->root_mode = u32(lua_tointeger(state, 3));
    return 0;
}

int set_bone_mode(lua_State *state)
{
    if (AnimationBlender *blender = blender_of(state, "set_bone_mode"))
        blender->bone_mode = u32(lua_tointeger(state, 3));
    return 0;
}

// The movement of bone 0 from the blender's accumulator, as a matrix the script can apply to the
// entity itself.
int delta_transform(lua_State *state)
{
    const AnimationBlender *blender = blender_of(state, "delta_transform");
    if (!blender)
        return 0;
    // The identity is the answer when there is no delta to hand out, either because the root mode
    // is not 0 or because the accumulator has no bones. A script can therefore apply the result
    // without a test.
    Matrix4x4 m = Matrix4x4::identity();
    // Any other root mode has moved the entity by the delta already.
    const AnimationPose &delta = blender->accumulator;
    if (blender->root_mode == 0 && delta.bone_count() > 0) {
        const Matrix3x3 r = Matrix3x3::from_quaternion(delta.rotations()[0]);
        const Vector3 &s = delta.scales()[0];
        const Vector3 &p = delta.positions()[0];
        const f32 scale[3] = {s.x, s.y, s.z};
        // Each rotation row is multiplied by one scale component, so the scale acts along the
        // bone's own axes. With no rotation and a scale of (2, 3, 4) the diagonal becomes 2, 3, 4.
        for (u32 row = 0; row < 3; ++row) {
            for (u32 column = 0; column < 3; ++column)
                m.m[4 * row + column] = r.m[3 * row + column] * scale[row];
            m.m[4 * row + 3] = 0.0f;
        }
        m.m[12] = p.x;
        m.m[13] = p.y;
        m.m[14] = p.z;
        m.m[15] = 1.0f;
    }
    LuaStack{state, 0, 0}.push_matrix4x4(m);
    return 1;
}

int set_bones_lod(lua_State *state)
{
    AnimationBlender *blender = blender_of(state, "set_bones_lod");
    if (!blender)
        return 0;
    const BonesResource *bones = blender->bones();
    // The level is counted from 0 without the script index offset. The fallback is the largest
    // u32, so a value that is no whole number fails the test against lod_count as a level too high
    // does: with three levels, 0 to 2 pass.
    const u32 lod = whole_number(state, 3, 0xffffffffu);
    if (!bones || lod >= bones->lod_count()) {
        warn(B, "set_bones_lod", "the bones have no LOD level %g; nothing done", lua_tonumber(state, 3));
        return 0;
    }
    // The blender is given the number of bones in the level, not the level itself.
    blender->set_bones_lod(bones->lod_bone_count(lod));
    return 0;
}

// --- AnimationStateMachineComponent ------------------------------------------------------------------------------

int has_event(lua_State *state)
{
    const AnimationStateMachine *machine = machine_of(state, "has_event");
    if (!machine)
        return 0;
    lua_pushboolean(state, machine->has_event(LuaStack{state, 0, 0}.read_id_string32(3)));
    return 1;
}

int trigger_event(lua_State *state)
{
    // Gives the script no answer; has_event is the way to ask beforehand whether the machine knows
    // the name.
    if (AnimationStateMachine *machine = machine_of(state, "trigger_event"))
        machine->trigger_event(LuaStack{state, 0, 0}.read_id_string32(3), nullptr);
    return 0;
}

// The index plus the offset; the offset minus 1 for a name the machine lacks.
int push_found(lua_State *state, u32 index)
{
    const f64 offset = script_index_offset();
    // With an offset of 1, engine index 0 is pushed as 1 and a missing name as 0; with an offset
    // of 0 the missing name is -1. Either way slot computes -1 from it and refuses it, so the
    // result of a failed search cannot reach an element.
    lua_pushnumber(state, index == STATE_MACHINE_NONE ? offset - 1.0 : f64(index) + offset);
    return 1;
}

int find_variable(lua_State *state)
{
    const AnimationStateMachine *machine = machine_of(state, "find_variable");
    return machine ? push_found(state, machine->find_variable(LuaStack{state, 0, 0}.read_id_string32(3))) : 0;
}

int find_constraint_target(lua_State *state)
{
    const AnimationStateMachine *machine = machine_of(state, "find_constraint_target");
    return machine ? push_found(state, machine->find_constraint_target(LuaStack{state, 0, 0}.read_id_string32(3)))
                   : 0;
}

// The number at index, or false for any other value. Variables are set often: read straight from the stack slot
// where LuaJIT's layout is known.
bool number_at(lua_State *state, i32 index, f64 &out)
{
    namespace ll = luajit_layout;
    ll::RawValue raw;
    // When the layout is unknown or the slot cannot be read this way, the ordinary Lua calls below
    // decide.
    if (ll::layout_known() && ll::stack_value(state, index, raw)) {
        if (ll::raw_kind(raw) != ll::RawKind::Number)
            return false;
        out = ll::raw_number(raw);
        return true;
    }
    // The type is tested because lua_tonumber would also accept a numeric string; the direct path
    // above takes numbers only, and both have to agree.
    if (lua_type(state, index) != LUA_TNUMBER)
        return false;
    out = lua_tonumber(state, index);
    return true;
}

// The engine index of the script index at argument 3 when it lies below count; false with a warning otherwise.
bool slot(lua_State *state, u32 count, const char *function, const char *what, u32 &out)
{
    // Stays -1 when the argument is no number, which the range test below then refuses.
    f64 n = -1.0;
    if (number_at(state, 3, n))
        n -= script_index_offset();
    // The bounds come before the cast, which is defined only for values a u32 can hold. With an
    // offset of 1 and three elements, 1 to 3 give 0 to 2; 4 becomes 3 and is too high, and 1.5
    // becomes 0.5, which differs from its cast value 0.
    if (n >= 0.0 && n < f64(count) && n == f64(u32(n))) {
        out = u32(n);
        return true;
    }
    char detail[128];
    // Shows the index as the script wrote it, before the offset is taken off, and 0 for a value
    // that is no number.
    std::snprintf(detail, sizeof detail, "the state machine has no %s at index %g (%u of them); nothing done", what,
                  lua_type(state, 3) == LUA_TNUMBER ? lua_tonumber(state, 3) : 0.0, unsigned(count));
    warn_component_call(S, function, detail, "");
    return false;
}

int get_variable(lua_State *state)
{
    AnimationStateMachine *machine = machine_of(state, "get_variable");
    u32 i;
    // The count is taken from the machine on each call, so an index kept by a script is checked
    // against the machine it is used on now. i is set only when slot succeeds.
    if (!machine || !slot(state, machine->variables().size(), "get_variable", "variable", i))
        return 0;
    lua_pushnumber(state, machine->variables()[i]);
    return 1;
}

int set_variable(lua_State *state)
{
    AnimationStateMachine *machine = machine_of(state, "set_variable");
    u32 i;
    f64 value = 0.0;
    if (machine && slot(state, machine->variables().size(), "set_variable", "variable", i)) {
        // Anything else is read as Lua reads it as a number (a numeric string counts, other values are 0).
        if (!number_at(state, 4, value))
            value = lua_tonumber(state, 4);
        // Variables are stored as f32, so a script may read back a slightly different number: 0.1
        // returns as about 0.1000000015.
        machine->variables()[i] = f32(value);
    }
    return 0;
}

int get_constraint_target(lua_State *state)
{
    AnimationStateMachine *machine = machine_of(state, "get_constraint_target");
    u32 i;
    if (!machine ||
        !slot(state, machine->constraint_targets().size(), "get_constraint_target", "constraint target", i))
        return 0;
    LuaStack{state, 0, 0}.push_matrix4x4(machine->constraint_targets()[i]);
    return 1;
}

// Accepts three kinds of value, and the kind decides how much of the target changes: a Vector3 its
// position, a quaternion its rotation, a matrix all of it.
int set_constraint_target(lua_State *state)
{
    AnimationStateMachine *machine = machine_of(state, "set_constraint_target");
    u32 i;
    if (!machine ||
        !slot(state, machine->constraint_targets().size(), "set_constraint_target", "constraint target", i))
        return 0;
    const LuaStack stack{state, 0, 0};
    // A reference into the machine, so the parts that a branch does not write keep their values.
    Matrix4x4 &target = machine->constraint_targets()[i];
    // This test and the quaternion's are made without a function name to warn under; only the last
    // one, math_argument, gets the names for a message, and it lists all three kinds.
    if (const f32 *v = stack.temp_of_tag(4, VECTOR3_TAG)) {
        target.m[12] = v[0];
        target.m[13] = v[1];
        target.m[14] = v[2];
    } else if (const f32 *q = stack.temp_of_tag(4, VECTOR4_TAG)) {
        // Replaces the three axis rows whole, so a scale the target had is lost while its position
        // in entries 12 to 14 stays.
        const Matrix3x3 r = Matrix3x3::from_quaternion({q[0], q[1], q[2], q[3]});
        for (u32 row = 0; row < 3; ++row) {
            for (u32 column = 0; column < 3; ++column)
                target.m[4 * row + column] = r.m[3 * row + column];
            target.m[4 * row + 3] = 0.0f;
        }
        target.m[15] = 1.0f;
    } else if (const f32 *m = math_argument(state, 4, MATRIX4X4_TAG, "Matrix4x4, Vector3 or Quaternion", S,
                                            "set_constraint_target")) {
        std::memcpy(target.m, m, sizeof target.m);
    }
    return 0;
}

// Row 0 names the root modes and row 1 the bone modes. The column is the mode's value, built from
// bits: 1 is position, 2 rotation and 4 scale, so column 5 is position and scale and column 7 all
// three. Reordering a row would change the values scripts get.
const char *const MODE_NAMES[2][8] = {
    {"IGNORE", "DELTA_POSITION", "DELTA_ROTATION", "DELTA_POSITION_AND_ROTATION", "DELTA_SCALE",
     "DELTA_POSITION_AND_SCALE", "DELTA_ROTATION_AND_SCALE", "DELTA_TRANSFORM"},
    {"IGNORE", "POSITION", "ROTATION", "POSITION_AND_ROTATION", "SCALE", "POSITION_AND_SCALE", "ROTATION_AND_SCALE",
     "TRANSFORM"},
};

} // namespace animation_component_modules

void register_animation_blender_component_module(lua_State *state)
{
    namespace m = animation_component_modules;
    static const ScriptFunctionEntry entries[] = {
        {"crossfade", m::crossfade},
        {"set_time", m::set_time},
        {"set_speed", m::set_speed},
        {"is_crossfading", m::is_crossfading},
        {"root_mode", m::root_mode},
        {"set_root_mode", m::set_root_mode},
        {"delta_transform", m::delta_transform},
        {"bone_mode", m::bone_mode},
        {"set_bone_mode", m::set_bone_mode},
        {"set_bones_lod", m::set_bones_lod},
    };
    register_component_module_functions(state, ANIMATION_BLENDER_COMPONENT_MODULE, entries);
    // Covers the eight columns of MODE_NAMES. The numbers published here are what set_root_mode
    // and set_bone_mode store and what root_mode and bone_mode return.
    for (u32 mode = 0; mode < 8; ++mode) {
        register_script_enum(state, "AnimationBlenderRootMode", m::MODE_NAMES[0][mode], mode);
        register_script_enum(state, "AnimationBlenderBoneMode", m::MODE_NAMES[1][mode], mode);
    }
}

void register_animation_state_machine_component_module(lua_State *state)
{
    namespace m = animation_component_modules;
    static const ScriptFunctionEntry entries[] = {
        {"has_event", m::has_event},
        {"trigger_event", m::trigger_event},
        {"find_variable", m::find_variable},
        {"get_variable", m::get_variable},
        {"set_variable", m::set_variable},
        {"find_constraint_target", m::find_constraint_target},
        {"get_constraint_target", m::get_constraint_target},
        {"set_constraint_target", m::set_constraint_target},
    };
    // No enums follow here, since events, variables and targets are found by name at run time.
    register_component_module_functions(state, ANIMATION_STATE_MACHINE_COMPONENT_MODULE, entries);
}

} // namespace ironfern
