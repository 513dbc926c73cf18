// The game object the Application drives: a factory given to the Application makes it during start-up, and the
// Application calls set-up, init (at boot), update and render (every full frame) and finally destroys it, first
// of all services, so the game can still use every engine service while it shuts down. The Application owns the
// object and frees it through the allocator passed to the factory. Every operation runs on the main thread.
// The base class does nothing in any operation; a game overrides what it needs. A failing init is the game's to
// report: it ends the process through the fatal error path.
//   Game *make_my_game(Allocator &allocator, Application &app) { return allocator.make_new<MyGame>(app); }
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class Application;
class ConfigValue;

class Game {
public:
    virtual ~Game() = default;
    // Start-up, right after the factory; skipped when the settings turn the online service off.
    virtual void setup() {}
    // Boot: the boot package has loaded. arguments is an object of script globals (empty at boot).
    virtual void init(bool wait_for_debugger, const ConfigValue &arguments)
    {
        (void)wait_for_debugger;
        (void)arguments;
    }
    virtual void update(f32 step) { (void)step; }
    virtual void render() {}
    virtual void request_exit() {}
    // Reserved; nothing calls it.
    virtual void reserved() {}
};

// Makes the game object from allocator (which the Application frees it through) for application.
using GameFactory = Game *(*)(Allocator &allocator, Application &application);

} // namespace ironfern
