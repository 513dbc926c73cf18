// The game written in Lua, the engine's default game object: it owns the Lua environment (over the Application's
// resource manager), registers the script interface at init, requires the boot script the settings name
// ("boot_script") and calls the script's global functions init, update (with the game step), render and, from the
// destructor, shutdown. Made by make_default_game from the Application's allocator; main thread only.
// Failure: any script error (a failing require or call, a missing function among the four) is fatal: the error
// text and stack go to the log and the crash report, the fatal error box says "The application must exit
// immediately." and the process ends with exit code 1. A settings file without a "boot_script" string is fatal too.
#pragma once

#include "application/game.h"
#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "script/lua_environment.h"

namespace ironfern {

class ScriptGame : public Game {
public:
    // What the fatal error box says for a script error.
    static constexpr const char *FATAL_MESSAGE = "The application must exit immediately.";

    explicit ScriptGame(Application &application);
    // Runs the script's shutdown, collects, shuts the script interface down, then frees the environment.
    ~ScriptGame() override;

    // The online service is not built into this engine: nothing to start.
    void setup() override;
    void init(bool wait_for_debugger, const ConfigValue &arguments) override;
    void update(f32 step) override;
    void render() override;
    // Kept for the game's own use; the frame does not read it (the Application's exit request ends the run).
    void request_exit() override { m_exit_requested = true; }

    LuaEnvironment &environment() { return m_environment; }
    bool exit_requested() const { return m_exit_requested; }

    // The text the crash report gets for a failed call's error value: a string as it is; the error table's "error",
    // "traceback" and "locals" in that order, then any other value in table order, each followed by a line feed.
    static void error_text(LuaStack &result, Array<char> &out_text);

private:
    static void on_script_error(LuaStack *result, void *user_data);
    void call(const char *function);

    ProxyAllocator m_game_allocator;
    ProxyAllocator m_script_allocator;
    ProxyAllocator m_c_api_allocator;
    Application *m_application;
    LuaEnvironment m_environment;
    CriticalSection m_lock;
    bool m_exit_requested = false;
    Array<u8> m_array;
};

} // namespace ironfern
