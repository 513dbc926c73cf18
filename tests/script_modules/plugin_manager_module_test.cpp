#include "script_modules/plugin_manager_module.h"

#include "plugin/plugin_manager.h"
#include "script/lua_resource_fixture.h"
#include "script_modules/script_module_fixture.h"

#include <string>
#include <vector>

namespace ironfern {
namespace plugin_manager_module_test {

// This build has no plug-in loader (plugin_manager.h): loads fail, the list stays empty, and the hot-reload watch
// list is the state the module's calls can be seen in.
struct PluginManagerTest : test::ScriptModuleTest {
    PluginManagerTest()
    {
        clear_watch_list();
        register_modules(register_plugin_manager_module);
    }
    ~PluginManagerTest() override { clear_watch_list(); }

    static void clear_watch_list()
    {
        while (plugin_manager_hot_reload_directory_count())
            plugin_manager_remove_hot_reload_directory(plugin_manager_hot_reload_directory(0));
    }
    static std::vector<std::string> watch_list()
    {
        std::vector<std::string> out;
        for (u32 i = 0; i < plugin_manager_hot_reload_directory_count(); ++i)
            out.push_back(plugin_manager_hot_reload_directory(i));
        return out;
    }
    script_test::LuaLogRecorder log;
};

TEST_F(PluginManagerTest, WithoutALoaderNothingLoadsAndTheListIsEmpty)
{
    const test::ScriptCase cases[] = {
        // A plug-in that cannot be loaded gives no value at all, not nil.
        {"return select('#', PluginManager.load_plugin('game_tools.so'))", "0"},
        {"return select('#', PluginManager.load_relative_plugin('game_tools.so'))", "0"},
        {"local t = PluginManager.loaded_plugins() return type(t), #t, next(t)", "table; 0; nil"},
        {"return select('#', PluginManager.unload_plugin('game_tools'))", "0"},
        // Without their text the calls do nothing at all.
        {"return select('#', PluginManager.load_plugin()) + select('#', PluginManager.load_relative_plugin()) + "
         "select('#', PluginManager.unload_plugin())",
         "0"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
    // Each refused load is reported with its path; the calls without a path reach nothing.
    EXPECT_EQ(log.texts("Plugin"), (std::vector<std::string>{
                                       "Native plug-ins are not supported in this build; `game_tools.so` not loaded",
                                       "Native plug-ins are not supported in this build; `game_tools.so` not loaded"}));
}

TEST_F(PluginManagerTest, HotReloadDirectoriesReachTheWatchList)
{
    struct Case {
        const char *snippet;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Appended in order.
        {"PluginManager.add_hot_reload_directory('a') PluginManager.add_hot_reload_directory('b') "
         "PluginManager.add_hot_reload_directory('c')",
         {"a", "b", "c"}},
        // Removing moves the last entry into the gap.
        {"PluginManager.remove_hot_reload_directory('a')", {"c", "b"}},
        // An absent directory, and calls without a directory, change nothing.
        {"PluginManager.remove_hot_reload_directory('zzz') PluginManager.remove_hot_reload_directory() "
         "PluginManager.add_hot_reload_directory()",
         {"c", "b"}},
        // Only the first of two equal entries goes.
        {"PluginManager.add_hot_reload_directory('b') PluginManager.remove_hot_reload_directory('b')", {"c", "b"}},
        // A directory longer than a slot is refused rather than cut or overrun.
        {"PluginManager.add_hot_reload_directory(string.rep('d', 1021)) "
         "PluginManager.add_hot_reload_directory(string.rep('d', 1020))",
         {"c", "b", std::string(1020, 'd')}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.snippet), "") << c.snippet;
        EXPECT_EQ(watch_list(), c.expected) << c.snippet;
    }
}

TEST_F(PluginManagerTest, AFullWatchListRefusesMore)
{
    EXPECT_EQ(run("for i = 1, 130 do PluginManager.add_hot_reload_directory('dir' .. i) end"), "");
    const std::vector<std::string> list = watch_list();
    ASSERT_EQ(list.size(), HOT_RELOAD_DIRECTORY_SLOTS);
    EXPECT_EQ(list.back(), "dir128");
    EXPECT_EQ(log.texts("Plugin").size(), 2u) << "dir129 and dir130";
}

} // namespace plugin_manager_module_test
} // namespace ironfern
