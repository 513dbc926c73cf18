/*
 * Gives scripts the mod scan, the list and info of mods, the opening and releasing of a mod's
 * resource packages, and the flow security options. Registration puts a copy of the services into
 * the Lua registry, and the functions reach it through their first upvalue. An opened package is
 * entered in the package group, in a registry set and in a script handle; releasing it checks the
 * set first and then takes these entries back. Mod numbers seen by scripts carry the script index
 * offset, which is removed before the manager is asked.
 */
#include "script_modules/mod_module.h"

#include "flow/flow_globals.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/mod_manager.h"
#include "resource/resource_package.h"
#include "resource/resource_package_group.h"
#include "script/lua_stack.h"
#include "script_modules/resource_package_module.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace mod_module {

const char *const MODULE = "Mod";
// Registry key of the full userdata holding the module's copy of the services (the closures' upvalue points into it).
const char *const SERVICES_KEY = "Mod.services";
// Registry key of the set (light userdata -> true) of the packages resource_package opened and that are not released.
const char *const OPENED_KEY = "Mod.packages";

// These keys are both exported as enum values and parsed by set_security_options, so the two uses
// must agree.
constexpr i32 FLOW_SCRIPT_NODES_ENABLED = 0;
constexpr i32 FLOW_CUSTOM_SCRIPT_TABLES = 1;

// Valid only inside a function registered with the services pointer as its upvalue; the reference
// points into the registry's copy.
const ModModuleServices &services(lua_State *state)
{
    return *static_cast<const ModModuleServices *>(lua_touserdata(state, lua_upvalueindex(1)));
}

ModManager &mod_manager(lua_State *state, const char *function)
{
    ModManager *manager = services(state).mod_manager;
    // luaL_error does not return, so the dereference below is reached with a manager only.
    if (!manager)
        luaL_error(state, "Mod.%s: there is no mod manager", function);
    return *manager;
}

// The manager's position of the mod number at argument index; a number that does not name a listed mod is an error
// (while a scan runs no mod is listed).
u32 mod_position(lua_State *state, ModManager &manager, i32 index, const char *function)
{
    const lua_Number number = lua_tonumber(state, index);
    const lua_Number position = number - lua_Number(script_index_offset());
    const u32 count = manager.mods();
    // The range is tested before the conversion to u32, which is undefined for values outside it,
    // and the negated form also refuses NaN. The last test refuses fractions. With offset 1 and
    // two mods, 2 gives position 1, 3 is out of range, and 1.5 gives 0.5, which differs from 0.
    if (!(position >= 0 && position < lua_Number(count)) || position != lua_Number(u32(position))) {
        // A value that is not a number is shown by its type name, because lua_tostring gives null
        // for nil or a table.
        const char *shown =
            lua_type(state, index) == LUA_TNUMBER ? lua_tostring(state, index) : lua_type_name(state, index);
        luaL_error(state, "Mod.%s: no mod number %s (%d mods listed)", function, shown, i32(count));
    }
    return u32(position);
}

void mark_opened(lua_State *state, ResourcePackage *package)
{
    // The package's address is the key, so membership means this very object and not one of the
    // same name. rawset consumes key and value, and the last pop removes the set, leaving the
    // stack as it was.
    lua_getfield(state, LUA_REGISTRYINDEX, OPENED_KEY);
    lua_pushlightuserdata(state, package);
    lua_pushboolean(state, 1);
    lua_rawset(state, -3);
    lua_pop(state, 1);
}

// True (and forgotten) when package is one resource_package opened and nobody released.
bool take_opened(lua_State *state, ResourcePackage *package)
{
    lua_getfield(state, LUA_REGISTRYINDEX, OPENED_KEY);
    lua_pushlightuserdata(state, package);
    lua_rawget(state, -2);
    const bool opened = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    // Testing and clearing in one call makes each opening good for one release: a second attempt
    // with the same package finds no entry.
    if (opened) {
        lua_pushlightuserdata(state, package);
        lua_pushnil(state);
        lua_rawset(state, -3);
    }
    lua_pop(state, 1);
    return opened;
}

int start_scan(lua_State *state)
{
    mod_manager(state, "start_scan").start_scan();
    return 0;
}

int is_scanning(lua_State *state)
{
    lua_pushboolean(state, mod_manager(state, "is_scanning").is_scanning());
    return 1;
}

int mods(lua_State *state)
{
    const u32 count = mod_manager(state, "mods").mods();
    const i32 offset = script_index_offset();
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        // Table slots start at 1 whatever the offset is, while the values are the numbers that
        // info and resource_package accept. Three mods with offset 0 give the values 0, 1, 2 in
        // slots 1, 2, 3.
        lua_pushnumber(state, lua_Number(offset) + i);
        lua_rawseti(state, -2, i32(i) + 1);
    }
    return 1;
}

int info(lua_State *state)
{
    ModManager &manager = mod_manager(state, "info");
    const ModInfo description = manager.info(mod_position(state, manager, 1, "info"));
    // The length is passed along, so zero bytes inside the text survive. An empty description
    // becomes an empty string without its data pointer being used.
    if (description.size)
        lua_pushlstring(state, reinterpret_cast<const char *>(description.data), description.size);
    else
        lua_pushliteral(state, "");
    return 1;
}

int resource_package(lua_State *state)
{
    const ModModuleServices &context = services(state);
    ModManager &manager = mod_manager(state, "resource_package");
    if (!context.package_group || !context.resource_manager)
        return luaL_error(state, "Mod.resource_package: there is no package group or resource manager");
    const u32 position = mod_position(state, manager, 1, "resource_package");
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(2);
    ResourcePackage *package = manager.resource_package(*context.resource_manager, position, name);
    // A package the mod does not have stays out of the group: the group would call through null every frame.
    if (!package) {
        lua_pushnil(state);
        return 1;
    }
    // The group gets the package, the opened set records that it may be released, and the script
    // gets its handle. release_resource_package has to undo all three.
    context.package_group->add(package);
    mark_opened(state, package);
    push_resource_package(state, package);
    return 1;
}

int release_resource_package(lua_State *state)
{
    const ModModuleServices &context = services(state);
    ModManager &manager = mod_manager(state, "release_resource_package");
    ResourcePackage *package = find_resource_package(state, 1);
    // Only packages this module opened and has not released yet: the group also holds the application's packages,
    // which the mod manager must not free, and a released package is gone.
    if (!package || !take_opened(state, package)) {
        log_warning("Lua", "Mod.release_resource_package: not a package that Mod.resource_package opened, or "
                           "released before; nothing done");
        return 0;
    }
    // The group must let go before the manager frees the package, or it would be left holding a
    // dead pointer. The script's handle is cleared last, when the package is gone.
    if (context.package_group)
        context.package_group->remove(package);
    manager.release_resource_package(package);
    forget_resource_package(state, 1);
    return 0;
}

int set_security_options(lua_State *state)
{
    FlowSecurityOptions &options = flow_security_options();
    const i32 top = lua_gettop(state);
    i32 i = 1;
    // The arguments form one flat list in which a key is followed by its values, for example
    // FLOW_SCRIPT_NODES_ENABLED, true, FLOW_CUSTOM_SCRIPT_TABLES, "a", "b". Each branch must
    // advance i past its own values so that the next round starts on a key. An unknown number is
    // skipped alone.
    while (i <= top) {
        const lua_Integer key = lua_tointeger(state, i++);
        if (key == FLOW_SCRIPT_NODES_ENABLED) {
            options.script_nodes_enabled = lua_toboolean(state, i++) != 0;
        } else if (key == FLOW_CUSTOM_SCRIPT_TABLES) {
            // A new list replaces the old one, so the key with no names after it empties the list.
            options.custom_script_table_count = 0;
            // The list ends at the first argument that is not a string, which is how the next
            // numeric key is found.
            for (; i <= top && lua_type(state, i) == LUA_TSTRING; ++i) {
                size_t length = 0;
                const char *name = lua_tolstring(state, i, &length);
                // The list has room for 16; a longer list would leave tables out silently, so say so.
                if (options.custom_script_table_count == FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY) {
                    log_warning("Lua", format_message("Mod.set_security_options: at most %u custom script tables; "
                                                      "`%s` left out",
                                                      FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY, name));
                    // continue still advances i, so surplus names are consumed and reported one by
                    // one; leaving the loop here would have them read as keys.
                    continue;
                }
                options.custom_script_tables[options.custom_script_table_count++] =
                    IdString64::from_data(u32(length), name).id;
            }
        }
    }
    return 0;
}

} // namespace mod_module

void register_mod_module(lua_State *state, const ModModuleServices &services)
{
    // The closures keep a raw pointer to this block, which Lua does not count as a reference.
    // Storing the userdata in the registry keeps the collector from freeing it.
    void *copy = lua_newuserdata(state, sizeof(ModModuleServices));
    std::memcpy(copy, &services, sizeof services);
    lua_setfield(state, LUA_REGISTRYINDEX, mod_module::SERVICES_KEY);
    lua_getfield(state, LUA_REGISTRYINDEX, mod_module::OPENED_KEY);
    const bool has_opened_set = lua_istable(state, -1);
    lua_pop(state, 1);
    // An existing set is kept when the module is registered again on the same state, so packages
    // opened earlier can still be released.
    if (!has_opened_set) {
        lua_newtable(state);
        lua_setfield(state, LUA_REGISTRYINDEX, mod_module::OPENED_KEY);
    }

    const char *const module = mod_module::MODULE;
    register_script_function(state, module, "start_scan", mod_module::start_scan, copy);
    register_script_function(state, module, "is_scanning", mod_module::is_scanning, copy);
    register_script_function(state, module, "mods", mod_module::mods, copy);
    register_script_function(state, module, "info", mod_module::info, copy);
    register_script_function(state, module, "resource_package", mod_module::resource_package, copy);
    register_script_function(state, module, "release_resource_package", mod_module::release_resource_package, copy);
    register_script_function(state, module, "set_security_options", mod_module::set_security_options, copy);
    register_script_enum(state, module, "FLOW_SCRIPT_NODES_ENABLED", mod_module::FLOW_SCRIPT_NODES_ENABLED);
    register_script_enum(state, module, "FLOW_CUSTOM_SCRIPT_TABLES", mod_module::FLOW_CUSTOM_SCRIPT_TABLES);
}

} // namespace ironfern
