// The SDL backend under SDL's dummy video driver: real SDL windows without a display, driven by events pushed into
// SDL's queue. With Xvfb and xdotool installed, one test also sends real X input to a real window.
#include "platform/window/sdl_window_backend.h"

#include "foundation/log.h"
#include "platform/crash/fatal_message_box.h"

#include "platform/window/resize_debouncer.h"
#include "support/manual_clock.h"
#include "support/test_allocator.h"
#include "support/xvfb_server.h"

#include <SDL.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

// SDL's X11 driver opens D-Bus, which keeps a block until SDL_Quit; the backend only quits its video subsystem
// because other parts of the engine may still be using SDL.
extern "C" const char *__lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ironfern {
namespace sdl_window_backend_test {

// Pumps once, then empties the queue. Passing 0 to take_event asks for events of any window, in
// the order they were queued.
std::vector<WindowEvent> drain(WindowBackend &backend)
{
    backend.pump_events();
    std::vector<WindowEvent> events;
    WindowEvent e;
    while (backend.take_event(0, e))
        events.push_back(e);
    return events;
}

// Each test gets its own backend on the dummy driver with one 320x240 window. Tests push SDL
// events or call the backend, then look at what drain returns.
class SdlWindowBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_backend = create_sdl_window_backend(m_allocator, "dummy");
        ASSERT_NE(m_backend, nullptr);
        WindowDesc desc;
        desc.title = "sdl test";
        desc.rect = {10, 20, 320, 240};
        m_window = m_backend->create_window(desc);
        ASSERT_NE(m_window, 0u);
        drain(*m_backend); // whatever SDL says about the new window
    }
    // The backend came from m_allocator and goes back to it here, while that member is still
    // alive.
    void TearDown() override { m_allocator.make_delete(m_backend); }

    // Queues a key event as SDL would; the backend sees it at the next pump. The modifiers travel
    // inside the event, so no modifier key has to be pressed first.
    void push_key(bool down, SDL_Scancode scancode, SDL_Keycode sym, Uint16 mod = 0, bool repeat = false)
    {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        // The window handle doubles as SDL's window ID, which is what ties the event to this
        // window.
        e.key.windowID = u32(m_window);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.scancode = scancode;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        // SDL_PushEvent returns 1 only when the event was queued; 0 means a filter dropped it, and
        // a negative value is an error.
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    // What data1 and data2 hold depends on the kind: a position for MOVED, a width and height for
    // SIZE_CHANGED, nothing for focus and close.
    void push_window_event(Uint8 kind, i32 data1 = 0, i32 data2 = 0)
    {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = u32(m_window);
        e.window.event = kind;
        e.window.data1 = data1;
        e.window.data2 = data2;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }

    test::TestAllocator m_allocator{"sdl_backend_test"};
    WindowBackend *m_backend = nullptr;
    NativeWindow m_window = 0;
};

// The fixture has already created a backend here, so a null presenter is the dummy driver's answer
// and not just the state before start-up.
TEST_F(SdlWindowBackendTest, NoDisplayMeansNoFatalErrorBoxThatCouldWaitForEver)
{
    EXPECT_EQ(fatal_message_box_presenter(), nullptr) << "the dummy driver shows nothing a user could close";
}

TEST_F(SdlWindowBackendTest, RealWindowOpensReportsItsRectAndCloses)
{
    WindowRect r;
    ASSERT_TRUE(m_backend->window_rect(m_window, r));
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    m_backend->set_window_rect(m_window, {0, 0, 640, 480});
    ASSERT_TRUE(m_backend->window_rect(m_window, r));
    EXPECT_EQ(r.width, 640);
    m_backend->set_title(m_window, "renamed");
    // Asks SDL itself, which shows that the title reached the real window.
    EXPECT_STREQ(SDL_GetWindowTitle(SDL_GetWindowFromID(u32(m_window))), "renamed");
    m_backend->destroy_window(m_window);
    // The old handle is refused rather than answered with the last known rect, and SDL no longer
    // knows the ID either.
    EXPECT_FALSE(m_backend->window_rect(m_window, r));
    EXPECT_EQ(SDL_GetWindowFromID(u32(m_window)), nullptr);
}

// Six pushes become eight events, because the Backspace press and Escape each add a character
// right after their key. The order matters, as the checks go by index.
TEST_F(SdlWindowBackendTest, KeysArriveWithWindowsNumbersAndControlCharacters)
{
    push_key(true, SDL_SCANCODE_A, SDLK_a);
    push_key(true, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, 0, true);
    push_key(false, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
    push_key(true, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT); // Alt+Enter: no character
    push_key(true, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, KMOD_LCTRL);
    push_key(true, SDL_SCANCODE_RCTRL, SDLK_RCTRL, KMOD_RCTRL);
    std::vector<WindowEvent> events = drain(*m_backend);

    struct Expected {
        WindowEventKind kind;
        u32 number; // virtual key or character
    };
    const Expected expected[] = {
        {WindowEventKind::KeyDown, 'A'},    // a letter makes no character here: text input does that
        {WindowEventKind::KeyDown, 0x08},   // Backspace, repeated
        {WindowEventKind::Character, 8},    // ... and its character
        {WindowEventKind::KeyUp, 0x08},     // no character on release
        {WindowEventKind::KeyDown, 0x0d},   // Alt+Enter
        {WindowEventKind::KeyDown, 0x1b},   // Control+Escape
        {WindowEventKind::Character, 27},   // Control does not suppress it
        {WindowEventKind::KeyDown, 0x11},   // right Control
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, expected[i].kind) << i;
        // A character event carries its number in `character`, a key event in `virtual_key`, so
        // the kind picks the field to compare.
        EXPECT_EQ(events[i].kind == WindowEventKind::Character ? events[i].character : events[i].virtual_key,
                  expected[i].number)
            << i;
        EXPECT_EQ(events[i].window, m_window);
    }
    EXPECT_EQ(events[0].scan_code, 0x1e);
    EXPECT_TRUE(events[1].repeat);
    EXPECT_TRUE(events[4].alt_held);
    // Alt must not leak into the Control flag: the event carried only KMOD_LALT.
    EXPECT_FALSE(events[4].control_held);
    EXPECT_TRUE(events[7].extended);
}

TEST_F(SdlWindowBackendTest, TextBecomesUtf16Units)
{
    // One SDL text event holds a whole UTF-8 string and is split into one character event per
    // UTF-16 unit, so four characters give five events. The last one, U+1F600, needs a surrogate
    // pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving
    // 0xD83D and 0xDE00.
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = u32(m_window);
    // "aé€😀": 1-, 2-, 3- and 4-byte characters.
    std::snprintf(e.text.text, sizeof(e.text.text), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    std::vector<WindowEvent> events = drain(*m_backend);
    const u32 expected[] = {'a', 0xe9, 0x20ac, 0xd83d, 0xde00};
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, WindowEventKind::Character);
        EXPECT_EQ(events[i].character, expected[i]) << i;
    }
}

TEST_F(SdlWindowBackendTest, MouseButtonsWheelAndMotion)
{
    // Pairs what SDL reports with the expected event. SDL numbers its buttons left, middle, right
    // from 1, whereas the events use 0 for left, 1 for right and 2 for middle, so the mapping is
    // not a plain subtraction.
    struct Click {
        Uint8 sdl_button;
        Uint8 clicks;
        u32 button;
        bool double_click;
    };
    const Click clicks[] = {
        {SDL_BUTTON_LEFT, 1, 0, false},   // single click
        {SDL_BUTTON_LEFT, 2, 0, true},    // second click of a pair
        {SDL_BUTTON_LEFT, 3, 0, false},   // a third click starts a new pair, as on Windows
        {SDL_BUTTON_RIGHT, 2, 1, true},   // right is 1
        {SDL_BUTTON_MIDDLE, 1, 2, false}, // middle is 2
        {SDL_BUTTON_X1, 1, 3, false},     // extra buttons 3 and 4
        {SDL_BUTTON_X2, 2, 4, true},
    };
    // Everything is pushed before a single drain, so the results come back in table order,
    // followed by two wheel events and the motion.
    for (const Click &c : clicks) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.windowID = u32(m_window);
        e.button.button = c.sdl_button;
        e.button.clicks = c.clicks;
        e.button.state = SDL_PRESSED;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    // The integer `x` stays 0 while preciseX is 0.5, so a sideways result can only come from the
    // precise value.
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = u32(m_window);
    wheel.wheel.y = -2;
    wheel.wheel.preciseY = -2.0f;
    wheel.wheel.preciseX = 0.5f;
    wheel.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    ASSERT_EQ(SDL_PushEvent(&wheel), 1);
    // The same event again with only the direction changed, so a difference in the results comes
    // from the flip alone.
    wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    ASSERT_EQ(SDL_PushEvent(&wheel), 1);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.windowID = u32(m_window);
    motion.motion.x = 30;
    motion.motion.y = 40;
    motion.motion.xrel = -3;
    motion.motion.yrel = 4;
    ASSERT_EQ(SDL_PushEvent(&motion), 1);

    std::vector<WindowEvent> events = drain(*m_backend);
    ASSERT_EQ(events.size(), std::size(clicks) + 3);
    for (size_t i = 0; i < std::size(clicks); ++i) {
        EXPECT_EQ(events[i].kind, WindowEventKind::ButtonDown);
        EXPECT_EQ(events[i].button, clicks[i].button) << i;
        EXPECT_EQ(events[i].double_click, clicks[i].double_click) << i;
    }
    const WindowEvent &w = events[std::size(clicks)];
    EXPECT_EQ(w.kind, WindowEventKind::Wheel);
    // A notch counts 120, as on Windows: -2 * 120 = -240, and half a notch sideways gives 60.
    EXPECT_EQ(w.wheel_y, -240);
    EXPECT_EQ(w.wheel_x, 60);
    const WindowEvent &flipped = events[std::size(clicks) + 1];
    EXPECT_EQ(flipped.wheel_y, 240) << "a flipped wheel is turned back to the usual direction";
    const WindowEvent &m = events[std::size(clicks) + 2];
    EXPECT_EQ(m.kind, WindowEventKind::MouseMove);
    EXPECT_EQ(m.x, 30);
    EXPECT_EQ(m.y, 40);
    // The relative motion comes from the event's own xrel and yrel, not from a difference between
    // positions.
    EXPECT_EQ(m.dx, -3.0f);
    EXPECT_EQ(m.dy, 4.0f);
}

// The manual clock stands still unless it is advanced, so however slowly the test runs, a drag
// cannot end by itself.
TEST_F(SdlWindowBackendTest, FocusMoveCloseAndADebouncedDrag)
{
    test::ScopedManualClock clock;
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    push_window_event(SDL_WINDOWEVENT_MOVED, 5, 6);
    push_window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 400, 300);
    push_window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 410, 310);
    std::vector<WindowEvent> events = drain(*m_backend);
    // Four pushes, five events: the first size change also opens a drag, and the second joins the
    // drag already open.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, WindowEventKind::FocusLost);
    // Focus is tracked from the events, and 0 means that none of the backend's windows has it.
    EXPECT_EQ(m_backend->focused_window(), 0u);
    EXPECT_EQ(events[1].kind, WindowEventKind::Moved);
    EXPECT_EQ(events[1].x, 5);
    EXPECT_EQ(events[2].kind, WindowEventKind::SizeMoveBegin);
    EXPECT_EQ(events[3].kind, WindowEventKind::Size);
    EXPECT_EQ(events[4].kind, WindowEventKind::Size);
    EXPECT_EQ(events[4].width, 410);

    // The drag stays open while sizes keep coming, and ends after a quiet spell.
    clock.advance_microseconds((ResizeDebouncer::SIZE_QUIET_MILLISECONDS - 1) * 1000);
    // Arrives a millisecond before the drag would have ended and starts the quiet time over.
    push_window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 420, 320);
    events = drain(*m_backend);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, WindowEventKind::Size);
    clock.advance_microseconds((ResizeDebouncer::SIZE_QUIET_MILLISECONDS - 1) * 1000);
    // Nearly two quiet times have passed since the first sizes but less than one since the last,
    // so the drag is still open.
    EXPECT_TRUE(drain(*m_backend).empty());
    clock.advance_microseconds(1000);
    // Nothing was pushed this time: the pump itself notices that the quiet time is over and queues
    // the end.
    events = drain(*m_backend);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, WindowEventKind::SizeMoveEnd);

    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    push_window_event(SDL_WINDOWEVENT_CLOSE);
    events = drain(*m_backend);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, WindowEventKind::FocusGained);
    EXPECT_EQ(m_backend->focused_window(), m_window);
    EXPECT_EQ(events[1].kind, WindowEventKind::CloseRequested);
}

// The render device's view of the window: size, visibility, modes, fullscreen and frames shown through a texture.
TEST_F(SdlWindowBackendTest, PresentBridgeFollowsTheWindowAndShowsFrames)
{
    // These calls run on the thread that started SDL, so each takes effect at once and can be
    // checked without a pump in between.
    WindowPresentBridge *bridge = m_backend->present_bridge();
    ASSERT_NE(bridge, nullptr);
    SDL_Window *window = SDL_GetWindowFromID(u32(m_window));
    u32 width = 0, height = 0;
    ASSERT_TRUE(bridge->client_size(m_window, width, height));
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    ASSERT_TRUE(bridge->resize_client(m_window, 400, 300));
    ASSERT_TRUE(bridge->client_size(m_window, width, height));
    EXPECT_EQ(width, 400u);
    EXPECT_EQ(height, 300u);
    // An unknown window is refused. The handle is made up by adding to the valid one.
    EXPECT_FALSE(bridge->client_size(m_window + 100, width, height));

    ASSERT_GE(bridge->display_mode_count(0), 1u);
    DisplayModeInfo mode;
    ASSERT_TRUE(bridge->display_mode(0, 0, mode));
    EXPECT_GT(mode.width, 0);
    // Modes are numbered from 0, so the count itself is the first index out of range.
    EXPECT_FALSE(bridge->display_mode(0, bridge->display_mode_count(0), mode));

    // Hiding and showing go straight to SDL, and the bridge must give the new answer without a
    // pump.
    EXPECT_FALSE(bridge->occluded(m_window));
    SDL_HideWindow(window);
    EXPECT_TRUE(bridge->occluded(m_window));
    SDL_ShowWindow(window);
    EXPECT_FALSE(bridge->occluded(m_window));

    ASSERT_TRUE(bridge->set_fullscreen(m_window, true, 0));
    EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
    ASSERT_TRUE(bridge->set_fullscreen(m_window, false, 0));
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
    // There is no display 99, so the request fails.
    EXPECT_FALSE(bridge->set_fullscreen(m_window, true, 99));

    // Two rows of 8 bytes, each holding two pixels of 4 bytes.
    const u8 pixels[2 * 8] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 9};
    // The arguments after the pixels are width, height and bytes per row. Two pixels need 2 * 4 =
    // 8 bytes, so 8 is just enough here and 4 is refused below.
    EXPECT_TRUE(bridge->show_pixels(m_window, pixels, 2, 2, 8, false));
    EXPECT_TRUE(bridge->show_pixels(m_window, pixels, 1, 2, 8, true)); // a new size, a new texture
    EXPECT_FALSE(bridge->show_pixels(m_window, pixels, 2, 2, 4, false)) << "rows shorter than the width";
    EXPECT_FALSE(bridge->show_pixels(m_window + 100, pixels, 2, 2, 8, false));
}

// From another thread (the render device's) the bridge makes no SDL call: it answers from what the last pump saw,
// and resizes, fullscreen and frames wait for the next pump on the thread that started SDL.
TEST_F(SdlWindowBackendTest, PresentBridgeFromAnotherThreadWaitsForThePump)
{
    WindowPresentBridge *bridge = m_backend->present_bridge();
    SDL_Window *window = SDL_GetWindowFromID(u32(m_window));
    const u8 pixels[2 * 8] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 9};
    // Runs the work on a new thread and joins it before returning. The steps therefore never
    // overlap, and the test is about which thread calls, not about races.
    auto on_other_thread = [](auto work) {
        std::thread thread(work);
        thread.join();
    };
    on_other_thread([&] {
        u32 width = 0, height = 0;
        EXPECT_TRUE(bridge->client_size(m_window, width, height));
        EXPECT_EQ(width, 320u);
        EXPECT_EQ(height, 240u);
        EXPECT_FALSE(bridge->client_size(m_window + 100, width, height));
        EXPECT_FALSE(bridge->occluded(m_window));
        ASSERT_GE(bridge->display_count(), 1u);
        DisplayModeInfo mode;
        EXPECT_TRUE(bridge->display_mode(0, 0, mode));
        EXPECT_GT(mode.width, 0);
        EXPECT_FALSE(bridge->display_mode(0, bridge->display_mode_count(0), mode));
        // True here means that the request was accepted, not that it was carried out; the window
        // keeps its size until the pump.
        EXPECT_TRUE(bridge->resize_client(m_window, 400, 300));
        // Requests that cannot work are refused at once instead of being queued to fail later: an
        // unknown window, an unknown display, rows that are too short.
        EXPECT_FALSE(bridge->resize_client(m_window + 100, 400, 300));
        EXPECT_FALSE(bridge->set_fullscreen(m_window, true, 99));
        EXPECT_TRUE(bridge->show_pixels(m_window, pixels, 2, 2, 8, false));
        EXPECT_FALSE(bridge->show_pixels(m_window, pixels, 2, 2, 4, false)) << "rows shorter than the width";
    });
    int width = 0, height = 0;
    // Read from SDL directly, because the bridge could answer with a remembered size.
    SDL_GetWindowSize(window, &width, &height);
    EXPECT_EQ(width, 320) << "nothing happens before the pump";
    EXPECT_EQ(SDL_GetRenderer(window), nullptr) << "no frame is shown before the pump";

    // One pump carries out both waiting requests, the resize and the frame, and refreshes the
    // sizes that other threads are told.
    m_backend->pump_events();
    SDL_GetWindowSize(window, &width, &height);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    EXPECT_NE(SDL_GetRenderer(window), nullptr) << "the pump showed the frame";
    on_other_thread([&] {
        u32 seen_width = 0, seen_height = 0;
        EXPECT_TRUE(bridge->client_size(m_window, seen_width, seen_height));
        EXPECT_EQ(seen_width, 400u) << "the pump refreshed what other threads see";
        EXPECT_TRUE(bridge->set_fullscreen(m_window, true, 0));
    });
    // Checked before the pump, to show that the accepted request has not touched the window yet.
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
    m_backend->pump_events();
    EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
    SDL_HideWindow(window);
    // Another thread sees the hidden window only after this pump, since it is answered from what
    // the pump last saw.
    m_backend->pump_events();
    on_other_thread([&] { EXPECT_TRUE(bridge->occluded(m_window)); });
    m_backend->destroy_window(m_window);
    // No pump lies between the destruction and this call: a destroyed window has to be refused by
    // other threads straight away.
    on_other_thread([&] { EXPECT_FALSE(bridge->show_pixels(m_window, pixels, 2, 2, 8, false)); });
    m_window = 0;
}

TEST_F(SdlWindowBackendTest, EventsOfOneWindowCanBeTakenAheadOfOthers)
{
    WindowDesc desc;
    desc.title = "second";
    desc.rect = {0, 0, 100, 100};
    NativeWindow second = m_backend->create_window(desc);
    ASSERT_NE(second, 0u);
    // Clears the events of the second window's creation, which would otherwise mix with the two
    // pushed below.
    drain(*m_backend);
    // Queued ahead of the second window's event, so taking that one first means passing over this
    // one.
    push_window_event(SDL_WINDOWEVENT_CLOSE); // first window
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = u32(second);
    e.window.event = SDL_WINDOWEVENT_MOVED;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    m_backend->pump_events();
    WindowEvent taken;
    ASSERT_TRUE(m_backend->take_event(second, taken));
    EXPECT_EQ(taken.kind, WindowEventKind::Moved);
    // Asking for one window must not fall back to another's events, even though one is still
    // queued.
    EXPECT_FALSE(m_backend->take_event(second, taken));
    ASSERT_TRUE(m_backend->take_event(0, taken)) << "the first window's event stays queued";
    EXPECT_EQ(taken.kind, WindowEventKind::CloseRequested);
}

// ---------------------------------------------------------------------------------------------------------------
// Real X input: Xvfb as the display, xdotool as the user.
// ---------------------------------------------------------------------------------------------------------------

using test::on_path;
using test::XvfbServer;

// Does not use the fixture, which would start SDL on the dummy driver; this test needs the x11
// one.
TEST(SdlWindowBackendX11, RealKeyAndMouseInputFromXdotool)
{
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are not installed: no X server to send real input through";
    XvfbServer server;
    std::string reason;
    if (!server.start(reason))
        GTEST_SKIP() << reason;
    // Set before the backend starts SDL's x11 driver. The xdotool commands inherit it too and so
    // act on the same server.
    setenv("DISPLAY", server.display().c_str(), 1);

    test::TestAllocator allocator("x11_test");
    WindowBackend *backend = create_sdl_window_backend(allocator, "x11");
    ASSERT_NE(backend, nullptr);
    EXPECT_NE(fatal_message_box_presenter(), nullptr) << "a real display shows fatal errors in a box";
    WindowDesc desc;
    desc.title = "ironfern xdotool test";
    // Placed at the screen's origin, so the pointer position (50, 60) used below falls inside it.
    desc.rect = {0, 0, 200, 150};
    NativeWindow window = backend->create_window(desc);
    ASSERT_NE(window, 0u);

    // Collects events across all pumps. Input from X arrives spread over time, so the checks look
    // at the whole list and not at a single drain.
    std::vector<WindowEvent> seen;
    // Pumps about every 10 ms until the condition holds or the time is up, and returns which of
    // the two happened. The condition is checked after each drain, so it sees the newest events.
    auto pump_until = [&](auto condition, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (const WindowEvent &e : drain(*backend))
                seen.push_back(e);
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // The number is compared with the field that fits the kind: virtual key, character or button.
    // Other kinds never match.
    auto has = [&](WindowEventKind kind, u32 number) {
        for (const WindowEvent &e : seen) {
            if (e.kind != kind)
                continue;
            if ((kind == WindowEventKind::KeyDown && e.virtual_key == number) ||
                (kind == WindowEventKind::Character && e.character == number) ||
                (kind == WindowEventKind::ButtonDown && e.button == number))
                return true;
        }
        return false;
    };
    // Let the window be mapped (SDL reports the focus X gives it then), then give it the keyboard focus the way
    // the engine does.
    pump_until([&] { return !seen.empty(); }, 2);
    backend->focus_window(window);
    // X button 3 is the right one, which arrives as button 1. The key `a` must give both a key
    // event and a character, and BackSpace gives character 8.
    ASSERT_EQ(std::system("xdotool mousemove 50 60 click 3 key a key BackSpace"), 0);
    EXPECT_TRUE(pump_until([&] {
        return has(WindowEventKind::ButtonDown, 1) && has(WindowEventKind::KeyDown, 'A') &&
               has(WindowEventKind::Character, 'a') && has(WindowEventKind::Character, 8);
    }, 20)) << "events seen: " << seen.size();
    // The scan code has to be right for a key that came through the X server as well, not just for
    // the pushed events.
    for (const WindowEvent &e : seen) {
        if (e.kind == WindowEventKind::KeyDown && e.virtual_key == 'A') {
            EXPECT_EQ(e.scan_code, 0x1e);
        }
    }
    allocator.make_delete(backend);
    EXPECT_EQ(fatal_message_box_presenter(), nullptr) << "the box goes with the backend that put it up";
}

TEST(SdlWindowBackendX11, AFatalErrorShowsABoxThatTheUserCloses)
{
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are not installed: no X server to show a box on";
    XvfbServer server;
    std::string reason;
    if (!server.start(reason))
        GTEST_SKIP() << reason;
    setenv("DISPLAY", server.display().c_str(), 1);

    test::TestAllocator allocator("x11_box_test");
    WindowBackend *backend = create_sdl_window_backend(allocator, "x11");
    ASSERT_NE(backend, nullptr);
    // Gathers the error lines logged while the box is up. The mutex is there because the sink can
    // be called from whichever thread logs.
    struct Errors {
        std::mutex mutex;
        std::vector<std::string> lines;
        // The sink is a plain function, so the object comes back through the `user` pointer it was
        // registered with.
        static void record(LogLevel level, const char *category, const char *text, void *user)
        {
            auto &self = *static_cast<Errors *>(user);
            std::lock_guard<std::mutex> lock(self.mutex);
            if (level == LogLevel::Error)
                self.lines.push_back(std::string(category) + ": " + text);
        }
    } errors;
    set_log_sink(&Errors::record, &errors);

    // The box stands until the user closes it. SDL centres it across the 640x480 screen and puts it a third of the
    // way down, its one button below the text, so clicks walk down the middle until one lands on the button.
    // Clicks on the bare screen do nothing.
    // The user is a thread of its own; the box is shown on the main thread and returns once it is closed. A box
    // no click closes ends the X server, so the test fails instead of waiting for ever.
    std::atomic<bool> closed{false};
    // Up to 40 sweeps, each clicking every 5 pixels from y 100 to 395, which is 60 clicks.
    // `closed` is looked at before each click, so the sweep stops soon after the box has gone.
    std::thread user([&] {
        for (int attempt = 0; attempt < 40 && !closed; ++attempt) {
            for (int y = 100; y < 400 && !closed; y += 5) {
                std::string click = "xdotool mousemove 320 " + std::to_string(y) + " click 1";
                if (std::system(click.c_str()) != 0)
                    break;
            }
            // A pause between sweeps gives the box time to appear if the first clicks came too
            // early.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!closed)
            server.stop();
    });
    show_fatal_message_box("Fatal Error!", "Corrupt game data.");
    // Must come before the join: the thread would otherwise keep clicking through all its sweeps
    // and then stop the server.
    closed = true;
    user.join();
    // The sink is removed before `errors` goes out of scope, and with the clicking thread joined
    // the list can be read below without the lock.
    set_log_sink(nullptr, nullptr);
    // An error logged while showing the box fails the test. `errors.lines[0]` is evaluated only on
    // failure, when the list has at least one line.
    EXPECT_TRUE(errors.lines.empty()) << errors.lines[0];
    allocator.make_delete(backend);
}

} // namespace sdl_window_backend_test
} // namespace ironfern
