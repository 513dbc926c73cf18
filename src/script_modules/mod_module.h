// The "Mod" script module: scans the mods directory through the application's ModManager, lists and describes the
// mods found, opens a mod's package into the application's package group (as a ResourcePackage value) and releases
// it again, and sets the flow security options (which flow nodes may call into scripts, and which tables).
// Mods are numbered from the script index offset in the order of the last finished scan.
// The application hands over what the module reaches of it in ModModuleServices; those objects must outlive the Lua
// state. Main thread only.
// Failure: a mod number outside the list is a Lua error; a package the mod does not have gives nil (the manager
// logs it); releasing a value that Mod.resource_package did not open, or one already released, does nothing.
#pragma once

struct lua_State;

namespace ironfern {

class ModManager;
class ResourceManager;
class ResourcePackageGroup;

struct ModModuleServices {
    ModManager *mod_manager = nullptr;
    // Where opened packages join the application's per-frame updates.
    ResourcePackageGroup *package_group = nullptr;
    ResourceManager *resource_manager = nullptr;
};

// start_scan, is_scanning, mods, info, resource_package, release_resource_package, set_security_options, then the
// constants FLOW_SCRIPT_NODES_ENABLED (0) and FLOW_CUSTOM_SCRIPT_TABLES (1). The services are copied; calls that
// need a service the application does not have raise a Lua error.
void register_mod_module(lua_State *state, const ModModuleServices &services);

} // namespace ironfern
