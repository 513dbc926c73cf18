/*
 * Lets Lua read and change the poses of entities and of the nodes in their scene graphs. The pose
 * functions resolve their arguments through transform_instance, or through entity_graph and
 * graph_node, and return nothing to the script when that yields 0 or null. Setters work on a copy
 * of the current pose: replace_part overwrites one part from the math argument, and only then is
 * the copy stored, so a rejected argument leaves the pose as it was. Instances and graphs are
 * looked up anew in each call. Two tables at the end tie the script names to the functions.
 */
#include "script_modules/transform_component_module.h"

#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "scene/scene_graph.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_modules/component_functions.h"

#include <lua.hpp>

#include <cmath>

namespace ironfern {
namespace transform_component_module {

// Module names handed to the argument checks and warnings: T for the entity functions, S for the
// scene graph ones.
const char *const T = TRANSFORM_COMPONENT_MODULE;
const char *const S = SCENE_GRAPH_COMPONENT_MODULE;

// The manager and the entity's instance; 0 (nothing to do) when either argument is wrong or there is no instance.
u32 transform_instance(lua_State *state, const char *function, TransformComponent *&out, i32 entity_index = 2)
{
    // Manager first, then entity: when the manager is wrong, the entity argument is not looked at,
    // so one bad call does not warn twice.
    ComponentManager *manager = component_manager_argument(state, T, function);
    Entity entity;
    if (!manager || !entity_argument(state, entity_index, T, function, entity))
        return 0;
    // The static_cast checks nothing itself; it relies on component_manager_argument having
    // matched the manager to module T. out is set as soon as both arguments are good, even if the
    // result is 0, and children uses that to tell a wrong argument from an entity without an
    // instance.
    out = static_cast<TransformComponent *>(manager);
    return out->instance_of(entity);
}

// Folds position, rotation and scale into one matrix, the form in which replace_part takes a whole
// pose back. Shared by entities and nodes.
void push_local_transform_matrix(lua_State *state, const LocalTransform &pose)
{
    LuaStack{state, 0, 0}.push_matrix4x4(pose.matrix());
}

// A quaternion travels to Lua as a four-component vector in the order x, y, z, w. replace_part
// reads the same order, so the result of a rotation getter can go straight into a setter.
void push_rotation(lua_State *state, const Quaternion &q)
{
    LuaStack{state, 0, 0}.push_vector4(q.x, q.y, q.z, q.w);
}

int local_position(lua_State *state)
{
    // Stays unset when an argument is wrong, so it may be used only once i is known to be nonzero.
    // Returning 0 then means no results, which a script sees as nil.
    TransformComponent *tc;
    const u32 i = transform_instance(state, "local_position", tc);
    if (!i)
        return 0;
    const Vector3 &p = tc->local(i).position;
    LuaStack{state, 0, 0}.push_vector3(p.x, p.y, p.z);
    return 1;
}

int local_rotation(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "local_rotation", tc);
    if (!i)
        return 0;
    // The pose stores its rotation as a 3x3 matrix; scripts get a quaternion, so each read
    // converts.
    push_rotation(state, Matrix3x3::to_quaternion(tc->local(i).rotation));
    return 1;
}

int local_scale(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "local_scale", tc);
    if (!i)
        return 0;
    const Vector3 &s = tc->local(i).scale;
    LuaStack{state, 0, 0}.push_vector3(s.x, s.y, s.z);
    return 1;
}

int local_pose(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "local_pose", tc);
    if (!i)
        return 0;
    push_local_transform_matrix(state, tc->local(i));
    return 1;
}

// The setters: the part named by the function replaces that part of the local pose, then the world poses follow.
enum class Part { Position, Rotation, Scale, Pose };

// Checks the math argument at index and overwrites one part of pose with it, leaving the other
// parts alone. On a wrong argument it returns false before touching pose. Entities and nodes share
// it, so the caller passes the module name and argument position.
bool replace_part(lua_State *state, i32 index, Part part, LocalTransform &pose, const char *module,
                  const char *function)
{
    // The tag asked for must agree with what the switch reads from v: three floats for position
    // and scale, four for rotation, sixteen for a whole pose. A new part needs its tag, its name
    // and its case changed together.
    const u32 tag = part == Part::Rotation ? VECTOR4_TAG : part == Part::Pose ? MATRIX4X4_TAG : VECTOR3_TAG;
    const char *kind = part == Part::Rotation ? "Quaternion" : part == Part::Pose ? "Matrix4x4" : "Vector3";
    const f32 *v = math_argument(state, index, tag, kind, module, function);
    if (!v)
        return false;
    switch (part) {
    case Part::Position:
        pose.position = {v[0], v[1], v[2]};
        break;
    case Part::Scale:
        pose.scale = {v[0], v[1], v[2]};
        break;
    case Part::Rotation:
        pose.rotation = Matrix3x3::from_quaternion({v[0], v[1], v[2], v[3]});
        break;
    case Part::Pose: {
        Matrix4x4 m;
        for (u32 k = 0; k < 16; ++k)
            m.m[k] = v[k];
        // Position, rotation and scale are all taken from the matrix, so nothing of the old pose
        // remains.
        pose = LocalTransform::from_matrix(m);
        break;
    }
    }
    return true;
}

// Common body of the four entity setters; function is the script name used in warnings.
int set_local(lua_State *state, Part part, const char *function)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, function, tc);
    if (!i)
        return 0;
    // A copy, not a reference: the stored pose changes only after the argument has been accepted.
    LocalTransform pose = tc->local(i);
    if (!replace_part(state, 3, part, pose, T, function))
        return 0;
    // Store first, then update: the world poses are derived from the local pose, so in the other
    // order they would still reflect the old one.
    tc->local(i) = pose;
    tc->update_world_transforms(i);
    return 0;
}

int set_local_position(lua_State *state)
{
    return set_local(state, Part::Position, "set_local_position");
}
int set_local_rotation(lua_State *state)
{
    return set_local(state, Part::Rotation, "set_local_rotation");
}
int set_local_scale(lua_State *state)
{
    return set_local(state, Part::Scale, "set_local_scale");
}
int set_local_pose(lua_State *state)
{
    return set_local(state, Part::Pose, "set_local_pose");
}

int world_position(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "world_position", tc);
    if (!i)
        return 0;
    const Matrix4x4 &w = tc->world(i);
    // The matrix is sixteen floats in groups of four, and the translation is the fourth group,
    // which starts at 3 * 4 = 12.
    LuaStack{state, 0, 0}.push_vector3(w.m[12], w.m[13], w.m[14]);
    return 1;
}

int world_rotation(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "world_rotation", tc);
    if (!i)
        return 0;
    // The world pose exists only as a matrix, so the rotation has to be extracted from it, unlike
    // the local rotation, which is stored separately.
    push_rotation(state, Matrix4x4::rotation(tc->world(i)));
    return 1;
}

int world_pose(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "world_pose", tc);
    if (!i)
        return 0;
    LuaStack{state, 0, 0}.push_matrix4x4(tc->world(i));
    return 1;
}

// The engine node index of the script index at index: false (with a warning) for a value no u32 holds.
bool node_number(lua_State *state, i32 index, const char *module, const char *function, u32 &out)
{
    // The type test refuses numeric strings, which lua_tonumber alone would convert. Any other
    // type becomes -1 and fails the range test below. With a script index offset of 1, script
    // index 1 becomes node 0 and script index 0 becomes -1.
    const f64 n = lua_type(state, index) == LUA_TNUMBER ? lua_tonumber(state, index) - script_index_offset() : -1.0;
    // NaN fails the first comparison and 2.5 fails the floor test; the highest index accepted is
    // 4294967294. The range must be tested before the cast, since converting a double outside u32
    // is undefined in C++. out is written only on success.
    if (n >= 0.0 && n < 4294967295.0 && n == std::floor(n)) {
        out = u32(n);
        return true;
    }
    warn_component_call(module, function, "expected a node index, got ", lua_type_name(state, index));
    return false;
}

int link(lua_State *state)
{
    TransformComponent *tc;
    const u32 child = transform_instance(state, "link", tc);
    Entity parent;
    // child is tested first, so a call that already failed on its own entity does not go on to
    // warn about the parent.
    if (!child || !entity_argument(state, 3, T, "link", parent))
        return 0;
    LocalTransform pose;
    LuaStack{state, 0, 0}.read_local_transform(4, pose);
    tc->link(child, tc->instance_of(parent), pose);
    return 0;
}

int link_to_scene_graph(lua_State *state)
{
    TransformComponent *tc;
    const u32 child = transform_instance(state, "link_to_scene_graph", tc);
    Entity parent;
    u32 node;
    // Evaluated left to right: the first bad argument ends the call, and node is read later only
    // because node_number has set it by then.
    if (!child || !entity_argument(state, 3, T, "link_to_scene_graph", parent) ||
        !node_number(state, 4, T, "link_to_scene_graph", node))
        return 0;
    LocalTransform pose;
    // The node index takes argument 4 here, so the pose moves to 5, where link has it at 4.
    LuaStack{state, 0, 0}.read_local_transform(5, pose);
    tc->link_to_scene_graph(child, tc->instance_of(parent), node, pose);
    return 0;
}

int unlink(lua_State *state)
{
    TransformComponent *tc;
    if (const u32 i = transform_instance(state, "unlink", tc))
        tc->unlink(i);
    return 0;
}

int parent(lua_State *state)
{
    TransformComponent *tc;
    const u32 i = transform_instance(state, "parent", tc);
    if (!i)
        return 0;
    const Entity p = tc->parent_entity(i);
    // An entity without a parent gives no result, the same as a failed lookup, so a script sees
    // nil in both cases.
    if (!p)
        return 0;
    lua_pushlightuserdata(state, entity_script_value(p));
    return 1;
}

int children(lua_State *state)
{
    // Starts as null because transform_instance leaves it alone when an argument is wrong, and the
    // test below depends on that.
    TransformComponent *tc = nullptr;
    const u32 i = transform_instance(state, "children", tc);
    // Tests tc rather than i: wrong arguments give no result, but a good entity without an
    // instance still gives an array, an empty one.
    if (!tc)
        return 0;
    TempAllocator scratch;
    Array<u32> entities(scratch);
    if (i)
        tc->append_children(i, entities);
    push_entity_array(state, entities.data(), entities.size());
    return 1;
}

// --- SceneGraphComponent ------------------------------------------------------------------------------------------

// The entity's graph, or null when an argument is wrong or the entity has none.
SceneGraph *entity_graph(lua_State *state, const char *function, SceneGraphComponent *&out, u32 &instance)
{
    ComponentManager *manager = component_manager_argument(state, S, function);
    Entity entity;
    if (!manager || !entity_argument(state, 2, S, function, entity))
        return nullptr;
    out = static_cast<SceneGraphComponent *>(manager);
    // Set once both arguments are good, even when the function then returns null; after a wrong
    // argument instance is unset, so callers must test the returned graph first.
    instance = out->instance_of(entity);
    return instance ? out->scene_graph(instance) : nullptr;
}

// The graph and a node inside it from argument 3; null when there is none.
SceneGraph *graph_node(lua_State *state, const char *function, u32 &node, SceneGraphComponent *&out, u32 &instance)
{
    SceneGraph *graph = entity_graph(state, function, out, instance);
    if (!graph || !node_number(state, 3, S, function, node))
        return nullptr;
    // node counts from 0 by now: in a graph of 5 nodes, 0 to 4 pass and 5 gives null. Unlike a
    // value that is no index at all, this case is silent.
    return node < graph->node_count ? graph : nullptr;
}

// Short form for callers that only read the graph. A setter needs the component and instance too,
// because it writes through them.
SceneGraph *graph_node(lua_State *state, const char *function, u32 &node)
{
    SceneGraphComponent *sg;
    u32 instance;
    return graph_node(state, function, node, sg, instance);
}

int num_nodes(lua_State *state)
{
    SceneGraphComponent *sg;
    u32 instance;
    SceneGraph *graph = entity_graph(state, "num_nodes", sg, instance);
    if (!graph)
        return 0;
    // A count, not an index, so the script index offset is not added.
    lua_pushnumber(state, graph->node_count);
    return 1;
}

int node_index(lua_State *state)
{
    SceneGraphComponent *sg;
    u32 instance;
    SceneGraph *graph = entity_graph(state, "node_index", sg, instance);
    if (!graph)
        return 0;
    const u32 name = LuaStack{state, 0, 0}.read_id_string32(3);
    i64 found = -1;
    // Names are compared as 32-bit ids. When several nodes carry the same id, the lowest index
    // wins.
    for (u32 n = 0; n < graph->node_count; ++n)
        if (graph->names[n].id == name) {
            found = n;
            break;
        }
    // A missing name keeps found at -1, which the offset shifts like any index: with an offset of
    // 1 the first node gives 1 and a missing one 0; with an offset of 0 they give 0 and -1. Either
    // way the result is one below the first index, and node_number refuses it if the script passes
    // it on.
    lua_pushnumber(state, f64(found + script_index_offset()));
    return 1;
}

int node_parent(lua_State *state)
{
    u32 node;
    // Warnings use the script name from the table below, so this passes "parent" and not the C++
    // name.
    SceneGraph *graph = graph_node(state, "parent", node);
    // Only link kind 1 has a parent index to report; a node of any other kind gives no result.
    if (!graph || graph->link_kind_of(node) != 1)
        return 0;
    lua_pushnumber(state, f64(graph->parent_of(node)) + script_index_offset());
    return 1;
}

int node_local_position(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "local_position", node);
    if (!graph)
        return 0;
    const Vector3 &p = graph->local[node].position;
    LuaStack{state, 0, 0}.push_vector3(p.x, p.y, p.z);
    return 1;
}

int node_local_rotation(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "local_rotation", node);
    if (!graph)
        return 0;
    push_rotation(state, Matrix3x3::to_quaternion(graph->local[node].rotation));
    return 1;
}

int node_local_scale(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "local_scale", node);
    if (!graph)
        return 0;
    const Vector3 &s = graph->local[node].scale;
    LuaStack{state, 0, 0}.push_vector3(s.x, s.y, s.z);
    return 1;
}

int node_local_pose(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "local_pose", node);
    if (!graph)
        return 0;
    push_local_transform_matrix(state, graph->local[node]);
    return 1;
}

// Node counterpart of set_local: the node index takes argument 3, so the new value is argument 4.
int set_node_local(lua_State *state, Part part, const char *function)
{
    u32 node;
    SceneGraphComponent *sg;
    u32 instance;
    SceneGraph *graph = graph_node(state, function, node, sg, instance);
    if (!graph)
        return 0;
    LocalTransform pose = graph->local[node];
    // Goes through the component instead of writing graph->local[node], and so needs no separate
    // update call here as set_local does. A rejected value skips the write.
    if (replace_part(state, 4, part, pose, S, function))
        sg->set_local_pose(instance, node, pose);
    return 0;
}

int set_node_local_position(lua_State *state)
{
    return set_node_local(state, Part::Position, "set_local_position");
}
int set_node_local_rotation(lua_State *state)
{
    return set_node_local(state, Part::Rotation, "set_local_rotation");
}
int set_node_local_scale(lua_State *state)
{
    return set_node_local(state, Part::Scale, "set_local_scale");
}
int set_node_local_pose(lua_State *state)
{
    return set_node_local(state, Part::Pose, "set_local_pose");
}

int node_world_position(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "world_position", node);
    if (!graph)
        return 0;
    // Same layout as the entity world matrix: the translation sits in elements 12 to 14.
    const Matrix4x4 &w = graph->world[node];
    LuaStack{state, 0, 0}.push_vector3(w.m[12], w.m[13], w.m[14]);
    return 1;
}

int node_world_rotation(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "world_rotation", node);
    if (!graph)
        return 0;
    push_rotation(state, Matrix4x4::rotation(graph->world[node]));
    return 1;
}

int node_world_pose(lua_State *state)
{
    u32 node;
    SceneGraph *graph = graph_node(state, "world_pose", node);
    if (!graph)
        return 0;
    LuaStack{state, 0, 0}.push_matrix4x4(graph->world[node]);
    return 1;
}

} // namespace transform_component_module

void register_transform_component_module(lua_State *state)
{
    namespace m = transform_component_module;
    static const ScriptFunctionEntry entries[] = {
        {"local_position", m::local_position},
        {"local_rotation", m::local_rotation},
        {"local_scale", m::local_scale},
        {"local_pose", m::local_pose},
        {"set_local_position", m::set_local_position},
        {"set_local_rotation", m::set_local_rotation},
        {"set_local_scale", m::set_local_scale},
        {"set_local_pose", m::set_local_pose},
        {"world_position", m::world_position},
        {"world_rotation", m::world_rotation},
        {"world_pose", m::world_pose},
        {"link", m::link},
        {"link_to_scene_graph", m::link_to_scene_graph},
        {"unlink", m::unlink},
        {"parent", m::parent},
        {"children", m::children},
    };
    register_component_module_functions(state, TRANSFORM_COMPONENT_MODULE, entries);
}

void register_scene_graph_component_module(lua_State *state)
{
    namespace m = transform_component_module;
    // Names such as parent and local_position also appear in the TransformComponent table, where
    // they act on an entity; here they act on a node. Only the C++ names carry "node", because
    // both sets share one namespace.
    static const ScriptFunctionEntry entries[] = {
        {"num_nodes", m::num_nodes},
        {"node_index", m::node_index},
        {"parent", m::node_parent},
        {"local_position", m::node_local_position},
        {"local_rotation", m::node_local_rotation},
        {"local_scale", m::node_local_scale},
        {"local_pose", m::node_local_pose},
        {"set_local_position", m::set_node_local_position},
        {"set_local_rotation", m::set_node_local_rotation},
        {"set_local_scale", m::set_node_local_scale},
        {"set_local_pose", m::set_node_local_pose},
        {"world_position", m::node_world_position},
        {"world_rotation", m::node_world_rotation},
        {"world_pose", m::node_world_pose},
    };
    register_component_module_functions(state, SCENE_GRAPH_COMPONENT_MODULE, entries);
}

} // namespace ironfern
