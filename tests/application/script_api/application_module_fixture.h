// A booted script game for the Application module's tests: a development database with the given settings and a
// boot script whose four functions do nothing, the Application started headless (rendering off unless asked for),
// and Lua snippets run in its state with their results as text.
//   AppScript s;  s.boot();  EXPECT_EQ(s.run("return Application.platform()"), "win32");
#pragma once

#include "application/application.h"
#include "application/application_fixture.h"
#include "application/application_run.h"
#include "application/script_game.h"
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::application_test {

inline const char EMPTY_BOOT_SCRIPT[] = R"(
function init() end
function update() end
function render() end
function shutdown() end
)";

// The warnings of one category, in order.
struct Warnings {
    std::string category;
    std::vector<std::string> texts;
    explicit Warnings(const char *c) : category(c) { set_log_sink(&record, this); }
    ~Warnings() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        Warnings &w = *static_cast<Warnings *>(user);
        if (level == LogLevel::Warning && w.category == category)
            w.texts.push_back(text);
    }
};

class AppScript {
public:
    void boot(const std::string &extra_settings = "", const char *script = EMPTY_BOOT_SCRIPT,
              const std::vector<ApplicationFixture::BootResource> &resources = {})
    {
        fixture.write_script_game("boot_package = \"boot\"\nboot_script = \"boot\"\n" + extra_settings, script,
                                  resources);
        app = std::make_unique<Application>(
            fixture.options(rendering ? std::vector<std::string>{} : std::vector<std::string>{"--no-rendering"}),
            make_default_game);
        app->initialise();
        ASSERT_TRUE(app->booted());
        state = static_cast<ScriptGame *>(app->game())->environment().state();
    }

    // Runs code with the modules it tests and the math modules as locals; every result as tostring, joined by ",",
    // or "error: " and the message.
    std::string run(const std::string &code)
    {
        const std::string chunk = "local Application, World, Unit, UnitResource = ironfern.Application, "
                                  "ironfern.World, ironfern.Unit, ironfern.UnitResource\n"
                                  "local Vector3, Quaternion, Matrix4x4, IdString64 = ironfern.Vector3, "
                                  "ironfern.Quaternion, ironfern.Matrix4x4, ironfern.IdString64\n" +
                                  code;
        const int top = lua_gettop(state);
        if (luaL_loadstring(state, chunk.c_str()) != 0 || lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
            std::string message = std::string("error: ") + lua_tostring(state, -1);
            lua_settop(state, top);
            return message;
        }
        std::string text;
        for (int i = top + 1; i <= lua_gettop(state); ++i) {
            lua_getglobal(state, "tostring");
            lua_pushvalue(state, i);
            lua_call(state, 1, 1);
            text += (i > top + 1 ? "," : "") + std::string(lua_tostring(state, -1));
            lua_pop(state, 1);
        }
        lua_settop(state, top);
        return text;
    }

    // Whether boot starts the application with rendering on (it then needs a window back end).
    bool rendering = false;
    ApplicationFixture fixture;
    std::unique_ptr<Application> app;
    lua_State *state = nullptr;
};

} // namespace ironfern::application_test
