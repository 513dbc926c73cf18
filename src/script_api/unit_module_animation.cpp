// The animation functions of the "Unit" script module: the unit's blender, its state machine, the world's simple
// animation player and the unit's bones, each through the animation entries of the Unit C API. A dead unit answers
// nothing without a word (scripts ask Unit.alive first); a unit without the blender or state machine a function
// needs, an index outside the machine's variables, constraint targets or layers, a clip that is not loaded and a
// simple-animation group the unit lacks answer nothing (false where the function answers whether) with a warning
// naming the function (category "Lua").
#include "foundation/log.h"
#include "plugin/unit_c_api_animation.h"
#include "plugin/world_c_api.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"

#include <cstring>

namespace ironfern {
namespace unit_module_animation {

// The position in this table is the mode number: animation_root_mode reads it by index and
// mode_argument returns the index it matched, so reordering entries changes what both mean. The
// order follows three bits, position 1, rotation 2 and scale 4; entry 5 is 4 + 1,
// "delta_position_and_scale".
constexpr const char *ROOT_MODE_NAMES[8] = {
    "ignore",      "delta_position",           "delta_rotation",           "delta_position_and_rotation",
    "delta_scale", "delta_position_and_scale", "delta_rotation_and_scale", "delta_transform"};
// Same bit order as ROOT_MODE_NAMES, without the "delta_" prefix. Apart from "ignore" the two
// tables share no name, so "delta_position" given to set_animation_bone_mode matches nothing and
// becomes mode 0.
constexpr const char *BONE_MODE_NAMES[8] = {
    "ignore", "position",           "rotation",           "position_and_rotation",
    "scale",  "position_and_scale", "rotation_and_scale", "transform"};

// The mode whose name is exactly the string at index (its length too, so "scale\0x" is no "scale"); 0 ("ignore")
// for any other value.
u32 mode_argument(lua_State *state, i32 index, const char *const (&names)[8])
{
    // The type is tested first because lua_tolstring also accepts a number and turns it into a
    // string in place on the stack.
    if (lua_type(state, index) != LUA_TSTRING)
        return 0;
    size_t length = 0;
    const char *text = lua_tolstring(state, index, &length);
    // Lengths are compared before the bytes, so memcmp stays inside the table's name as well as
    // the script's string.
    for (u32 mode = 0; mode < 8; ++mode)
        if (std::strlen(names[mode]) == length && std::memcmp(names[mode], text, length) == 0)
            return mode;
    return 0;
}

LuaStack stack_of(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// The handle of argument 1 when it names a live unit.
bool live(lua_State *state, UnitHandle &handle, const char *function)
{
    // The handle is written even when the unit turns out dead. animation_get_curve_value relies on
    // that to look the unit up again after with_blender has failed.
    handle = unit_argument(state, 1, function);
    return c_api_unit(handle) != nullptr;
}

// False covers two cases: a dead unit, passed over here without a message, and a live one without
// a blender, which is logged. Callers can therefore return at once with no message of their own;
// one that must tell the cases apart checks c_api_unit again.
bool with_blender(lua_State *state, const char *function, UnitHandle &handle)
{
    if (!live(state, handle, function))
        return false;
    if (unit_c_api_has_animation_blender(handle))
        return true;
    log_warning("Lua", format_message("%s: the unit has no animation blender; nothing done", function));
    return false;
}

// The state machine's counterpart of with_blender, with the same two meanings of false. Functions
// that ask about a machine, or install or switch one, use live instead, so that its absence is not
// reported as a misuse.
bool with_state_machine(lua_State *state, const char *function, UnitHandle &handle)
{
    if (!live(state, handle, function))
        return false;
    if (unit_c_api_has_animation_state_machine(handle))
        return true;
    log_warning("Lua", format_message("%s: the unit has no animation state machine; nothing done", function));
    return false;
}

// A number as the u32 it names, 0xffffffff (no index anything has) for one no u32 holds.
u32 u32_or_none(f64 number)
{
    // The range test has to come before the cast, since converting a double outside u32's range is
    // undefined in C++. NaN fails both comparisons and gives 0xffffffff too. Fractions are cut
    // off: 2.9 gives 2, while -0.5 is below zero and gives 0xffffffff.
    return number >= 0.0 && number < 4294967296.0 ? u32(number) : 0xffffffffu;
}

// The engine index of the script index at index.
u32 script_index(lua_State *state, i32 index)
{
    // The subtraction is done in f64 so that an index below the first goes negative and is caught,
    // not wrapped. With an offset of 1, script index 1 gives 0 and script index 0 gives -1, hence
    // 0xffffffff. A missing argument reads as 0 and takes the same path.
    return u32_or_none(lua_tonumber(state, index) - f64(script_index_offset()));
}

void warn_index(lua_State *state, const char *function, i32 index, const char *what)
{
    // Prints the number as the script gave it, before the offset is subtracted, so the message
    // matches the script's source.
    log_warning("Lua", format_message("%s: %g is not one of the state machine's %s; nothing done", function,
                                      lua_tonumber(state, index), what));
}

const char *name_text(lua_State *state, i32 index)
{
    // Null for anything but a string; callers pass that null on beside the id. The text belongs to
    // Lua and holds only while the string stays on the stack, as an argument does for the length
    // of the call. A number is refused, as lua_tostring would rewrite it in place.
    return lua_type(state, index) == LUA_TSTRING ? lua_tostring(state, index) : nullptr;
}

// Text naming the id at index in messages: the string itself, else the id's hexadecimal digits.
const char *id_text(lua_State *state, i32 index, u64 id)
{
    if (const char *text = name_text(state, index))
        return text;
    return format_id64(IdString64::from_id(id));
}

// --- Blender and crossfades --------------------------------------------------------------------------------------

int crossfade_animation(lua_State *state)
{
    const char *const function = "Unit.crossfade_animation";
    UnitHandle handle;
    if (!with_blender(state, function, handle))
        return 0;
    // The argument count separates a missing argument from an explicit nil, which matters for the
    // loop flag below.
    const i32 top = lua_gettop(state);
    const u64 name = stack_of(state).read_id_string64(2);
    u32 layer = 0;
    // A missing or nil layer means engine layer 0. It must not go through script_index, where nil
    // reads as 0 and, with an offset of 1, would end up as no layer at all.
    if (!lua_isnoneornil(state, 3)) {
        layer = script_index(state, 3);
        // Stopped before the engine call, because an id of 0 from that call is reported as a clip
        // that is not loaded, which would be the wrong message for a bad layer.
        if (layer == 0xffffffffu) {
            log_warning("Lua", format_message("%s: layer %g is below the first layer; nothing done", function,
                                              lua_tonumber(state, 3)));
            return 0;
        }
    }
    const f32 blend_time = top >= 4 ? f32(lua_tonumber(state, 4)) : 0.0f;
    // Looping is the default only when the fifth argument is left out; an explicit nil converts to
    // false and plays once.
    const bool loop = top < 5 || lua_toboolean(state, 5);
    const char *mode = top >= 6 ? name_text(state, 6) : nullptr;
    // strcmp stops at the first zero byte, so the length check is what refuses a string such as
    // "offset\0x". Any other mode text, or none, leaves offset false and is not reported.
    const bool offset = mode && std::strcmp(mode, "offset") == 0 && std::strlen(mode) == lua_objlen(state, 6);
    const u32 id = unit_c_api_crossfade_animation(handle, name, name_text(state, 2), layer, blend_time, loop, offset);
    // An id of 0 is the engine's sign of failure, so a script receives either a non-zero id or
    // nothing.
    if (id == 0) {
        log_warning(
            "Lua", format_message("%s: animation `%s` is not loaded; nothing done", function, id_text(state, 2, name)));
        return 0;
    }
    lua_pushinteger(state, id);
    return 1;
}

int is_crossfading_animation(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.is_crossfading_animation"))
        return 0;
    // A unit without a blender fades nothing: a plain answer, as for has_animation_blender.
    lua_pushboolean(state, unit_c_api_is_crossfading_animation(handle));
    return 1;
}

int crossfade_animation_set_time(lua_State *state)
{
    UnitHandle handle;
    if (!with_blender(state, "Unit.crossfade_animation_set_time", handle))
        return 0;
    // A missing or nil fourth argument means the time is not normalized.
    const bool normalized = lua_gettop(state) >= 4 && lua_toboolean(state, 4);
    // Argument 2 is an id and not an index, so the script offset is not subtracted from it. The
    // engine call hands back no result, so nothing is logged here about an id it does not know.
    unit_c_api_crossfade_animation_set_time(handle, u32_or_none(lua_tonumber(state, 2)), f32(lua_tonumber(state, 3)),
                                            normalized);
    return 0;
}

int crossfade_animation_set_speed(lua_State *state)
{
    UnitHandle handle;
    if (!with_blender(state, "Unit.crossfade_animation_set_speed", handle))
        return 0;
    // A missing speed reads as 0, not as 1, because lua_tonumber gives 0 for an absent argument.
    unit_c_api_crossfade_animation_set_speed(handle, u32_or_none(lua_tonumber(state, 2)), f32(lua_tonumber(state, 3)));
    return 0;
}

int animation_root_mode(lua_State *state)
{
    UnitHandle handle;
    if (!with_blender(state, "Unit.animation_root_mode", handle))
        return 0;
    // The mask keeps the lookup inside the eight names whatever the engine returns: a value of 9
    // would read entry 1.
    lua_pushstring(state, ROOT_MODE_NAMES[unit_c_api_animation_root_mode(handle) & 7u]);
    return 1;
}

// An unknown name or a value that is not a string still calls the engine, with mode 0, so the
// previous mode is replaced by "ignore" and not kept.
int set_animation_root_mode(lua_State *state)
{
    UnitHandle handle;
    if (with_blender(state, "Unit.set_animation_root_mode", handle))
        unit_c_api_set_animation_root_mode(handle, mode_argument(state, 2, ROOT_MODE_NAMES));
    return 0;
}

int animation_bone_mode(lua_State *state)
{
    UnitHandle handle;
    if (!with_blender(state, "Unit.animation_bone_mode", handle))
        return 0;
    lua_pushstring(state, BONE_MODE_NAMES[unit_c_api_animation_bone_mode(handle) & 7u]);
    return 1;
}

// Follows set_animation_root_mode, but matches against BONE_MODE_NAMES, so an unmatched name again
// sets mode 0.
int set_animation_bone_mode(lua_State *state)
{
    UnitHandle handle;
    if (with_blender(state, "Unit.set_animation_bone_mode", handle))
        unit_c_api_set_animation_bone_mode(handle, mode_argument(state, 2, BONE_MODE_NAMES));
    return 0;
}

int animation_wanted_root_pose(lua_State *state)
{
    UnitHandle handle;
    // Pushed only once the engine call has returned true. When that call returns false for a unit
    // that has a blender, the script gets nothing and no message is logged here.
    Matrix4x4 pose;
    if (!with_blender(state, "Unit.animation_wanted_root_pose", handle) ||
        !unit_c_api_animation_wanted_root_pose(handle, &pose))
        return 0;
    stack_of(state).push_matrix4x4(pose);
    return 1;
}

int set_bones_lod(lua_State *state)
{
    UnitHandle handle;
    // The level is passed as given, without the script index offset: 0 means 0 and a missing
    // argument also reads as 0. A negative number reaches the engine as 0xffffffff.
    if (with_blender(state, "Unit.set_bones_lod", handle))
        unit_c_api_set_bones_lod(handle, u32_or_none(lua_tonumber(state, 2)));
    return 0;
}

int has_animation_blender(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.has_animation_blender"))
        return 0;
    lua_pushboolean(state, unit_c_api_has_animation_blender(handle));
    return 1;
}

int animation_get_curve_value(lua_State *state)
{
    UnitHandle handle;
    // with_blender fails alike for a dead unit and for one without a blender, so the handle is
    // checked again. A dead unit returns nothing; a live one returns false and 0.0, which keeps
    // the two results a script unpacks.
    if (!with_blender(state, "Unit.animation_get_curve_value", handle)) {
        if (!c_api_unit(handle))
            return 0;
        lua_pushboolean(state, false);
        lua_pushnumber(state, 0.0);
        return 2;
    }
    const LuaStack stack = stack_of(state);
    // This index counts from 0 and takes no script offset. Only a true number is accepted: a
    // missing argument, or the string "2", selects index 0.
    const u32 index = lua_type(state, 4) == LUA_TNUMBER ? u32_or_none(lua_tonumber(state, 4)) : 0;
    f32 value = 0.0f;
    const bool found = unit_c_api_animation_get_curve_value(handle, stack.read_id_string32(2),
                                                            stack.read_id_string32(3), index, &value);
    lua_pushboolean(state, found);
    // A failed lookup pushes 0 whatever the call may have left in value.
    lua_pushnumber(state, found ? value : 0.0f);
    return 2;
}

int animation_get_length(lua_State *state)
{
    // Nothing is named by a value that is no name (a unit given by mistake among them): no clip, nothing to say.
    if (!stack_of(state).is_id_key(1))
        return 0;
    const u64 name = stack_of(state).read_id_string64(1);
    // A negative length means the clip is not loaded; a length of exactly 0 is a valid answer and
    // is returned. No unit takes part, so argument 1 is the clip's name.
    const f64 length = unit_c_api_animation_length(name);
    if (length < 0.0) {
        log_warning("Lua",
                    format_message("Unit.animation_get_length: animation `%s` is not loaded", id_text(state, 1, name)));
        return 0;
    }
    lua_pushnumber(state, length);
    return 1;
}

int set_animation_merge_options(lua_State *state)
{
    UnitHandle handle;
    // Filled with the unit's current options first, so that keys the script does not mention are
    // written back unchanged. If they cannot be read, nothing is set.
    AnimationMergeOptions options;
    if (!live(state, handle, "Unit.set_animation_merge_options") ||
        !unit_c_api_animation_merge_options(handle, &options))
        return 0;
    const i32 top = lua_gettop(state);
    // Arguments from the second on are key and value pairs. The bound i + 1 <= top drops a last
    // key without a value: with four arguments, the pair at 2 and 3 is read and the lone key at 4
    // is not.
    for (i32 i = 2; i + 1 <= top; i += 2) {
        const char *key = name_text(state, i);
        // A key that is not a string skips its value as well, which keeps the later pairs aligned.
        // A string matching none of the three names below is passed over silently.
        if (!key)
            continue;
        const f32 value = f32(lua_tonumber(state, i + 1));
        if (std::strcmp(key, "max_start_time") == 0)
            options.max_start_time = value;
        else if (std::strcmp(key, "max_drift") == 0)
            options.max_drift = value;
        else if (std::strcmp(key, "clock_fidelity") == 0)
            options.clock_fidelity = value;
    }
    unit_c_api_set_animation_merge_options(handle, options.max_start_time, options.max_drift, options.clock_fidelity);
    return 0;
}

// --- Simple animation player -------------------------------------------------------------------------------------

constexpr f32 NOT_GIVEN = 3.4028235e38f;

int play_simple_animation(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.play_simple_animation"))
        return 0;
    // NOT_GIVEN is the largest finite f32 and marks a bound the script left out. Plain 0 could not
    // do so, being a time a script may really ask for; nil would also read as 0 without the test.
    const f32 from = lua_isnoneornil(state, 2) ? NOT_GIVEN : f32(lua_tonumber(state, 2));
    const f32 to = lua_isnoneornil(state, 3) ? NOT_GIVEN : f32(lua_tonumber(state, 3));
    // Missing or nil means no looping here, unlike crossfade_animation, where a missing flag means
    // looping.
    const bool loop = !lua_isnoneornil(state, 4) && lua_toboolean(state, 4);
    // The explicit default is needed because lua_tonumber turns nil into 0, which would be passed
    // on as a speed of zero.
    const f32 speed = lua_isnoneornil(state, 5) ? 1.0f : f32(lua_tonumber(state, 5));
    // Group id 0 stands for no group named. The same convention is used by stop_simple_animation,
    // so a call without a group there addresses what a call without one here started.
    const u32 group = lua_isnoneornil(state, 6) ? 0 : stack_of(state).read_id_string32(6);
    if (!unit_c_api_play_simple_animation(handle, from, to, speed, loop, group))
        log_warning("Lua", format_message("Unit.play_simple_animation: the unit has no simple animation group `%s` "
                                          "it can play; nothing done",
                                          lua_isnoneornil(state, 6) ? "(none)" : id_text(state, 6, group)));
    return 0;
}

int stop_simple_animation(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.stop_simple_animation"))
        return 0;
    // The group is argument 2 here, against argument 6 in play_simple_animation. When it is
    // missing, the engine gets id 0 and a null name.
    const u32 group = lua_isnoneornil(state, 2) ? 0 : stack_of(state).read_id_string32(2);
    if (!unit_c_api_stop_simple_animation(handle, group, name_text(state, 2)))
        log_warning("Lua", format_message("Unit.stop_simple_animation: the unit has no simple animation group `%s`; "
                                          "nothing done",
                                          lua_isnoneornil(state, 2) ? "(none)" : id_text(state, 2, group)));
    return 0;
}

// --- State machine -----------------------------------------------------------------------------------------------

int has_animation_state_machine(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.has_animation_state_machine"))
        return 0;
    lua_pushboolean(state, unit_c_api_has_animation_state_machine(handle));
    return 1;
}

int enable_animation_state_machine(lua_State *state)
{
    UnitHandle handle;
    // Checked with live only, so a unit without a state machine still reaches the engine call and
    // no warning is logged here.
    if (live(state, handle, "Unit.enable_animation_state_machine"))
        unit_c_api_enable_animation_state_machine(handle);
    return 0;
}

int disable_animation_state_machine(lua_State *state)
{
    UnitHandle handle;
    if (live(state, handle, "Unit.disable_animation_state_machine"))
        unit_c_api_disable_animation_state_machine(handle);
    return 0;
}

int set_animation_state_machine(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.set_animation_state_machine"))
        return 0;
    const u64 name = stack_of(state).read_id_string64(2);
    unit_c_api_set_animation_state_machine(handle, name, name_text(state, 2));
    // The engine call reports no result, so success is judged by whether the unit has a machine
    // afterwards.
    if (!unit_c_api_has_animation_state_machine(handle))
        log_warning("Lua", format_message("Unit.set_animation_state_machine: no state machine could be made from "
                                          "`%s`; the unit has none",
                                          id_text(state, 2, name)));
    return 0;
}

int has_animation_event(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.has_animation_event"))
        return 0;
    // A plain question, so a live unit gets the engine's answer without a warning, even if it has
    // no state machine.
    lua_pushboolean(state, unit_c_api_has_animation_event(handle, stack_of(state).read_id_string32(2)));
    return 1;
}

int animation_event(lua_State *state)
{
    const char *const function = "Unit.animation_event";
    UnitHandle handle;
    if (!with_state_machine(state, function, handle))
        return 0;
    const i32 top = lua_gettop(state);
    const u32 event = stack_of(state).read_id_string32(2);
    // The count includes the unit, so two arguments are the unit and the event with no parameters.
    if (top <= 2) {
        unit_c_api_animation_event(handle, event, name_text(state, 2));
        return 0;
    }
    // The machine takes one parameter pair (a plain key, 0 for the phase); further arguments are ignored.
    AnimationEventParameters parameters{0, 0, 0.0f};
    // A pair needs both key and value. With exactly three arguments the key has no value, so the
    // count stays 0 and the event goes out through the parameter call with an empty set. The key
    // is used as given, without the script offset.
    if (top >= 4)
        parameters = {1, u32_or_none(lua_tonumber(state, 3)), f32(lua_tonumber(state, 4))};
    unit_c_api_animation_event_with_parameters(handle, event, name_text(state, 2), parameters);
    return 0;
}

// find_variable and find_constraint_target: the index plus the offset, offset - 1 when missing.
template <i32 (*find)(UnitHandle, u32, const char *)> int find_index(lua_State *state, const char *function)
{
    UnitHandle handle;
    if (!live(state, handle, function))
        return 0;
    const i32 index = find(handle, stack_of(state).read_id_string32(2), name_text(state, 2));
    // With an offset of 1, engine index 0 is returned as 1 and a missing name, -1, as 0. Passing
    // the result to a function that uses script_index undoes the shift: 1 becomes 0 again, and 0
    // becomes 0xffffffff, which is reported as an index the machine lacks.
    lua_pushinteger(state, index + script_index_offset());
    return 1;
}

template <bool (*has)(UnitHandle, u32)> int has_name(lua_State *state, const char *function)
{
    UnitHandle handle;
    if (!live(state, handle, function))
        return 0;
    // The engine's test is a template argument, so the variable and constraint target versions
    // differ only in that call and in the function name used for messages.
    lua_pushboolean(state, has(handle, stack_of(state).read_id_string32(2)));
    return 1;
}

int animation_find_variable(lua_State *state)
{
    return find_index<unit_c_api_animation_find_variable>(state, "Unit.animation_find_variable");
}

int animation_has_variable(lua_State *state)
{
    return has_name<unit_c_api_animation_has_variable>(state, "Unit.animation_has_variable");
}

int animation_find_constraint_target(lua_State *state)
{
    return find_index<unit_c_api_animation_find_constraint_target>(state, "Unit.animation_find_constraint_target");
}

int animation_has_constraint_target(lua_State *state)
{
    return has_name<unit_c_api_animation_has_constraint_target>(state, "Unit.animation_has_constraint_target");
}

int animation_get_variable(lua_State *state)
{
    const char *const function = "Unit.animation_get_variable";
    UnitHandle handle;
    // Left unset until the engine call returns true; the failure path returns before it is read.
    f32 value;
    if (!with_state_machine(state, function, handle))
        return 0;
    if (!unit_c_api_animation_get_variable(handle, script_index(state, 2), &value)) {
        warn_index(state, function, 2, "variables");
        return 0;
    }
    lua_pushnumber(state, value);
    return 1;
}

int animation_set_variable(lua_State *state)
{
    const char *const function = "Unit.animation_set_variable";
    UnitHandle handle;
    // The order of the two tests keeps it to one message: without a machine, with_state_machine
    // has already warned and the short circuit skips the index warning.
    if (with_state_machine(state, function, handle) &&
        !unit_c_api_animation_set_variable(handle, script_index(state, 2), f32(lua_tonumber(state, 3))))
        warn_index(state, function, 2, "variables");
    return 0;
}

int animation_get_constraint_target(lua_State *state)
{
    const char *const function = "Unit.animation_get_constraint_target";
    UnitHandle handle;
    if (!with_state_machine(state, function, handle))
        return 0;
    // A null pointer means there is no such target. The matrix is pushed straight away, before any
    // other engine call is made.
    const Matrix4x4 *target = unit_c_api_animation_get_constraint_target(handle, script_index(state, 2));
    if (!target) {
        warn_index(state, function, 2, "constraint targets");
        return 0;
    }
    stack_of(state).push_matrix4x4(*target);
    return 1;
}

int animation_set_constraint_target(lua_State *state)
{
    const char *const function = "Unit.animation_set_constraint_target";
    UnitHandle handle;
    if (!with_state_machine(state, function, handle))
        return 0;
    const u32 index = script_index(state, 2);
    // Each branch that goes on sets this; the one that matches no kind returns instead, so the
    // test after the chain never reads it unset.
    bool done;
    // The kind of the third argument chooses what is set: a vector3 the position, a vector4 the
    // rotation, a matrix the whole transform. The first two probes are not given the function
    // name; only the last one is, so a value of none of these kinds is reported once and not for
    // each kind tried.
    if (const f32 *v = temp_of_kind(state, 3, VECTOR3_TAG)) {
        done = unit_c_api_animation_set_constraint_target_position(handle, index, Vector3{v[0], v[1], v[2]});
    } else if (const f32 *q = temp_of_kind(state, 3, VECTOR4_TAG)) {
        // The rotation arrives as a four-component temporary, and its components go into the
        // quaternion in the order they are stored.
        done = unit_c_api_animation_set_constraint_target_rotation(handle, index, Quaternion{q[0], q[1], q[2], q[3]});
    } else if (const f32 *m = temp_argument(state, 3, MATRIX4X4_TAG, function)) {
        Matrix4x4 target;
        std::memcpy(target.m, m, sizeof target.m);
        done = unit_c_api_animation_set_constraint_target(handle, index, target);
    } else {
        return 0;
    }
    if (!done)
        warn_index(state, function, 2, "constraint targets");
    return 0;
}

// Pushes min(count, 32) values: integers, nil for none when none_is_nil.
int push_record(lua_State *state, const AnimationStateRecord &record, bool none_is_nil)
{
    // The count is limited to the capacity before the loop, so a larger count in the record cannot
    // lead to reading past its values.
    const u32 n = record.count < AnimationStateRecord::CAPACITY ? record.count : AnimationStateRecord::CAPACITY;
    // Lua guarantees a C function only 20 free stack slots, and a full record pushes 32 values.
    lua_checkstack(state, i32(n));
    // Values are pushed as doubles, which hold each u32 exactly. Seeds pass none_is_nil as false,
    // so a seed that happens to equal NO_STATE is still returned as a number.
    for (u32 i = 0; i < n; ++i) {
        if (none_is_nil && record.values[i] == AnimationStateRecord::NO_STATE)
            lua_pushnil(state);
        else
            lua_pushnumber(state, f64(record.values[i]));
    }
    // The number of values pushed is also what the calling function returns to Lua as its result
    // count, so an empty record yields no results.
    return i32(n);
}

// Arguments 2.. as a record of at most 32 values; nil gives nil_value.
AnimationStateRecord read_record(lua_State *state, const char *function, u32 nil_value)
{
    AnimationStateRecord record{};
    const i32 top = lua_gettop(state);
    // The guard keeps a call without arguments from turning 0 - 1 into a huge unsigned count.
    const u32 given = top > 1 ? u32(top - 1) : 0;
    if (given > AnimationStateRecord::CAPACITY)
        log_warning("Lua", format_message("%s: %u values given, only the first %u are used", function, given,
                                          AnimationStateRecord::CAPACITY));
    record.count = given < AnimationStateRecord::CAPACITY ? given : AnimationStateRecord::CAPACITY;
    for (u32 i = 0; i < record.count; ++i) {
        const i32 index = i32(i) + 2;
        // A nil keeps its place in the record: after the unit, the arguments 5, nil, 7 give a
        // count of 3 with nil_value in the middle, so later values stay on their own positions.
        if (lua_isnil(state, index)) {
            record.values[i] = nil_value;
            continue;
        }
        // Seeds come back from animation_get_seeds as numbers up to 2^32 - 1; negative ones wrap as an i32 would.
        const f64 number = lua_tonumber(state, index);
        // The range check makes the i32 cast valid. -2 becomes 4294967294 and 3000000000 stays as
        // it is, while -2147483649 fits neither type and becomes 0xffffffff.
        record.values[i] = number < 0.0 && number >= -2147483648.0 ? u32(i32(number)) : u32_or_none(number);
    }
    return record;
}

int animation_get_state(lua_State *state)
{
    UnitHandle handle;
    if (!with_state_machine(state, "Unit.animation_get_state", handle))
        return 0;
    // Positions with no state come back as nil, which animation_set_state turns into NO_STATE
    // again, so a script can store the results and pass them back unchanged.
    return push_record(state, unit_c_api_animation_get_state(handle), true);
}

int animation_set_state(lua_State *state)
{
    const char *const function = "Unit.animation_set_state";
    UnitHandle handle;
    // The arguments are read only after the machine check, so a unit without a machine gets that
    // one warning and none about surplus values.
    if (with_state_machine(state, function, handle))
        unit_c_api_animation_set_state(handle, read_record(state, function, AnimationStateRecord::NO_STATE));
    return 0;
}

int animation_get_seeds(lua_State *state)
{
    UnitHandle handle;
    if (!with_state_machine(state, "Unit.animation_get_seeds", handle))
        return 0;
    return push_record(state, unit_c_api_animation_get_seeds(handle), false);
}

int animation_set_seeds(lua_State *state)
{
    const char *const function = "Unit.animation_set_seeds";
    UnitHandle handle;
    // A nil seed is read as 0, where animation_set_state would store NO_STATE for the same
    // argument.
    if (with_state_machine(state, function, handle))
        unit_c_api_animation_set_seeds(handle, read_record(state, function, 0));
    return 0;
}

int animation_layer_info(lua_State *state)
{
    const char *const function = "Unit.animation_layer_info";
    UnitHandle handle;
    AnimationLayerInfo info;
    if (!with_state_machine(state, function, handle))
        return 0;
    // The info is read only if the call succeeds; the script then receives two results, the time
    // followed by the length.
    if (!unit_c_api_animation_layer_info(handle, script_index(state, 2), &info)) {
        warn_index(state, function, 2, "layers");
        return 0;
    }
    lua_pushnumber(state, info.time);
    lua_pushnumber(state, f64(info.length));
    return 2;
}

// --- Bones -------------------------------------------------------------------------------------------------------

int bones(lua_State *state)
{
    UnitHandle handle;
    if (!live(state, handle, "Unit.bones"))
        return 0;
    const UnitBonesList list = unit_c_api_bones(handle);
    // The table is sized for all the bones up front; a unit with none gives an empty table, not
    // nil.
    lua_createtable(state, i32(list.count), 0);
    for (u32 i = 0; i < list.count; ++i) {
        u32 name;
        // Copies the four bytes of the stored name into a u32 instead of reading them through a
        // pointer of another type.
        std::memcpy(&name, list.names + i, 4);
        stack_of(state).push_id32(name);
        // The keys start at 1 whatever script_index_offset returns, so they are ordinary Lua array
        // positions. lua_rawseti pops the id just pushed, which leaves the table on top for the
        // next round and for the return.
        lua_rawseti(state, -2, i32(i) + 1);
    }
    return 1;
}

} // namespace unit_module_animation

void register_unit_animation_functions(lua_State *state)
{
    namespace uma = unit_module_animation;
    // A function reaches scripts only through its entry here, under the quoted name. The messages
    // spell that name out separately in each function, so a rename has to change both places.
    static const ScriptFunctionEntry functions[] = {
        {"crossfade_animation", uma::crossfade_animation},
        {"is_crossfading_animation", uma::is_crossfading_animation},
        {"crossfade_animation_set_time", uma::crossfade_animation_set_time},
        {"crossfade_animation_set_speed", uma::crossfade_animation_set_speed},
        {"animation_root_mode", uma::animation_root_mode},
        {"set_animation_root_mode", uma::set_animation_root_mode},
        {"animation_bone_mode", uma::animation_bone_mode},
        {"set_animation_bone_mode", uma::set_animation_bone_mode},
        {"animation_wanted_root_pose", uma::animation_wanted_root_pose},
        {"set_bones_lod", uma::set_bones_lod},
        {"has_animation_blender", uma::has_animation_blender},
        {"animation_get_curve_value", uma::animation_get_curve_value},
        {"animation_get_length", uma::animation_get_length},
        {"set_animation_merge_options", uma::set_animation_merge_options},
        {"play_simple_animation", uma::play_simple_animation},
        {"stop_simple_animation", uma::stop_simple_animation},
        {"has_animation_state_machine", uma::has_animation_state_machine},
        {"enable_animation_state_machine", uma::enable_animation_state_machine},
        {"disable_animation_state_machine", uma::disable_animation_state_machine},
        {"set_animation_state_machine", uma::set_animation_state_machine},
        {"has_animation_event", uma::has_animation_event},
        {"animation_event", uma::animation_event},
        {"animation_find_variable", uma::animation_find_variable},
        {"animation_has_variable", uma::animation_has_variable},
        {"animation_get_variable", uma::animation_get_variable},
        {"animation_set_variable", uma::animation_set_variable},
        {"animation_find_constraint_target", uma::animation_find_constraint_target},
        {"animation_has_constraint_target", uma::animation_has_constraint_target},
        {"animation_get_constraint_target", uma::animation_get_constraint_target},
        {"animation_set_constraint_target", uma::animation_set_constraint_target},
        {"animation_get_state", uma::animation_get_state},
        {"animation_set_state", uma::animation_set_state},
        {"animation_get_seeds", uma::animation_get_seeds},
        {"animation_set_seeds", uma::animation_set_seeds},
        {"animation_layer_info", uma::animation_layer_info},
        {"bones", uma::bones},
    };
    register_script_functions(state, UNIT_MODULE, functions);
}

} // namespace ironfern
