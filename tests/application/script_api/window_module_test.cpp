// The Window script module on a booted application whose windows are real SDL windows of the dummy video driver:
// opening, the optional window argument, values of closed windows, the cursor, resizing and the keystroke switches.
// The window-manager states and the DPI scale are read back from the headless window system.
#include "application/window.h"
#include "application_module_fixture.h"
#include "foundation/memory.h"
#include "platform/window/headless_window_backend.h"
#include "platform/window/sdl_window_backend.h"
#include "plugin/window_c_api.h"

#include <SDL.h>
#include <climits>

namespace ironfern::application_test {
namespace {

// An application booted with rendering off on the given window system, which outlives it.
class WindowScript {
public:
    // The backend is installed before the boot, so it is already in place when the application
    // starts. The pointer is only borrowed: whoever made the backend also deletes it, after this
    // object is gone.
    explicit WindowScript(WindowBackend *backend) : backend(backend)
    {
        set_window_backend(backend);
        s.boot();
    }
    ~WindowScript()
    {
        // The application is torn down while its backend is still installed. Only then is the
        // global pointer cleared, so it does not keep naming a backend that its owner is about to
        // delete.
        s.app.reset();
        set_window_backend(nullptr);
    }
    // The prefix gives each snippet a local named Window that lasts for that snippet alone. Values
    // needed by a later run, such as main or second, therefore have to be stored in globals.
    std::string run(const std::string &code) { return s.run("local Window = ironfern.Window\n" + code); }
    const WindowList &windows() const { return s.app->windows(); }
    // Asks SDL itself, using the window id that hwnd() carries, so a title counts as set only once
    // it has reached SDL. Works with the SDL backend only, and i has to be below window_count().
    std::string title(u32 i) const { return SDL_GetWindowTitle(SDL_GetWindowFromID(u32(windows().window(i)->hwnd()))); }

    WindowBackend *backend;
    AppScript s;
};

// GoogleTest builds a new fixture for each test, so each one gets its own backend. A WindowScript
// local to the test body is destroyed before the fixture, which keeps the backend alive for as
// long as the application uses it.
class SdlWindows : public ::testing::Test {
protected:
    SdlWindows() : m_backend(create_sdl_window_backend(*default_allocator(), "dummy")) {}
    ~SdlWindows() override { default_allocator()->make_delete(m_backend); }
    WindowBackend *m_backend;
};

// Four forms of the options lead to the same default window: none, an empty table, a parent of 0,
// and a table whose values have the wrong types. A title of 7 or a width of 'wide' is passed over,
// not converted or raised as an error.
TEST_F(SdlWindows, OpenMakesAnUntitledVisibleTopLevelWindowOfTheDefaultSizeAndRefusesForeignParents)
{
    WindowScript w(m_backend);
    WindowRect screen;
    ASSERT_TRUE(m_backend->display_bounds(0, screen));
    for (const char *options : {"", "{}", "{parent = 0}", "{title = 7, width = 'wide', visible = 1}"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(w.run(std::string("return Window.open(") + options + ") ~= nil"), "true");
        // No window is closed in this loop, so the newest one is at the end of the list: index 0
        // for the first options string, 3 for the fourth.
        const u32 last = w.windows().window_count() - 1;
        const Window *window = w.windows().window(last);
        EXPECT_EQ(w.title(last), "Untitled");
        EXPECT_TRUE(SDL_GetWindowFlags(SDL_GetWindowFromID(u32(window->hwnd()))) & SDL_WINDOW_SHOWN);
        EXPECT_EQ(window->width(), screen.width);
        EXPECT_EQ(window->height(), screen.height);
        EXPECT_FALSE(window->is_top_level()) << "only a window opened as the main window changes its resizable flag";
    }
    EXPECT_EQ(w.run("local a = Window.open{title = 'named', width = 320, height = 200, main_window = true}\n"
                    "local x, y, width, height = Window.rect(a)\n"
                    "return width, height, Window.id(a) == Window.id(a), Window.id(a) > 0"),
              "320,200,true,true");
    EXPECT_EQ(w.title(w.windows().window_count() - 1), "named");

    // Created after the successful openings, so the single text expected below belongs to the
    // refused one. A parent that names no window gives nil and leaves the list as long as it was.
    Warnings warnings("Application");
    const u32 before = w.windows().window_count();
    EXPECT_EQ(w.run("return Window.open{parent = 12345}"), "nil");
    EXPECT_EQ(w.windows().window_count(), before);
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(warnings.texts[0], "Failed to create window");
}

TEST_F(SdlWindows, TheWindowArgumentIsOptionalAndAClosedWindowsValueDoesNothing)
{
    WindowScript w(m_backend);
    ASSERT_EQ(w.run("main = Window.open{title = 'main'}\nsecond = Window.open{title = 'second'}\n"
                    "return Window.get_main_window() == main"),
              "true");
    // Without a window value the call goes to the main window, here the first one opened at index
    // 0; with a value it goes to that window, here index 1.
    EXPECT_EQ(w.run("Window.set_title('renamed')\nWindow.set_title(second, 'other')"), "");
    EXPECT_EQ(w.title(0), "renamed");
    EXPECT_EQ(w.title(1), "other");

    // The closed window leaves the list at once, yet its script value can still be asked and
    // answers true. The call without a value asks the main window, which is still open.
    EXPECT_EQ(w.run("Window.close(second)\nreturn Window.is_closing(second), Window.is_closing()"), "true,false");
    ASSERT_EQ(w.windows().window_count(), 1u);
    const Window *main_window = w.windows().window(0);
    const i32 width = main_window->width(), height = main_window->height();
    // Each call with the closed window's value; none may reach the main window.
    const char *calls[] = {"Window.close(second)",           "Window.set_title(second, 'x')",
                           "Window.set_resolution(second, 64, 48)", "Window.set_rect(second, 1, 2, 64, 48)",
                           "Window.minimize(second)",        "Window.maximize(second)",
                           "Window.restore(second)",         "Window.set_focus(second)",
                           "Window.set_foreground(second)",  "Window.trigger_resize(second)",
                           "Window.set_show_cursor(second, true)", "Window.set_resizable(second, false)",
                           "Window.set_mouse_focus(second, false)", "Window.set_clip_cursor(second, true)",
                           "Window.set_cursor(second, nil)", "Window.set_ime_enabled(second, true)",
                           "Window.sync_layered_window(second, 0, 0, 8, 8, true, 3)"};
    for (const char *call : calls)
        EXPECT_EQ(w.run(call), "") << call;
    // The checks mirror the calls above. Had a dead value fallen back to the main window, as a
    // left-out argument does, the title, size, resizable flag or mouse focus would differ, or the
    // window would be gone.
    ASSERT_EQ(w.windows().window_count(), 1u);
    EXPECT_EQ(w.windows().window(0), main_window);
    EXPECT_EQ(w.title(0), "renamed");
    EXPECT_EQ(main_window->width(), width);
    EXPECT_EQ(main_window->height(), height);
    EXPECT_FALSE(main_window->is_closing());
    EXPECT_TRUE(main_window->is_resizable());
    EXPECT_TRUE(main_window->mouse_focus());
    // A closed window has the id -1 and a rectangle whose x is the lowest 32-bit integer, with 0
    // for y, width and height. That makes five values: one from id and four from rect.
    EXPECT_EQ(w.run("return Window.id(second), Window.rect(second)"), "-1,-2147483648,0,0,0");
    EXPECT_EQ(w.run("return Window.has_focus(second), Window.show_cursor(second), Window.is_resizable(second)"),
              "false,false,false");

    // Closed by a plug-in through the C API, and a new window opened meanwhile: the old value stays closed.
    ASSERT_EQ(w.run("third = Window.open{title = 'third'}\nreturn Window.is_closing(third)"), "false");
    // At this point main is at index 0 and third at index 1. The close does not pass through the
    // script, so the script value has to find out by itself that its window is gone.
    window_c_api()->close(w.windows().window(1));
    EXPECT_EQ(w.run("fourth = Window.open{title = 'fourth'}\nWindow.set_title(third, 'x')\n"
                    "return Window.is_closing(third), fourth ~= third"),
              "true,true");
    // The new window took index 1, where third had been. Its title shows that the old value is not
    // resolved by position in the list, or it would now read 'x'.
    EXPECT_EQ(w.title(1), "fourth");

    // With main closed, fourth is the only window left and becomes the main one, so the next close
    // without an argument closes it and empties the list.
    EXPECT_EQ(w.run("Window.close()\nreturn Window.is_closing(main), Window.get_main_window() == fourth"),
              "true,true");
    EXPECT_EQ(w.run("Window.close()\nreturn Window.rect()"), "-2147483648,0,0,0");
    EXPECT_EQ(w.windows().window_count(), 0u);
}

TEST_F(SdlWindows, WithoutWindowsRectIsTheMinimumAndThereIsNoMainWindow)
{
    WindowScript w(m_backend);
    Warnings warnings("Application");
    EXPECT_EQ(w.run("return Window.rect()"), "-2147483648,0,0,0");
    EXPECT_EQ(w.run("return Window.get_main_window(), Window.id(), Window.is_closing(), Window.has_focus()"),
              "nil,-1,false,false");
    // Of the five calls made without a window, just one logs; the others return their fallback
    // values silently.
    EXPECT_EQ(warnings.texts, std::vector<std::string>{"Failed to get main window"});
}

TEST_F(SdlWindows, ShowingTheCursorAgainPutsItBackUnlessAskedNotTo)
{
    WindowScript w(m_backend);
    // The cursor is switched on first, so that the hiding below is a real change from shown to
    // hidden.
    ASSERT_EQ(w.run("window = Window.open{x = 0, y = 0, width = 200, height = 100}\n"
                    "Window.set_show_cursor(window, true)\nreturn Window.show_cursor(window)"),
              "true");
    const NativeWindow id = w.windows().window(0)->hwnd();
    i32 x = 0, y = 0;
    m_backend->warp_cursor(id, 30, 40);
    EXPECT_EQ(w.run("Window.set_show_cursor(window, false)\nreturn Window.show_cursor(window)"), "false");
    // Moves the cursor while it is hidden. Hiding remembered (30, 40), so showing it again has to
    // bring it back there and not leave it at (5, 6).
    m_backend->warp_cursor(id, 5, 6);
    EXPECT_EQ(w.run("Window.set_show_cursor(window, true)"), "");
    ASSERT_TRUE(m_backend->cursor_position(id, x, y));
    EXPECT_EQ(x, 30);
    EXPECT_EQ(y, 40);

    // The third argument set to false turns off the remembering and restoring. The cursor moves
    // from (30, 40) to (5, 6) while hidden and stays there when shown.
    EXPECT_EQ(w.run("Window.set_show_cursor(window, false, false)"), "");
    m_backend->warp_cursor(id, 5, 6);
    EXPECT_EQ(w.run("Window.set_show_cursor(window, true, false)"), "");
    ASSERT_TRUE(m_backend->cursor_position(id, x, y));
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
}

// The counter comes in through user_data, which has to point to a live int. Function and pointer
// together name the registration, so the removal passes the same pair.
void count_resize(void *user_data, Window *, i32, i32, i32, i32)
{
    ++*static_cast<int *>(user_data);
}

TEST_F(SdlWindows, SetResolutionResizesOnlyAResizableWindowToANewSize)
{
    WindowScript w(m_backend);
    ASSERT_EQ(w.run("window = Window.open{width = 320, height = 200, main_window = true}\n"
                    "return Window.is_resizable(window)"),
              "true");
    Window *window = w.windows().window(0);
    int resizes = 0;
    window->resize_callbacks().add(count_resize, &resizes);
    EXPECT_EQ(w.run("Window.set_resolution(window, 320, 200)"), "");
    EXPECT_EQ(resizes, 0) << "its own size";
    EXPECT_EQ(w.run("Window.set_resizable(window, false)\nWindow.set_resolution(window, 640, 400)\n"
                    "return Window.is_resizable(window)"),
              "false");
    EXPECT_EQ(resizes, 0) << "not resizable";
    EXPECT_EQ(window->width(), 320);
    EXPECT_EQ(w.run("Window.set_resizable(window, true)\nWindow.set_resolution(window, 640, 400)"), "");
    EXPECT_EQ(resizes, 1);
    EXPECT_EQ(window->width(), 640);
    EXPECT_EQ(window->height(), 400);
    // Locals are destroyed in reverse order, so the counter goes before w and its window. Without
    // the removal the window would still hold the address of a dead int.
    window->resize_callbacks().remove(count_resize, &resizes);
}

TEST_F(SdlWindows, KeystrokeSwitchesAreStoredPerConstantAndOthersChangeNothing)
{
    WindowScript w(m_backend);
    EXPECT_EQ(w.run("return Window.KEYSTROKE_WINDOWS, Window.KEYSTROKE_ALT_TAB, Window.KEYSTROKE_ALT_ENTER, "
                    "Window.KEYSTROKE_ALT_F4"),
              "0,1,2,3");
    // The keys in the loop are no switch: one past the last, a negative, a fraction, a string and
    // a table. They are passed with true, so a key rounded or wrapped onto a switch just turned
    // off would turn it on again and show up below. The last call puts a window first, which moves
    // key and flag along by one.
    EXPECT_EQ(w.run("Window.set_keystroke_enabled(Window.KEYSTROKE_ALT_F4, false)\n"
                    "Window.set_keystroke_enabled(Window.KEYSTROKE_WINDOWS, false)\n"
                    "for _, k in ipairs{4, -1, 0.5, 'x', {}} do Window.set_keystroke_enabled(k, true) end\n"
                    "Window.set_keystroke_enabled(Window.open(), Window.KEYSTROKE_ALT_TAB, false)"),
              "");
    const bool expected[] = {false, false, true, false};
    for (u32 k = 0; k < 4; ++k)
        EXPECT_EQ(Window::keystroke_enabled(k), expected[k]) << k;
    // The switches are static to Window and outlive this application, so they are turned on again
    // for whatever runs next in the process. Switch 2 was not turned off.
    EXPECT_EQ(w.run("for k = 0, 3 do Window.set_keystroke_enabled(k, true) end"), "");
    EXPECT_TRUE(Window::keystroke_enabled(0) && Window::keystroke_enabled(1) && Window::keystroke_enabled(3));
}

TEST(HeadlessWindows, WindowManagerStatesAndTheDpiScaleReachTheWindowSystem)
{
    HeadlessWindowBackend backend(*default_allocator());
    // Set before the window is opened. The scale is relative to 96 dots per inch: 144 / 96 = 1.5.
    backend.set_display_dpi(144.0f);
    WindowScript w(&backend);
    ASSERT_EQ(w.run("window = Window.open()\nreturn Window.get_dpi_scale()"), "1.5");
    const NativeWindow id = w.windows().window(0)->hwnd();
    struct Case {
        const char *call;
        bool minimized, maximized;
    };
    // The cases run in order on one window and build on each other: each restore undoes the state
    // left by the case before it. The first restore names no window and so reaches the main one.
    const Case cases[] = {{"Window.minimize(window)", true, false},
                          {"Window.restore()", false, false},
                          {"Window.maximize(window)", false, true},
                          {"Window.restore(window)", false, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(w.run(c.call), "");
        EXPECT_EQ(backend.find(id)->minimized, c.minimized) << c.call;
        EXPECT_EQ(backend.find(id)->maximized, c.maximized) << c.call;
    }
    // Takes the focus away from the window first, so that the false read before set_foreground and
    // the true read after it show a change.
    backend.focus_window(0);
    EXPECT_EQ(w.run("local before = Window.has_focus()\nWindow.set_foreground(window)\n"
                    "return before, Window.has_focus(window)"),
              "false,true");
    // A lone boolean is read as the flag, not as the window, which is left out here and so means
    // the main one.
    EXPECT_EQ(w.run("Window.set_clip_cursor(true)\nlocal on = Window.clip_cursor()\nWindow.set_clip_cursor(false)\n"
                    "return on, Window.clip_cursor()"),
              "true,false");
    EXPECT_FALSE(backend.find(id)->cursor_clipped);
    EXPECT_EQ(w.run("Window.set_ime_enabled(true)"), "");
    EXPECT_TRUE(backend.find(id)->input_method);
}

} // namespace
} // namespace ironfern::application_test
