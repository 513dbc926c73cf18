/*
 * Checks how settings text becomes typed values and where those values end up. CompiledSettings
 * parses the text and compiles it to a blob, and the reader functions take that blob's root, some
 * of them together with a tree of user settings. The early tests call one reader at a time and
 * cover overrides, wrong types, defaults and the warnings for refused values. The later ones
 * follow the values further, into the render globals and through a complete start-up to new worlds
 * and the sound system.
 */
#include "application/applied_settings.h"

#include "application/application.h"
#include "application_fixture.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "render/render_globals.h"
#include "resource/resource_manager.h"
#include "sound/sonella_system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern::application_test {
namespace {

// Settings text compiled the way start-up compiles it, plus user settings text (may be empty).
class CompiledSettings {
public:
    // The settings tree is made an empty object before parsing, so that empty text still compiles
    // to a root in which keys can be looked up and found absent. The parser returns null on
    // success and an error otherwise.
    explicit CompiledSettings(const char *settings, const char *user = "") : m_tree(*default_allocator()),
                                                                              m_user(*default_allocator())
    {
        m_tree.set_object(0);
        EXPECT_EQ(config_text_parse(settings, u32(std::strlen(settings)), m_tree), nullptr) << settings;
        // The blob is allocated here and freed by the destructor through the same allocator, so an
        // object of this class is used in place and not copied.
        m_blob = config_to_blob(*default_allocator(), m_tree);
        // With no user text the tree stays as constructed, which stands for a game without user
        // settings.
        if (user[0]) {
            EXPECT_EQ(config_text_parse(user, u32(std::strlen(user)), m_user), nullptr) << user;
        }
    }
    ~CompiledSettings() { default_allocator()->deallocate(m_blob.blob); }
    // A view into the blob, valid only while this object lives.
    ConstConfigValue root() const { return ConstConfigValue::root(m_blob.blob); }
    // User settings are handed over as the parsed tree and not as a blob, which is why the readers
    // take two different types.
    const ConfigValue &user() const { return m_user; }

private:
    ConfigValue m_tree;
    ConfigValue m_user;
    ConfigBlob m_blob;
};

TEST(AppliedSettings, PhysicsDefaultsTakeThePlatformOverrideAndIgnoreWrongTypes)
{
    struct Case {
        const char *settings;
        i32 step_frequency;
        i32 max_substeps;
        f32 lod_budget;
        bool swept_integration;
    };
    const Case cases[] = {
        // No "physx" group: the engine's defaults.
        {"", 60, 4, 1.0f, true},
        // The "win32" object overrides the group's value.
        {"physx = { step_frequency = 30, win32 = { step_frequency = 120 } }", 120, 4, 1.0f, true},
        // An integer where a float is wanted is converted: 2 -> 2.0.
        {"physx = { apex_lod_resource_budget = 2 }", 60, 4, 2.0f, true},
        // A float where an integer is wanted counts as absent.
        {"physx = { step_frequency = 60.5 }", 60, 4, 1.0f, true},
        // A wrong-typed override still hides the group's 8: the default applies.
        {"physx = { max_substeps = 8, win32 = { max_substeps = \"many\" } }", 60, 4, 1.0f, true},
        // A bool read from the group; "win32" that is not an object overrides nothing.
        {"physx = { swept_integration = false, win32 = 5 }", 60, 4, 1.0f, false},
    };
    for (const Case &c : cases) {
        CompiledSettings settings(c.settings);
        WorldPhysicsConfig physics = read_world_physics_defaults(settings.root());
        EXPECT_EQ(physics.step_frequency, c.step_frequency) << c.settings;
        EXPECT_EQ(physics.max_substeps, c.max_substeps) << c.settings;
        // Exact comparison of floats is sound here, since 1.0 and 2.0 have exact representations.
        EXPECT_EQ(physics.apex_lod_resource_budget, c.lod_budget) << c.settings;
        EXPECT_EQ(physics.swept_integration, c.swept_integration) << c.settings;
    }

    // The SDK reader follows the same two rules: the 6 comes from the group itself, while the
    // cloth cost exists only in the "win32" object and is converted from the integer 1 to 1.0.
    CompiledSettings sdk("physx = { cpu_dispatcher_threads = 6, win32 = { apex_cloth_lod_unit_cost = 1 } }");
    PhysicsSdkConfig config = read_physics_sdk_config(sdk.root());
    EXPECT_EQ(config.cpu_dispatcher_threads, 6);
    EXPECT_EQ(config.apex_cloth_lod_unit_cost, 1.0f);
}

// Keeps warnings only, as "category: text", so a line logged at another level does not disturb the
// comparisons. It registers its own address as the sink's user pointer and must not be moved while
// installed.
struct RecordedWarnings {
    std::vector<std::string> lines;
    RecordedWarnings() { set_log_sink(&record, this); }
    ~RecordedWarnings() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Warning)
            static_cast<RecordedWarnings *>(user)->lines.push_back(std::string(category) + ": " + text);
    }
};

TEST(AppliedSettings, AutoloadIsRefusedInBundleModeWithItsWarning)
{
    struct Case {
        const char *settings;
        bool bundle_mode;
        bool autoload;
        bool warned;
    };
    const Case cases[] = {
        {"autoload = true", false, true, false}, // a development database may autoload
        {"autoload = true", true, false, true},  // bundles may not, and say so
        {"autoload = 1", false, false, false},   // a number is not the boolean true
        {"", true, false, false},                // nothing asked, nothing refused
    };
    for (const Case &c : cases) {
        CompiledSettings settings(c.settings);
        // A new recorder for each row, so a warning from one row cannot satisfy or spoil the next.
        RecordedWarnings warnings;
        EXPECT_EQ(read_autoload(settings.root(), c.bundle_mode), c.autoload) << c.settings;
        std::vector<std::string> expected;
        if (c.warned)
            expected.push_back("Application: Autoload is disabled when running in bundled mode");
        // Comparing the whole list also catches a repeated warning, and any warning in the rows
        // that expect none.
        EXPECT_EQ(warnings.lines, expected) << c.settings;
    }
}

TEST(AppliedSettings, UserSettingsOverrideTheRendererGroupOnlyWhereTheyMay)
{
    // A user "fullscreen" of false does not make the window normal, but the swap chain takes it as it is.
    CompiledSettings fullscreen("win32 = { renderer = { fullscreen = true, maximized_window = true } }",
                                "fullscreen = false");
    // Both window flags are true in the settings, so this also shows that fullscreen takes
    // precedence over maximized.
    EXPECT_EQ(read_main_window_mode(fullscreen.root(), fullscreen.user()), MainWindowMode::Fullscreen);
    EXPECT_FALSE(read_swap_chain_fullscreen(fullscreen.root(), fullscreen.user()));

    CompiledSettings renderer("win32 = { renderer = { vsync = true, adapter_index = 1, aspect_ratio = 0 } }",
                              "vsync = false, adapter_index = 2");
    RenderDeviceSettings device = read_render_device_settings(renderer.root(), renderer.user());
    // The user's false replaces the settings' true, so a user value counts because it is present
    // and not because it is true.
    EXPECT_FALSE(device.vsync);
    EXPECT_EQ(device.adapter_index, 2);
    // Neither text names a feature level, so this is the reader's default.
    EXPECT_EQ(device.minimum_feature_level, 0xA000);
    EXPECT_EQ(read_aspect_ratio(renderer.root(), renderer.user()), -1.0f) << "a ratio of 0 means none";

    // The main window's size: the user's array wins over the settings', the screen fills in what neither gives.
    CompiledSettings size("win32 = { renderer = { screen_resolution = [800, 600] } }", "screen_resolution = [1024]");
    // Starting from -1 shows that both values were written by the call.
    i32 width = -1, height = -1;
    read_main_window_size(size.root(), size.user(), 1920, 1080, width, height);
    EXPECT_EQ(width, 1024);
    // The user's array replaces the settings' array as a whole. It has only one element, so the
    // missing height comes from the screen's 1080 and not from the 600 in the settings.
    EXPECT_EQ(height, 1080);
}

TEST(AppliedSettings, UserNumbersOutsideTheIntegerRangeAreRefusedWithTheKeyNamed)
{
    // One value is too large, one lies exactly on the lower end of the range, and one array mixes
    // a refused element with a good one.
    CompiledSettings settings("win32 = { renderer = { adapter_index = 1, fullscreen_output = 3 } }",
                              "adapter_index = 1e30, fullscreen_output = -2147483648, "
                              "screen_resolution = [1e40 720]");
    RecordedWarnings warnings;
    RenderDeviceSettings device = read_render_device_settings(settings.root(), settings.user());
    EXPECT_EQ(device.adapter_index, 1) << "the settings' value stays";
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // a wider type.
    EXPECT_EQ(device.fullscreen_output, -2147483647 - 1) << "the range's own ends are taken";
    i32 width = -1, height = -1;
    read_main_window_size(settings.root(), settings.user(), 1920, 1080, width, height);
    EXPECT_EQ(width, 1920) << "the screen fills in a refused element";
    // Elements are judged one by one: refusing 1e40 for the width does not discard the 720 beside
    // it.
    EXPECT_EQ(height, 720);
    // One warning for each refused value, in the order of the two reads above, and none for
    // fullscreen_output, whose value was accepted.
    EXPECT_EQ(warnings.lines,
              (std::vector<std::string>{
                  "Application: User setting `adapter_index` = 1e+30 is outside the integer range and is ignored",
                  "Application: User setting `screen_resolution` = 1e+40 is outside the integer range and is ignored"}));
}

TEST(AppliedSettings, ErrorLevelsGiveFallbackNamesOnlyWhereTheSettingsNameOne)
{
    CompiledSettings settings(
        "error_levels = { missing_material = \"warning\", fallback_resource_package = \"fallback\", "
        "missing_resources = { texture = { fallback_resource = \"missing_texture\" }, unit = { }, shader = { } } }");
    ErrorLevelSettings levels = read_error_levels(settings.root());
    EXPECT_FALSE(levels.missing_material);
    EXPECT_FALSE(levels.missing_shader) << "a shader object clears the flag even without a name";
    EXPECT_EQ(levels.fallback_shader, IdString32("").id);
    // Index 0 holds the texture fallback and index 1 the unit fallback, both as 64-bit name
    // hashes, whereas the shader fallback is a 32-bit hash in a field of its own.
    EXPECT_EQ(levels.fallback_names[0], IdString64("missing_texture").id);
    EXPECT_EQ(levels.fallback_names[1], 0u) << "a unit object without fallback_resource changes nothing";
    EXPECT_STREQ(levels.fallback_package, "fallback");

    CompiledSettings none("");
    ErrorLevelSettings defaults = read_error_levels(none.root());
    // With no "error_levels" group both flags stay true, so missing materials and shaders count as
    // errors unless the settings relax them.
    EXPECT_TRUE(defaults.missing_material);
    EXPECT_TRUE(defaults.missing_shader);
}

TEST(AppliedSettings, ErrorLevelsReachTheRenderGlobals)
{
    struct Case {
        const char *settings;
        bool missing_material_is_error;
        u32 fallback_shader;
    } const cases[] = {
        {"error_levels = { missing_material = \"warning\" }", false, 0},
        {"error_levels = { missing_material = \"error\" }", true, 0},
        {"error_levels = { }", true, 0},
        {"", true, 0},
        {"error_levels = { missing_resources = { shader = { fallback_resource = \"fallback_shader\" } } }", true,
         IdString32("fallback_shader").id},
    };
    // The key is a constant, so it is checked against the hash of its name before the rows rely on
    // it for lookups.
    EXPECT_EQ(MISSING_SHADER_KEY, IdString32("missing_shader").id);
    for (const Case &c : cases) {
        // The render globals are shared state. Setting them up and shutting them down within each
        // row keeps one row's fallback from showing in the next, where 0 is expected.
        render_globals_init();
        CompiledSettings settings(c.settings);
        // The same two steps in a row: the reader turns text into a struct, and the apply function
        // copies that struct's levels into the globals checked below.
        apply_render_error_levels(read_error_levels(settings.root()));
        EXPECT_EQ(render_globals_missing_material_is_error(), c.missing_material_is_error) << c.settings;
        EXPECT_EQ(render_globals_fallback_resource(MISSING_SHADER_KEY), c.fallback_shader) << c.settings;
        render_globals_shutdown();
    }
    // Set twice, the last value holds.
    render_globals_init();
    render_globals_set_fallback_resource(MISSING_SHADER_KEY, 1);
    render_globals_set_fallback_resource(MISSING_SHADER_KEY, 2);
    EXPECT_EQ(render_globals_fallback_resource(MISSING_SHADER_KEY), 2u);
    render_globals_shutdown();
}

TEST(AppliedSettings, StartUpAppliesThePhysicsAndSoundSettings)
{
    struct Case {
        const char *settings;
        bool sound_system;
        i32 step_frequency;
    };
    const Case cases[] = {
        // No "sonella": no sound system, and a world made without settings gets the defaults.
        {"boot_package = \"boot\"\n", false, 60},
        // A master sound in the boot package makes one; "physx" reaches new worlds.
        {"boot_package = \"boot\"\nsonella = \"master\"\nphysx = { step_frequency = 30 }\n", true, 30},
    };
    for (const Case &c : cases) {
        // These settings are read while the Application starts, so each row needs its own game and
        // its own start.
        ApplicationFixture f;
        f.write_game(c.settings);
        Application app(f.options({"--no-rendering"}), make_recording_game);
        app.initialise();
        EXPECT_EQ(app.sound_system() != nullptr, c.sound_system) << c.settings;
        WorldConfig world = app.default_world_config();
        EXPECT_FALSE(world.disable_physics || world.disable_sound || world.disable_rendering);
        EXPECT_EQ(world.step_frequency, c.step_frequency) << c.settings;
        // Neither row sets max_substeps, so a "physx" group that names one key leaves the others
        // at their defaults.
        EXPECT_EQ(world.max_substeps, 4) << c.settings;
        if (c.sound_system) {
            // Dropping the master sound drops the sound system; naming it again makes a new one.
            app.set_master_sound(IdString64(""));
            EXPECT_EQ(app.sound_system(), nullptr);
            app.set_master_sound(IdString64("master"));
            // The boot package still holds the master sound after the system was dropped, so
            // naming it again is enough to build another.
            EXPECT_NE(app.sound_system(), nullptr);
        }
    }
}

} // namespace
} // namespace ironfern::application_test
