// Worlds and the flow callback contexts of the Application script module.
#include "flow/flow_instance.h"
#include "foundation/temp_allocator.h"
#include "plugin/application_c_api.h"
#include "plugin/application_host.h"
#include "render/shading_environment.h"
#include "render/viewport.h"
#include "script/script_value.h"
#include "script_api/application_module_state.h"
#include "script_api/camera_module.h"
#include "world/world.h"
#include "world/world_config.h"

#include <lua.hpp>

#include <cstring>

namespace ironfern {
namespace application_module {

// Pushes a world as its one cached userdata, nil for null.
void push_world(lua_State *state, World *world)
{
    if (world)
        push_cached_userdata(state, world, WORLD_MODULE);
    else
        lua_pushnil(state);
}

// Arguments are read left to right as the world's settings: the flag constants, and APEX_LOD_RESOURCE_BUDGET
// followed by its number.
int new_world(lua_State *state)
{
    // The world is made through the bound application, so its config comes from there too.
    const ApplicationHost *application = application_c_api_application();
    if (!application)
        return 0;
    const i32 count = lua_gettop(state);
    TempAllocator scratch;
    Array<f64> arguments(scratch);
    arguments.resize(u32(count));
    for (i32 i = 1; i <= count; ++i)
        arguments[u32(i - 1)] = lua_tonumber(state, i);
    const WorldConfig config = application->new_world_config(arguments.data(), arguments.size());
    World *world = application_c_api_new_world(&config);
    if (!world)
        return 0;
    push_world(state, world);
    return 1;
}

// The engine object a light userdata points at when its tag word is tag, else null.
void *tagged_object_at(lua_State *state, int index, u32 tag)
{
    void *value = lua_type(state, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, index) : nullptr;
    if (!is_tagged_script_pointer(value))
        return nullptr;
    u32 word;
    std::memcpy(&word, value, 4);
    return word == tag ? value : nullptr;
}

int render_world(lua_State *state)
{
    World *world = static_cast<World *>(cached_object_argument(state, 1, WORLD_MODULE, "Application.render_world"));
    if (!world)
        return 0;
    Window *window = nullptr;
    if (lua_gettop(state) >= 5 && !lua_isnil(state, 5)) {
        window = static_cast<Window *>(cached_object_argument(state, 5, WINDOW_MODULE, "Application.render_world"));
        if (!window)
            return 0;
    }
    // The camera places the view; any other value than a camera or nil is left out with a warning, and so is
    // anything but a shading environment or a viewport in their places: the view reads all three.
    Camera *camera = camera_at(state, 2);
    if (!camera && !lua_isnoneornil(state, 2))
        log_warning("Lua", format_message("Application.render_world: argument 2 is a %s, not a camera",
                                          lua_type_name(state, 2)));
    auto *environment = static_cast<ShadingEnvironment *>(tagged_object_at(state, 3, ShadingEnvironment::TAG));
    if (!environment && !lua_isnoneornil(state, 3))
        log_warning("Lua", format_message("Application.render_world: argument 3 is a %s, not a shading environment",
                                          lua_type_name(state, 3)));
    auto *viewport = static_cast<Viewport *>(tagged_object_at(state, 4, Viewport::TAG));
    if (!viewport && !lua_isnoneornil(state, 4))
        log_warning("Lua", format_message("Application.render_world: argument 4 is a %s, not a viewport",
                                          lua_type_name(state, 4)));
    application_c_api_render_world(world, camera, environment, viewport, window);
    return 0;
}

int release_world(lua_State *state)
{
    World *world = static_cast<World *>(cached_object_argument(state, 1, WORLD_MODULE, "Application.release_world"));
    // A script called from the world's own update (its animation callback, a flow) cannot take the world away
    // under it; the script learns so rather than the engine later reading freed memory.
    if (world && world->updating())
        return luaL_error(state, "Application.release_world: the world is updating; release it once its update "
                                 "has returned");
    // The world clears its userdata as it is destroyed, so a value the script keeps reaches nothing afterwards.
    if (world)
        application_c_api_release_world(world);
    return 0;
}

int worlds(lua_State *state)
{
    const u32 count = application_c_api_num_worlds();
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        push_world(state, application_c_api_world(i));
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

int main_world(lua_State *state)
{
    World *world = application_c_api_main_world();
    if (!world)
        return 0;
    push_world(state, world);
    return 1;
}

int flow_callback_context_world(lua_State *state)
{
    const FlowInstance *instance = current_flow_callback_context();
    push_world(state, instance && instance->context ? instance->context->world : nullptr);
    return 1;
}

int flow_callback_context_level(lua_State *state)
{
    const FlowInstance *instance = current_flow_callback_context();
    Level *level = instance && instance->context ? instance->context->level : nullptr;
    if (level)
        lua_pushlightuserdata(state, level);
    else
        lua_pushnil(state);
    return 1;
}

int flow_callback_context_unit(lua_State *state)
{
    const FlowInstance *instance = current_flow_callback_context();
    if (instance && instance->unit && instance->unit_handle != NO_UNIT_HANDLE)
        lua_pushlightuserdata(state, unit_script_value(instance->unit_handle));
    else
        lua_pushnil(state);
    return 1;
}

int flow_callback_context_entity(lua_State *state)
{
    const FlowInstance *instance = current_flow_callback_context();
    if (instance && instance->entity != 0)
        lua_pushlightuserdata(state, entity_script_value(instance->entity));
    else
        lua_pushnil(state);
    return 1;
}

} // namespace application_module
} // namespace ironfern
