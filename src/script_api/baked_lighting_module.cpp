/*
 * Lets Lua scripts choose which units of a world take baked lighting, and map or unmap a baked
 * resource by name. The unit and mapping calls resolve the world at argument 1 and forward to its
 * BakedLighting, while is_loaded asks the resource manager and needs no world. The ApplicationHost
 * travels as upvalue 1 of the registered closures, so the module keeps no mutable state of its
 * own.
 */
#include "script_api/baked_lighting_module.h"

#include "foundation/id_string.h"
#include "plugin/application_host.h"
#include "plugin/world_c_api.h"
#include "render/baked_lighting.h"
#include "render/render_interface.h"
#include "resource/resource_manager.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/application_module_state.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"
#include "world/world.h"

#include <lua.hpp>

namespace ironfern {
namespace baked_lighting_module {

const char M[] = "BakedLighting";
const u64 BAKED_LIGHTING_TYPE = 0x7ffdb779b04e4ed1ull;

// Reads the pointer bound by register_script_function, so it works only inside functions
// registered with a host.
ApplicationHost &host(lua_State *state)
{
    return *static_cast<ApplicationHost *>(lua_touserdata(state, lua_upvalueindex(1)));
}

// A world that is gone gives null for both results, so callers need to test only the returned
// pointer before they use out_world.
BakedLighting *baked_lighting_of(lua_State *state, const char *function, World *&out_world)
{
    out_world = static_cast<World *>(cached_object_argument(state, 1, WORLD_MODULE, function));
    return out_world ? out_world->baked_lighting() : nullptr;
}

int add_unit(lua_State *state)
{
    World *world = nullptr;
    BakedLighting *baked = baked_lighting_of(state, "BakedLighting.add_unit", world);
    Unit *unit = c_api_unit(unit_argument(state, 2, "BakedLighting.add_unit"));
    if (!baked || !unit)
        return 0;
    // The unit's render objects must be on the render side before baked data can reach them.
    if (RenderInterface *render_interface = host(state).render_interface())
        render_interface->render_world(world, world->time(), 0.0f, 1);
    baked->add_unit(unit);
    return 0;
}

int remove_unit(lua_State *state)
{
    World *world = nullptr;
    BakedLighting *baked = baked_lighting_of(state, "BakedLighting.remove_unit", world);
    Unit *unit = c_api_unit(unit_argument(state, 2, "BakedLighting.remove_unit"));
    if (baked && unit)
        baked->remove_unit(unit);
    return 0;
}

int map(lua_State *state)
{
    World *world = nullptr;
    BakedLighting *baked = baked_lighting_of(state, "BakedLighting.map", world);
    if (!baked)
        return 0;
    const IdString64 name = IdString64::from_id(LuaStack{state, 0, 0}.read_id_string64(2));
    // The units present now are added before map runs, so a script need not call add_unit for
    // them; a unit spawned afterwards is not covered by this loop.
    for (u32 i = 0; i < world->unit_count(); ++i)
        baked->add_unit(world->unit(i));
    baked->map(name);
    return 0;
}

int unmap(lua_State *state)
{
    World *world = nullptr;
    if (BakedLighting *baked = baked_lighting_of(state, "BakedLighting.unmap", world))
        baked->unmap();
    return 0;
}

// The name is argument 1, since no world takes part. A host without a resource manager answers
// false rather than nothing.
int is_loaded(lua_State *state)
{
    ResourceManager *manager = host(state).resource_manager();
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(1);
    lua_pushboolean(state, manager && manager->can_get(BAKED_LIGHTING_TYPE, name));
    return 1;
}

} // namespace baked_lighting_module

void register_baked_lighting_module(lua_State *state, ApplicationHost &host)
{
    namespace bl = baked_lighting_module;
    static const ScriptFunctionEntry functions[] = {{"add_unit", bl::add_unit},
                                                    {"remove_unit", bl::remove_unit},
                                                    {"map", bl::map},
                                                    {"unmap", bl::unmap},
                                                    {"is_loaded", bl::is_loaded}};
    // Registered one by one because each closure needs the host's address bound to it.
    for (const ScriptFunctionEntry &entry : functions)
        register_script_function(state, bl::M, entry.name, entry.function, &host);
}

} // namespace ironfern
