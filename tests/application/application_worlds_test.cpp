/*
 * Follows windows, their swap chains and worlds from a bare WindowList up to a started
 * Application. The window tests install a headless backend for their own length, so windows can be
 * created and sent events without a display. Tests that need an Application write a small game,
 * start it, and compare its own lists with what the render interface and the backend report. The
 * last test turns a table of settings and world arguments into configurations and makes a world
 * from each, to see that the flags reach the physics and sound sides.
 */
#include "application/application.h"
#include "application/window.h"
#include "application/window_input.h"
#include "application/window_list.h"
#include "application_fixture.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "input/input_manager.h"
#include "physics/physics_sdk.h"
#include "platform/window/headless_window_backend.h"
#include "render/render_interface.h"
#include "sound/sonella_world_interface.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace ironfern::application_test {
namespace {

// Windows on a window system without a display, at the sizes given.
class WindowsOnHeadlessBackend : public ::testing::Test {
protected:
    // The backend is installed by pointer and stays owned by the fixture. Members are constructed
    // before this body runs, so the pointer already refers to a finished object.
    WindowsOnHeadlessBackend() { set_window_backend(&m_backend); }
    ~WindowsOnHeadlessBackend() override
    {
        // The fixture owns the windows made here; the lists under test only hold pointers to them,
        // so a test must not delete one itself. They go while the backend is still installed and
        // before m_backend is destroyed as a member.
        for (Window *window : m_windows)
            delete window;
        set_window_backend(nullptr);
    }
    Window *make_window(i32 width, i32 height)
    {
        Window *window = new Window(true, false, false, false);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
        // return a window. A failed create therefore marks the test as failed but still hands back
        // the pointer.
        EXPECT_TRUE(window->create("test", 10, 10, width, height, false, 0));
        m_windows.push_back(window);
        return window;
    }

    HeadlessWindowBackend m_backend{*default_allocator()};
    std::vector<Window *> m_windows;
};

TEST_F(WindowsOnHeadlessBackend, ClosingTheSecondOfThreeKeepsTheOthersWithTheirSwapChains)
{
    WindowList list(*default_allocator());
    Window *first = make_window(100, 100);
    Window *second = make_window(200, 200);
    Window *third = make_window(300, 300);
    list.add(first, 10);
    list.add(second, 20);
    list.add(third, 30);

    // Starts at a value none of the three windows was given, so the 20 below can only have come
    // from remove.
    i32 swap_chain = -1;
    ASSERT_TRUE(list.remove(second, swap_chain));
    EXPECT_EQ(swap_chain, 20) << "the closed window's own swap chain is the one to destroy";
    ASSERT_EQ(list.window_count(), 2u);
    EXPECT_EQ(list.window(0), first);
    // The third window moves from index 2 to index 1, and its swap chain 30 has to move with it.
    // Chains kept in step by position alone would show up here.
    EXPECT_EQ(list.window(1), third);
    EXPECT_EQ(list.swap_chain_of(first), 10);
    EXPECT_EQ(list.swap_chain_of(third), 30);
    EXPECT_EQ(list.swap_chain_of(second), -1);
    EXPECT_FALSE(list.remove(second, swap_chain)) << "a window no longer listed";
}

TEST_F(WindowsOnHeadlessBackend, LargestSwapChainIsTheEarliestOfEqualAreas)
{
    WindowList list(*default_allocator());
    EXPECT_EQ(list.largest_swap_chain(), 0) << "no windows";
    list.add(make_window(100, 50), 1);
    list.add(make_window(200, 100), 2);
    list.add(make_window(100, 200), 3);
    // The areas are 5000, 20000 and 20000. The second and third tie, so the answer is chain 2,
    // which was added first.
    EXPECT_EQ(list.largest_swap_chain(), 2);
}

TEST_F(WindowsOnHeadlessBackend, AMainWindowWaitingForItsSwapChainKeepsItsOwnPlace)
{
    // The main window's swap chain comes once the render configuration is in; a window opened meanwhile must not
    // be taken for the main window's.
    WindowList list(*default_allocator());
    Window *main = make_window(640, 480);
    Window *other = make_window(320, 240);
    list.add_without_swap_chain(main);
    EXPECT_EQ(list.swap_chain_of(main), -1);
    list.add(other, 7);
    // If chains were simply appended as they arrived, chain 7 would land in the first free place
    // and answer for the main window, which was listed earlier.
    EXPECT_EQ(list.swap_chain_of(main), -1);
    EXPECT_EQ(list.swap_chain_of(other), 7);
    // The main window is larger, 307200 pixels against 76800, yet it is passed over until it has a
    // chain.
    EXPECT_EQ(list.largest_swap_chain(), 7) << "only windows with a swap chain answer";
    ASSERT_TRUE(list.set_swap_chain(main, 4));
    EXPECT_EQ(list.swap_chain_of(main), 4);
    EXPECT_EQ(list.swap_chain_of(other), 7);
}

TEST_F(WindowsOnHeadlessBackend, InputHandlersGoOnTwelveListsAndComeOffAgain)
{
    InputManager input{ConstConfigValue{}};
    Window *window = make_window(100, 100);
    register_window_input(input, *window);
    const u32 registered[] = {
        window->char_callbacks().size(),         window->key_down_callbacks().size(),
        window->key_up_callbacks().size(),       window->button_down_callbacks().size(),
        window->button_up_callbacks().size(),    window->raw_mouse_callbacks().size(),
        window->wheel_callbacks().size(),        window->mouse_move_callbacks().size(),
        window->activate_callbacks().size(),     window->set_focus_callbacks().size(),
        window->pen_pressure_callbacks().size(), window->pen_proximity_callbacks().size(),
    };
    // One registration puts exactly one handler on each of the twelve lists; a second would
    // deliver the same input twice.
    for (u32 count : registered)
        EXPECT_EQ(count, 1u);
    // These two lists belong to the link between a window and its swap chain, which the
    // Application makes when rendering is on, so input registration must leave them empty.
    EXPECT_EQ(window->resize_callbacks().size(), 0u);
    EXPECT_EQ(window->alt_enter_callbacks().size(), 0u);
    // Runs the registered handler against a live input manager. Nothing is compared; the call only
    // has to return.
    window->activate_callbacks().call(true);

    unregister_window_input(input, *window);
    // The counts are unsigned, so a sum of 0 means that each of these four lists is empty.
    EXPECT_EQ(window->char_callbacks().size() + window->key_down_callbacks().size() +
                  window->activate_callbacks().size() + window->pen_proximity_callbacks().size(),
              0u);
}

// Collects error lines for as long as it lives. The sink is given this object's address, so the
// object must stay where it was made, and the destructor clears the sink instead of restoring an
// earlier one, so two recorders must not overlap.
struct RecordedErrors {
    std::vector<std::string> lines;
    RecordedErrors() { set_log_sink(&record, this); }
    ~RecordedErrors() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<RecordedErrors *>(user)->lines.push_back(std::string(category) + ": " + text);
    }
};

TEST_F(WindowsOnHeadlessBackend, WithRenderingOffWindowsGetSwapChainZeroAndWorldsADisabledRenderSide)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    // Made after start-up, so messages from initialise are not counted. Being declared after app
    // it is also destroyed first, which keeps shutdown messages out of it.
    RecordedErrors errors;

    // Without rendering every window gets swap chain 0, which the render interface does not keep.
    Window *extra = app.open_window("extra", 0, 0, 0, 0, false, false, false);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(app.swap_chain_of_window(extra), 0);
    // The extra window is the only one on the backend, so start-up without rendering opened no
    // main window.
    EXPECT_EQ(m_backend.window_count(), 1u);
    EXPECT_TRUE(app.render_interface()->windows().empty());
    EXPECT_EQ(extra->resize_callbacks().size() + extra->alt_enter_callbacks().size(), 0u);
    app.close_window(extra);
    EXPECT_EQ(app.windows().window_count(), 0u);
    EXPECT_EQ(m_backend.window_count(), 0u);
    EXPECT_TRUE(errors.lines.empty());

    World *first = app.create_world(nullptr, nullptr);
    World *second = app.create_world(nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->is_render_enabled());
    EXPECT_EQ(first->config().step_frequency, 60) << "no configuration: the physics defaults";
    // Worlds register with the render interface even while rendering is off, so registrations and
    // releases still have to balance.
    EXPECT_EQ(app.render_interface()->worlds_registered(), 2u);
    ASSERT_EQ(app.world_count(), 2u);

    app.destroy_world(first);
    EXPECT_EQ(app.render_interface()->worlds_released(), 1u);
    ASSERT_EQ(app.world_count(), 1u);
    EXPECT_EQ(app.world(0), second);
    // The pointer now names a destroyed world, so it can only be compared with the listed ones.
    // Finding no match logs one error and leaves the second world alone.
    app.destroy_world(first);
    ASSERT_EQ(errors.lines.size(), 1u) << "a world no longer listed";
    EXPECT_NE(errors.lines[0].find("not one of the Application's"), std::string::npos) << errors.lines[0];
    // The second world is left for shutdown to destroy.
}

TEST_F(WindowsOnHeadlessBackend, AWindowsResizesAndAltReturnReachTheRendererThroughItsSwapChain)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    Application app(f.options({}), make_recording_game);
    app.initialise();
    RenderInterface &ri = *app.render_interface();
    ASSERT_TRUE(ri.rendering_enabled());
    Window *window = app.open_window("extra", 0, 0, 320, 200, false, false, false);
    ASSERT_NE(window, nullptr);
    const i32 chain = app.swap_chain_of_window(window);
    // Checked with ASSERT because the chain is cast to u32 further down, where a negative value
    // would turn into a huge index.
    ASSERT_GE(chain, 0);
    EXPECT_EQ(window->resize_callbacks().size(), 1u);
    EXPECT_EQ(window->alt_enter_callbacks().size(), 1u);

    WindowEvent alt_return;
    alt_return.kind = WindowEventKind::KeyDown;
    alt_return.window = window->hwnd();
    alt_return.virtual_key = 0x0d;
    alt_return.scan_code = 0x1c;
    alt_return.alt_held = true;
    // A posted event waits in the backend until the window's update takes it and runs the
    // callbacks, so each post is followed by an update before anything is checked.
    m_backend.post_event(alt_return);
    window->update();
    EXPECT_EQ(ri.window_events().pending_display_changes.load(), 1) << "the display-mode key announces its resize";

    // Cleared so that the size event below counts as unannounced. With the 1 left in place it
    // would pass for the resize that the display-mode key announced.
    ri.window_events().pending_display_changes = 0;
    WindowEvent size;
    size.kind = WindowEventKind::Size;
    size.window = window->hwnd();
    size.width = 160;
    size.height = 100;
    m_backend.post_event(size);
    window->update(); // unannounced: returns once the renderer has resized the chain
    u32 width = 0, height = 0;
    ri.window_resolution(u32(chain), width, height);
    EXPECT_EQ(width, 160u);
    EXPECT_EQ(height, 100u);
    app.close_window(window);
    EXPECT_TRUE(ri.windows().empty());
}

TEST(ApplicationWorlds, NewWorldStartsFromTheSettingsThenReadsItsArguments)
{
    struct Case {
        const char *settings;
        const char *user_settings; // null: no user settings file
        // A flat list of numbers in which an option may take the next entry as its value:
        // APEX_LOD_RESOURCE_BUDGET followed by 0.25 is one option, not two.
        std::vector<f64> arguments;
        u8 disable_physics, disable_sound;
        f32 budget;
        const char *surface_properties; // null: none
        const char *why;
    };
    const char *user_sound_off = "sound = { disabled = true }\n";
    const Case cases[] = {
        {"", nullptr, {}, 0, 0, 1.0f, nullptr, "no arguments: physics, sound and rendering on"},
        {"", nullptr, {DISABLE_PHYSICS}, 1, 0, 1.0f, nullptr, "DISABLE_PHYSICS"},
        {"", nullptr, {DISABLE_SOUND}, 0, 1, 1.0f, nullptr, "DISABLE_SOUND"},
        {"sound = { disabled = true }\n", nullptr, {}, 0, 1, 1.0f, nullptr, "\"sound\".\"disabled\" alone"},
        {"sound = { disabled = false }\n",
         nullptr,
         {DISABLE_SOUND},
         0,
         1,
         1.0f,
         nullptr,
         "the argument still disables"},
        {"", user_sound_off, {}, 0, 1, 1.0f, nullptr, "the user settings' value when the settings lack the key"},
        {"sound = { disabled = false }\n", user_sound_off, {}, 0, 0, 1.0f, nullptr, "the settings' key wins"},
        {"sound = { disabled = 1 }\n",
         user_sound_off,
         {},
         0,
         1,
         1.0f,
         nullptr,
         "a settings value that is not a boolean leaves the user settings' value"},
        {"", nullptr, {APEX_LOD_RESOURCE_BUDGET, 0.25}, 0, 0, 0.25f, nullptr, "the budget"},
        {"", nullptr, {99}, 0, 0, 1.0f, nullptr, "an unknown value"},
        {"surface_properties = \"global\"\n", nullptr, {}, 0, 0, 1.0f, "global", "surface properties hashed"},
    };
    for (const Case &c : cases) {
        ApplicationFixture f;
        // A step frequency of 30 in all rows tells a value read from the settings apart from the
        // default of 60.
        std::string settings = std::string("boot_package = \"boot\"\nphysx = { step_frequency = 30 }\n") + c.settings;
        if (c.user_settings) {
            // The user settings file goes into the fixture's own directory, and start-up finds it
            // through the path in the "win32" group. Rows without one leave the key out
            // altogether.
            f.directory.write("user.config", c.user_settings);
            settings += "win32 = { user_settings = \"" + f.directory.path() + "/user.config\" }\n";
        }
        f.write_game(settings);
        Application app(f.options({"--no-rendering"}), make_recording_game);
        app.initialise();
        const WorldConfig config = app.new_world_config(c.arguments.data(), u32(c.arguments.size()));
        EXPECT_EQ(config.disable_physics, c.disable_physics) << c.why;
        EXPECT_EQ(config.disable_sound, c.disable_sound) << c.why;
        EXPECT_EQ(config.disable_rendering, 0) << c.why;
        EXPECT_EQ(config.apex_lod_resource_budget, c.budget) << c.why;
        EXPECT_EQ(config.step_frequency, 30) << c.why << ": the physics settings";
        EXPECT_EQ(config.surface_properties, c.surface_properties ? IdString64(c.surface_properties).id : 0u) << c.why;

        // The C API's defaults take neither sound setting nor surface properties.
        const WorldConfig defaults = app.default_world_config();
        EXPECT_EQ(defaults.disable_sound, 0) << c.why;
        EXPECT_EQ(defaults.surface_properties, 0u) << c.why;
        EXPECT_EQ(defaults.step_frequency, 30) << c.why;

        // A world made with DISABLE_PHYSICS has no physics world; others get the simulation's.
        World *world = app.create_world(nullptr, &config);
        ASSERT_NE(world, nullptr) << c.why;
        EXPECT_EQ(world->physics_world() != nullptr, !c.disable_physics) << c.why;
        // The sound world is there even in rows that disable sound and merely records the request,
        // unlike the physics world, which is absent when disabled.
        EXPECT_EQ(world->sound_world()->requested_disabled(), c.disable_sound != 0) << c.why;
        app.destroy_world(world);
    }
}

} // namespace
} // namespace ironfern::application_test
