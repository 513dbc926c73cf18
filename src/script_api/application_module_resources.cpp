// Resource packages, resource lookups and overrides of the Application script module.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "plugin/application_host.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/resource_package_group.h"
#include "script/lua_stack.h"
#include "script_modules/resource_package_module.h"
#include "script/script_value.h"
#include "script_api/application_module_state.h"

#include <lua.hpp>

namespace ironfern {
namespace application_module {

// Lets Lua scripts create and release resource packages, ask the resource manager what it can
// supply, and set or clear overrides and variant flags on it. Both creation functions build a
// package, give it its content and only then list it, which also produces the script's value. The
// module's package list decides ownership: release accepts only what is in it, and teardown
// destroys what is left. The remaining functions keep no state here and pass their arguments to
// the resource manager, doing nothing or answering false or nil when there is none.
const u64 ANIMATION_TYPE = 0x931e336d7646cc26ull;

// True for a string and for an IdString64 value: the arguments that name a package (an IdString32 value only
// gives the package its id).
bool names_package(lua_State *state, i32 index)
{
    // The exact type is tested because lua_isstring would also accept a number.
    if (lua_type(state, index) == LUA_TSTRING)
        return true;
    if (lua_type(state, index) != LUA_TLIGHTUSERDATA)
        return false;
    const void *value = lua_touserdata(state, index);
    // This check has to come before the copy below, which reads four bytes through the pointer; a
    // light userdata may hold any value.
    if (!is_tagged_script_pointer(value))
        return false;
    u32 tag;
    __builtin_memcpy(&tag, value, sizeof tag);
    return tag == ID_STRING64_TAG;
}

// A package made from the script allocator, for list_package.
ResourcePackage *make_script_package(ApplicationModuleState &module_state, u32 package_id)
{
    ApplicationHost &application = *module_state.host;
    // Release and teardown destroy the package through this same allocator, so the two sides must
    // stay paired.
    ResourcePackage *package = module_state.script_allocator->make_new<ResourcePackage>(
        *module_state.script_allocator, *application.resource_manager(), package_id);
    return package;
}

// Listed in the application's package group, which updates it every frame, and in the module's own list.
void list_package(lua_State *state, ApplicationModuleState &module_state, ResourcePackage *package)
{
    module_state.host->package_group()->add(package);
    // This entry makes the module the owner; the userdata pushed next only refers to the package.
    module_state.packages.push_back(package);
    push_cached_userdata(state, package, "ResourcePackage");
}

// Argument 1 is read twice: as a 32-bit id for the package itself and, if it names a package, as a
// 64-bit name for the content to open. An argument that names none still yields a listed package,
// with nothing opened. Without a resource manager or package group the script gets no value.
int resource_package(lua_State *state)
{
    ApplicationModuleState &module_state = application_module_state(state);
    ApplicationHost &application = *module_state.host;
    if (!application.resource_manager() || !application.package_group())
        return 0;
    const LuaStack arguments{state, 0, 0};
    ResourcePackage *package = make_script_package(module_state, arguments.read_id_string32(1));
    if (names_package(state, 1)) {
        const u64 name = arguments.read_id_string64(1);
        if (application.bundle_file_system())
            package->open_bundles(*application.bundle_file_system(), name, application.package_opener());
        else
            package->open_package_resource(name);
    }
    list_package(state, module_state, package);
    return 1;
}

int resource_package_from_url(lua_State *state)
{
    ApplicationModuleState &module_state = application_module_state(state);
    ApplicationHost &application = *module_state.host;
    if (!application.resource_manager() || !application.package_group())
        return 0;
    const char *url = lua_tostring(state, 1);
    ResourcePackage *package = make_script_package(module_state, LuaStack{state, 0, 0}.read_id_string32(1));
    // The url is null when argument 1 is neither a string nor a number; the package is then still
    // listed and returned, but without a bundle part.
    if (url && application.url_file_system())
        package->add_bundle_part(*application.url_file_system(), url);
    list_package(state, module_state, package);
    return 1;
}

// Only a package made here and not yet released: anything else, a package of a mod among them, is left alone.
int release_resource_package(lua_State *state)
{
    ApplicationModuleState &module_state = application_module_state(state);
    ResourcePackage *package = find_resource_package(state, 1);
    Array<ResourcePackage *> &packages = module_state.packages;
    u32 at = 0;
    // A null package matches no entry, so the scan runs to the end and the call finishes with the
    // warning.
    while (at < packages.size() && (!package || packages[at] != package))
        ++at;
    if (at == packages.size()) {
        log_warning("Lua", "Application.release_resource_package: not a package that Application.resource_package "
                           "made, or released before; nothing done");
        return 0;
    }
    // Shifting down keeps creation order: releasing B from [A, B, C] gives at = 1, moves C into
    // slot 1 and cuts the size to 2.
    for (u32 i = at + 1; i < packages.size(); ++i)
        packages[i - 1] = packages[i];
    packages.resize(packages.size() - 1);
    // The group must drop the package before it is deleted, or its next update would reach freed
    // memory.
    module_state.host->package_group()->remove(package);
    module_state.script_allocator->make_delete(package);
    forget_resource_package(state, 1);
    return 0;
}

int can_get(lua_State *state)
{
    ResourceManager *manager = application_module_state(state).host->resource_manager();
    const LuaStack arguments{state, 0, 0};
    lua_pushboolean(state, manager && manager->can_get(arguments.read_id_string64(1), arguments.read_id_string64(2)));
    return 1;
}

int get_animation(lua_State *state)
{
    ResourceManager *manager = application_module_state(state).host->resource_manager();
    void *data = manager ? manager->get(ANIMATION_TYPE, LuaStack{state, 0, 0}.read_id_string64(1)) : nullptr;
    // Lua neither owns nor collects a light userdata, so the script's value does not keep the
    // animation data alive.
    if (data)
        lua_pushlightuserdata(state, data);
    else
        lua_pushnil(state);
    return 1;
}

int set_resource_override(lua_State *state)
{
    if (ResourceManager *manager = application_module_state(state).host->resource_manager()) {
        const LuaStack arguments{state, 0, 0};
        manager->set_override(arguments.read_id_string64(1), arguments.read_id_string64(2),
                              arguments.read_id_string64(3));
    }
    return 0;
}

int clear_resource_override(lua_State *state)
{
    if (ResourceManager *manager = application_module_state(state).host->resource_manager()) {
        const LuaStack arguments{state, 0, 0};
        // Takes the same leading pair of ids that set_resource_override passes first.
        manager->clear_override(arguments.read_id_string64(1), arguments.read_id_string64(2));
    }
    return 0;
}

int set_resource_override_flag(lua_State *state)
{
    // lua_tointeger gives 0 for a missing or non-numeric second argument, so the flag is then set
    // with 0.
    if (ResourceManager *manager = application_module_state(state).host->resource_manager())
        manager->set_variant_flag(LuaStack{state, 0, 0}.read_id_string64(1), i32(lua_tointeger(state, 2)));
    return 0;
}

int clear_resource_override_flag(lua_State *state)
{
    if (ResourceManager *manager = application_module_state(state).host->resource_manager())
        manager->clear_variant_flag(LuaStack{state, 0, 0}.read_id_string64(1));
    return 0;
}

} // namespace application_module

void release_application_packages(ApplicationModuleState &module_state)
{
    ResourcePackageGroup *group = module_state.host->package_group();
    for (ResourcePackage *package : module_state.packages) {
        // Unlike the script calls, teardown allows for a missing group and still destroys the
        // packages.
        if (group)
            group->remove(package);
        module_state.script_allocator->make_delete(package);
    }
    module_state.packages.set_capacity(0);
}

} // namespace ironfern
