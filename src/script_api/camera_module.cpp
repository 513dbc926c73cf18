/*
 * Answers Lua calls on cameras: node pose, projection settings, point projection and attached
 * script data. Entry points turn argument 1 into a Camera and check the values they need before
 * changing anything on it. Pose writers edit the scene graph node, mark it dirty and may queue the
 * owning unit, while the mode, type and extents setters write fields first and then post them.
 * world_to_screen reads LuaJIT's stack slots directly and hands every unusual call to a slower
 * checked version. Default viewport sizes come through g_application, which registration sets.
 */
#include "script_api/camera_module.h"

#include "foundation/log.h"
#include "plugin/application_host.h"
#include "plugin/world_c_api.h"
#include "render/camera.h"
#include "render/render_interface.h"
#include "scene/scene_graph.h"
#include "script/direct_stack.h"
#include "script/lua_stack.h"
#include "script/luajit_layout.h"
#include "script/script_data.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace camera_module {

const char *const M = "Camera";

// Shared by all Lua states: the latest registration wins. It is null before the first one, which
// first_chain_size allows for.
ApplicationHost *g_application = nullptr;

LuaStack stack_of(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// camera_at stays silent on a mismatch, so the warning is given here, and callers then return no
// results.
Camera *camera_argument(lua_State *state, const char *function)
{
    if (Camera *camera = camera_at(state, 1))
        return camera;
    log_warning("Lua", format_message("%s: argument 1 is a %s, not a camera", function, lua_type_name(state, 1)));
    return nullptr;
}

// The engine eye (0 or 1) of the optional 1-based eye argument at index; false with a warning for another.
bool eye_argument(lua_State *state, i32 index, const char *function, u32 &eye)
{
    if (lua_isnoneornil(state, index)) {
        eye = 0;
        return true;
    }
    // lua_tonumber also converts numeric strings, so the type test is what keeps the string "2"
    // out. The exact comparison refuses 1.5, and a given 2 becomes engine eye 1.
    const f64 given = lua_tonumber(state, index);
    if (lua_type(state, index) == LUA_TNUMBER && (given == 1.0 || given == 2.0)) {
        eye = u32(given) - 1;
        return true;
    }
    log_warning("Lua", format_message("%s: argument %d is no eye (1 or 2); nothing done", function, index));
    return false;
}

// Takes real Lua numbers only: the string "1.5" is refused although Lua could convert it. On
// false, out is left unwritten, so callers must not read it.
bool number_argument(lua_State *state, i32 index, const char *function, f32 &out)
{
    if (lua_type(state, index) == LUA_TNUMBER) {
        out = f32(lua_tonumber(state, index));
        return true;
    }
    log_warning("Lua", format_message("%s: argument %d is a %s, not a number; nothing done", function, index,
                                      lua_type_name(state, index)));
    return false;
}

// The node's local pose, null for a camera without a graph or whose node the graph lacks.
LocalTransform *local_of(const Camera &camera)
{
    // The camera holds its graph as const; casting that away lets the pose readers and writers
    // share this lookup.
    SceneGraph *graph = const_cast<SceneGraph *>(camera.scene_graph);
    return graph && camera.node < graph->node_count ? &graph->local[camera.node] : nullptr;
}

void push(lua_State *state, const Vector3 &v)
{
    stack_of(state).push_vector3(v.x, v.y, v.z);
}

// lua_pushnumber without the C API call when LuaJIT's layout is known (a NaN goes through the API, which makes it
// the canonical one).
void push_number(lua_State *state, f64 x)
{
    luajit_layout::RawValue raw;
    std::memcpy(&raw, &x, sizeof raw);
    if (!luajit_layout::layout_known() || x != x || !luajit_layout::push_stack_value(state, raw))
        lua_pushnumber(state, x);
}

void push(lua_State *state, const Quaternion &q)
{
    stack_of(state).push_vector4(q.x, q.y, q.z, q.w);
}

// Whether the stack holds a value at index (a positive index), read from the frame itself when LuaJIT's layout is
// known: scripts project points one call at a time, and the optional arguments are usually absent.
bool has_argument(lua_State *state, i32 index)
{
    if (luajit_layout::layout_known()) {
        luajit_layout::RawValue raw;
        return luajit_layout::stack_value(state, index, raw);
    }
    // An explicit nil counts as present here, unlike with lua_isnoneornil.
    return !lua_isnone(state, index);
}

// The live temporary with that tag at index, through the state's ring when it is one of its values (no C API call),
// with a warning naming the function otherwise.
const f32 *fast_temp_argument(lua_State *state, i32 index, u32 tag, const char *function)
{
    if (const f32 *payload = stack_of(state).temp_of_tag(index, tag))
        return payload;
    return temp_argument(state, index, tag, function);
}

// Swap chain 0's size (1280 x 720 without rendering). Inline: scripts project points one call at a time.
inline void first_chain_size(f32 &width, f32 &height)
{
    // Set beforehand, so that a missing application and a missing renderer both leave 1280 x 720.
    u32 w = 1280, h = 720;
    if (RenderInterface *render_interface = g_application ? g_application->render_interface() : nullptr)
        render_interface->window_resolution(0, w, h);
    width = f32(w);
    height = f32(h);
}

// The viewport size: the Vector2 at index (0: none) when there is one, else swap chain 0's.
void resolution(lua_State *state, i32 index, f32 &width, f32 &height)
{
    // Index 0 short-circuits before the stack is touched. A value that is present but is no
    // Vector2 falls back to the swap chain size without a warning from here.
    if (const f32 *given =
            index > 0 && has_argument(state, index) ? temp_of_kind(state, index, VECTOR2_TAG) : nullptr) {
        // Going through i32 drops the fraction, so a width of 1280.7 counts as 1280, in whole
        // pixels like the swap chain's size.
        width = f32(i32(given[0]));
        height = f32(i32(given[1]));
        return;
    }
    first_chain_size(width, height);
}

// --- Node ---------------------------------------------------------------------------------------------------------

int node(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.node");
    if (!camera)
        return 0;
    // The engine's node index is 0-based; the offset moves it into the numbering scripts use, so
    // with an offset of 1 node 3 is reported as 4.
    lua_pushnumber(state, f64(camera->node) + f64(script_index_offset()));
    return 1;
}

int local_position(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.local_position");
    const LocalTransform *local = camera ? local_of(*camera) : nullptr;
    if (!local)
        return 0;
    push(state, local->position);
    return 1;
}

int local_rotation(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.local_rotation");
    const LocalTransform *local = camera ? local_of(*camera) : nullptr;
    if (!local)
        return 0;
    // The graph keeps the rotation as a 3x3 matrix, so the quaternion is rebuilt on each call. It
    // may come back as the negation of the one that was set, which is the same rotation.
    push(state, Matrix3x3::to_quaternion(local->rotation));
    return 1;
}

int local_pose(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.local_pose");
    const LocalTransform *local = camera ? local_of(*camera) : nullptr;
    if (!local)
        return 0;
    stack_of(state).push_matrix4x4(local->matrix());
    return 1;
}

// The pose writers: the camera's node takes the new local pose and is marked dirty; the unit at argument 2 is
// queued for its transform update only when it is live and owns the camera's graph, so a stale handle queues
// nothing.
template <class Write> int write_local(lua_State *state, u32 tag, const char *function, Write write)
{
    Camera *camera = camera_argument(state, function);
    LocalTransform *local = camera ? local_of(*camera) : nullptr;
    if (!local)
        return 0;
    // The value is argument 3 because the unit takes argument 2. A wrong kind returns before
    // anything is written.
    const f32 *value = temp_argument(state, 3, tag, function);
    if (!value)
        return 0;
    // The tag was checked above, so each writer may index as many floats as its kind holds: three
    // for a Vector3, four for a Vector4, sixteen for a matrix.
    write(*local, value);
    const_cast<SceneGraph *>(camera->scene_graph)->mark_dirty(camera->node);
    // The unit is looked up only after the write, so a stale handle still moves the camera's node
    // and merely skips the queueing.
    Unit *unit = c_api_unit(unit_argument(state, 2, function));
    if (unit && &unit->scene_graph == camera->scene_graph)
        unit->world().queue_unit_update(unit, 5);
    return 0;
}

int set_local_position(lua_State *state)
{
    // Replaces the position alone; the rest of the local transform keeps its values.
    return write_local(state, VECTOR3_TAG, "Camera.set_local_position",
                       [](LocalTransform &t, const f32 *v) { t.position = {v[0], v[1], v[2]}; });
}

int set_local_rotation(lua_State *state)
{
    return write_local(state, VECTOR4_TAG, "Camera.set_local_rotation", [](LocalTransform &t, const f32 *v) {
        // The components come in x, y, z, w order, the same order in which push hands quaternions
        // to scripts.
        t.rotation = Matrix3x3::from_quaternion({v[0], v[1], v[2], v[3]});
    });
}

int set_local_pose(lua_State *state)
{
    // Replaces the whole local transform, unlike the position and rotation setters, so anything
    // the matrix does not carry over is lost.
    return write_local(state, MATRIX4X4_TAG, "Camera.set_local_pose", [](LocalTransform &t, const f32 *v) {
        Matrix4x4 m;
        std::memcpy(m.m, v, sizeof m.m);
        t = LocalTransform::from_matrix(m);
    });
}

int world_position(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.world_position");
    if (!camera)
        return 0;
    const Matrix4x4 pose = camera->world_pose();
    // The translation sits in elements 12 to 14, in the last group of four floats.
    push(state, Vector3{pose.m[12], pose.m[13], pose.m[14]});
    return 1;
}

int world_rotation(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.world_rotation");
    if (!camera)
        return 0;
    push(state, Matrix4x4::rotation(camera->world_pose()));
    return 1;
}

int world_pose(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.world_pose");
    if (!camera)
        return 0;
    stack_of(state).push_matrix4x4(camera->world_pose());
    return 1;
}

// --- Projection ---------------------------------------------------------------------------------------------------

int near_range(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.near_range");
    if (!camera)
        return 0;
    lua_pushnumber(state, camera->near_range);
    return 1;
}

int set_near_range(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.set_near_range");
    f32 value;
    // The order of the tests matters: value is uninitialised until number_argument succeeds, and a
    // missing camera skips that check and its second warning.
    if (camera && number_argument(state, 2, "Camera.set_near_range", value))
        camera->set_near_range(value);
    return 0;
}

int far_range(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.far_range");
    if (!camera)
        return 0;
    lua_pushnumber(state, camera->far_range);
    return 1;
}

int set_far_range(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.set_far_range");
    f32 value;
    if (camera && number_argument(state, 2, "Camera.set_far_range", value))
        camera->set_far_range(value);
    return 0;
}

int vertical_fov(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.vertical_fov");
    u32 eye;
    // Without argument 2, eye_argument picks engine eye 0, the eye that scripts call 1. On failure
    // eye stays unwritten, so the return must come before the lookup below.
    if (!camera || !eye_argument(state, 2, "Camera.vertical_fov", eye))
        return 0;
    lua_pushnumber(state, camera->eyes[eye].vertical_fov);
    return 1;
}

int set_vertical_fov(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.set_vertical_fov");
    f32 radians;
    u32 eye;
    // The eye is argument 3 here, after the angle, whereas vertical_fov takes it as argument 2.
    // Any failing check short-circuits, so the setter sees only values that were filled in.
    if (camera && number_argument(state, 2, "Camera.set_vertical_fov", radians) &&
        eye_argument(state, 3, "Camera.set_vertical_fov", eye))
        camera->set_vertical_fov(radians, eye);
    return 0;
}

int mode(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.mode");
    if (!camera)
        return 0;
    lua_pushnumber(state, camera->mode);
    return 1;
}

int set_mode(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.set_mode");
    f32 value;
    if (!camera || !number_argument(state, 2, "Camera.set_mode", value))
        return 0;
    // Compared before the cast to u32, so a fractional number is refused rather than cut down to a
    // valid mode.
    if (value != f32(CAMERA_MODE_MONO) && value != f32(CAMERA_MODE_STEREO)) {
        log_warning("Lua", "Camera.set_mode: the mode is neither MONO nor STEREO; nothing done");
        return 0;
    }
    // The field is written directly, so it has to be set before post_properties for the post to
    // see the new mode.
    camera->mode = u32(value);
    camera->post_properties();
    return 0;
}

int projection_type(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.projection_type");
    if (!camera)
        return 0;
    lua_pushnumber(state, camera->projection_type);
    return 1;
}

int set_projection_type(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.set_projection_type");
    f32 value;
    if (!camera || !number_argument(state, 2, "Camera.set_projection_type", value))
        return 0;
    // The same guard as in set_mode: only the two exact constants pass, and the old type stays in
    // force otherwise.
    if (value != f32(CAMERA_PROJECTION_ORTHOGRAPHIC) && value != f32(CAMERA_PROJECTION_PERSPECTIVE)) {
        log_warning("Lua", "Camera.set_projection_type: the type is neither ORTHOGRAPHIC nor PERSPECTIVE; nothing done");
        return 0;
    }
    camera->projection_type = u32(value);
    camera->post_properties();
    return 0;
}

// The eye's block takes four numbers (negating left and bottom when the block holds half-angle tangents) and kind.
int set_extents(lua_State *state, const char *function, u32 kind)
{
    Camera *camera = camera_argument(state, function);
    if (!camera)
        return 0;
    // Arguments 2 to 5 and the eye at argument 6 are all read before the block is touched, so one
    // bad argument leaves the previous projection whole.
    f32 given[4];
    for (i32 i = 0; i < 4; ++i)
        if (!number_argument(state, 2 + i, function, given[i]))
            return 0;
    u32 eye;
    if (!eye_argument(state, 6, function, eye))
        return 0;
    CameraProjection &block = camera->eyes[eye];
    const bool half_angles = kind == PROJECTION_NEAR_SCALED_EXTENTS;
    // Half angles arrive as positive magnitudes on all four sides. Given 1.0, 1.2, 0.9 and 1.1,
    // the block stores -1.0, 1.2, -0.9 and 1.1; plain extents are stored as given, signs included.
    block.frustum[0] = half_angles ? -given[0] : given[0];
    block.frustum[1] = given[1];
    block.frustum[2] = half_angles ? -given[2] : given[2];
    block.frustum[3] = given[3];
    // The kind says how the four numbers are to be read, so it changes together with them and
    // before post_projection runs.
    block.kind = kind;
    camera->post_projection();
    return 0;
}

int set_frustum(lua_State *state)
{
    // Stores exactly what set_orthographic_view stores. Neither sets projection_type here; that is
    // the work of set_projection_type.
    return set_extents(state, "Camera.set_frustum", PROJECTION_EXTENTS);
}

int set_orthographic_view(lua_State *state)
{
    return set_extents(state, "Camera.set_orthographic_view", PROJECTION_EXTENTS);
}

int set_frustum_half_angles(lua_State *state)
{
    return set_extents(state, "Camera.set_frustum_half_angles", PROJECTION_NEAR_SCALED_EXTENTS);
}

int set_post_projection_transform(lua_State *state)
{
    const char *const function = "Camera.set_post_projection_transform";
    Camera *camera = camera_argument(state, function);
    // m is null both without a camera and with a wrong temporary, so one test covers both, and
    // only the first problem is warned about.
    const f32 *m = camera ? temp_argument(state, 2, MATRIX4X4_TAG, function) : nullptr;
    if (!m)
        return 0;
    Matrix4x4 transform;
    std::memcpy(transform.m, m, sizeof transform.m);
    camera->set_post_projection_transform(transform);
    return 0;
}

// Hands the matrix to the camera for one eye. set_local_pose, by contrast, writes the scene graph
// node and marks it dirty.
int set_local(lua_State *state)
{
    const char *const function = "Camera.set_local";
    Camera *camera = camera_argument(state, function);
    const f32 *m = camera ? temp_argument(state, 2, MATRIX4X4_TAG, function) : nullptr;
    u32 eye;
    if (!m || !eye_argument(state, 3, function, eye))
        return 0;
    Matrix4x4 local;
    std::memcpy(local.m, m, sizeof local.m);
    camera->set_local(local, eye);
    return 0;
}

int projection(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.projection");
    f32 aspect;
    if (!camera || !number_argument(state, 2, "Camera.projection", aspect))
        return 0;
    // The aspect is the script's own number; the swap chain size is not consulted here.
    stack_of(state).push_matrix4x4(camera->projection(aspect));
    return 1;
}

// Every call that is not world_to_screen's common one: a viewport size given, a wrong argument, a state without the
// engine's allocator.
[[gnu::noinline]] int world_to_screen_checked(lua_State *state)
{
    const char *const function = "Camera.world_to_screen";
    DirectStack stack(state);
    // The direct read is tried first. camera_argument runs only when that finds nothing, either to
    // find the camera through camera_at or to give the warning.
    Camera *camera = static_cast<Camera *>(stack.tagged(1, Camera::TAG));
    if (!camera && !(camera = camera_argument(state, function)))
        return 0;
    // The same two steps for the point: a quick look by tag, then the general lookup, which is
    // given the function's name.
    const f32 *p = stack.temp_of_tag(2, VECTOR3_TAG);
    if (!p && !(p = temp_argument(state, 2, VECTOR3_TAG, function)))
        return 0;
    f32 width, height;
    // resolution copes with an argument 3 that is no Vector2, so this test only spares the common
    // case that lookup.
    if (stack.has(3))
        resolution(state, 3, width, height);
    else
        first_chain_size(width, height);
    // The answer goes straight into its temporary.
    f32 depth = 0.0f;
    // new_vector3 may give null. The point is then projected into a local array and pushed by
    // value, so the script gets the same two results either way.
    if (f32 *screen = stack.new_vector3()) {
        camera->world_to_screen(p, width, height, screen, &depth);
        stack.push_temp(screen);
    } else {
        f32 local[3];
        camera->world_to_screen(p, width, height, local, &depth);
        stack.push_vector3(local[0], local[1], local[2]);
    }
    // Pushed after the point, so scripts receive the screen position first and the depth second.
    stack.push_number(depth);
    return 2;
}

// The results of the common call, when they could not be written in place.
[[gnu::noinline]] int push_screen_and_depth(lua_State *state, f32 *screen, f32 depth)
{
    DirectStack stack(state);
    stack.push_temp(screen);
    stack.push_number(depth);
    return 2;
}

// Scripts project points one call at a time: the common call, a camera and a Vector3, is read from the frame's slots
// and answered in them, the answer projected straight into its temporary.
int world_to_screen(lua_State *state)
{
    // First, while nothing else is held: the rest of the common call makes no call it returns from.
    f32 width, height;
    first_chain_size(width, height);
    DirectStack stack(state);
    // Null unless the call can be answered from the frame. Otherwise slots[0] is the camera,
    // slots[1] the point, and the two results go from slots + 2 onwards.
    luajit_layout::RawValue *slots = stack.exact_arguments(2, 2);
    // Each failed step passes null to the next, so the single test of p below covers the slots,
    // the camera and the point.
    const Camera *camera = slots ? static_cast<Camera *>(stack.tagged_in(slots[0], Camera::TAG)) : nullptr;
    const f32 *p = camera ? stack.temp_in(slots[1], VECTOR3_TAG) : nullptr;
    f32 *screen = nullptr, depth;
    // The lambda supplies the place to project into and records it in screen for the answer below.
    // Whenever this path fails, the checked version starts over from the arguments and gives any
    // warnings, so nothing may be pushed before this point.
    if (!p || !camera->world_to_screen_kept(
                  p, width, height, [&] { return screen = stack.new_vector3(); }, depth))
        return world_to_screen_checked(state);
    // The results are written straight into the slots after the arguments; if that cannot be done,
    // the same temporary and depth are pushed instead. Both ways return two results.
    return stack.answer_temp_and_number(slots + 2, screen, depth) ? 2 : push_screen_and_depth(state, screen, depth);
}

int screen_to_world(lua_State *state)
{
    const char *const function = "Camera.screen_to_world";
    Camera *camera = camera_argument(state, function);
    const f32 *p = camera ? temp_argument(state, 2, VECTOR3_TAG, function) : nullptr;
    f32 depth;
    // depth is filled only when number_argument succeeds, so this return must stay ahead of its
    // use.
    if (!p || !number_argument(state, 3, function, depth))
        return 0;
    f32 width, height;
    // The optional viewport size is argument 5 here, while world_to_screen takes it as argument 3;
    // argument 4 is not read.
    resolution(state, 5, width, height);
    push(state, camera->screen_to_world({p[0], p[1], p[2]}, depth, width, height));
    return 1;
}

int inside_frustum(lua_State *state)
{
    const char *const function = "Camera.inside_frustum";
    Camera *camera = camera_argument(state, function);
    const f32 *p = camera ? temp_argument(state, 2, VECTOR3_TAG, function) : nullptr;
    if (!p)
        return 0;
    f32 width, height;
    // Index 0 means that no size argument exists, so the test uses swap chain 0's size, or the
    // default without rendering.
    resolution(state, 0, width, height);
    f32 distance = 0.0f;
    camera->inside_frustum({p[0], p[1], p[2]}, width, height, &distance);
    // Scripts get the distance that the test writes, not a boolean.
    lua_pushnumber(state, distance);
    return 1;
}

// --- Script data --------------------------------------------------------------------------------------------------

int set_data(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.set_data");
    // The data belongs to the camera itself, so scripts holding the same camera share it. The
    // helper's return value is the number of results Lua sees.
    return camera ? script_set_data(camera->data, LuaStack{state, 1, 0}) : 0;
}

int get_data(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.get_data");
    return camera ? script_get_data(camera->data, LuaStack{state, 1, 0}) : 0;
}

int has_data(lua_State *state)
{
    Camera *camera = camera_argument(state, "Camera.has_data");
    // Without a camera this returns no value rather than false; a script's condition treats both
    // alike.
    return camera ? script_has_data(camera->data, LuaStack{state, 1, 0}) : 0;
}

} // namespace camera_module

Camera *camera_at(lua_State *state, int index)
{
    // The kind from the stack slot itself when LuaJIT's layout is known: one C API call fewer per camera call.
    luajit_layout::RawValue raw;
    // The direct slot read takes positive indices only, so zero and negative ones go through
    // lua_type even when the layout is known.
    const bool light = luajit_layout::layout_known() && index > 0
                           ? luajit_layout::stack_value(state, index, raw) &&
                                 luajit_layout::raw_kind(raw) == luajit_layout::RawKind::LightUserdata
                           : lua_type(state, index) == LUA_TLIGHTUSERDATA;
    void *value = light ? lua_touserdata(state, index) : nullptr;
    // Light userdata can hold any address, so this check has to pass before the tag is read
    // through the pointer.
    if (!is_tagged_script_pointer(value))
        return nullptr;
    u32 tag;
    // The tag is the first four bytes of the object, so Camera must keep its tag at the very start
    // for this test and the cast below to hold.
    std::memcpy(&tag, value, 4);
    return tag == Camera::TAG ? static_cast<Camera *>(value) : nullptr;
}

void register_camera_module(lua_State *state, ApplicationHost &application)
{
    namespace cm = camera_module;
    // Only the address is kept, so the application must outlive every use of the module.
    cm::g_application = &application;
    const ScriptFunctionEntry functions[] = {
        {"node", cm::node},
        {"local_position", cm::local_position},
        {"set_local_position", cm::set_local_position},
        {"local_rotation", cm::local_rotation},
        {"set_local_rotation", cm::set_local_rotation},
        {"local_pose", cm::local_pose},
        {"set_local_pose", cm::set_local_pose},
        {"world_position", cm::world_position},
        {"world_rotation", cm::world_rotation},
        {"world_pose", cm::world_pose},
        {"near_range", cm::near_range},
        {"set_near_range", cm::set_near_range},
        {"far_range", cm::far_range},
        {"set_far_range", cm::set_far_range},
        {"vertical_fov", cm::vertical_fov},
        {"set_vertical_fov", cm::set_vertical_fov},
        {"mode", cm::mode},
        {"set_mode", cm::set_mode},
        {"projection_type", cm::projection_type},
        {"set_projection_type", cm::set_projection_type},
        {"set_frustum", cm::set_frustum},
        {"set_orthographic_view", cm::set_orthographic_view},
        {"set_frustum_half_angles", cm::set_frustum_half_angles},
        {"set_post_projection_transform", cm::set_post_projection_transform},
        {"set_local", cm::set_local},
        {"projection", cm::projection},
        {"world_to_screen", cm::world_to_screen},
        {"screen_to_world", cm::screen_to_world},
        {"inside_frustum", cm::inside_frustum},
        {"set_data", cm::set_data},
        {"get_data", cm::get_data},
        {"has_data", cm::has_data},
    };
    // No host is bound as an upvalue here, which is why the functions reach the application
    // through g_application.
    register_script_functions(state, cm::M, functions);
    // These are the same constants that set_projection_type and set_mode compare with, so scripts
    // can pass them straight back.
    register_script_enum(state, cm::M, "PERSPECTIVE", CAMERA_PROJECTION_PERSPECTIVE);
    register_script_enum(state, cm::M, "ORTHOGRAPHIC", CAMERA_PROJECTION_ORTHOGRAPHIC);
    register_script_enum(state, cm::M, "MONO", CAMERA_MODE_MONO);
    register_script_enum(state, cm::M, "STEREO", CAMERA_MODE_STEREO);
}

} // namespace ironfern
