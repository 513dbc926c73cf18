// Every script module the engine has, registered in the game's fixed order: the math types, the ids, the
// Application module, the World, Unit and Storyteller modules, the entity area, the core modules, SaveSystem and
// PluginManager, then BakedLighting, CommandWindow, DisplayAdapter and DLC.
// Registrars of subsystems that are not built yet are simply absent; each joins at its place when its subsystem
// arrives. It lives with the application because it reaches registrars of every subsystem and hands them the
// application's services. Main thread, once per Lua state, with an empty stack, before the boot script is
// required. The application and the allocator must outlive the state. Nothing fails except Lua memory errors.
#pragma once

namespace ironfern {

class Allocator;
class Application;
class LuaEnvironment;

void register_all_script_modules(LuaEnvironment &environment, Application &application, Allocator &script_allocator);

} // namespace ironfern
