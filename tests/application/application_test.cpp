#include "application/application.h"

#include "application/resource_type_registrations.h"
#include "application/scene_resource_callbacks.h"
#include "render/scene_resource.h"
#include "render/material_resource.h"
#include "entity/entity_resource_loader.h"
#include "application_fixture.h"
#include "foundation/memory.h"
#include "physics/physics_properties_loader.h"
#include "physics/physics_sdk.h"
#include "render/texture_resource.h"
#include "resource/resource_manager.h"
#include "resource/resource_package_group.h"
#include "sound/sonella_system.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ironfern::application_test {
namespace {

// Every service the start-up makes, in a game that names a crash report, a save folder, a render configuration,
// a fallback package and a master sound.
std::string full_settings(const std::string &directory)
{
    return "boot_package = \"boot\"\n"
           "boot_script = \"boot\"\n"
           "render_config = \"renderer\"\n"
           "sonella = \"master\"\n"
           "error_levels = { fallback_resource_package = \"fallback\" }\n"
           "win32 = { crash_report = \"" +
           directory + "/crash.txt\", save_dir = \"" + directory + "/saves\" }\n";
}

const char *const START_UP[] = {
    "+plugins", "+thread registry", "+file queue", "+data file system", "+exploded database", "+url file system",
    "+settings", "+user settings", "+crash report", "+dlc scanner", "+thread pool", "+job manager",
    "+resource loader", "+resource manager", "+package group", "+mod manager", "+package opener", "+plugins setup",
    "+half float table", "+game", "game setup", "+render globals", "+render interface", "+input", "+render config package", "+physics sdk",
    "+fallback package", "+boot package", "+network", "+http client", "+save system", "+unit manager",
    "+entity manager", "+entity component registry", "+debug name component", "+data component", "+flow globals",
    // Boot.
    "+physics properties", "+sound system", "game init", "+game init",
};

const char *const SHUTDOWN[] = {
    "game shutdown", "-game", "-flow globals", "-debug name component", "-data component",
    "-entity component registry", "-entity manager", "-unit manager", "-save system", "-http client", "-network",
    "-sound system", "-input", "-render config package",
    "-boot package", "-fallback package", "-physics properties", "-physics sdk", "-render interface", "-render globals",
    "-half float table", "-plugins setup", "-mod manager", "-package opener", "-package group", "-resource manager", "-resource loader",
    "-exploded database", "-job manager", "-thread pool", "-dlc scanner", "-crash report", "-user settings",
    "-settings", "-url file system", "-data file system", "-file queue", "-thread registry", "-plugins",
};

TEST(ApplicationLifetime, StartUpAndShutdownRunInTheirFixedOrder)
{
    ApplicationFixture f;
    f.write_game(full_settings(f.directory.path()));
    {
        Application app(f.options({"--no-rendering"}), make_recording_game);
        f.trace(app);
        app.initialise();
        EXPECT_TRUE(app.booted());
        std::vector<std::string> expected(std::begin(START_UP), std::end(START_UP));
        EXPECT_EQ(f.recording.events, expected);
        f.recording.events.clear();
    }
    std::vector<std::string> expected(std::begin(SHUTDOWN), std::end(SHUTDOWN));
    EXPECT_EQ(f.recording.events, expected);
}

TEST(ApplicationLifetime, ShutdownIsTheReverseOfStartUpApartFromItsFixedExceptions)
{
    // Services whose place at shutdown is chosen on purpose rather than mirrored.
    const char *const exceptions[] = {
        "game",                  // goes first, so the game's shutdown still has every service
        "game init",             // a step of boot, nothing to take down
        "physics properties",    // set at boot, cleared with physics
        "sound system",          // made at boot, taken down with the other main-thread services
        "input",                 // taken down before the render configuration it was made before
        "render config package", // released before the other start-up packages
        "mod manager",           // before the package opener, which it was made before
        "exploded database",     // goes with the resources it serves, before the thread pool
        "debug name component",  // before the data component it was made before
    };
    auto strip = [&](const char *const *begin, const char *const *end, char sign) {
        std::vector<std::string> kept;
        for (const char *const *e = begin; e != end; ++e) {
            if ((*e)[0] != sign)
                continue;
            std::string name = *e + 1;
            if (std::find(std::begin(exceptions), std::end(exceptions), name) == std::end(exceptions))
                kept.push_back(name);
        }
        return kept;
    };
    std::vector<std::string> started = strip(std::begin(START_UP), std::end(START_UP), '+');
    std::vector<std::string> stopped = strip(std::begin(SHUTDOWN), std::end(SHUTDOWN), '-');
    std::reverse(started.begin(), started.end());
    EXPECT_EQ(stopped, started);
}

TEST(ApplicationLifetime, AfterStartUpTheManagerKnowsExactlyTheThirtyNineTypes)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();

    Array<u64> registered(*default_allocator());
    app.resource_manager()->registered_types(registered);
    std::vector<u64> expected;
    for (u32 i = 0; i < RESOURCE_TYPE_COUNT; ++i)
        expected.push_back(resource_type_registrations()[i].type_id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<u64>(registered.begin(), registered.end()), expected);

    // The loaders of these types find the Application, and the render interface through its slot.
    ResourceManager &manager = *app.resource_manager();
    EXPECT_EQ(manager.register_type(IdString64("unit").id)->user_data, &app);
    EXPECT_STREQ(manager.register_type(IdString64("unit").id)->allocator->name(), "unit resources");
    EXPECT_STREQ(manager.register_type(0x99736be1fff739a4ull)->allocator->name(), "sound resources");
    // Entity resources are checked as they load.
    EXPECT_EQ(manager.register_type(ENTITY_RESOURCE_TYPE)->load, &load_entity_resource);
    EXPECT_EQ(manager.register_type(TEXTURE_RESOURCE_TYPE)->load, &texture_resource_load);
    EXPECT_EQ(manager.register_type(TEXTURE_RESOURCE_TYPE)->unload, &texture_resource_unload);
    // Material users read the object behind a material's bytes: raw bytes are never handed out.
    EXPECT_EQ(manager.register_type(MaterialResource::RESOURCE_TYPE)->load, &material_resource_load);
    EXPECT_EQ(manager.register_type(PHYSICS_PROPERTIES_RESOURCE_TYPE)->load, &physics_properties_load);
    EXPECT_EQ(manager.register_type(PHYSICS_PROPERTIES_RESOURCE_TYPE)->unload, &physics_properties_unload);
    // Scene users read the object behind a scene's bytes, and bring-in needs the application's physics.
    EXPECT_EQ(manager.register_type(SceneResource::RESOURCE_TYPE)->load, &scene_resource_load);
    EXPECT_EQ(manager.register_type(SceneResource::RESOURCE_TYPE)->bring_out, &scene_resource_bring_out);
    EXPECT_EQ(manager.register_type(SceneResource::RESOURCE_TYPE)->user_data, &app);
    void *slot = manager.register_type(IdString64("texture").id)->user_data;
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*static_cast<RenderInterface **>(slot), app.render_interface());
}

TEST(ApplicationRegistrations, NamedTypesHaveTheIdsOfTheirNames)
{
    // The ids are written out in the table; the hash of each name is the independent check of every one.
    u32 unnamed = 0;
    std::vector<u64> ids;
    for (u32 i = 0; i < RESOURCE_TYPE_COUNT; ++i) {
        const ResourceTypeRegistration &r = resource_type_registrations()[i];
        ids.push_back(r.type_id);
        if (!r.name) {
            ++unnamed;
            continue;
        }
        bool own_id = std::string(r.name) == "sonella_bank" || std::string(r.name) == "sonella_master";
        if (!own_id) {
            EXPECT_EQ(r.type_id, IdString64(r.name).id) << r.name;
        }
    }
    EXPECT_EQ(unnamed, 2u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a type is registered twice";
}

TEST(ApplicationLifetime, OnlineServiceOffSkipsTheGameSetup)
{
    struct Case {
        const char *steam;
        bool setup;
    };
    const Case cases[] = {
        {"steam = { enabled = false }\n", false}, // the one way to turn it off
        {"steam = { enabled = 0 }\n", true},      // a number is not the boolean false
        {"steam = { }\n", true},                  // a group without the switch
        {"", true},                               // no group at all
    };
    for (const Case &c : cases) {
        ApplicationFixture f;
        f.write_game(std::string("boot_package = \"boot\"\n") + c.steam);
        Application app(f.options({"--no-rendering"}), make_recording_game);
        app.initialise();
        bool setup = std::find(f.recording.events.begin(), f.recording.events.end(), "game setup") !=
                     f.recording.events.end();
        EXPECT_EQ(setup, c.setup) << c.steam;
    }
}

TEST(ApplicationBoot, BootLoadsEveryStartUpPackageAndMakesTheSoundSystem)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\nsonella = \"master\"\n", 3);
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    ASSERT_TRUE(app.booted());
    ASSERT_NE(app.boot_package(), nullptr);
    EXPECT_TRUE(app.boot_package()->is_done());
    EXPECT_TRUE(app.resource_manager()->can_get(ApplicationFixture::DATA_TYPE, ApplicationFixture::id("data_2")));
    ASSERT_NE(app.sound_system(), nullptr);
    EXPECT_EQ(app.sound_system()->master(),
              app.resource_manager()->get(ApplicationFixture::SONELLA_MASTER_TYPE, ApplicationFixture::id("master")));
    // The system is updated once at the end of every frame.
    EXPECT_EQ(app.sound_system()->frame(), 0u);
    app.update();
    app.update();
    EXPECT_EQ(app.sound_system()->frame(), 2u);
}

TEST(ApplicationBoot, AMasterItsLoadRefusesLeavesTheGameWithoutSound)
{
    ApplicationFixture f;
    f.master_sound = {9, 9, 9, 9};
    f.write_game("boot_package = \"boot\"\nsonella = \"master\"\n", 1);
    test::LogLines log;
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    ASSERT_TRUE(app.booted());
    EXPECT_EQ(app.sound_system(), nullptr);
    EXPECT_EQ(std::count_if(log.errors.begin(), log.errors.end(),
                            [](const std::string &line) { return line.rfind("Sonella: Master sound", 0) == 0; }),
              1);
}

TEST(ApplicationBoot, DeferredStartUpBootsOnlyOnceThePackagesHaveLoaded)
{
    test::ScopedManualClock clock;
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n", 4);
    Application app(f.options({"--no-rendering", "--init-deferred"}), make_recording_game);
    app.initialise();
    EXPECT_FALSE(app.booted());
    EXPECT_FALSE(app.boot_package()->is_done());
    EXPECT_EQ(std::count(f.recording.events.begin(), f.recording.events.end(), "game init"), 0);
    // Without a clock that moves, the first loading frame has the whole budget and finishes the group.
    EXPECT_TRUE(app.update());
    EXPECT_TRUE(app.booted());
    EXPECT_TRUE(app.package_group()->is_done());
    EXPECT_EQ(f.recording.updates, 0u) << "the boot frame runs no game update";
}

TEST(ApplicationPackages, AMissingPackageWarnsAndLoadsEmpty)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    ResourcePackage *package = app.load_package(IdString64("no_such_package"), "no_such_package", nullptr, nullptr);
    ASSERT_NE(package, nullptr);
    EXPECT_TRUE(package->is_done());
    EXPECT_EQ(package->part_count(), 0u);
    app.release_package(package);
}

using ApplicationFatalTest = ::testing::Test;

TEST(ApplicationFatalTest, MissingBootPackageSettingOrDataEndsTheRunWithItsName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *settings;
        bool boot_package_in_data;
        const char *message;
    };
    const Case cases[] = {
        // The setting is absent: say so instead of loading package 0.
        {"boot_script = \"boot\"\n", true, "\"boot_package\" is missing"},
        // The setting names a package the data does not have.
        {"boot_package = \"boot\"\n", false, "boot package `boot` is not in the game data"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                ApplicationFixture f;
                f.write_game(c.settings, 1, c.boot_package_in_data);
                Application app(f.options({"--no-rendering"}), make_recording_game);
                app.initialise();
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(ApplicationFatalTest, GameDataFromAHostOutsideTheLocalNetworkIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto start_from_public_host = [] {
        ApplicationFixture f;
        ApplicationOptions options;
        const char *args[] = {"ironfern", "--data-url", "http://example.com/game", "--no-rendering"};
        parse_application_options(options, 4, const_cast<char **>(args));
        Application app(options, make_recording_game);
        app.initialise();
    };
    EXPECT_EXIT(start_from_public_host(),
        ::testing::ExitedWithCode(1), "Refusing to read game data from `http://example.com/game`");
}

} // namespace
} // namespace ironfern::application_test
