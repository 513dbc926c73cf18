// Window over the headless window system: events are posted the way the SDL backend posts them, and a recorder
// registered in every callback list writes one line per call, so order and arguments are checked together.
#include "application/window.h"

#include "foundation/memory.h"
#include "platform/window/headless_window_backend.h"
#include "platform/window/sdl_window_backend.h"
#include "support/test_allocator.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace window_test {

// Drives a Window with posted WindowEvents and compares the text its callback lists produce with
// the lines expected. The fixture installs a headless backend, creates an 800 by 600 client area
// at (100, 50) and registers one recorder; run() queues events, pumps the window once and returns
// what was called. Effects that make no callback are read from the window's getters or from the
// backend's own record of it. The tests after the fixture's take a callback list alone, the static
// keystroke switches, a window without a backend and a window on SDL. The backend is set globally,
// so whoever installs one must take it out again.
struct Recorder {
    std::vector<std::string> calls;
    // The format attribute counts the hidden this pointer as argument 1, hence 2 for the format
    // and 3 for the first value. With it the compiler checks the arguments of each handler below.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf cuts a line at 159 characters and still terminates it, so an overlong line
        // would fail a comparison rather than overrun the buffer.
        char line[160];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        calls.emplace_back(line);
    }
    // The lists hand back the user pointer they were given in register_all, which is a Recorder,
    // so the cast restores the exact type.
    static Recorder &of(void *user) { return *static_cast<Recorder *>(user); }

    // The handlers are static because the lists take plain function pointers with a separate user
    // pointer; each signature has to match its list's function type.
    static void on_char(void *u, u32 c) { of(u).add("char %u", c); }
    // Codes print in hexadecimal with a 0x prefix and flags as 0 or 1, so the key A with scan code
    // 0x1e, not repeated, reads "key_down 0x41 1 0x1e 0 0".
    static void on_key_down(void *u, u32 vk, u16 repeat, u8 scan, bool extended, bool previously_down)
    {
        of(u).add("key_down %#x %u %#x %d %d", vk, repeat, scan, extended, previously_down);
    }
    static void on_key_up(void *u, u32 vk, u8 scan, bool extended) { of(u).add("key_up %#x %#x %d", vk, scan, extended); }
    static void on_button_down(void *u, u32 b) { of(u).add("button_down %u", b); }
    static void on_button_up(void *u, u32 b) { of(u).add("button_up %u", b); }
    // %g drops the decimals of whole numbers, so the expected lines say 2 and not 2.000000.
    static void on_raw(void *u, const Vector3 *m) { of(u).add("raw_mouse %g %g %g", m->x, m->y, m->z); }
    static void on_wheel(void *u, const Vector3 *m) { of(u).add("wheel %g %g %g", m->x, m->y, m->z); }
    static void on_move(void *u, i32 x, i32 y) { of(u).add("mouse_move %d %d", x, y); }
    static void on_activate(void *u, bool a) { of(u).add("activate %d", a); }
    // The Window pointer is left out of the line, since its value differs from run to run and
    // could not stand in an expected string.
    static void on_resize(void *u, Window *, i32 x, i32 y, i32 w, i32 h) { of(u).add("resize %d %d %d %d", x, y, w, h); }
    static void on_alt_enter(void *u, Window *) { of(u).add("alt_enter"); }
    static void on_pressure(void *u, f32 p) { of(u).add("pen_pressure %g", p); }
    static void on_proximity(void *u, bool n) { of(u).add("pen_proximity %d", n); }
    static void on_set_focus(void *u) { of(u).add("set_focus"); }

    // One recorder serves all these lists, so calls from different lists land in one vector in the
    // order they happened. The lists are given its address: it must stay in place and alive while
    // the window can still call it.
    void register_all(Window &w)
    {
        w.char_callbacks().add(on_char, this);
        w.key_down_callbacks().add(on_key_down, this);
        w.key_up_callbacks().add(on_key_up, this);
        w.button_down_callbacks().add(on_button_down, this);
        w.button_up_callbacks().add(on_button_up, this);
        w.raw_mouse_callbacks().add(on_raw, this);
        w.wheel_callbacks().add(on_wheel, this);
        w.mouse_move_callbacks().add(on_move, this);
        w.activate_callbacks().add(on_activate, this);
        w.resize_callbacks().add(on_resize, this);
        w.alt_enter_callbacks().add(on_alt_enter, this);
        w.pen_pressure_callbacks().add(on_pressure, this);
        w.pen_proximity_callbacks().add(on_proximity, this);
        w.set_focus_callbacks().add(on_set_focus, this);
    }
};

class WindowTest : public ::testing::Test {
protected:
    // The backend has to be set before create(), which needs one to succeed. If the assertion
    // fails, GoogleTest skips the test body but still runs TearDown.
    void SetUp() override
    {
        set_window_backend(&m_backend);
        ASSERT_TRUE(m_window.create("game", 100, 50, 800, 600, false, 0));
        m_recorder.register_all(m_window);
    }
    void TearDown() override
    {
        // The native window is closed while its backend is still installed. The Window object
        // itself is a member and is destroyed later, when no backend is set any more.
        m_window.destroy_native();
        set_window_backend(nullptr);
    }

    // Stamps the event with the window's handle, which is what addresses it to m_window; this
    // works only once create() has succeeded.
    WindowEvent event(WindowEventKind kind)
    {
        WindowEvent e;
        e.kind = kind;
        e.window = m_window.hwnd();
        return e;
    }
    // Leaves the repeat and held-modifier flags at their defaults; a test that needs them sets
    // them on the returned event. The extended flag tells the right Control or Alt from the left
    // one.
    WindowEvent key(WindowEventKind kind, u32 vk, u8 scan, bool extended = false)
    {
        WindowEvent e = event(kind);
        e.virtual_key = vk;
        e.scan_code = scan;
        e.extended = extended;
        return e;
    }
    // Posts the whole sequence before the single update(), so all of it is waiting when the pump
    // starts. State such as a drag in progress carries over from one run to the next. The result
    // is a copy, which later runs leave alone.
    std::vector<std::string> run(std::initializer_list<WindowEvent> events)
    {
        for (const WindowEvent &e : events)
            m_backend.post_event(e);
        // Whatever was recorded since the last run, for example by a direct trigger_resize(), is
        // dropped here, so the result holds this pump's calls alone.
        m_recorder.calls.clear();
        m_window.update();
        return m_recorder.calls;
    }

    // The backend is built on the allocator, so the allocator is declared first and destroyed
    // last; the window comes after both.
    test::TestAllocator m_allocator{"window_test"};
    HeadlessWindowBackend m_backend{m_allocator};
    Window m_window{true, true, false, true};
    Recorder m_recorder;
};

using Calls = std::vector<std::string>;

TEST_F(WindowTest, CreationPlacesTheClientAreaAndCentresOffScreenCorners)
{
    const HeadlessWindow *record = m_backend.find(m_window.hwnd());
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->title, "game");
    EXPECT_EQ(record->rect.x, 100);
    EXPECT_EQ(record->rect.width, 800);
    EXPECT_TRUE(record->bordered);
    EXPECT_TRUE(record->resizable);
    EXPECT_FALSE(record->input_method) << "a new window starts with the input method detached";
    EXPECT_FALSE(record->cursor_visible);
    EXPECT_EQ(Window::first_window(), &m_window);

    // A corner of -1, -1 asks for centring. On the headless screen of 1920 by 1080, a 1280 by 720
    // window lands at (320, 180).
    Window centred(false, true, false, false);
    ASSERT_TRUE(centred.create("centred", -1, -1, 1280, 720, false, WINDOW_STYLE_POPUP_WINDOW));
    i32 x, y, w, h;
    centred.rect(x, y, w, h);
    EXPECT_EQ(x, (1920 - 1280) / 2);
    EXPECT_EQ(y, (1080 - 720) / 2);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_FALSE(m_backend.find(centred.hwnd())->bordered);
    EXPECT_FALSE(m_backend.find(centred.hwnd())->resizable) << "a popup window has no sizing frame";
    // Windows are chained, and the second one follows the fixture's.
    EXPECT_EQ(m_window.next_window(), &centred);
}

TEST_F(WindowTest, KeysCharactersAndTheAltRules)
{
    // Held modifiers travel as flags on each event, so the test sets alt_held by hand, on the
    // press of Alt itself as well.
    WindowEvent alt_enter = key(WindowEventKind::KeyDown, 0x0d, 0x1c);
    alt_enter.alt_held = true;
    WindowEvent alt_down = key(WindowEventKind::KeyDown, 0x12, 0x38);
    alt_down.alt_held = true;
    WindowEvent alt_x = key(WindowEventKind::KeyDown, 'X', 0x2d);
    alt_x.alt_held = true;
    // A copy of alt_enter, so Alt stays held; the added Control flag alone turns the "alt_enter"
    // line into an ordinary key_down of 0xd.
    WindowEvent ctrl_alt_enter = alt_enter;
    ctrl_alt_enter.control_held = true;
    WindowEvent repeat = key(WindowEventKind::KeyDown, 'A', 0x1e);
    repeat.repeat = true;
    WindowEvent character = event(WindowEventKind::Character);
    character.character = 0xe9;

    // Nine events give nine lines. The right Control press comes last with no right Alt behind it;
    // the AltGr test covers a Control press that has one.
    Calls calls = run({key(WindowEventKind::KeyDown, 'A', 0x1e), repeat, character,
                       key(WindowEventKind::KeyUp, 'A', 0x1e), alt_down, alt_enter, alt_x, ctrl_alt_enter,
                       key(WindowEventKind::KeyDown, 0x11, 0x1d, true)});
    const Calls expected = {
        "key_down 0x41 1 0x1e 0 0",  // plain key, repeat count 1
        "key_down 0x41 1 0x1e 0 1",  // auto-repeat: previously down
        "char 233",                  // characters always reach the list
        "key_up 0x41 0x1e 0",        //
        "key_down 0x12 1 0x38 0 0",  // Alt itself is a key like others
        "alt_enter",                 // Alt+Enter: alt_enter only, no key_down
        "key_down 0x58 1 0x2d 0 0",  // Alt+X: an ordinary key
        "key_down 0xd 1 0x1c 0 0",   // Control+Alt+Enter is not a system key
        "key_down 0x11 1 0x1d 1 0",  // right Control alone is delivered
    };
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(m_window.is_closing());
}

TEST_F(WindowTest, AltF4OnlySetsClosingAndAClosingWindowHearsNothing)
{
    WindowEvent alt_f4 = key(WindowEventKind::KeyDown, 0x73, 0x3e);
    alt_f4.alt_held = true;
    // The A key waits in the same pump behind Alt+F4 and is still not heard: once closing is set,
    // the events after it reach no callback.
    EXPECT_EQ(run({alt_f4, key(WindowEventKind::KeyDown, 'A', 0x1e)}), Calls{});
    EXPECT_TRUE(m_window.is_closing());
    EXPECT_NE(m_backend.find(m_window.hwnd()), nullptr) << "the window stays open until the Application destroys it";
}

TEST_F(WindowTest, CloseRequestSetsClosing)
{
    run({event(WindowEventKind::CloseRequested)});
    EXPECT_TRUE(m_window.is_closing());
}

TEST_F(WindowTest, AltGrArrivesAsAltAlone)
{
    // Windows reports AltGr as a left Control press followed by an extended Alt. Whether the
    // Control press counts depends on the event after it, so both are posted in one run. Of the
    // seven events five are heard: the first Control press and its release vanish, while the later
    // press, followed by the left Alt, is kept.
    Calls calls = run({key(WindowEventKind::KeyDown, 0x11, 0x1d), key(WindowEventKind::KeyDown, 0x12, 0x38, true),
                       key(WindowEventKind::KeyDown, 'Q', 0x10), key(WindowEventKind::KeyUp, 0x11, 0x1d),
                       key(WindowEventKind::KeyUp, 0x12, 0x38, true),
                       // Control followed by the left Alt is a real Control press.
                       key(WindowEventKind::KeyDown, 0x11, 0x1d), key(WindowEventKind::KeyDown, 0x12, 0x38)});
    const Calls expected = {
        "key_down 0x12 1 0x38 1 0", "key_down 0x51 1 0x10 0 0", "key_up 0x12 0x38 1",
        "key_down 0x11 1 0x1d 0 0", "key_down 0x12 1 0x38 0 0",
    };
    EXPECT_EQ(calls, expected);
    // The comparison above already implies this; the loop spells out the rule that a swallowed
    // press takes its release with it, although other events came between them.
    for (const std::string &c : calls)
        EXPECT_EQ(c.find("key_up 0x11"), std::string::npos);
}

TEST_F(WindowTest, MouseEventsWithFlippedYNotchesAndDoubleClicks)
{
    // The position is flipped, the motion is not: y = 0 in a window 600 high is reported as 600 -
    // 1 - 0 = 599, while dy = -1 stays -1.
    WindowEvent move = event(WindowEventKind::MouseMove);
    move.x = 10;
    move.y = 0;
    move.dx = 2;
    move.dy = -1;
    // One notch is 120 units, so -240 becomes -2 and 120 becomes 1. A single event with both axes
    // gives two calls, the vertical one in y and the horizontal one in x.
    WindowEvent wheel = event(WindowEventKind::Wheel);
    wheel.wheel_y = -240;
    wheel.wheel_x = 120;
    WindowEvent down = event(WindowEventKind::ButtonDown);
    down.button = 1;
    // A double click adds a press and release of number 9 at once, after the press of button 4.
    // Button 4 has no release in the expected lines because none is posted.
    WindowEvent double_down = event(WindowEventKind::ButtonDown);
    double_down.button = 4;
    double_down.double_click = true;
    WindowEvent up = event(WindowEventKind::ButtonUp);
    up.button = 1;

    Calls calls = run({move, wheel, down, up, double_down});
    const Calls expected = {
        "raw_mouse 2 -1 0",   // raw motion first (the window asked for raw input)
        "mouse_move 10 599",  // y counted from the bottom: height - 1 - y
        "wheel 0 -2 0",       // vertical notches
        "wheel 1 0 0",        // then horizontal
        "button_down 1",      //
        "button_up 1",        //
        "button_down 4",      // a double click of the second extra button: the button ...
        "button_down 9",      // ... then its double-click number down and up
        "button_up 9",
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(WindowTest, MouseCallbacksOnlyWhileFocused)
{
    WindowEvent move = event(WindowEventKind::MouseMove);
    WindowEvent down = event(WindowEventKind::ButtonDown);
    WindowEvent wheel = event(WindowEventKind::Wheel);
    wheel.wheel_y = 120;
    WindowEvent character = event(WindowEventKind::Character);
    character.character = 'x';

    // Handle 0 takes the focus away from every window. The character is posted last, so its line
    // also shows that the pump went on past the ignored mouse events.
    m_backend.focus_window(0);
    EXPECT_EQ(run({move, down, wheel, character}), Calls{"char 120"}) << "without the focus only keyboard input";
    EXPECT_FALSE(m_window.focused());

    // The focus is given back first, so that the mouse_focus switch alone accounts for the
    // silence. Mouse input needs both.
    m_backend.focus_window(m_window.hwnd());
    m_window.set_mouse_focus(false);
    EXPECT_EQ(run({down}), Calls{}) << "mouse_focus off keeps mouse input away too";

    m_window.set_mouse_focus(true);
    // The event never sets a button, so the line shows the default number 0.
    EXPECT_EQ(run({down}), Calls{"button_down 0"});
}

TEST_F(WindowTest, FocusActivationAndMoves)
{
    WindowEvent moved = event(WindowEventKind::Moved);
    moved.x = 7;
    moved.y = 8;
    // Gaining the focus makes two calls, activate before set_focus, while losing it makes one. The
    // move makes none and shows only in x() and y().
    Calls calls = run({event(WindowEventKind::FocusLost), event(WindowEventKind::FocusGained), moved});
    EXPECT_EQ(calls, (Calls{"activate 0", "activate 1", "set_focus"}));
    EXPECT_EQ(m_window.x(), 7);
    EXPECT_EQ(m_window.y(), 8);
}

TEST_F(WindowTest, ADragResizesOnceWhenItEnds)
{
    WindowEvent s1 = event(WindowEventKind::Size);
    s1.width = 900;
    s1.height = 650;
    // The copy keeps the height of 650, so the drag passes through 900 by 650 and ends at 1000 by
    // 650.
    WindowEvent s2 = s1;
    s2.width = 1000;
    // The drag begins in this pump and ends in the next, so its state must outlive an update().
    // Until then width() keeps the old 800.
    EXPECT_EQ(run({event(WindowEventKind::SizeMoveBegin), s1, s2}), Calls{});
    EXPECT_EQ(m_window.width(), 800);
    EXPECT_EQ(run({event(WindowEventKind::SizeMoveEnd)}), Calls{"resize 100 50 1000 650"});
    EXPECT_EQ(m_window.width(), 1000);
    // A drag that ends where it began changes nothing.
    EXPECT_EQ(run({event(WindowEventKind::SizeMoveBegin), s1, s2, event(WindowEventKind::SizeMoveEnd)}), Calls{});
    // A size change outside a drag resizes at once.
    EXPECT_EQ(run({s1}), Calls{"resize 100 50 900 650"});
}

TEST_F(WindowTest, DeferredResizeHoldsSizesUntilTriggered)
{
    // From here a new size is held across pumps, and width() stays at 800, until trigger_resize()
    // or the end of a drag applies it.
    m_window.set_defer_resize(true);
    WindowEvent s1 = event(WindowEventKind::Size);
    s1.width = 640;
    s1.height = 480;
    WindowEvent s2 = s1;
    s2.width = 320;
    EXPECT_EQ(run({s1}), Calls{}) << "held";
    EXPECT_EQ(run({s2}), Calls{}) << "still held; the newest size wins";
    EXPECT_EQ(m_window.width(), 800);
    // trigger_resize() calls the list directly, outside any update(), so these checks clear and
    // read the recorder themselves instead of using run().
    m_recorder.calls.clear();
    m_window.trigger_resize();
    EXPECT_EQ(m_recorder.calls, Calls{"resize 100 50 320 480"});
    m_recorder.calls.clear();
    // The first trigger used up the held size, so a second one has nothing to report.
    m_window.trigger_resize();
    EXPECT_EQ(m_recorder.calls, Calls{}) << "nothing new held";

    // The end of a drag triggers by itself, once.
    EXPECT_EQ(run({event(WindowEventKind::SizeMoveBegin), s1, s2, s1, event(WindowEventKind::SizeMoveEnd)}),
              (Calls{"resize 100 50 640 480"}));
    // Deferral outlasts the drag: the window is now 640 wide, and the 320 of s2 waits for the
    // trigger further down.
    EXPECT_EQ(run({s2}), Calls{}) << "held again after the drag";

    // Turning deferral off releases nothing until the next trigger; after it sizes pass at once.
    m_window.set_defer_resize(false);
    m_recorder.calls.clear();
    m_window.trigger_resize();
    EXPECT_EQ(m_recorder.calls, Calls{"resize 100 50 320 480"});
    // Nothing is deferred any more, so the change from 320 back to 640 is reported within the pump
    // itself.
    EXPECT_EQ(run({s1}), Calls{"resize 100 50 640 480"});
}

TEST_F(WindowTest, HiddenCursorIsRecentredAndClippedWhileFocused)
{
    // A new window starts with its cursor hidden, so it is shown first to make the hiding below a
    // real change.
    m_window.show_cursor(true, false);
    m_backend.set_pointer(100 + 30, 50 + 40);
    // Hiding remembers where the pointer was, here (130, 90) on the screen, for a later show with
    // restore.
    m_window.show_cursor(false, false);
    const HeadlessWindow *record = m_backend.find(m_window.hwnd());
    EXPECT_FALSE(record->cursor_visible);

    m_window.set_clip_cursor(true);
    // The update moves the pointer to the middle of the client area: 100 + 800 / 2 = 500 and 50 +
    // 600 / 2 = 350.
    m_window.update();
    i32 px, py;
    m_backend.pointer(px, py);
    EXPECT_EQ(px, 100 + 400);
    EXPECT_EQ(py, 50 + 300);
    EXPECT_TRUE(record->cursor_clipped);

    // Outside the client area the pointer is left where it is.
    m_backend.set_pointer(5, 5);
    m_window.update();
    m_backend.pointer(px, py);
    EXPECT_EQ(px, 5);

    // Showing it again with restore puts it back where it was when hidden.
    m_window.show_cursor(true, true);
    m_backend.pointer(px, py);
    EXPECT_EQ(px, 130);
    EXPECT_EQ(py, 90);
    EXPECT_TRUE(record->cursor_visible);

    m_window.set_mouse_mode({true, true, false}, false);
    EXPECT_FALSE(record->cursor_clipped) << "turning clipping off lets the pointer go at once";
    EXPECT_TRUE(m_window.mouse_mode().cursor_visible);
}

TEST_F(WindowTest, SettingsReachTheWindowSystem)
{
    // The record is looked up once and read after each setter, with no update() between: the
    // settings reach the backend within the call.
    const HeadlessWindow *record = m_backend.find(m_window.hwnd());
    // The two escaped bytes are one accented letter in UTF-8; the title must arrive byte for byte.
    m_window.set_title("renamed \xc3\xa9");
    EXPECT_STREQ(record->title, "renamed \xc3\xa9");
    m_window.set_ime_enabled(true);
    EXPECT_TRUE(record->input_method);
    m_window.set_resizable(false);
    EXPECT_FALSE(m_window.is_resizable());
    EXPECT_FALSE(record->resizable);
    // The int is only an address to compare; the test needs no real cursor image.
    int cursor_image = 0;
    m_window.show_cursor(true, false);
    m_window.set_cursor(&cursor_image);
    EXPECT_EQ(record->cursor, &cursor_image);

    m_window.set_client_rect(10, 20, 300, 200);
    EXPECT_EQ(record->rect.x, 10);
    EXPECT_EQ(record->rect.height, 200);
    // The area starts at x = 1000, so a 400 by 300 window goes to 1000 + (800 - 400) / 2 = 1200
    // and (600 - 300) / 2 = 150. A width of 900 would give 950, which is held at the area's left
    // edge.
    WindowRect area{1000, 0, 800, 600};
    m_window.resize_centered(400, 300, &area, false);
    EXPECT_EQ(record->rect.x, 1000 + 200);
    EXPECT_EQ(record->rect.y, 150);
    m_window.resize_centered(900, 300, &area, false);
    EXPECT_EQ(record->rect.x, 1000) << "a window wider than the area starts at its left edge";

    // has_focus() follows the backend at once, with no update() between.
    m_backend.focus_window(0);
    EXPECT_FALSE(m_window.has_focus());
    m_window.set_focus();
    EXPECT_TRUE(m_window.has_focus());

    Window child(false, true, false, false);
    EXPECT_FALSE(child.create_child("viewport", 1234)) << "no windows inside a host program";
    // A handle of 0 means that no native window was made.
    EXPECT_EQ(child.hwnd(), 0u);
}

// A round of calls goes by the pairs themselves, not their places: a pair that takes itself or an earlier pair out
// leaves the next one its turn, a pair taken out before its turn is not called, one added in the round is.
TEST(WindowCallbackList, PairsThatComeAndGoDuringARoundMoveNoOtherPair)
{
    // The list and the text sit together so that a callback, given the Round as its user pointer,
    // can change the very list that is calling it.
    struct Round {
        WindowCallbackList<WindowSetFocusFunction> list{*default_allocator()};
        std::string calls;
    } round;
    using Fn = WindowSetFocusFunction;
    // Static variables need no capture, so the lambdas can name themselves and each other and
    // still convert to plain function pointers. A pair is found by function and user pointer
    // together, so r must be the pointer it was added with.
    static const Fn a = [](void *r) {
        Round &self = *static_cast<Round *>(r);
        self.calls += "a";
        self.list.remove(a, r);
    };
    static const Fn b = [](void *r) {
        Round &self = *static_cast<Round *>(r);
        self.calls += "b";
        self.list.remove(b, r);
        self.list.remove(a, r);
    };
    static const Fn c = [](void *r) {
        Round &self = *static_cast<Round *>(r);
        self.calls += "c";
        self.list.remove(c, r);
    };
    // Taking c out and adding it again makes a new pair at the end of the list, which the round
    // still reaches.
    static const Fn d = [](void *r) {
        Round &self = *static_cast<Round *>(r);
        self.calls += "d";
        self.list.remove(c, r);
        self.list.add(c, r);
    };
    // Traced: the list starts as a, b, d, c. After a it is b, d, c; after b it is d, c; d puts c
    // back at the end; c is called and removes itself, leaving d.
    round.list.add(a, &round);
    round.list.add(b, &round);
    round.list.add(d, &round);
    round.list.add(c, &round);
    round.list.call();
    EXPECT_EQ(round.calls, "abdc") << "c, taken out by d before its turn and added again, is called once, last";
    EXPECT_EQ(round.list.size(), 1u) << "d alone stays";
}

TEST_F(WindowTest, RemovedCallbacksAreNotCalledAndOwnMessagesOnlyLeavesOthersQueued)
{
    // The first removal finds the pair and says so, the second finds none. The recorder's other
    // pairs stay, so gaining the focus still gives "activate 1".
    EXPECT_TRUE(m_window.set_focus_callbacks().remove(Recorder::on_set_focus, &m_recorder));
    EXPECT_FALSE(m_window.set_focus_callbacks().remove(Recorder::on_set_focus, &m_recorder));
    EXPECT_EQ(run({event(WindowEventKind::FocusGained)}), Calls{"activate 1"});

    Window own(false, true, true, false);
    ASSERT_TRUE(own.create("own", 0, 0, 10, 10, false, 0));
    m_backend.post_event(event(WindowEventKind::CloseRequested)); // for m_window
    // This window's pump must neither deliver nor drop an event addressed to another window, so
    // one event is still queued afterwards.
    own.update();
    EXPECT_FALSE(m_window.is_closing());
    EXPECT_EQ(m_backend.queued_event_count(), 1u);
    own.destroy_native();
    m_window.update();
    EXPECT_TRUE(m_window.is_closing()) << "the main window's pump delivers it";
}

TEST(WindowKeystrokes, SwitchesAreStored)
{
    EXPECT_TRUE(Window::keystroke_enabled(KEYSTROKE_ALT_F4));
    Window::set_keystroke_enabled(KEYSTROKE_ALT_F4, false);
    EXPECT_FALSE(Window::keystroke_enabled(KEYSTROKE_ALT_F4));
    EXPECT_TRUE(Window::keystroke_enabled(KEYSTROKE_ALT_TAB));
    // The switches are static and outlive the test, so the default is put back for whatever runs
    // next in the process.
    Window::set_keystroke_enabled(KEYSTROKE_ALT_F4, true);
    EXPECT_FALSE(Window::keystroke_enabled(4)) << "unknown kinds";
}

TEST(WindowWithoutSystem, CreateFailsCleanly)
{
    set_window_backend(nullptr);
    Window w(true, true, false, false);
    EXPECT_FALSE(w.create("nowhere", 0, 0, 10, 10, false, 0));
    // Updating a window that was never created must do nothing, and a failed create() leaves the
    // window out of the chain.
    w.update();
    EXPECT_EQ(Window::first_window(), nullptr);
}

// A real SDL window under the dummy video driver: opens, pumps an event pushed through SDL, closes.
TEST(WindowOnSdl, OpensPumpsAndCloses)
{
    test::TestAllocator allocator("sdl_window_test");
    WindowBackend *backend = create_sdl_window_backend(allocator, "dummy");
    ASSERT_NE(backend, nullptr);
    set_window_backend(backend);
    {
        // The inner scope destroys the window before its backend is taken out and deleted.
        Window window(true, true, false, false);
        ASSERT_TRUE(window.create("sdl", 0, 0, 640, 360, false, 0));
        Recorder recorder;
        recorder.register_all(window);
        window.update();
        EXPECT_EQ(window.width(), 640);
        WindowEvent close;
        close.kind = WindowEventKind::CloseRequested;
        close.window = window.hwnd();
        backend->post_event(close);
        window.update();
        EXPECT_TRUE(window.is_closing());
    }
    set_window_backend(nullptr);
    // The backend was created with this allocator and goes back to it, after it has been
    // uninstalled.
    allocator.make_delete(backend);
}

} // namespace window_test
} // namespace ironfern
