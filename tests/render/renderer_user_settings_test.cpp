/*
 * Checks how RenderInterface completes a user's settings object with missing keys and how it
 * applies such settings to a swap chain's window. A device and a handful of free functions take
 * the place of the real display calls, and both append a line of text to one shared vector, so a
 * test compares the order of device and window calls and not just their presence. The fixture's
 * make() builds an interface from a settings text and user_from() parses the user's object; the
 * test then calls the method under test and compares the object or the trace. The trace must be
 * cleared between building the interface and applying settings.
 */
#include "render/renderer_user_settings.h"

#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "platform/window/headless_window_backend.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace renderer_user_settings_test {

// The display calls of the device and of the window layer, in one trace.
class DisplayTraceDevice : public RenderDevice {
public:
    // Keeps a reference, so the vector has to outlive the device. In the fixture trace is declared
    // ahead of ri and is therefore destroyed after it.
    explicit DisplayTraceDevice(std::vector<std::string> &trace) : m_trace(trace) {}
    bool initialize(const RenderDeviceSettings &) override { return true; }
    void shutdown() override {}
    void present(i32) override {}
    i32 create_swap_chain(Window *, bool) override { return 0; }
    void destroy_swap_chain(i32) override {}
    i32 find_swap_chain(Window *) override { return -1; }
    void resize_swap_chain(Window *, u32, u32) override {}
    void change_display_mode(Window *) override {}
    void set_fullscreen(Window *, bool on, u32 output) override
    {
        // std::to_string has no overload for bool, so the flag is promoted to int: switching
        // output 0 to fullscreen reads "fullscreen 1 on 0".
        m_trace.push_back("fullscreen " + std::to_string(on) + " on " + std::to_string(output));
    }
    void resize_window(Window *, u32 w, u32 h) override
    {
        m_trace.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_vsync(i32 chain, bool on) override
    {
        m_trace.push_back("vsync " + std::to_string(chain) + " " + std::to_string(on));
    }
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    void execute_resource_contexts(u32, RenderResourceContext **, u32) override {}
    void dispatch(u32, RenderContext **, u32) override {}
    void export_settings(RenderVariableTable &, RenderVariableTable &, RenderVariableTable &) override {}

private:
    std::vector<std::string> &m_trace;
};

// The trace arrives as the setup's device_user_data. The cast from void is unchecked, so that
// pointer must be a std::vector<std::string> and nothing else.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *trace)
{
    return allocator.make_new<DisplayTraceDevice>(*static_cast<std::vector<std::string> *>(trace));
}

struct Display {
    std::vector<std::string> *trace;
    // Indices from 0 up to this count exist. With 1, output 0 is found and output 1 is refused.
    u32 outputs = 1;
};

// An address with no object behind it. The device and the display functions of this file ignore
// their window argument, and code added here must not dereference it either.
Window *const WINDOW = reinterpret_cast<Window *>(0x40);

bool output_rect(void *user, u32 output, DisplayRect &out)
{
    auto &d = *static_cast<Display *>(user);
    // The query is logged ahead of the range check, so a refused output still leaves its line:
    // asking for output 1 gives "output 1" and then false.
    d.trace->push_back("output " + std::to_string(output));
    if (output >= d.outputs)
        return false;
    // The borderless case expects 1920x1080 from this rectangle, so the sign of the third member
    // has to be dropped and the 100 in the first must not enter the width.
    out = {100, 0, -1920, 1080};
    return true;
}
void set_borderless(void *user, Window *, bool borderless)
{
    static_cast<Display *>(user)->trace->push_back("borderless " + std::to_string(borderless));
}
// Only the requested size reaches the trace. The rectangle to centre in and the last flag are not
// compared by the tests.
void resize_centered(void *user, Window *, i32 w, i32 h, const DisplayRect &, bool)
{
    static_cast<Display *>(user)->trace->push_back("centre " + std::to_string(w) + "x" + std::to_string(h));
}
void show(void *user, Window *) { static_cast<Display *>(user)->trace->push_back("show"); }
void update(void *user, Window *) { static_cast<Display *>(user)->trace->push_back("update"); }

class RendererUserSettingsTest : public test::ThreadingTest {
protected:
    // The primary screen is the window system's first display.
    RendererUserSettingsTest()
    {
        render_globals_init();
        // The two rectangles differ in height, 1440 against 1400, so the 2560x1440 expected when
        // no resolution is configured shows that the first one is used.
        m_window_system.set_display({0, 0, 2560, 1440}, {0, 0, 2560, 1400});
        set_window_backend(&m_window_system);
    }
    ~RendererUserSettingsTest() override
    {
        // The interface goes first, while the window backend and the render globals it was built
        // under are still in place. Leaving it to member destruction would be too late, as that
        // starts after this body.
        ri.reset();
        set_window_backend(nullptr);
        render_globals_shutdown();
    }

    // Replaces the interface of an earlier call, so a reference returned before is dangling
    // afterwards. The new interface is constructed before the assignment destroys the old one,
    // which means that both exist for a moment.
    RenderInterface &make(const char *settings_text)
    {
        settings = std::make_unique<test::RenderConfigBlob>(settings_text);
        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.settings_root = settings->root();
        s.create_device = make_device;
        s.device_user_data = &trace;
        s.display_functions = {&display, output_rect, set_borderless, resize_centered, show, update};
        ri = std::make_unique<RenderInterface>(s);
        // The first window is that of the first swap chain.
        EXPECT_EQ(ri->create_swap_chain(WINDOW, false), 0);
        return *ri;
    }

    // The user settings as config text.
    void user_from(const char *text)
    {
        // Starts from an empty object, so keys of the previous text cannot leak into the next
        // case.
        user.release();
        user.set_object(0);
        // The parser returns null on success. A failed ASSERT returns from this helper alone, not
        // from the test that called it, and needs a void function to do so.
        ASSERT_EQ(config_text_parse(text, u32(std::strlen(text)), user), nullptr);
    }

    test::TestAllocator m_memory{"renderer user settings"};
    HeadlessWindowBackend m_window_system{m_memory};
    std::vector<std::string> trace;
    Display display{&trace};
    ConfigValue user{*default_allocator()};
    std::unique_ptr<test::RenderConfigBlob> settings;
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    std::unique_ptr<RenderInterface> ri;
};

TEST_F(RendererUserSettingsTest, CompletingWritesEveryMissingKeyAndTheConfigurationsOwnSettings)
{
    RenderInterface &r = make("win32 = {renderer = {fullscreen = true screen_resolution = [1920, 1080]}}");
    test::RenderConfigBlob config("render_settings = {scale = 2 taa = true}");
    render_settings().append_config(config["render_settings"]);
    // In the live variable table but not in the configuration's own render_settings, so it must
    // stay out of the user's object, as the null check below shows.
    render_settings().add(IdString32("extension_only").id).set_float(1.0f);
    r.complete_user_settings(user, settings->root(), config.root());
    // Fullscreen and the resolution come from the win32 renderer section of the settings text. The
    // other keys are missing there and get fixed defaults.
    EXPECT_DOUBLE_EQ(user.find_member("aspect_ratio")->number(), -1.0);
    EXPECT_DOUBLE_EQ(user.find_member("adapter_index")->number(), 0.0);
    EXPECT_DOUBLE_EQ(user.find_member("fullscreen_output")->number(), 0.0);
    EXPECT_TRUE(user.find_member("fullscreen")->bool_value());
    const ConfigValue *resolution = user.find_member("screen_resolution");
    ASSERT_EQ(resolution->array_size(), 2u);
    EXPECT_DOUBLE_EQ((*resolution->array())[0].number(), 1920.0);
    EXPECT_DOUBLE_EQ((*resolution->array())[1].number(), 1080.0);
    for (const char *key : {"borderless_fullscreen", "maximized_window", "vsync"}) {
        // The type is asserted first, so a key written as the number 0 would not pass for false.
        ASSERT_TRUE(user.find_member(key)->is_bool()) << key;
        EXPECT_FALSE(user.find_member(key)->bool_value()) << key;
    }
    const ConfigValue *written = user.find_member("render_settings");
    EXPECT_DOUBLE_EQ(written->find_member("scale")->number(), 2.0);
    EXPECT_TRUE(written->find_member("taa")->bool_value());
    EXPECT_EQ(written->find_member("extension_only"), nullptr);

    // Values held stay; a number resolution becomes an array (without a section: the screen's size).
    RenderInterface &bare = make("");
    user_from("vsync = true screen_resolution = 5 render_settings = {scale = 7}");
    bare.complete_user_settings(user, settings->root(), config.root());
    EXPECT_TRUE(user.find_member("vsync")->bool_value());
    resolution = user.find_member("screen_resolution");
    ASSERT_EQ(resolution->array_size(), 2u);
    EXPECT_DOUBLE_EQ((*resolution->array())[0].number(), 2560.0);
    EXPECT_DOUBLE_EQ((*resolution->array())[1].number(), 1440.0);
    // The configuration says 2, but the user's 7 was there before and is not overwritten, so
    // nested keys are kept just like the top-level ones.
    EXPECT_DOUBLE_EQ(user.find_member("render_settings")->find_member("scale")->number(), 7.0);
}

TEST_F(RendererUserSettingsTest, ApplyingFollowsTheUserSettingsThenTheSectionThenTheScreen)
{
    struct Case {
        const char *settings;
        const char *user;
        std::vector<std::string> expected; // from the output check on
        i32 display_changes;                // the engine's own, pending until the window reports them
    };
    // The section selects output 1, which Display refuses with its single output. A case using
    // this text gets past the output check only if its user text has a fullscreen_output of its
    // own.
    const char *const SECTION = "render_config = \"rc\" win32 = {renderer = {fullscreen_output = 1 vsync = true "
                                "screen_resolution = [800, 600]}}";
    // The row with [1000] traced: output 0 comes from the user, the width 1000 from the user, the
    // height 600 from the section's [800, 600] and vsync 1 from the section. The 3 in the vsync
    // lines is the swap chain index passed to the call.
    const Case cases[] = {
        // No output of that index: nothing after the first waits.
        {SECTION, "", {"output 1"}, 0},
        // Fullscreen: resize first, then the switch; the section's vsync.
        {"", "fullscreen = true screen_resolution = [1024, 768]",
         {"output 0", "resize 1024x768", "fullscreen 1 on 0", "update", "vsync 3 0", "update"},
         2},
        // Windowed and borderless: the output's whole rectangle; a string output selects 0.
        {SECTION, "fullscreen_output = \"one\" borderless_fullscreen = true",
         {"output 0", "fullscreen 0 on 0", "borderless 1", "centre 1920x1080", "show", "update", "vsync 3 1",
          "update"},
         1},
        // One element: the height falls back to the section's; an element that is not a number too.
        {SECTION, "fullscreen_output = 0 screen_resolution = [1000]",
         {"output 0", "fullscreen 0 on 0", "borderless 0", "centre 1000x600", "show", "update", "vsync 3 1",
          "update"},
         1},
        {"", "screen_resolution = [\"wide\", 700]",
         {"output 0", "fullscreen 0 on 0", "borderless 0", "centre 2560x700", "show", "update", "vsync 3 0",
          "update"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        RenderInterface &r = make(c.settings);
        user_from(c.user);
        // Drops anything that building the interface and its swap chain recorded, so the
        // comparison covers the apply call alone.
        trace.clear();
        r.apply_renderer_settings(3, user);
        EXPECT_EQ(trace, c.expected);
        // The count belongs to the interface, and each row has a new one, so the numbers do not
        // add up over the rows.
        EXPECT_EQ(r.window_events().pending_display_changes.load(), c.display_changes);
    }
    // The one-element resolution got its second, nil element.
    RenderInterface &r = make(SECTION);
    user_from("fullscreen_output = 0 screen_resolution = [1000]");
    // Applying changes the caller's object: [1000] grows to two elements, yet the fallback height
    // of 600 is not stored in it.
    r.apply_renderer_settings(0, user);
    ASSERT_EQ(user.find_member("screen_resolution")->array_size(), 2u);
    EXPECT_TRUE((*user.find_member("screen_resolution")->array())[1].is_nil());
}

} // namespace renderer_user_settings_test
} // namespace ironfern
