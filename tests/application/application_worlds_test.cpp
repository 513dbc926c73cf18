#include "application/application.h"
#include "application/window.h"
#include "application/window_input.h"
#include "application/window_list.h"
#include "application_fixture.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "input/input_manager.h"
#include "platform/window/headless_window_backend.h"

#include <gtest/gtest.h>

namespace ironfern::application_test {
namespace {

// Windows on a window system without a display, at the sizes given.
class WindowsOnHeadlessBackend : public ::testing::Test {
protected:
    WindowsOnHeadlessBackend() { set_window_backend(&m_backend); }
    ~WindowsOnHeadlessBackend() override
    {
        for (Window *window : m_windows)
            delete window;
        set_window_backend(nullptr);
    }
    Window *make_window(i32 width, i32 height)
    {
        Window *window = new Window(true, false, false, false);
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

    i32 swap_chain = -1;
    ASSERT_TRUE(list.remove(second, swap_chain));
    EXPECT_EQ(swap_chain, 20) << "the closed window's own swap chain is the one to destroy";
    ASSERT_EQ(list.window_count(), 2u);
    EXPECT_EQ(list.window(0), first);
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
    EXPECT_EQ(list.swap_chain_of(main), -1);
    EXPECT_EQ(list.swap_chain_of(other), 7);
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
    for (u32 count : registered)
        EXPECT_EQ(count, 1u);
    EXPECT_EQ(window->resize_callbacks().size(), 0u);
    EXPECT_EQ(window->alt_enter_callbacks().size(), 0u);
    window->activate_callbacks().call(true);

    unregister_window_input(input, *window);
    EXPECT_EQ(window->char_callbacks().size() + window->key_down_callbacks().size() +
                  window->activate_callbacks().size() + window->pen_proximity_callbacks().size(),
              0u);
}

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

TEST_F(WindowsOnHeadlessBackend, WithRenderingOffNoWindowOrWorldIsMadeAndNothingIsListed)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    RecordedErrors errors;

    // The window can be made but its swap chain cannot: the window goes again, nothing stays listed.
    EXPECT_EQ(app.open_window("extra", 0, 0, 0, 0, false, false, false), nullptr);
    EXPECT_EQ(app.windows().window_count(), 0u);
    EXPECT_EQ(m_backend.window_count(), 0u);

    EXPECT_EQ(app.create_world(nullptr, nullptr), nullptr);
    EXPECT_EQ(app.world_count(), 0u);
    ASSERT_EQ(errors.lines.size(), 2u);
    EXPECT_NE(errors.lines[0].find("swap chain"), std::string::npos) << errors.lines[0];
    EXPECT_NE(errors.lines[1].find("World subsystem"), std::string::npos) << errors.lines[1];
}

} // namespace
} // namespace ironfern::application_test
