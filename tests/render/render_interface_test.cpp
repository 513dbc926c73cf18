/*
 * Drives a render interface over a device that writes the calls it gets as text, so most tests
 * compare a list of strings. Commands posted by the test run in order on the renderer thread, and
 * a test waits on a fence before it reads what they left behind. The trace belongs to the fixture
 * and outlives the interface, which lets a test check tear-down too. Other tests switch rendering
 * off, where there is no renderer thread or device, or check handle overrides, render variables,
 * renderable types and streaming sizes.
 */
#include "render/render_interface.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/render_command_payloads.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_variable.h"
#include "render/resource_generator.h"
#include "render_config_blob.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace {

// Records every device call the renderer thread makes, as text, in order. Read by the test after a fence.
class TraceDevice : public RenderDevice {
public:
    // With rendering on this is the first entry of the trace, which is why several tests compare
    // from begin() + 1. The device keeps a reference, so the vector must outlive it.
    explicit TraceDevice(std::vector<std::string> &trace) : m_trace(trace) { m_trace.push_back("device made"); }
    ~TraceDevice() override { m_trace.push_back("device destroyed"); }

    bool initialize(const RenderDeviceSettings &settings) override
    {
        m_trace.push_back("initialize " + std::to_string(settings.adapter_index));
        return true;
    }
    void shutdown() override { m_trace.push_back("shutdown"); }
    void present(i32 index) override { m_trace.push_back("present " + std::to_string(index)); }
    i32 create_swap_chain(Window *window, bool) override
    {
        // A refused window does not use up an index: creating for w0, REFUSED and w1 gives 0, -1
        // and 1.
        i32 index = window == REFUSED ? -1 : m_next_swap_chain++;
        m_trace.push_back("create_swap_chain " + std::to_string(index));
        return index;
    }
    void destroy_swap_chain(i32 index) override { m_trace.push_back("destroy_swap_chain " + std::to_string(index)); }
    i32 find_swap_chain(Window *) override
    {
        m_trace.push_back("find_swap_chain");
        // Answering -1 for each window makes a resize command stop after the lookup.
        return -1;
    }
    void resize_swap_chain(Window *, u32, u32) override { m_trace.push_back("resize_swap_chain"); }
    void change_display_mode(Window *) override { m_trace.push_back("change_display_mode"); }
    void set_fullscreen(Window *, bool, u32 output) override
    {
        m_trace.push_back("set_fullscreen " + std::to_string(output));
    }
    void resize_window(Window *, u32 w, u32 h) override
    {
        m_trace.push_back("resize_window " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_vsync(i32, bool vsync) override { m_trace.push_back("set_vsync " + std::to_string(vsync)); }
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    void execute_resource_contexts(u32 count, RenderResourceContext **, u32) override
    {
        m_trace.push_back("execute_resource_contexts " + std::to_string(count));
    }
    void dispatch(u32 count, RenderContext **, u32 option) override
    {
        m_trace.push_back("dispatch " + std::to_string(count) + " " + std::to_string(option));
    }
    // This device makes no resource contexts. Tests pass made-up addresses in their place, which
    // works because the overrides here note the call and never follow the pointers.
    RenderResourceContext *new_resource_context() override { return nullptr; }
    void release_resource_context(RenderResourceContext *) override
    {
        m_trace.push_back("release_resource_context");
    }
    void release_render_context(RenderContext *context) override
    {
        m_trace.push_back("release_render_context");
        // Making render contexts is left to the base class, so the context has to go back to it
        // after the note.
        RenderDevice::release_render_context(context);
    }
    void export_settings(RenderVariableTable &, RenderVariableTable &, RenderVariableTable &) override {}

    // Serves as a tag that is compared and never dereferenced; it must differ from the window
    // addresses the tests make up.
    static inline Window *const REFUSED = reinterpret_cast<Window *>(0x10);

private:
    std::vector<std::string> &m_trace;
    i32 m_next_swap_chain = 0;
};

// Matches the create_device signature. The last argument is the pointer that setup() put into
// device_user_data, so both places must agree that it is a vector of strings.
RenderDevice *make_trace_device(Allocator &allocator, JobManager *, void *trace)
{
    return allocator.make_new<TraceDevice>(*static_cast<std::vector<std::string> *>(trace));
}

class RenderInterfaceTest : public test::ThreadingTest {
protected:
    RenderInterfaceSetup setup(bool rendering)
    {
        RenderInterfaceSetup s;
        s.rendering = rendering;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_trace_device;
        s.device_user_data = &m_trace;
        return s;
    }

    // Runs after every command posted before; the trace may then be read.
    void sync(RenderInterface &ri) { ri.wait_fence(ri.insert_fence()); }

    // There is no lock: the renderer thread appends, and the test reads after a fence, after a
    // call that waits for the renderer, or once the interface is gone.
    std::vector<std::string> m_trace;
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
};

// Filled by handlers and callbacks on the renderer thread, so a test must sync before reading it.
struct Probe {
    std::vector<std::string> calls;
};

// Copies four bytes out of the payload, so its kind must be posted with at least that many.
// handler_b ignores the payload and may be posted with none.
void handler_a(void *user, u32 kind, const void *payload)
{
    u32 word;
    std::memcpy(&word, payload, 4);
    static_cast<Probe *>(user)->calls.push_back("a " + std::to_string(kind) + " " + std::to_string(word));
}

void handler_b(void *user, u32 kind, const void *) { static_cast<Probe *>(user)->calls.push_back("b " + std::to_string(kind)); }

// Reads the data as text, so it must end in a zero byte.
void callback_with_object(void *object, void *data)
{
    static_cast<Probe *>(object)->calls.push_back(std::string("object ") + static_cast<const char *>(data));
}

// The data bytes are themselves a pointer value; it is copied out, which needs no alignment of the
// raw buffer.
void callback_alone(void *data)
{
    Probe *probe;
    std::memcpy(&probe, data, sizeof probe);
    probe->calls.push_back("alone");
}

TEST_F(RenderInterfaceTest, RenderingOffHasNoThreadRingOrContextsAndGivesBackEveryByte)
{
    // Taken before the inner scope and compared after it, so the interface's destructor is
    // included in the balance.
    const u64 before = default_allocator()->total_allocated();
    {
        RenderInterface ri(setup(false));
        EXPECT_FALSE(ri.rendering_enabled());
        EXPECT_FALSE(ri.has_device());
        EXPECT_EQ(ri.renderer_thread_id(), 0u);
        EXPECT_EQ(ri.new_resource_context(), nullptr);
        EXPECT_EQ(ri.new_render_context(), nullptr);
        // A made-up address: with rendering off these calls must return without touching the
        // context.
        auto *fake = reinterpret_cast<RenderResourceContext *>(0x100);
        ri.release_resource_context(fake);
        ri.flush_resource_context(fake);
        ri.dispatch_resource_contexts(1, &fake, 0);
        ri.release_render_context(reinterpret_cast<RenderContext *>(0x100));
        EXPECT_FALSE(ri.post(RENDER_COMMAND_CALLBACK, nullptr, 0));
        // Without rendering the answer is 0 and not the -1 of a refused chain, so a caller does
        // not take it for a failure.
        EXPECT_EQ(ri.create_swap_chain(nullptr, false), 0);
        ri.flush_renderer();
        // Frame memory on the main side is there even without a renderer.
        EXPECT_NE(ri.main_frame_allocator(), nullptr);
    }
    EXPECT_TRUE(m_trace.empty()); // the factory is not asked without rendering
    EXPECT_EQ(default_allocator()->total_allocated(), before);
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderInterfaceTest, RenderingOnRunsTheDeviceOnTheRendererThreadAndTearsDownInOrder)
{
    const u64 before = default_allocator()->total_allocated();
    u32 thread_id = 0;
    {
        RenderInterface ri(setup(true));
        ASSERT_TRUE(ri.rendering_enabled());
        thread_id = ri.renderer_thread_id();
        ASSERT_NE(thread_id, 0u);
        EXPECT_STREQ(m_registry.thread_name(thread_id), "renderer");
        RenderDeviceSettings settings{};
        settings.adapter_index = 3;
        ri.initialize_device(settings); // returns only once the renderer has read the record
        EXPECT_EQ(m_trace.back(), "initialize 3");
        // Nothing was configured, so these are the defaults of 16 and 512 megabytes; 16 << 20 is
        // 16777216 bytes.
        EXPECT_EQ(ri.streaming_buffer_size(), 16ull << 20);
        EXPECT_EQ(ri.streaming_texture_pool_size(), 512ull << 20);
    }
    // The id was saved inside the scope because the interface is gone here; its destructor must
    // have ended the thread's registration.
    EXPECT_FALSE(m_registry.is_registered(thread_id));
    // Exact equality fixes the tear-down order: shutdown comes before the destructor, and each
    // happens once.
    EXPECT_EQ(m_trace, (std::vector<std::string>{"device made", "initialize 3", "shutdown", "device destroyed"}));
    EXPECT_EQ(default_allocator()->total_allocated(), before);
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderInterfaceTest, RegisteredHandlersKeepTheirFirstUserDataAndUnknownKindsAreSkipped)
{
    RenderInterface ri(setup(true));
    // Declared after the interface and so destroyed before it: the commands that write to them
    // must have run by then, which the sync below ensures.
    Probe first, second;
    // Kinds are handed out from 28 upwards in order of registration. Registering handler_a again
    // returns its existing 28 and drops the new user data, so `second` stays empty.
    EXPECT_EQ(ri.register_command_handler(handler_a, &first), 28u);
    EXPECT_EQ(ri.register_command_handler(handler_b, &first), 29u);
    EXPECT_EQ(ri.register_command_handler(handler_a, &second), 28u);

    u32 word = 7;
    ri.post(28, &word, 4);
    // An unknown kind costs one error naming it, and the queue goes on: the command of kind 29
    // behind it still runs.
    ri.post(45, &word, 4); // nobody registered 45
    ri.post(29, nullptr, 0);
    sync(ri);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"a 28 7", "b 29"}));
    EXPECT_TRUE(second.calls.empty());
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].text.find("45"), std::string::npos);
}

TEST_F(RenderInterfaceTest, HandleOverridesUndoIndependently)
{
    // Overrides must behave the same with and without a renderer thread. The values are read right
    // after each call with no fence, so a change has to be in place when the call returns.
    for (bool rendering : {false, true}) {
        RenderInterface ri(setup(rendering));
        u32 a = 1, b = 2, never = 9;
        EXPECT_EQ(ri.override_handle(&a, 10), 10u);
        EXPECT_EQ(ri.override_handle(&b, 20), 20u);
        // Restoring a handle that was never overridden leaves its value alone.
        ri.restore_handle(&never);
        EXPECT_EQ(never, 9u);
        // Undo goes by the handle's address and not by order: b returns to 2 while a keeps its
        // override of 10.
        ri.restore_handle(&b);
        EXPECT_EQ(a, 10u);
        EXPECT_EQ(b, 2u);
        ri.restore_handle(&a);
        EXPECT_EQ(a, 1u);
        ri.restore_handle(&a); // nothing left to undo
        EXPECT_EQ(a, 1u);
    }
}

TEST_F(RenderInterfaceTest, ContextCommandsCarryAtMostEightContextsAndReleaseExactlyOne)
{
    RenderInterface ri(setup(true));
    RenderContext *contexts[11];
    // Distinct made-up addresses are enough, since the trace device counts the contexts and does
    // not open them.
    for (u32 i = 0; i < 11; ++i)
        contexts[i] = reinterpret_cast<RenderContext *>(uintptr_t(0x1000 + i * 16));
    RenderResourceContext *resource_contexts[9];
    for (u32 i = 0; i < 9; ++i)
        resource_contexts[i] = reinterpret_cast<RenderResourceContext *>(uintptr_t(0x2000 + i * 16));
    // Eleven contexts are split into commands of 8 and 3, both carrying option 5; the nine
    // resource contexts below become 8 and 1. Dispatching releases none of them.
    ri.dispatch_render_contexts(11, contexts, 5);
    ri.dispatch_resource_contexts(9, resource_contexts, 0);
    // This one must be real, because its release is passed on to the base device.
    RenderContext *real = ri.new_render_context();
    ASSERT_NE(real, nullptr);
    ri.release_render_context(real);
    // A flush is two device calls, executing the one context and then releasing it, which accounts
    // for the last two entries expected.
    ri.flush_resource_context(resource_contexts[0]);
    sync(ri);
    EXPECT_EQ(std::vector<std::string>(m_trace.begin() + 1, m_trace.end()),
              (std::vector<std::string>{"dispatch 8 5", "dispatch 3 5", "execute_resource_contexts 8",
                                        "execute_resource_contexts 1", "release_render_context",
                                        "execute_resource_contexts 1", "release_resource_context"}));
}

TEST_F(RenderInterfaceTest, CallbacksWithAndWithoutObjectAndTheUnusedKind)
{
    RenderInterface ri(setup(true));
    Probe probe;
    CallbackPayload with_object{};
    // The payload is filled by hand because run_callback has no place for an object. With one set,
    // the function is called with the object and the data.
    with_object.object = &probe;
    with_object.function = reinterpret_cast<void *>(callback_with_object);
    // Six bytes are the five letters and the closing zero that the callback relies on.
    std::memcpy(with_object.data, "hello", 6);
    ri.post(RENDER_COMMAND_CALLBACK, &with_object, sizeof with_object);
    Probe *address = &probe;
    // The address of the pointer is passed, so the bytes carried as data are the probe's address
    // and not the probe.
    ri.run_callback(callback_alone, &address, sizeof address);
    ri.post(RENDER_COMMAND_UNUSED, nullptr, 0);
    sync(ri);
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"object hello", "alone"}));
    EXPECT_EQ(m_trace.size(), 1u); // only "device made": kind 25 calls nothing
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderInterfaceTest, SwapChainCommandsKeepTargetRecordsPerChain)
{
    RenderInterface ri(setup(true));
    auto *w0 = reinterpret_cast<Window *>(0x100);
    auto *w1 = reinterpret_cast<Window *>(0x200);
    EXPECT_EQ(ri.create_swap_chain(w0, false), 0);
    EXPECT_EQ(ri.create_swap_chain(TraceDevice::REFUSED, false), -1);
    EXPECT_EQ(ri.create_swap_chain(w1, false), 1);
    ASSERT_EQ(ri.swap_chain_targets().size(), 2u); // the refused chain added none
    ri.destroy_swap_chain(w0, 0);
    // Read without a sync, so the list must be up to date when destroy_swap_chain returns.
    ASSERT_EQ(ri.swap_chain_targets().size(), 1u);
    // The record that is left moves to position 0 but keeps chain index 1, so position and chain
    // index are not interchangeable.
    EXPECT_EQ(ri.swap_chain_targets()[0].swap_chain, 1u);

    // A window without a swap chain: found missing, nothing resized.
    WindowSizePayload resized{w0, 640, 480};
    ri.post(RENDER_COMMAND_WINDOW_RESIZED, &resized, sizeof resized);
    sync(ri);
    // The lookup is the last entry: no resize_swap_chain follows, and no target record was added
    // for the unknown window.
    EXPECT_EQ(m_trace.back(), "find_swap_chain");
    EXPECT_EQ(ri.swap_chain_targets().size(), 1u);
}

TEST_F(RenderInterfaceTest, WindowAndDeviceCommandsReachTheDevice)
{
    RenderInterface ri(setup(true));
    auto *w = reinterpret_cast<Window *>(0x100);
    // The trace shows the second field, 2, arriving as the output.
    SetFullscreenPayload fullscreen{1, 2, w};
    WindowPayload display{w};
    WindowSizePayload size{w, 800, 600};
    SetVsyncPayload vsync{0, 1};
    PresentPayload present{4};
    ri.post(RENDER_COMMAND_SET_FULLSCREEN, &fullscreen, sizeof fullscreen);
    ri.post(RENDER_COMMAND_CHANGE_DISPLAY_MODE, &display, sizeof display);
    ri.post(RENDER_COMMAND_RESIZE_WINDOW, &size, sizeof size);
    ri.post(RENDER_COMMAND_SET_VSYNC, &vsync, sizeof vsync);
    ri.post(RENDER_COMMAND_PRESENT, &present, sizeof present);
    ri.run_global_generator("no_such_generator"); // logged; nothing recorded, nothing to dispatch
    sync(ri);
    // The unknown generator still ends in a dispatch, of zero contexts with option 0, so that
    // entry closes the list.
    EXPECT_EQ(std::vector<std::string>(m_trace.begin() + 1, m_trace.end()),
              (std::vector<std::string>{"set_fullscreen 2", "change_display_mode", "resize_window 800x600",
                                        "set_vsync 1", "present 4", "dispatch 0 0"}));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].category, "ResourceGenerator");
}

TEST_F(RenderInterfaceTest, AGlobalGeneratorRecordsOnTheRendererThreadAndItsContextIsDispatchedAndReleased)
{
    RenderInterface ri(setup(true));
    // Two fence modifiers record commands without needing a resource or a shader, which is enough
    // for the generator to have a context to dispatch.
    test::RenderConfigBlob config(R"(resource_generators = {g = {modifiers = [
        {type = "fence" name = "f" operation = "signal" queue = "compute"}
        {type = "fence" name = "f" operation = "wait" queue = "copy"}
    ]}})");
    ri.resource_generators().parse(config["resource_generators"], ModifierParseArgs{});
    ri.run_global_generator("g");
    sync(ri);
    // Both modifiers share one context, dispatched once and released only afterwards.
    EXPECT_EQ(std::vector<std::string>(m_trace.begin() + 1, m_trace.end()),
              (std::vector<std::string>{"dispatch 1 0", "release_render_context"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderInterfaceTest, RenderVariablesAreSetOnTheRendererThreadAndTheirCopiesFreed)
{
    // The settings used below live in the render globals, so these are started before the
    // interface and shut down after the inner scope has destroyed it.
    render_globals_init();
    {
        RenderInterface ri(setup(true));
        ri.flush_renderer(); // the fence slot the lookups reuse
        const u64 blocks = ri.allocator().live_blocks();
        // The variable has to exist before it can be set; "scale" is added to the settings and not
        // to the capabilities.
        render_settings().add(IdString32("scale").id).set_float(1.0f);
        test::RenderConfigBlob blob("value = 3.5");
        ri.set_render_variable_text(1, "scale", "2.5");
        // The first argument picks the table, 1 for settings and 0 for capabilities. The lookup
        // waits for the renderer, so it already sees the 2.5 posted just before.
        EXPECT_FLOAT_EQ(ri.render_variable(1, "scale")->float_value(), 2.5f);
        ri.set_render_variable(1, "scale", blob["value"]);
        EXPECT_FLOAT_EQ(ri.render_variable(1, "scale")->float_value(), 3.5f);
        ri.set_render_variable_text(0, "scale", "1"); // not a capability
        // Setting an unknown name must not create it. The set logs the single error checked below,
        // and this lookup adds none.
        EXPECT_EQ(ri.render_variable(0, "scale"), nullptr);
        // An unchanged block count shows that the copies made to carry the text and the config
        // value were freed.
        EXPECT_EQ(ri.allocator().live_blocks(), blocks);
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_NE(errors()[0].text.find("RenderCaps"), std::string::npos);
    }
    render_globals_shutdown();
}

TEST_F(RenderInterfaceTest, RenderableTypesAreFoundByExactIdWithLaterEqualIdsBehind)
{
    // "bad" is a number and not a table; "water" in the second blob is a table without a resource
    // key. Both are passed over without stopping the entries after them.
    test::RenderConfigBlob first(R"(types = { mesh = { resource = "a" } bad = 3 sky = { resource = "b" } })");
    test::RenderConfigBlob second(R"(types = { mesh = { resource = "c" } water = { nothing = "d" } })");
    RenderInterface ri(setup(false));
    ri.add_renderable_types(first["types"]);
    ri.add_renderable_types(second["types"]);
    const Array<RenderableType> &types = ri.renderable_types();
    ASSERT_EQ(types.size(), 3u); // "bad" and "water" name no resource
    const u32 mesh = IdString32("mesh").id;
    const RenderableType *found = ri.find_renderable_type(mesh);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, mesh);
    // An assertion that ends the test, because the next check reads found[1] and would run past
    // the array if `found` were the last entry.
    ASSERT_LT(u32(found - types.begin()) + 1, types.size());
    EXPECT_EQ(found[1].name, mesh); // the later "mesh" stays behind the earlier one
    EXPECT_NE(ri.find_renderable_type(IdString32("sky").id), nullptr);
    EXPECT_EQ(ri.find_renderable_type(IdString32("water").id), nullptr);
    EXPECT_EQ(ri.find_renderable_type(IdString32("bad").id), nullptr);
}

// Sizes are given in megabytes under the "win32" table and returned in bytes.
TEST_F(RenderInterfaceTest, StreamingSizesAreClampedToFourGigabytes)
{
    struct Case {
        const char *text;
        u64 expected;
    };
    // 5000 is cut to 4096 megabytes, which is 2^32 bytes and needs the u64. A negative number
    // gives 0, while text or a missing table falls back to the default of 16 passed below.
    const Case cases[] = {
        {"win32 = { streaming_buffer_size = 32 }", 32ull << 20},
        {"win32 = { streaming_buffer_size = 5000 }", 4096ull << 20},
        {"win32 = { streaming_buffer_size = -1 }", 0},
        {"win32 = { streaming_buffer_size = \"big\" }", 16ull << 20},
        {"other = 1", 16ull << 20},
    };
    for (const Case &c : cases) {
        test::RenderConfigBlob blob(c.text);
        EXPECT_EQ(streaming_size_setting(blob.root(), "streaming_buffer_size", 16), c.expected) << c.text;
    }
}

} // namespace
} // namespace ironfern
