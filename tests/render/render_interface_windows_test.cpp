// The render interface's windows and swap chains over a device whose chains are back buffers of the windows' sizes:
// the window list and rendered flags, refused chains, target records per chain, back-buffer sizes and target
// descriptions, the display-change commands and the resize and display-mode-key handlers with their counters.
#include "render/render_interface.h"

#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "platform/window/headless_window_backend.h"
#include "recording_render_device.h"
#include "render/primary_screen_size.h"
#include "render/render_command_payloads.h"
#include "render/render_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

// What the render interface and the device see of a window: its client size, whether the device refuses it, and
// what the render interface asked of it.
struct FakeWindow {
    // Member order matters: the tests fill this struct by position, so `{64, 64, true}` is a
    // refused 64 x 64 window. A zero width or height is allowed and is used to test the fallback
    // size.
    u32 width = 0, height = 0;
    bool refused = false;
    bool focused = false;
    // These three are set and cleared together by the window functions below. A null `resize`
    // therefore means that no handler is attached at the moment, which is what the tests check.
    RenderWindowResizeHandler resize = nullptr;
    RenderWindowKeyHandler display_mode_key = nullptr;
    void *events = nullptr;
};

// No real Window exists here: the pointer is the address of a FakeWindow, and `as_window` is the
// inverse cast. Each Window that reaches these helpers must have come from `as_window`, and the
// FakeWindow must stay at its address while it is in use.
FakeWindow &of(Window *window) { return *reinterpret_cast<FakeWindow *>(window); }
Window *as_window(FakeWindow &window) { return reinterpret_cast<Window *>(&window); }

// The table is filled by position: focus, attach handlers, detach handlers. The lambdas capture
// nothing and keep their results in the FakeWindow itself.
const RenderWindowFunctions k_window_functions{
    [](Window *w) { of(w).focused = true; },
    [](Window *w, RenderWindowResizeHandler resize, RenderWindowKeyHandler key, void *events) {
        of(w).resize = resize;
        of(w).display_mode_key = key;
        of(w).events = events;
    },
    [](Window *w, RenderWindowResizeHandler resize, RenderWindowKeyHandler key, void *events) {
        // Detaching has to name the same two handlers and the same event record that were
        // attached. Only after that check are they cleared, so a mismatch shows up in the test
        // that caused it.
        EXPECT_EQ(of(w).resize, resize);
        EXPECT_EQ(of(w).display_mode_key, key);
        EXPECT_EQ(of(w).events, events);
        of(w).resize = nullptr;
        of(w).display_mode_key = nullptr;
        of(w).events = nullptr;
    },
};

// Chains are back buffers of the window's size in the base's alias rows, so registered relative targets get an
// instance per chain; every call is traced for the test to read after a fence.
class ChainDevice : public test::RecordingRenderDevice {
public:
    // The trace is held by reference and belongs to the fixture, so it must outlive the device.
    explicit ChainDevice(std::vector<std::string> &trace) : m_trace(trace) {}
    ~ChainDevice() override
    {
        // A null slot is a chain already destroyed, whose aliases went at that time, so only live
        // chains are handled here. The back buffers are deleted afterwards because the alias rows
        // were made from them.
        for (u32 i = 0; i < m_windows.size(); ++i)
            if (m_windows[i])
                remove_swap_chain_aliases(i32(i));
        for (RenderResource *back_buffer : m_back_buffers)
            delete back_buffer;
    }

    i32 create_swap_chain(Window *window, bool fullscreen) override
    {
        m_trace.push_back(std::string("create_swap_chain") + (fullscreen ? " fullscreen" : ""));
        // A refusal is traced but takes no slot, so the next accepted window gets the index this
        // one would have had: with one chain present, a refused window and then a good one give -1
        // and 1.
        if (of(window).refused)
            return -1;
        auto *back_buffer = new RenderResource(HANDLE_BACK_BUFFER);
        back_buffer->width = of(window).width;
        back_buffer->height = of(window).height;
        // Both vectors grow by one per accepted window, so the same index names a chain's window
        // and its back buffer. `resize_swap_chain` depends on that pairing.
        m_back_buffers.push_back(back_buffer);
        m_windows.push_back(window);
        add_swap_chain_aliases(i32(m_windows.size() - 1), back_buffer);
        return i32(m_windows.size() - 1);
    }
    void destroy_swap_chain(i32 index) override
    {
        m_trace.push_back("destroy_swap_chain " + std::to_string(index));
        remove_swap_chain_aliases(index);
        // The slot is emptied rather than erased, so later chains keep their indices and no index
        // is reused. The back buffer stays in its vector until the device is destroyed.
        m_windows[u32(index)] = nullptr;
    }
    i32 find_swap_chain(Window *window) override
    {
        // Destroyed chains hold null and so cannot match a live window; a window without a chain
        // gives -1.
        for (u32 i = 0; i < m_windows.size(); ++i)
            if (m_windows[i] == window)
                return i32(i);
        return -1;
    }
    void resize_swap_chain(Window *window, u32 width, u32 height) override
    {
        m_trace.push_back("resize_swap_chain " + std::to_string(width) + "x" + std::to_string(height));
        // The window must have a live chain, as the index is used without a check.
        i32 index = find_swap_chain(window);
        // The aliases are taken out before the size changes and put back after it, so that the
        // instances of relative targets are made from the new size. Changing only the back buffer
        // would leave them at the old one.
        remove_swap_chain_aliases(index);
        m_back_buffers[u32(index)]->width = width;
        m_back_buffers[u32(index)]->height = height;
        add_swap_chain_aliases(index, m_back_buffers[u32(index)]);
    }
    // The display commands change no state here; they only leave a line in the trace. Booleans
    // print as 0 or 1, so full screen on output 2 reads "set_fullscreen 1 2".
    void change_display_mode(Window *) override { m_trace.push_back("change_display_mode"); }
    void set_fullscreen(Window *, bool fullscreen, u32 output) override
    {
        m_trace.push_back("set_fullscreen " + std::to_string(fullscreen) + " " + std::to_string(output));
    }
    void resize_window(Window *, u32 width, u32 height) override
    {
        m_trace.push_back("resize_window " + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_vsync(i32 index, bool vsync) override
    {
        m_trace.push_back("set_vsync " + std::to_string(index) + " " + std::to_string(vsync));
    }

private:
    std::vector<std::string> &m_trace;
    std::vector<Window *> m_windows;
    std::vector<RenderResource *> m_back_buffers;
};

// The last argument is the setup's `device_user_data`, cast back without a check, so it must point
// to a vector of strings. The job manager is not used.
RenderDevice *make_chain_device(Allocator &allocator, JobManager *, void *trace)
{
    return allocator.make_new<ChainDevice>(*static_cast<std::vector<std::string> *>(trace));
}

struct Registration {
    RenderDevice *device;
    RenderResource *target;
};

// The callback data holds the bytes of a pointer to a Registration, not the Registration itself.
// Copying them out makes no assumption about how the data is aligned.
void register_on_renderer(void *data)
{
    Registration *registration;
    std::memcpy(&registration, data, sizeof registration);
    auto &r = *registration;
    r.device->register_render_target(r.target, nullptr);
}

class RenderInterfaceWindowsTest : public test::ThreadingTest {
protected:
    // The setup only borrows the fixture's registry, pool and trace. A render interface made from
    // it must be gone before the fixture is, which holds as each test keeps it as a local.
    RenderInterfaceSetup setup(bool rendering)
    {
        RenderInterfaceSetup s;
        s.rendering = rendering;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_chain_device;
        s.device_user_data = &m_trace;
        s.window_functions = k_window_functions;
        return s;
    }

    // Waiting on a fence inserted now means that the renderer has passed everything posted before
    // it. Only then can the test thread read the trace of commands that do not wait by themselves.
    void sync(RenderInterface &ri) { ri.wait_fence(ri.insert_fence()); }

    // Alias rows belong to the renderer thread: the target is registered there.
    void register_target(RenderInterface &ri, RenderResource &target)
    {
        Registration r{&ri.active_device(), &target};
        Registration *address = &r;
        // What is posted is the value of `address`, a pointer into this stack frame. The sync that
        // follows keeps the frame alive until the renderer has used it, so it must not be dropped.
        ri.run_callback(register_on_renderer, &address, sizeof address);
        sync(ri);
    }

    static RenderResource relative_target(RenderInterface &ri, f32 scale)
    {
        // Such a target has no size of its own: it follows the back buffer proxy, and with scale
        // 0.5 a 640 x 480 chain gives 320 x 240. Registration takes its address, so the caller's
        // object must stay where it is.
        RenderResource target(HANDLE_RELATIVE_RENDER_TARGET);
        target.follows = ri.active_device().back_buffer_proxy();
        target.width_scale = scale;
        target.height_scale = scale;
        return target;
    }

    std::vector<std::string> m_trace;
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
};

TEST_F(RenderInterfaceWindowsTest, WithoutRenderingAChainIsZeroAndNoWindowIsKept)
{
    RenderInterface ri(setup(false));
    FakeWindow window{640, 480};
    // Without rendering the result is 0 and not -1, so a 0 alone does not prove that a chain
    // exists; the empty window list and the missing handler show that nothing was made.
    EXPECT_EQ(ri.create_swap_chain(as_window(window), true), 0);
    EXPECT_TRUE(ri.windows().empty());
    EXPECT_TRUE(ri.rendered_flags().empty());
    EXPECT_EQ(window.resize, nullptr);
    u32 width = 0, height = 0;
    ri.window_resolution(0, width, height);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);
    ri.destroy_swap_chain(as_window(window), 0); // no ring to post into
    ri.set_fullscreen(as_window(window), true, 0);
    ri.change_display_mode(as_window(window));
    EXPECT_TRUE(ri.display_adapters().empty());
    // An empty trace shows that none of the calls above reached the test device.
    EXPECT_TRUE(m_trace.empty());
}

TEST_F(RenderInterfaceWindowsTest, ACreatedChainIsMadeBeforeTheCallReturnsAndARefusedOneLeavesNothing)
{
    RenderInterface ri(setup(true));
    FakeWindow first{640, 480}, refused{64, 64, true}, full{320, 200};

    EXPECT_EQ(ri.create_swap_chain(as_window(first), false), 0);
    EXPECT_EQ(m_trace.back(), "create_swap_chain"); // no sync needed
    // Focus is asked for only with a full-screen chain: this windowed one stays unfocused, while
    // the full-screen one below is focused.
    EXPECT_FALSE(first.focused);
    EXPECT_NE(first.resize, nullptr);
    // Marking the first window's flag makes the later check meaningful: the flag added for the
    // second chain must start at 0 whatever the first one holds.
    ri.rendered_flags()[0] = 1;

    EXPECT_EQ(ri.create_swap_chain(as_window(refused), false), -1);
    EXPECT_EQ(refused.resize, nullptr) << "a refused window keeps no handler";
    ASSERT_EQ(ri.windows().size(), 1u);
    EXPECT_EQ(ri.rendered_flags().size(), 1u) << "no flag for a refused chain";

    EXPECT_EQ(ri.create_swap_chain(as_window(full), true), 1);
    EXPECT_TRUE(full.focused);
    EXPECT_EQ(m_trace.back(), "create_swap_chain fullscreen");
    ASSERT_EQ(ri.windows().size(), 2u);
    EXPECT_EQ(ri.windows()[0], as_window(first));
    EXPECT_EQ(ri.windows()[1], as_window(full));
    ASSERT_EQ(ri.rendered_flags().size(), 2u);
    EXPECT_EQ(ri.rendered_flags()[1], 0u);
    // No relative target is registered in this test, so each chain has a single record, that of
    // its back buffer.
    EXPECT_EQ(ri.swap_chain_targets().size(), 2u);

    ri.destroy_swap_chain(as_window(first), 0);
    EXPECT_EQ(m_trace.back(), "destroy_swap_chain 0");
    EXPECT_EQ(first.resize, nullptr);
    ASSERT_EQ(ri.windows().size(), 1u);
    // The list closes up: this window moves from position 1 to 0, yet its chain index stays 1. A
    // position in `windows()` is therefore not a chain index once a chain has been destroyed, and
    // the next destroy has to pass 1.
    EXPECT_EQ(ri.windows()[0], as_window(full));
    ri.destroy_swap_chain(as_window(full), 1);
    EXPECT_TRUE(ri.windows().empty());
    EXPECT_TRUE(ri.swap_chain_targets().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderInterfaceWindowsTest, DestroyingAChainRemovesOnlyItsRecordsTheOthersStayInOrder)
{
    RenderInterface ri(setup(true));
    RenderResource half = relative_target(ri, 0.5f), quarter = relative_target(ri, 0.25f);
    // Registering both targets before any chain exists gives each chain three records: its back
    // buffer, the half and the quarter. Three windows then make nine.
    register_target(ri, half);
    register_target(ri, quarter);
    FakeWindow windows[3] = {{400, 200}, {800, 400}, {1600, 800}};
    for (FakeWindow &w : windows)
        ri.create_swap_chain(as_window(w), false);

    // Width alone would not identify a record: 400 is the first chain's back buffer, the second
    // one's half and the third one's quarter. The chain index and the key tell them apart.
    struct Row {
        u32 swap_chain;
        const RenderResource *key;
        u32 width;
        bool operator==(const Row &) const = default;
    };
    // The rows are copied out, so `before` still holds the old state after a destroy has changed
    // the interface's own list.
    auto rows = [&] {
        std::vector<Row> out;
        for (const SwapChainTarget &t : ri.swap_chain_targets())
            out.push_back({t.swap_chain, t.description, t.target.width});
        return out;
    };
    const std::vector<Row> before = rows();
    ASSERT_EQ(before.size(), 9u);
    // Rows 0 to 2 belong to chain 0, rows 3 to 5 to chain 1 and rows 6 to 8 to chain 2.
    for (u32 i = 0; i < 9; ++i)
        EXPECT_EQ(before[i].swap_chain, i / 3) << "a chain's records are contiguous";
    EXPECT_EQ(before[0].key, ri.active_device().back_buffer_proxy()) << "the back buffer first";
    EXPECT_EQ(before[0].width, 400u);

    ri.destroy_swap_chain(as_window(windows[1]), 1);
    // Chain 1 owned rows 3 to 5, so rows 0 to 2 followed by 6 to 8 must remain. The last three
    // still say chain 2: nothing is renumbered to close the gap.
    std::vector<Row> expected(before.begin(), before.begin() + 3);
    expected.insert(expected.end(), before.begin() + 6, before.end());
    EXPECT_EQ(rows(), expected);
    ri.destroy_swap_chain(as_window(windows[0]), 0);
    ri.destroy_swap_chain(as_window(windows[2]), 2);
}

TEST_F(RenderInterfaceWindowsTest, WindowResolutionReadsTheBackBufferAndFillsInEachZeroOnItsOwn)
{
    struct Case {
        u32 width, height, expected_width, expected_height;
    };
    const Case cases[] = {
        {640, 480, 640, 480},
        {0, 480, 1280, 480},
        {640, 0, 640, 720},
        {0, 0, 1280, 720},
    };
    RenderInterface ri(setup(true));
    u32 width = 0, height = 0;
    ri.window_resolution(0, width, height);
    // Both sizes are checked as one number, width times 10000 plus height, so 1280 x 720 becomes
    // 12800720. This is unambiguous as long as heights stay below 10000.
    EXPECT_EQ(width * 10000 + height, 1280u * 10000 + 720u) << "no windows";
    FakeWindow windows[4];
    for (u32 i = 0; i < 4; ++i) {
        // The window is filled in its array slot before the chain is made, because the device
        // reads the size during creation and the window is known by its address from then on.
        windows[i] = {cases[i].width, cases[i].height};
        ASSERT_EQ(ri.create_swap_chain(as_window(windows[i]), false), i32(i));
    }
    for (u32 i = 0; i < 4; ++i) {
        ri.window_resolution(i, width, height);
        EXPECT_EQ(width, cases[i].expected_width) << i;
        EXPECT_EQ(height, cases[i].expected_height) << i;
    }
    // No chain of that index, and the index that names none: the proxy's own size, 0 x 0.
    for (u32 index : {77u, 0xffffffu, 0xffffffffu}) {
        ri.window_resolution(index, width, height);
        EXPECT_EQ(width * 10000 + height, 1280u * 10000 + 720u) << index;
    }
    for (u32 i = 0; i < 4; ++i) {
        ri.destroy_swap_chain(as_window(windows[i]), i32(i));
        // Chain 0's record leaves with it while other windows stay: its size is no longer that window's.
        ri.window_resolution(0, width, height);
        EXPECT_EQ(width * 10000 + height, 1280u * 10000 + 720u) << "after chain " << i;
    }
}

TEST_F(RenderInterfaceWindowsTest, SwapChainTargetTakesAbsoluteTargetsAsTheyAreAndRelativeOnesFromTheirChain)
{
    RenderInterface ri(setup(true));
    // The second target is deliberately never registered, so no chain has a record of it.
    RenderResource half = relative_target(ri, 0.5f), unregistered = relative_target(ri, 2.0f);
    register_target(ri, half);
    FakeWindow window{640, 480};
    ASSERT_EQ(ri.create_swap_chain(as_window(window), false), 0);

    RenderResource absolute(HANDLE_RENDER_TARGET);
    absolute.format = 9;
    absolute.width = 64;
    absolute.height = 32;
    absolute.layers = 1;
    absolute.mip_levels = 3;
    // The odd width tells two outcomes apart: with index 0 the missing record gives zeros, while
    // an index that names no chain gives the target's own description, 11 wide.
    unregistered.width = 11;

    struct Case {
        const RenderResource *target;
        u32 index;
        RenderTargetDescription expected;
    };
    const u32 f = RenderResource::FORMAT_NONE;
    const Case cases[] = {
        {&absolute, 0, {9, 0, 0, 64, 32, 1, 3}},
        {&half, 0, {f, 0, 0, 320, 240, 0, 0}},
        {ri.active_device().back_buffer_proxy(), 0, {f, 0, 0, 640, 480, 0, 0}},
        {&half, 5, {f, 0, 0, 0, 0, 0, 0}},         // no chain 5: the words after the third are zero
        {&unregistered, 0, {f, 0, 0, 0, 0, 0, 0}}, // no record of it
        {&unregistered, 0x12ffffff, {f, 0, 0, 11, 0, 0, 0}}, // names no chain: its own
    };
    // 0x12ffffff has all its low 24 bits set, as 0xffffff does, and counts as naming no chain
    // whatever the top byte holds. Index 5 does look like a chain and merely finds no record.
    for (const Case &c : cases) {
        RenderTargetDescription got = ri.swap_chain_target(*c.target, c.index);
        // Comparing the bytes covers each word of the description, including those the failure
        // message does not print.
        EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0)
            << u32(&c - cases) << ": " << got.format << " " << got.width << "x" << got.height;
    }
    ri.destroy_swap_chain(as_window(window), 0);
}

TEST_F(RenderInterfaceWindowsTest, TheResizeHandlerWaitsOnlyForResizesNobodyAnnounced)
{
    // The first two columns are the counters before the resize arrives. A wait happens only when
    // both are 0. A positive pending count drops by one even during a wait, as in 3 to 2 in the
    // last row, and a count of 0 does not go negative.
    struct Case {
        i32 pending, waiting;
        u32 fence_waits;
        i32 pending_after;
    };
    const Case cases[] = {
        {0, 0, 1, 0}, // unannounced: waits for the renderer
        {2, 0, 0, 1}, // announced: no wait, one count consumed
        {1, 0, 0, 0},
        {0, 1, 0, 0}, // arriving during that wait: no second wait
        {3, 1, 0, 2},
    };
    RenderInterface ri(setup(true));
    FakeWindow window{640, 480};
    ASSERT_EQ(ri.create_swap_chain(as_window(window), false), 0);
    ASSERT_NE(window.resize, nullptr);
    WindowEventRecord &events = ri.window_events();
    for (const Case &c : cases) {
        events.pending_display_changes = c.pending;
        events.waiting = c.waiting;
        // The interface keeps a running total, so only the difference counts. It has to be taken
        // before the `sync` further down, which waits on a fence of its own.
        const u32 waits = ri.fences_waited();
        // The handler is called directly, as the window system would call it, with the event
        // record as its context; the last two arguments are the new size.
        window.resize(window.events, as_window(window), 0, 0, 320, 200);
        EXPECT_EQ(ri.fences_waited() - waits, c.fence_waits) << u32(&c - cases);
        EXPECT_EQ(events.pending_display_changes.load(), c.pending_after) << u32(&c - cases);
        // The flag must end as it began: back at 0 after the handler's own wait, and still 1 where
        // another wait was already under way.
        EXPECT_EQ(events.waiting.load(), c.waiting) << u32(&c - cases);
        sync(ri);
        EXPECT_EQ(m_trace.back(), "resize_swap_chain 320x200") << u32(&c - cases);
    }
    // The last row left the flag at 1; it is cleared so that the calls below do not run as if
    // inside a wait.
    events.waiting = 0;
    u32 width = 0, height = 0;
    ri.window_resolution(0, width, height);
    EXPECT_EQ(width * 10000 + height, 320u * 10000 + 200u);
    ri.destroy_swap_chain(as_window(window), 0);
}

TEST_F(RenderInterfaceWindowsTest, DisplayChangesReachTheRendererAndTheEngineOwnOnesAreCounted)
{
    RenderInterface ri(setup(true));
    FakeWindow window{640, 480}, other{320, 200};
    ASSERT_EQ(ri.create_swap_chain(as_window(window), false), 0);
    WindowEventRecord &events = ri.window_events();
    ri.set_fullscreen(as_window(window), true, 2);
    ri.resize_window(as_window(window), 800, 600);
    ri.change_display_mode(as_window(window));
    ri.set_vsync(0, true);
    // This is read before any sync, so the counting must happen in the calls themselves and not
    // when the renderer runs them. The vsync change is not counted either.
    EXPECT_EQ(events.pending_display_changes.load(), 2) << "full screen and window size, not the mode change";
    // The key handler does two things: it counts one change, 2 to 3, and posts a mode change,
    // which is the second "change_display_mode" in the trace. The direct call above only posts.
    window.display_mode_key(window.events, as_window(window));
    EXPECT_EQ(events.pending_display_changes.load(), 3);
    // This only counts; nothing for it appears in the trace checked below.
    ri.count_display_change();
    EXPECT_EQ(events.pending_display_changes.load(), 4);
    sync(ri);
    // The first entry is the chain's creation and is skipped. The rest must match the order of the
    // calls exactly.
    EXPECT_EQ(std::vector<std::string>(m_trace.begin() + 1, m_trace.end()),
              (std::vector<std::string>{"set_fullscreen 1 2", "resize_window 800x600", "change_display_mode",
                                        "set_vsync 0 1", "change_display_mode"}));

    ri.destroy_swap_chain(as_window(window), 0);
    EXPECT_EQ(events.pending_display_changes.load(), 5) << "a destroyed chain counts one";
    events.waiting = 1;
    // The index is 1 although no other chain is alive, since the device does not reuse slots. Both
    // counters were non-zero before this call, at 5 and 1, so the reset is really tested.
    ASSERT_EQ(ri.create_swap_chain(as_window(other), false), 1);
    EXPECT_EQ(events.pending_display_changes.load(), 0) << "a new chain starts both counters at 0";
    EXPECT_EQ(events.waiting.load(), 0);
    // The handlers receive only this record, so its pointer back to the interface is how they
    // reach it.
    EXPECT_EQ(events.render_interface, &ri);
    ri.destroy_swap_chain(as_window(other), 1);
}

TEST_F(RenderInterfaceWindowsTest, DisplayAdaptersAreEnumeratedOnTheFirstRequestThatFindsAny)
{
    // Static variables can be used by the lambda without a capture. They outlive the test body, so
    // they are set again at the start of each run.
    static u32 calls;
    static u32 adapters_to_give;
    calls = 0;
    adapters_to_give = 0;
    RenderInterfaceSetup s = setup(true);
    s.enumerate_display_adapters = [](DisplayAdapterList &list) {
        ++calls;
        for (u32 i = 0; i < adapters_to_give; ++i) {
            list.resize(list.size() + 1);
            list.back().name.assign("gpu");
            list.back().outputs.resize(1);
            list.back().outputs[0].push_back({1920, 1080});
        }
    };
    RenderInterface ri(s);
    // The first request finds nothing and is not remembered, the second finds two adapters, and
    // later ones use that list. The enumerator is therefore called exactly twice.
    EXPECT_TRUE(ri.display_adapters().empty());
    adapters_to_give = 2;
    EXPECT_EQ(ri.display_adapters().size(), 2u) << "an empty list is asked for again";
    EXPECT_EQ(ri.display_adapters().size(), 2u);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(ri.display_adapters()[1].outputs[0][0].height, 1080u);
}

TEST_F(RenderInterfaceWindowsTest, ThePrimaryScreenIsTheWindowSystemsFirstDisplayOrAFixedSizeWithoutOne)
{
    u32 width = 0, height = 0;
    primary_screen_size(width, height);
    EXPECT_EQ(width * 10000 + height, 1280u * 10000 + 720u) << "no window system";
    test::TestAllocator memory{"windows"};
    {
        HeadlessWindowBackend headless(memory);
        // The backend is installed as a bare pointer, so it must be taken out again before
        // `headless` leaves its scope. The allocator is declared outside the block because it has
        // to outlive the backend.
        set_window_backend(&headless);
        primary_screen_size(width, height);
        set_window_backend(nullptr);
    }
    EXPECT_EQ(width * 10000 + height, 1920u * 10000 + 1080u);
}

} // namespace
} // namespace ironfern
