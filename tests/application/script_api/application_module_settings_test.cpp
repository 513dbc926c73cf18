// User settings and resources through the Application module: key paths into the user settings, packages made and
// released by scripts, resource lookups and overrides.
#include "application_module_fixture.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "resource/package_listing.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/user_settings.h"
#include "support/config_dump.h"
#include "support/temp_directory.h"

#include <fstream>
#include <iterator>

namespace ironfern::application_test {
namespace {

TEST(ApplicationModuleSettings, SetUserSettingMakesThePathAndUserSettingReadsItBack)
{
    AppScript s;
    s.boot();
    const ConfigValue &root = s.app->user_settings()->value();
    ASSERT_EQ(s.run("Application.set_user_setting('g', 'r', 2, 1080) return Application.user_setting('g', 'r', 2), "
                    "Application.user_setting('g', 'r', 1), #Application.user_setting('g', 'r')"),
              "1080,nil,2");
    const ConfigValue *r = root.find_member("g") ? root.find_member("g")->find_member("r") : nullptr;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->array_size(), 2u);
    EXPECT_TRUE((*r->array())[0].is_nil());
    EXPECT_EQ((*r->array())[1].number(), 1080.0);

    // Reading paths that leave the tree answers nil and changes nothing; so do calls whose path names no element.
    const std::string before = test::config_dump(root);
    EXPECT_EQ(s.run("return Application.user_setting('missing', 'deeper'), Application.user_setting('g', 'r', 3), "
                    "Application.user_setting('g', 1), Application.user_setting('g', 'r', 2, 'x')"),
              "nil,nil,nil,nil");
    Warnings warnings("Lua");
    s.run("Application.set_user_setting() Application.set_user_setting('g', 0, 5) "
          "Application.set_user_setting('g', 'r', -1, 5) Application.set_user_setting('g', 1e30, 5) "
          "Application.set_user_setting('g', 0 / 0, 5)");
    EXPECT_EQ(test::config_dump(root), before);
    EXPECT_EQ(warnings.texts.size(), 4u);

    // One argument replaces the whole root; a step through a value of another kind replaces that value.
    s.run("Application.set_user_setting({ volume = 0.5, name = 'p' })");
    EXPECT_EQ(s.run("return Application.user_setting('volume'), Application.user_setting('name'), "
                    "Application.user_setting('g')"),
              "0.5,p,nil");
    s.run("Application.set_user_setting('name', 1, true)");
    EXPECT_EQ(s.run("return Application.user_setting('name', 1), Application.win32_user_setting('volume'), "
                    "Application.user_settings_load_error(), Application.user_setting().volume"),
              "true,0.5,false,0.5");
}

// A path step that is neither a name nor an index would be passed over and the value would land on the branch
// above it: with nil first, all of the player's settings.
TEST(ApplicationModuleSettings, APathElementOfAnotherKindIsAScriptErrorAndChangesNothing)
{
    AppScript s;
    s.boot();
    s.run("Application.set_user_setting('video', 'width', 1920) Application.set_user_setting('volume', 0.5)");
    const ConfigValue &root = s.app->user_settings()->value();
    const std::string before = test::config_dump(root);
    for (const char *arguments : {"nil, 7", "'video', {}, 7", "'video', true, 7", "'video', 'width', nil, 7",
                                  "Vector3(1, 2, 3), 7", "'video', print, 7"}) {
        SCOPED_TRACE(arguments);
        EXPECT_NE(s.run(std::string("Application.set_user_setting(") + arguments + ")")
                      .find("Application.set_user_setting: path element "),
                  std::string::npos);
        EXPECT_EQ(test::config_dump(root), before);
    }
    EXPECT_EQ(s.run("return Application.user_setting('video', 'width'), Application.user_setting('volume')"),
              "1920,0.5");
}

TEST(ApplicationModuleSettings, UserSettingsAreAppliedAndSavedOnRequest)
{
    AppScript s;
    test::TempDirectory home;
    const std::string path = home.path() + "/user.config";
    s.boot("win32 = { user_settings = \"" + path + "\" }\n");
    s.run("Application.set_user_setting('aspect_ratio', 1.5) Application.set_user_setting('name', 'p')");
    EXPECT_EQ(s.app->aspect_ratio(), -1.0f) << "nothing is applied before it is asked for";
    s.run("Application.apply_user_settings()");
    EXPECT_EQ(s.app->aspect_ratio(), 1.5f);
    s.run("Application.save_user_settings()");
    ConfigValue saved(*default_allocator());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(test::config_parse_exact(text, saved), "") << text;
    EXPECT_EQ(test::config_dump(saved), test::config_dump(s.app->user_settings()->value()));
}

TEST(ApplicationModuleSettings, ScriptPackagesAreListedUntilReleasedAndOnlyThoseAreReleased)
{
    AppScript s;
    s.boot();
    Warnings warnings("Lua");
    ASSERT_EQ(s.run("bare = Application.resource_package(ironfern.IdString32('bare')) "
                    "boot = Application.resource_package('boot') "
                    "return getmetatable(bare) == ironfern.ResourcePackage"),
              "true");
    lua_getglobal(s.state, "bare");
    ResourcePackage *bare = *static_cast<ResourcePackage **>(lua_touserdata(s.state, -1));
    lua_getglobal(s.state, "boot");
    ResourcePackage *boot = *static_cast<ResourcePackage **>(lua_touserdata(s.state, -1));
    lua_settop(s.state, 0);
    EXPECT_EQ(bare->part_count(), 0u) << "an IdString32 only names the package";
    EXPECT_EQ(bare->package_id(), IdString32("bare").id);
    EXPECT_EQ(boot->part_count(), 1u) << "the \"package\" resource's listing";
    EXPECT_EQ(s.run("boot:load() boot:flush() return boot:has_loaded()"), "true");
    // A package over a bundle at a url reads nothing until it is loaded.
    EXPECT_EQ(s.run("remote = Application.resource_package_from_url('http://127.0.0.1:9/bundle') "
                    "return getmetatable(remote) == ironfern.ResourcePackage"),
              "true");
    lua_getglobal(s.state, "remote");
    EXPECT_EQ((*static_cast<ResourcePackage **>(lua_touserdata(s.state, -1)))->part_count(), 1u);
    lua_settop(s.state, 0);

    EXPECT_EQ(s.run("Application.release_resource_package(bare) return select('#', ironfern.ResourcePackage.load)"),
              "1");
    EXPECT_TRUE(warnings.texts.empty());
    // Released twice, or never made here: nothing happens beyond a warning.
    s.run("Application.release_resource_package(bare) Application.release_resource_package(7)");
    EXPECT_EQ(warnings.texts.size(), 2u);
    EXPECT_EQ(s.run("return pcall(ironfern.ResourcePackage.load, bare)"), "false,ResourcePackage.load: the package "
                                                                          "has been released");
    // boot stays listed; the state's closing destroys it (the sanitizer reports a leak otherwise).
}

TEST(ApplicationModuleSettings, LookupsAndOverridesReachTheResourceManager)
{
    AppScript s;
    s.boot();
    ResourceManager &manager = *s.app->resource_manager();
    const u64 lua = IdString64("lua").id;
    EXPECT_EQ(s.run("return Application.can_get('lua', 'boot'), Application.can_get('lua', 'other'), "
                    "Application.can_get('no_such_type', 'boot'), Application.get_animation('walk')"),
              "true,false,false,nil");

    s.run("Application.set_resource_override('lua', 'boot', 'other')");
    EXPECT_EQ(manager.resolve_name(lua, IdString64("boot").id), IdString64("other").id);
    EXPECT_EQ(s.run("return Application.can_get('lua', 'boot')"), "false") << "served by the override, not loaded";
    s.run("Application.clear_resource_override(ironfern.IdString64('lua'), 'boot')");
    EXPECT_EQ(manager.resolve_name(lua, IdString64("boot").id), IdString64("boot").id);

    // A variant flag makes the names its records list resolve to their variants while it is set.
    const FlagOverrideRecord record{lua, IdString64("boot").id, IdString64("boot_hd").id, IdString64("hd").id};
    manager.add_flag_overrides(&record, 1);
    s.run("Application.set_resource_override_flag('hd', 1)");
    EXPECT_EQ(manager.resolve_name(lua, IdString64("boot").id), IdString64("boot_hd").id);
    s.run("Application.clear_resource_override_flag('hd')");
    EXPECT_EQ(manager.resolve_name(lua, IdString64("boot").id), IdString64("boot").id);
    manager.remove_flag_overrides(&record, 1);
}

} // namespace
} // namespace ironfern::application_test
