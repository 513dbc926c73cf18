/*
 * Gives scripts the script data of a unit resource looked up by name, with no unit needed.
 * resource_argument finds the resource through the application bound to both functions at
 * registration, and get_data and has_data then search its script_data. When the application, its
 * manager or the resource is missing, get_data returns nothing and has_data returns false.
 */
#include "script_api/unit_resource_module.h"

#include "plugin/application_host.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "script/script_registration.h"

#include <lua.hpp>

namespace ironfern {
namespace unit_resource_module {

const UnitResource *resource_argument(lua_State *state)
{
    // This is the pointer bound at registration. It is borrowed, so the application must outlive
    // every script call made here.
    ApplicationHost *application = static_cast<ApplicationHost *>(lua_touserdata(state, lua_upvalueindex(1)));
    ResourceManager *resources = application ? application->resource_manager() : nullptr;
    if (!resources)
        return nullptr;
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(1);
    return static_cast<const UnitResource *>(resources->get(UnitResource::RESOURCE_TYPE, name));
}

int get_data(lua_State *state)
{
    const UnitResource *resource = resource_argument(state);
    return resource ? script_get_data(resource->script_data, LuaStack{state, 1, 0}) : 0;
}

int has_data(lua_State *state)
{
    const UnitResource *resource = resource_argument(state);
    if (!resource) {
        lua_pushboolean(state, false);
        return 1;
    }
    return script_has_data(resource->script_data, LuaStack{state, 1, 0});
}

} // namespace unit_resource_module

void register_unit_resource_module(lua_State *state, ApplicationHost &application)
{
    register_script_function(state, "UnitResource", "get_data", unit_resource_module::get_data, &application);
    register_script_function(state, "UnitResource", "has_data", unit_resource_module::has_data, &application);
}

} // namespace ironfern
