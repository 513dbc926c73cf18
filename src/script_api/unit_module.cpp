/*
 * Binds a unit's identity, transforms, script data and flow to Lua: a binding unpacks its
 * arguments, calls the unit C API and pushes the answer. Argument 1 becomes a handle that is
 * looked up anew on each call, so no Unit pointer is kept between calls. Node indices are shifted
 * by the script index offset on the way in and out. A refused call returns no values, which
 * differs from the explicit nil of, say, a unit without a level. The registrar at the end
 * publishes the functions, then runs the animation, render object and physics object registrars.
 */
#include "script_api/unit_module.h"

#include "foundation/log.h"
#include "plugin/unit_c_api.h"
#include "plugin/world_c_api.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "script/script_registration.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"

namespace ironfern {
namespace unit_module {

// The live unit of argument 1, or null (a dead unit is no mistake to warn about: scripts ask alive first).
Unit *live_unit(lua_State *state, UnitHandle &handle, const char *function)
{
    // handle is set even when the answer is null. Bindings that go through the C API use the
    // pointer just as a test and pass handle on; those that need the scene graph or the script
    // data read the unit itself.
    handle = unit_argument(state, 1, function);
    return c_api_unit(handle);
}

// The live unit of argument 1 and the engine index of the node at argument 2.
bool unit_and_node(lua_State *state, const char *function, UnitHandle &handle, u32 &node)
{
    const Unit *unit = live_unit(state, handle, function);
    // The unit is tested first, so a dead one ends the call before node_argument can warn about
    // the index. node is written only when the result is true.
    return unit && node_argument(state, 2, unit->scene_graph.node_count, function, node);
}

LuaStack stack_of(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// The push overloads let read_node_value and read_delta choose the kind of temporary from the
// value's type. They must be declared above those templates, which otherwise would not find them
// when instantiated.
void push(lua_State *state, const Vector3 &v)
{
    stack_of(state).push_vector3(v.x, v.y, v.z);
}

// Scripts hold a rotation as a four-component vector temporary, the same kind the rotation writers
// accept back.
void push(lua_State *state, const Quaternion &q)
{
    stack_of(state).push_vector4(q.x, q.y, q.z, q.w);
}

void push(lua_State *state, const Matrix4x4 &m)
{
    stack_of(state).push_matrix4x4(m);
}

// A local transform reaches scripts as a matrix, so the value local_pose gives can be passed to
// set_local_pose, which takes a matrix temporary.
void push(lua_State *state, const LocalTransform &t)
{
    push(state, t.matrix());
}

// Getters whose C API entry answers a pointer, null for a dead unit or a node outside the graph: the answer comes
// from one lookup, and only a refusal looks the unit up again to tell a dead unit (no warning) from a bad node.
template <class T, const T *(*read)(UnitHandle, u32)> int read_node_value(lua_State *state, const char *function)
{
    const UnitHandle handle = unit_argument(state, 1, function);
    // An index no u32 holds goes in as 0xffffffff and is refused like any other index outside the
    // graph.
    if (const T *value = read(handle, node_index_or_none(state, 2))) {
        push(state, *value);
        return 1;
    }
    u32 unused;
    // node_argument is called for its warning alone. It applies the same offset and range, so the
    // message shows the index as the script counted it.
    if (const Unit *unit = c_api_unit(handle))
        node_argument(state, 2, unit->scene_graph.node_count, function, unused);
    return 0;
}

// --- Identity ----------------------------------------------------------------------------------------------------

int alive(lua_State *state)
{
    // A dead unit is a normal answer here, so there is no early return: the script gets one
    // boolean in each case.
    lua_pushboolean(state, unit_c_api_alive(unit_argument(state, 1, "Unit.alive")));
    return 1;
}

int world(lua_State *state)
{
    UnitHandle handle;
    Unit *unit = live_unit(state, handle, "Unit.world");
    if (!unit)
        return 0;
    // Pushed under the module name "World", the kind of value the World functions look for.
    push_cached_userdata(state, unit_c_api_world(handle), "World");
    return 1;
}

int level(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.level"))
        return 0;
    // A level travels as a bare light userdata. A live unit that belongs to no level gives nil,
    // while a dead unit gives no value.
    if (Level *l = unit_c_api_level(handle))
        lua_pushlightuserdata(state, l);
    else
        lua_pushnil(state);
    return 1;
}

int id(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.id"))
        return 0;
    const u64 value = unit_c_api_id(handle);
    // 0 stands for a unit without an id and must not reach the script as one.
    if (value == 0)
        lua_pushnil(state);
    else
        stack_of(state).push_id64(value);
    return 1;
}

int is_a(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.is_a"))
        return 0;
    // The name is read as a 64-bit id, the width resource names have, unlike the 32-bit ids used
    // for nodes and flow names.
    lua_pushboolean(state, unit_c_api_is_a(handle, stack_of(state).read_id_string64(2)));
    return 1;
}

int debug_name(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.debug_name"))
        return 0;
    lua_pushstring(state, unit_c_api_debug_name(handle));
    return 1;
}

int name_hash(lua_State *state)
{
    UnitHandle handle;
    char bytes[16];
    if (!live_unit(state, handle, "Unit.name_hash") || !unit_c_api_name_hash(handle, bytes))
        return 0;
    // The hash is raw bytes that may contain zeros, so the length is given explicitly;
    // lua_pushstring would stop at the first zero. Lua copies the bytes, so the local buffer may
    // go.
    lua_pushlstring(state, bytes, sizeof bytes);
    return 1;
}

int set_moving(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.set_moving"))
        return 0;
    // A missing or nil argument 2 means 1. A number is passed on as given, so an explicit 0 stays
    // 0.
    const u32 flags = lua_isnoneornil(state, 2) ? 1 : u32(lua_tointeger(state, 2));
    unit_c_api_set_moving(handle, flags);
    return 0;
}

// --- Scene graph -------------------------------------------------------------------------------------------------

int has_node(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.has_node"))
        return 0;
    lua_pushboolean(state, unit_c_api_has_node(handle, stack_of(state).read_id_string32(2)));
    return 1;
}

int node(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.node"))
        return 0;
    // The text is passed along only when the script gave a real string. The type test also keeps
    // lua_tostring from turning a number on the stack into a string in place.
    const char *text = lua_type(state, 2) == LUA_TSTRING ? lua_tostring(state, 2) : nullptr;
    const i32 index = unit_c_api_node(handle, stack_of(state).read_id_string32(2), text);
    // The engine counts nodes from 0: with an offset of 1, engine node 0 is answered as 1, ready
    // to be passed to the other node functions.
    lua_pushinteger(state, index + script_index_offset());
    return 1;
}

int num_scene_graph_items(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.num_scene_graph_items"))
        return 0;
    // A count, so the script index offset is not added. With an offset of 1 the valid script
    // indices are 1 up to this number.
    lua_pushinteger(state, unit_c_api_num_scene_graph_items(handle));
    return 1;
}

int scene_graph_parent(lua_State *state)
{
    UnitHandle handle;
    u32 n;
    if (!unit_and_node(state, "Unit.scene_graph_parent", handle, n))
        return 0;
    const i32 parent = unit_c_api_scene_graph_parent(handle, n);
    // A negative index means the node has no parent. It has to be caught before the offset is
    // added: with an offset of 1, -1 would come out as 0 and look like an index.
    if (parent < 0)
        return 0;
    lua_pushinteger(state, parent + script_index_offset());
    return 1;
}

// Links a node to a parent or detaches it, depending on argument 3. The three cases are tested in
// order: a value of the wrong kind is refused, none or an index below the offset detaches, and any
// other number must be a node of the same unit.
int scene_graph_link(lua_State *state)
{
    const char *const function = "Unit.scene_graph_link";
    UnitHandle handle;
    u32 n;
    if (!unit_and_node(state, function, handle, n))
        return 0;
    // Only nil or a number can name the parent: anything else would read as 0 and detach the node unasked.
    if (!lua_isnoneornil(state, 3) && lua_type(state, 3) != LUA_TNUMBER) {
        log_warning("Lua", format_message("%s: argument 3 is a %s, not a parent node index; nothing done", function,
                                          lua_type_name(state, 3)));
        return 0;
    }
    // A parent index below the offset, like none, detaches the node.
    if (lua_isnoneornil(state, 3) || lua_tonumber(state, 3) - script_index_offset() < 0) {
        unit_c_api_scene_graph_detach(handle, n);
        return 0;
    }
    u32 parent;
    if (node_argument(state, 3, unit_c_api_num_scene_graph_items(handle), function, parent))
        unit_c_api_scene_graph_link(handle, n, parent);
    return 0;
}

int copy_scene_graph_local_from(lua_State *state)
{
    UnitHandle handle;
    // Only the destination is looked up here. The source is read as a handle, and a value that is
    // no unit adds its own warning and is passed on as NO_UNIT_HANDLE.
    if (live_unit(state, handle, "Unit.copy_scene_graph_local_from"))
        unit_c_api_copy_scene_graph_local_from(handle, unit_argument(state, 2, "Unit.copy_scene_graph_local_from"));
    return 0;
}

// --- Local, world and delta transforms ---------------------------------------------------------------------------

int local_position(lua_State *state)
{
    return read_node_value<Vector3, unit_c_api_local_position>(state, "Unit.local_position");
}

int local_scale(lua_State *state)
{
    return read_node_value<Vector3, unit_c_api_local_scale>(state, "Unit.local_scale");
}

// The C API fills in a quaternion of the caller's and answers a bool, so read_node_value, which
// needs a pointer to the stored value, does not fit here.
int local_rotation(lua_State *state)
{
    UnitHandle handle;
    u32 n;
    Quaternion q;
    if (!unit_and_node(state, "Unit.local_rotation", handle, n) || !unit_c_api_local_rotation(handle, n, &q))
        return 0;
    push(state, q);
    return 1;
}

int local_pose(lua_State *state)
{
    return read_node_value<LocalTransform, unit_c_api_local_pose>(state, "Unit.local_pose");
}

// This and the two functions below are the convert step of write_local. They read a fixed number
// of floats from the payload after a temporary's tag, so the kind must have been checked before: a
// vector read as a matrix would run past its end.
Vector3 vector3_of(const f32 *p)
{
    return {p[0], p[1], p[2]};
}
Quaternion quaternion_of(const f32 *p)
{
    return {p[0], p[1], p[2], p[3]};
}
Matrix4x4 matrix_of(const f32 *p)
{
    Matrix4x4 m;
    // Copies all the elements in their stored order, so nothing is transposed.
    std::memcpy(m.m, p, sizeof m.m);
    return m;
}

// The writers of local transforms: the unit, the node and a temporary of the writer's kind at argument 3.
template <class T, u32 TAG, T (*convert)(const f32 *), void (*write)(UnitHandle, u32, const T &)>
int write_local(lua_State *state, const char *function)
{
    UnitHandle handle;
    u32 n;
    if (!unit_and_node(state, function, handle, n))
        return 0;
    // Checked last, so a bad node and a bad value in one call give only the node warning. The
    // converted copy lives until write returns, which is as long as the reference it receives is
    // valid.
    if (const f32 *value = temp_argument(state, 3, TAG, function))
        write(handle, n, convert(value));
    return 0;
}

// NAME is used three times: as the binding, as the suffix of the C API entry and in the warning
// text. set_local_scale thus calls unit_c_api_set_local_scale and warns as "Unit.set_local_scale".
// A writer can be added here only if the C API has an entry of the matching name.
#define IRONFERN_LOCAL_WRITER(NAME, T, TAG, CONVERT)                                                                   \
    int NAME(lua_State *state)                                                                                         \
    {                                                                                                                  \
        return write_local<T, TAG, CONVERT, unit_c_api_##NAME>(state, "Unit." #NAME);                                  \
    }
// The tag and the converter in a row must describe the same kind, since the tag check is what
// makes the converter's read valid. The teleport rows take the same arguments as the set rows and
// differ only in the entry they call.
IRONFERN_LOCAL_WRITER(set_local_position, Vector3, VECTOR3_TAG, vector3_of)
IRONFERN_LOCAL_WRITER(set_local_rotation, Quaternion, VECTOR4_TAG, quaternion_of)
IRONFERN_LOCAL_WRITER(set_local_scale, Vector3, VECTOR3_TAG, vector3_of)
IRONFERN_LOCAL_WRITER(set_local_pose, Matrix4x4, MATRIX4X4_TAG, matrix_of)
IRONFERN_LOCAL_WRITER(teleport_local_position, Vector3, VECTOR3_TAG, vector3_of)
IRONFERN_LOCAL_WRITER(teleport_local_rotation, Quaternion, VECTOR4_TAG, quaternion_of)
IRONFERN_LOCAL_WRITER(teleport_local_scale, Vector3, VECTOR3_TAG, vector3_of)
IRONFERN_LOCAL_WRITER(teleport_local_pose, Matrix4x4, MATRIX4X4_TAG, matrix_of)
#undef IRONFERN_LOCAL_WRITER

int world_position(lua_State *state)
{
    return read_node_value<Vector3, unit_c_api_world_position>(state, "Unit.world_position");
}

// Takes the copying form for the same reason as local_rotation; a false answer from the C API
// gives no value and no warning.
int world_rotation(lua_State *state)
{
    UnitHandle handle;
    u32 n;
    Quaternion q;
    if (!unit_and_node(state, "Unit.world_rotation", handle, n) || !unit_c_api_world_rotation(handle, n, &q))
        return 0;
    push(state, q);
    return 1;
}

// The C API already holds this as a matrix, so it is pushed as stored, with no conversion like
// that of local_pose.
int world_pose(lua_State *state)
{
    return read_node_value<Matrix4x4, unit_c_api_world_pose>(state, "Unit.world_pose");
}

// The delta getters share this form because their C API entries fill in a value instead of
// pointing at one. value starts out unset and is pushed only after read has answered true.
template <class T, bool (*read)(UnitHandle, u32, T *)> int read_delta(lua_State *state, const char *function)
{
    UnitHandle handle;
    u32 n;
    T value;
    if (!unit_and_node(state, function, handle, n) || !read(handle, n, &value))
        return 0;
    push(state, value);
    return 1;
}

int delta_position(lua_State *state)
{
    return read_delta<Vector3, unit_c_api_delta_position>(state, "Unit.delta_position");
}

int delta_rotation(lua_State *state)
{
    return read_delta<Quaternion, unit_c_api_delta_rotation>(state, "Unit.delta_rotation");
}

int delta_pose(lua_State *state)
{
    return read_delta<Matrix4x4, unit_c_api_delta_pose>(state, "Unit.delta_pose");
}

// --- Script data and flow ----------------------------------------------------------------------------------------

int set_data(lua_State *state)
{
    UnitHandle handle;
    Unit *unit = live_unit(state, handle, "Unit.set_data");
    // The 1 steps over the unit, so the key path starts at argument 2. The helper's return value
    // is the binding's result count and must be passed on.
    return unit ? script_set_data(unit->script_data(), LuaStack{state, 1, 0}) : 0;
}

int get_data(lua_State *state)
{
    UnitHandle handle;
    Unit *unit = live_unit(state, handle, "Unit.get_data");
    // Works on the live unit's own data, so it sees what set_data stored earlier under the same
    // keys.
    return unit ? script_get_data(unit->script_data(), LuaStack{state, 1, 0}) : 0;
}

int has_data(lua_State *state)
{
    UnitHandle handle;
    Unit *unit = live_unit(state, handle, "Unit.has_data");
    return unit ? script_has_data(unit->script_data(), LuaStack{state, 1, 0}) : 0;
}

int flow_event(lua_State *state)
{
    UnitHandle handle;
    // The event name is reduced to a 32-bit id, and the binding gives the script no result whether
    // or not the unit has such an event.
    if (live_unit(state, handle, "Unit.flow_event"))
        unit_c_api_flow_event(handle, stack_of(state).read_id_string32(2));
    return 0;
}

int flow_variable(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.flow_variable"))
        return 0;
    u32 type = 0;
    // The C API answers the address of the variable and its type. An unknown name gives null and
    // ends the call without a warning.
    const void *value = unit_c_api_flow_variable(handle, stack_of(state).read_id_string32(2), &type);
    if (!value)
        return 0;
    // The number of results is measured as the growth of the stack, so it stays right for a type
    // that pushes nothing as well as for one that pushes a value.
    const i32 top = lua_gettop(state);
    stack_of(state).push_script_value(ScriptValueType(type), value);
    return lua_gettop(state) - top;
}

int set_flow_variable(lua_State *state)
{
    UnitHandle handle;
    if (!live_unit(state, handle, "Unit.set_flow_variable"))
        return 0;
    u32 type = 0;
    // The same lookup as in flow_variable, but the address is written to: argument 3 is read as
    // the variable's own type straight into its storage, so a script cannot change the type by
    // assigning.
    void *storage = unit_c_api_flow_variable(handle, stack_of(state).read_id_string32(2), &type);
    if (storage)
        stack_of(state).read_script_value(3, ScriptValueType(type), storage);
    return 0;
}

} // namespace unit_module

// Animation: the blender, the state machine, simple animations and bones (unit_module_animation.cpp).
void register_unit_animation_functions(lua_State *state);
// Render objects (unit_module_render_objects.cpp) and physics objects (unit_module_physics_objects.cpp).
void register_unit_render_object_functions(lua_State *state);
void register_unit_physics_object_functions(lua_State *state);

void register_unit_module(lua_State *state)
{
    namespace um = unit_module;
    // Only names in this table reach scripts. Each one should match the "Unit.name" text its
    // binding warns with, because the two are written separately and a log message is found by
    // that name.
    static const ScriptFunctionEntry functions[] = {
        {"alive", um::alive},
        {"world", um::world},
        {"level", um::level},
        {"id", um::id},
        {"is_a", um::is_a},
        {"debug_name", um::debug_name},
        {"name_hash", um::name_hash},
        {"set_moving", um::set_moving},
        {"has_node", um::has_node},
        {"node", um::node},
        {"num_scene_graph_items", um::num_scene_graph_items},
        {"scene_graph_parent", um::scene_graph_parent},
        {"scene_graph_link", um::scene_graph_link},
        {"copy_scene_graph_local_from", um::copy_scene_graph_local_from},
        {"local_position", um::local_position},
        {"local_rotation", um::local_rotation},
        {"local_scale", um::local_scale},
        {"local_pose", um::local_pose},
        {"set_local_position", um::set_local_position},
        {"set_local_rotation", um::set_local_rotation},
        {"set_local_scale", um::set_local_scale},
        {"set_local_pose", um::set_local_pose},
        {"teleport_local_position", um::teleport_local_position},
        {"teleport_local_rotation", um::teleport_local_rotation},
        {"teleport_local_scale", um::teleport_local_scale},
        {"teleport_local_pose", um::teleport_local_pose},
        {"world_position", um::world_position},
        {"world_rotation", um::world_rotation},
        {"world_pose", um::world_pose},
        {"delta_position", um::delta_position},
        {"delta_rotation", um::delta_rotation},
        {"delta_pose", um::delta_pose},
        {"set_data", um::set_data},
        {"get_data", um::get_data},
        {"has_data", um::has_data},
        {"flow_event", um::flow_event},
        {"flow_variable", um::flow_variable},
        {"set_flow_variable", um::set_flow_variable},
    };
    register_script_functions(state, UNIT_MODULE, functions);
    // The value is written as a literal, so it must be changed by hand if the number the engine
    // expects changes.
    register_script_enum(state, UNIT_MODULE, "ANIMATION_OVERRIDE_PERCENT_SYNC", 0);
    // Animation.
    register_unit_animation_functions(state);
    // Like the animation call, these receive only the Lua state and run after the table above has
    // been registered under UNIT_MODULE.
    register_unit_render_object_functions(state);
    register_unit_physics_object_functions(state);
}

} // namespace ironfern
