// The Application script module's functions that reach the render interface: viewports of a world, render settings
// and capabilities, back-buffer sizes, frame stacking, the deprecated display-mode list, and the export of units'
// meshes as Wavefront OBJ text for tools. Without rendering (no render interface) the render queries answer nothing
// and the sizes 1280 x 720.
// Failure: no function raises a Lua error. An unknown viewport template gives nil with a warning; the export refuses
// an empty path or one with a drive letter, skips units that are gone, and writes to a temporary name renamed into
// place at the end, so a file that cannot be written leaves no partial file (an "Application" warning says why).
#include "foundation/compiled_settings.h"
#include "foundation/config_value.h"
#include "foundation/const_config_value.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "plugin/application_host.h"
#include "plugin/world_c_api.h"
#include "foundation/memory.h"
#include "render/dds_file.h"
#include "render/display_adapter_info.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_device.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/texture_description.h"
#include "render/render_variable.h"
#include "render/viewport.h"
#include "render/viewport_template.h"
#include "resource/disk_file_system.h"
#include "resource/output_stream.h"
#include "scene/scene_graph.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/application_module_state.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstdio>
#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace application_module_rendering {

constexpr u32 SETTINGS_TABLE = 1;
constexpr u32 CAPS_TABLE = 0;

RenderInterface *render_interface_of(lua_State *state)
{
    return application_module_state(state).host->render_interface();
}

// --- Viewports ----------------------------------------------------------------------------------------------------

int create_viewport(lua_State *state)
{
    const char *const function = "Application.create_viewport";
    World *world = static_cast<World *>(cached_object_argument(state, 1, WORLD_MODULE, function));
    if (!world)
        return 0;
    const u32 name = LuaStack{state, 0, 0}.read_id_string32(2);
    RenderInterface *render_interface = render_interface_of(state);
    const ViewportTemplate *viewport_template =
        render_interface ? render_interface->find_viewport_template(name) : nullptr;
    if (!viewport_template) {
        log_warning("Lua", format_message("%s: the render configuration has no viewport %s; nothing made", function,
                                          format_id32(IdString32::from_id(name))));
        lua_pushnil(state);
        return 1;
    }
    lua_pushlightuserdata(state, world->create_viewport(*viewport_template));
    return 1;
}

int destroy_viewport(lua_State *state)
{
    World *world = static_cast<World *>(cached_object_argument(state, 1, WORLD_MODULE, "Application.destroy_viewport"));
    // The world frees only a viewport on its own list, so any other value is refused there.
    if (world)
        world->destroy_viewport(lua_type(state, 2) == LUA_TLIGHTUSERDATA ? static_cast<Viewport *>(lua_touserdata(state, 2))
                                                                          : nullptr);
    return 0;
}

// --- Render settings and capabilities -----------------------------------------------------------------------------

const RenderVariable *variable(lua_State *state, u32 table, i32 index)
{
    RenderInterface *render_interface = render_interface_of(state);
    const char *name = lua_type(state, index) == LUA_TSTRING ? lua_tostring(state, index) : nullptr;
    return render_interface && name ? render_interface->render_variable(table, name) : nullptr;
}

// Booleans, strings and numbers as they are; 0 results for nil; a vector's numbers one result each when spread,
// else nil.
int push_variable(lua_State *state, const RenderVariable *v, bool spread)
{
    if (!v)
        return 0;
    switch (v->kind()) {
    case RenderVariableKind::Float: lua_pushnumber(state, v->float_value()); return 1;
    case RenderVariableKind::String: lua_pushstring(state, v->c_str()); return 1;
    case RenderVariableKind::Bool: lua_pushboolean(state, v->bool_value()); return 1;
    case RenderVariableKind::FloatArray:
        if (!spread)
            return 0;
        luaL_checkstack(state, i32(v->array_length()), "render setting");
        for (u32 i = 0; i < v->array_length(); ++i)
            lua_pushnumber(state, v->array_element(i));
        return i32(v->array_length());
    default: return 0;
    }
}

int render_config(lua_State *state)
{
    const char *section = lua_type(state, 1) == LUA_TSTRING ? lua_tostring(state, 1) : "";
    const u32 table = std::strcmp(section, "settings") == 0 ? SETTINGS_TABLE : CAPS_TABLE;
    if (push_variable(state, variable(state, table, 2), false) == 0)
        lua_pushnil(state);
    return 1;
}

int render_setting(lua_State *state)
{
    const i32 pushed = push_variable(state, variable(state, SETTINGS_TABLE, 1), true);
    if (pushed == 0)
        lua_pushnil(state);
    return pushed == 0 ? 1 : pushed;
}

void fill(lua_State *state, i32 index, ConfigValue &value)
{
    if (lua_type(state, index) == LUA_TBOOLEAN)
        value.set_bool(lua_toboolean(state, index) != 0);
    else if (lua_type(state, index) == LUA_TNUMBER)
        value.set_number(lua_tonumber(state, index));
}

int set_render_setting(lua_State *state)
{
    RenderInterface *render_interface = render_interface_of(state);
    if (!render_interface || lua_type(state, 1) != LUA_TSTRING)
        return 0;
    const char *name = lua_tostring(state, 1);
    if (lua_type(state, 2) == LUA_TSTRING) {
        render_interface->set_render_variable_text(SETTINGS_TABLE, name, lua_tostring(state, 2));
        return 0;
    }
    TempAllocator scratch;
    ConfigValue value(scratch);
    const i32 count = lua_gettop(state) - 1;
    if (count == 1) {
        fill(state, 2, value);
    } else if (count > 1) {
        value.set_array(u32(count));
        for (i32 i = 0; i < count; ++i)
            fill(state, 2 + i, value.append_element());
    }
    const ConfigBlob blob = config_to_blob(scratch, value);
    render_interface->set_render_variable(SETTINGS_TABLE, name, ConstConfigValue::root(blob.blob));
    // The command reads the blob on the renderer thread: it must be applied before the scratch memory goes.
    render_interface->finish();
    return 0;
}

int render_caps(lua_State *state)
{
    const i32 count = lua_gettop(state);
    luaL_checkstack(state, count, "render caps");
    for (i32 i = 1; i <= count; ++i) {
        const RenderVariable *v = variable(state, CAPS_TABLE, i);
        lua_pushboolean(state, v && v->bool_value());
    }
    return count;
}

// --- Sizes, frame stacking, display modes -------------------------------------------------------------------------

int resolution(lua_State *state)
{
    ApplicationHost &host = *application_module_state(state).host;
    i32 swap_chain = 0;
    if (void *block = module_userdata(state, 1, WINDOW_MODULE, sizeof(void *))) {
        Window *window;
        std::memcpy(&window, block, sizeof window);
        const i32 found = window ? host.swap_chain_of_window(window) : -1;
        swap_chain = found >= 0 ? found : 0;
    }
    u32 width = 1280, height = 720;
    if (RenderInterface *render_interface = host.render_interface())
        render_interface->window_resolution(u32(swap_chain), width, height);
    lua_pushnumber(state, width);
    lua_pushnumber(state, height);
    return 2;
}

int set_max_frame_stacking(lua_State *state)
{
    RenderInterface *render_interface = render_interface_of(state);
    const f64 count = lua_tonumber(state, 1);
    if (render_interface && count >= 0.0 && count < 4294967296.0)
        render_interface->set_max_frame_stacking(u32(count));
    return 0;
}

int enum_display_modes(lua_State *state)
{
    lua_newtable(state);
    RenderInterface *render_interface = render_interface_of(state);
    if (!render_interface)
        return 1;
    const LuaStack stack{state, 0, 0};
    i32 n = 0;
    for (const DisplayAdapterInfo &adapter : render_interface->display_adapters())
        for (u32 j = 0; j < adapter.outputs.size(); ++j)
            for (const DisplayResolution &mode : adapter.outputs[j]) {
                stack.push_vector3(f32(mode.width), f32(mode.height), f32(j));
                lua_rawseti(state, -2, ++n);
            }
    return 1;
}

// --- Mesh export --------------------------------------------------------------------------------------------------

// A path the export may write: not empty and without a drive letter (which names nothing on this platform).
bool usable_path(const char *path, const char *function)
{
    if (!*path) {
        log_warning("Application", format_message("%s: the path is empty; nothing written", function));
        return false;
    }
    const bool drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
    if (drive) {
        log_warning("Application",
                    format_message("%s: \"%s\" names a drive, which this platform has not; nothing written", function,
                                   path));
        return false;
    }
    return true;
}

// Writes path through a temporary file renamed into place once write (given the open stream) has succeeded; false
// (logged, no file left, an older file of that name kept) on any failure.
template <class Write> bool write_through_temporary(const char *path, const char *function, Write write)
{
    DiskFileSystem disk("");
    TempAllocator scratch;
    Array<char> temporary(scratch);
    for (const char *c = path; *c; ++c)
        temporary.push_back(*c);
    for (const char *c = ".partial"; *c; ++c)
        temporary.push_back(*c);
    temporary.push_back('\0');
    const char *failure = nullptr;
    {
        OutputStreamOrError opened = disk.open_output(temporary.data(), scratch, false);
        if (!opened.stream)
            failure = opened.error ? opened.error : "cannot be opened";
        else if (!write(*opened.stream) || !opened.stream->close())
            failure = "could not be written whole";
    }
    if (!failure) {
        // A rename never replaces: the old file goes only once the new one is complete.
        disk.remove(path);
        failure = disk.rename(temporary.data(), path);
    }
    if (failure) {
        disk.remove(temporary.data());
        log_warning("Application", format_message("%s: \"%s\": %s; nothing written", function, path, failure));
        return false;
    }
    return true;
}

void append_text(Array<char> &text, const char *format, f64 a, f64 b, f64 c)
{
    char line[128];
    const int n = std::snprintf(line, sizeof line, format, a, b, c);
    for (int i = 0; i < n && i < int(sizeof line); ++i)
        text.push_back(line[i]);
}

void append_faces(Array<char> &text, u32 a, u32 b, u32 c)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "f %u %u %u\n", a, b, c);
    for (int i = 0; i < n && i < int(sizeof line); ++i)
        text.push_back(line[i]);
}

// Appends the mesh's vertices (placed by its node's world matrix) and triangles (offset by base); the number of
// vertices written. A geometry whose position is not three floats inside each vertex writes nothing.
u32 export_mesh(const MeshObject &mesh, u32 base, Array<char> &vertices, Array<char> &faces)
{
    const MeshGeometry *geometry = mesh.geometry;
    if (!geometry)
        return 0;
    const u8 *position = geometry->channel_data(VERTEX_SEMANTIC_POSITION);
    const u32 stride = geometry->vertex_buffer.stride;
    const u32 count = geometry->vertex_buffer.vertex_count;
    if (!position || u64(position - geometry->vertex_data.data()) + 12 > stride ||
        u64(count) * stride > geometry->vertex_data.size())
        return 0;
    const SceneGraph *graph = mesh.scene_graph;
    const Matrix4x4 m = graph && mesh.node < graph->node_count ? graph->world[mesh.node] : Matrix4x4::identity();
    for (u32 v = 0; v < count; ++v) {
        f32 p[3];
        std::memcpy(p, position + u64(v) * stride, sizeof p);
        const f32 x = p[0] * m.m[0] + p[1] * m.m[4] + p[2] * m.m[8] + m.m[12];
        const f32 y = p[0] * m.m[1] + p[1] * m.m[5] + p[2] * m.m[9] + m.m[13];
        const f32 z = p[0] * m.m[2] + p[1] * m.m[6] + p[2] * m.m[10] + m.m[14];
        append_text(vertices, "v %.9g %.9g %.9g\n", x, y, z);
    }
    const u32 size = geometry->index_size();
    const u32 triangles = geometry->index_buffer.index_count / 3;
    if (u64(triangles) * 3 * size > geometry->index_data.size())
        return count;
    const u8 *indices = geometry->index_data.data();
    auto index = [&](u32 i) -> u32 {
        if (size == 4) {
            u32 value;
            std::memcpy(&value, indices + u64(i) * 4, 4);
            return value;
        }
        u16 value;
        std::memcpy(&value, indices + u64(i) * 2, 2);
        return value;
    };
    for (u32 t = 0; t < triangles; ++t)
        append_faces(faces, index(3 * t) + base, index(3 * t + 1) + base, index(3 * t + 2) + base);
    return count;
}

// The live unit of a unit value at the absolute index; null for a unit that is gone and for any other value.
Unit *unit_of_value(lua_State *state, i32 index, const char *function)
{
    if (lua_type(state, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    return c_api_unit(unit_argument(state, index, function));
}

int export_mesh_geometry(lua_State *state)
{
    const char *const function = "Application.export_mesh_geometry";
    const char *path = lua_type(state, 1) == LUA_TSTRING ? lua_tostring(state, 1) : "";
    if (!usable_path(path, function))
        return 0;
    Allocator &allocator = *application_module_state(state).script_allocator;
    Array<Unit *> units(allocator);
    if (lua_type(state, 2) == LUA_TTABLE) {
        lua_pushnil(state);
        while (lua_next(state, 2) != 0) {
            // Units that are gone are skipped.
            if (Unit *unit = unit_of_value(state, lua_gettop(state), function))
                units.push_back(unit);
            lua_pop(state, 1);
        }
    } else if (Unit *unit = unit_of_value(state, 2, function)) {
        units.push_back(unit);
    }
    Array<char> vertices(allocator), faces(allocator);
    u32 base = 1;
    for (Unit *unit : units)
        for (const auto &entry : unit->meshes)
            if (entry.mesh)
                base += export_mesh(*entry.mesh, base, vertices, faces);
    write_through_temporary(path, function, [&](OutputStream &stream) {
        if (!vertices.empty())
            stream.write(vertices.data(), vertices.size());
        if (!faces.empty())
            stream.write(faces.data(), faces.size());
        return true;
    });
    return 0;
}

// --- Render target export ----------------------------------------------------------------------------------------

// What the renderer thread fills for save_render_target: the target as the device holds it now (a following target
// or the back buffer resolved to the current swap chain's instance) and its pixels.
struct ReadBack {
    RenderInterface *render_interface;
    RenderResource *target;
    RenderResource resolved{0};
    bool found;
    void *pixels;
};

void read_back_on_renderer(void *data)
{
    ReadBack *job;
    std::memcpy(&job, data, sizeof job);
    RenderDevice &device = job->render_interface->active_device();
    RenderResource *target = device.resolve_render_target(job->target);
    if (!target)
        return;
    job->resolved = *target;
    job->found = true;
    device.allocate_and_read_back(target, *default_allocator(), &job->pixels, 0, 0, 0, 0);
}

bool is_render_target(const void *resource)
{
    u32 handle;
    std::memcpy(&handle, resource, 4);
    const u32 kind = handle >> 24;
    return kind >= HANDLE_RENDER_TARGET && kind <= HANDLE_BACK_BUFFER;
}

int save_render_target(lua_State *state)
{
    const char *const function = "Application.save_render_target";
    const u32 name = LuaStack{state, 0, 0}.read_id_string32(1);
    const char *path = lua_type(state, 2) == LUA_TSTRING ? lua_tostring(state, 2) : "";
    RenderInterface *render_interface = render_interface_of(state);
    void *resource = render_interface ? render_interface->global_resources().find(name) : nullptr;
    if (!resource || !is_render_target(resource)) {
        log_warning("Application", format_message("%s: %s is no global render target; nothing written", function,
                                                  format_id32(IdString32::from_id(name))));
        return 0;
    }
    if (!usable_path(path, function))
        return 0;
    ReadBack job{render_interface, static_cast<RenderResource *>(resource), RenderResource(0), false, nullptr};
    ReadBack *address = &job;
    if (!render_interface->run_callback(read_back_on_renderer, &address, sizeof address))
        return 0;
    render_interface->finish();
    if (!job.pixels) {
        log_warning("Application", format_message("%s: %s could not be read back; nothing written", function,
                                                  format_id32(IdString32::from_id(name))));
        return 0;
    }
    TempAllocator scratch;
    TextureDescription description{TextureDescription::NO_HANDLE, {}, Array<const void *>(scratch)};
    description.core.format = PixelFormat(job.resolved.format);
    description.core.width = job.resolved.width;
    description.core.height = job.resolved.height;
    description.core.layers = 1;
    description.core.mip_levels = 1;
    description.data.push_back(job.pixels);
    write_through_temporary(path, function,
                            [&](OutputStream &stream) { return write_dds(description, stream); });
    default_allocator()->deallocate(job.pixels);
    return 0;
}

} // namespace application_module_rendering

void register_application_rendering_functions(lua_State *state)
{
    namespace amr = application_module_rendering;
    const char *const M = APPLICATION_MODULE;
    register_script_function(state, M, "create_viewport", amr::create_viewport);
    register_script_function(state, M, "destroy_viewport", amr::destroy_viewport);
    register_script_function(state, M, "render_config", amr::render_config);
    register_script_function(state, M, "render_setting", amr::render_setting);
    register_script_function(state, M, "set_render_setting", amr::set_render_setting);
    register_script_function(state, M, "render_caps", amr::render_caps);
    register_script_plain_function(state, M, "resolution", amr::resolution);
    register_script_function(state, M, "back_buffer_size", amr::resolution);
    register_script_function(state, M, "set_max_frame_stacking", amr::set_max_frame_stacking);
    register_script_deprecated_function(state, M, "enum_display_modes", amr::enum_display_modes,
                                        "Application.enum_display_modes() is deprecated - use DisplayAdapter "
                                        "interface instead.");
    register_script_function(state, M, "export_mesh_geometry", amr::export_mesh_geometry);
    register_script_function(state, M, "save_render_target", amr::save_render_target);
}

} // namespace ironfern
