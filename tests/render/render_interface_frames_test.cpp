// Fences, world hand-overs, frame allocators, callbacks and streaming of the render interface over a device that
// only records, with the renderer thread running; and the state-reflection record on its own.
#include "render/render_interface.h"

#include "foundation/static_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/resource_streaming_manager.h"
#include "render/shader_manager.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace ironfern {
namespace render_interface_frames_test {

// A recording device whose swap chains succeed.
class ChainDevice : public test::RecordingRenderDevice {
public:
    i32 create_swap_chain(Window *, bool) override { return m_next++; }

private:
    i32 m_next = 0;
};

RenderDevice *make_chain_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<ChainDevice>();
}

// Streaming whose pending work follows a script: each update takes the next value, the last one repeats.
class ScriptedStreaming : public ResourceStreamingManager {
public:
    ScriptedStreaming(Allocator &allocator, std::vector<u32> pending)
        : ResourceStreamingManager(allocator, nullptr, nullptr, 0), m_pending(std::move(pending))
    {}
    void update(f32) override { ++updates; }
    u32 pending_work() override { return m_pending[std::min<size_t>(updates, m_pending.size()) - 1]; }

    u32 updates = 0;

private:
    std::vector<u32> m_pending;
};

class RenderInterfaceFramesTest : public test::ThreadingTest {
protected:
    RenderInterfaceSetup setup(bool rendering, u32 ring_capacity = 0x40000)
    {
        RenderInterfaceSetup s;
        s.rendering = rendering;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_chain_device;
        s.ring_capacity = ring_capacity;
        return s;
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
};

TEST_F(RenderInterfaceFramesTest, FencesTakeTheLowestFreeSlotAndWithoutRenderingAnswerZero)
{
    {
        RenderInterface off(setup(false));
        EXPECT_EQ(off.insert_fence(), 0);
        off.wait_fence(0);
        off.wait_fence(0);
        EXPECT_EQ(off.fence_slot_count(), 0u);
    }
    RenderInterface ri(setup(true));
    const i32 a = ri.insert_fence(), b = ri.insert_fence();
    EXPECT_NE(a, b);
    ri.wait_fence(b);
    ri.wait_fence(a);
    ri.wait_fence(a); // an empty slot returns at once
    ri.wait_fence(7); // so does one past the array
    EXPECT_EQ(ri.insert_fence(), 0);
    EXPECT_EQ(ri.insert_fence(), 1);
    ri.wait_fence(1);
    EXPECT_EQ(ri.insert_fence(), 1) << "the lowest free slot";
    ri.wait_fence(1);
    ri.wait_fence(0);
    EXPECT_EQ(ri.fence_slot_count(), 2u) << "slots are reused, never added while one is free";
    EXPECT_TRUE(errors().empty());
}

// The renderer is held in a callback that only the pumped window lets go of: the wait returns only if it pumps.
std::atomic<int> g_pumps{0};
std::atomic<bool> g_released{false};

TEST_F(RenderInterfaceFramesTest, AFenceWaitPumpsTheWindowsUntilTheRendererGetsThere)
{
    g_pumps = 0;
    g_released = false;
    RenderInterfaceSetup s = setup(true);
    s.update_window = [](Window *window) {
        EXPECT_EQ(window, reinterpret_cast<Window *>(0x40));
        if (++g_pumps == 3)
            g_released = true;
    };
    RenderInterface ri(s);
    ASSERT_EQ(ri.create_swap_chain(reinterpret_cast<Window *>(0x40), false), 0);
    ri.run_callback(
        [](void *) {
            while (!g_released)
                std::this_thread::yield();
        },
        nullptr, 0);
    ri.finish();
    EXPECT_TRUE(g_released);
    EXPECT_GE(g_pumps, 3);
}

// A window change the renderer made just before a fence (full screen, a resize) must not wait behind the caller's
// next change of the window: a fence found already reached still pumps the windows once.
TEST_F(RenderInterfaceFramesTest, AFenceAlreadyReachedStillPumpsTheWindowsOnce)
{
    g_pumps = 0;
    RenderInterfaceSetup s = setup(true);
    s.update_window = [](Window *) { ++g_pumps; };
    RenderInterface ri(s);
    ASSERT_EQ(ri.create_swap_chain(reinterpret_cast<Window *>(0x40), false), 0);
    const i32 earlier = ri.insert_fence();
    ri.finish(); // the renderer has passed the earlier fence too
    g_pumps = 0;
    ri.wait_for_fence(earlier);
    EXPECT_EQ(g_pumps, 1);
}

// The time the caller spent waiting (here the clock moves only while the windows are pumped) is counted only when
// asked for, and a counted call inside another is counted once.
TEST_F(RenderInterfaceFramesTest, TheCallersWaitsAreTimedWhenAskedAndNestedOnesOnce)
{
    static test::ScopedManualClock *clock;
    test::ScopedManualClock manual;
    clock = &manual;
    RenderInterfaceSetup s = setup(true);
    s.update_window = [](Window *) {
        ++g_pumps;
        clock->advance_microseconds(250);
    };
    for (const bool measured : {false, true}) {
        RenderInterface ri(s);
        ri.measure_caller_waits(measured);
        ASSERT_EQ(ri.create_swap_chain(reinterpret_cast<Window *>(0x40), false), 0);
        g_pumps = 0;
        const u64 before = ri.caller_waits().ticks;
        ri.finish();
        EXPECT_EQ(ri.caller_waits().ticks - before, measured ? u64(g_pumps) * 250 : 0u) << measured;
        EXPECT_EQ(ri.caller_waits().depth, 0u);
    }
    CallerWaitTime time;
    {
        CallerWaitScope outer(&time);
        manual.advance_microseconds(100);
        {
            CallerWaitScope inner(&time);
            manual.advance_microseconds(10);
        }
        EXPECT_EQ(time.ticks, 0u) << "the inner call is inside the outer one's time";
    }
    EXPECT_EQ(time.ticks, 110u);
    EXPECT_EQ(time.depth, 0u);
}

struct CallbackProbe {
    std::vector<std::string> calls;
};

TEST_F(RenderInterfaceFramesTest, CallbacksCarryTheirDataZeroPaddedAndRefuseWhatTheyCannotCarry)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    RenderedWorld *world = worlds.add(ri);
    static CallbackProbe probe;
    probe.calls.clear();

    struct Data {
        CallbackProbe *probe;
        char text[6];
    };
    const Data data{&probe, "hello"};
    // Only the data address arrives: the bytes past `size` are zero.
    EXPECT_TRUE(ri.run_callback(
        [](void *raw) {
            const u8 *bytes = static_cast<const u8 *>(raw);
            Data d;
            std::memcpy(&d, raw, sizeof d);
            bool rest_zero = true;
            for (u32 i = sizeof d; i < CALLBACK_DATA_SIZE; ++i)
                rest_zero = rest_zero && bytes[i] == 0;
            d.probe->calls.push_back(std::string(d.text) + (rest_zero ? " zeros" : " garbage"));
        },
        &data, sizeof data));
    auto with_world = [](void *render_world, void *raw) {
        Data d;
        std::memcpy(&d, raw, sizeof d);
        d.probe->calls.push_back(render_world ? "world" : "no world");
    };
    EXPECT_TRUE(ri.run_world_callback(with_world, world, &data, sizeof data));
    EXPECT_TRUE(ri.run_world_callback(with_world, nullptr, &data, sizeof data));

    // Refused, each with a message, and nothing posted.
    char big[CALLBACK_DATA_SIZE + 1] = {};
    EXPECT_FALSE(ri.run_callback([](void *) { probe.calls.push_back("big"); }, big, sizeof big));
    EXPECT_FALSE(ri.run_world_callback([](void *, void *) { probe.calls.push_back("big"); }, world, big, sizeof big));
    EXPECT_FALSE(ri.run_world_callback(with_world, reinterpret_cast<RenderedWorld *>(0x80), &data, sizeof data));
    ri.finish();
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"hello zeros", "world", "no world"}));
    EXPECT_EQ(errors().size(), 2u);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].text.find("not registered"), std::string::npos);
    worlds.release_all(ri);
}

TEST_F(RenderInterfaceFramesTest, AFrameAllocatorIsOneObjectPerFrameAndGoesOnlyAsTheOldest)
{
    RenderInterface ri(setup(false));
    StaticAllocator *seven = ri.frame_allocator(7);
    EXPECT_EQ(ri.frame_allocator(7), seven);
    StaticAllocator *eight = ri.frame_allocator(8);
    EXPECT_NE(eight, seven);
    ri.release_frame_allocator(8); // not the oldest
    EXPECT_EQ(ri.frame_allocator_count(), 2u);
    ri.release_frame_allocator(7);
    EXPECT_EQ(ri.frame_allocator_count(), 1u);
    EXPECT_EQ(ri.frame_allocator(8), eight);
    // The queue wraps and grows past 16 with its entries kept in order.
    for (u32 frame = 9; frame < 60; ++frame) {
        ri.frame_allocator(frame)->allocate(64, 8);
        if (frame % 3 == 0)
            ri.release_frame_allocator(frame - 1 - 2 * ((frame - 9) / 3));
    }
    u32 oldest = 60 - ri.frame_allocator_count();
    for (u32 frame = oldest; frame < 60; ++frame) {
        ri.release_frame_allocator(frame);
        EXPECT_EQ(ri.frame_allocator_count(), 59 - frame) << frame;
    }
    // Left over ones go with the render interface (the test allocator checks).
    ri.frame_allocator(100);
}

TEST_F(RenderInterfaceFramesTest, FrameStackingIsCountPlusOneSlotsClampedToSixteen)
{
    RenderInterface ri(setup(true));
    struct Case {
        u32 count;
        u32 slots;
        bool warned;
    };
    const Case cases[] = {
        {0, 1, false},           // wait for the frame just presented
        {3, 4, false},           //
        {0xffffffff, 0, false},  // no limit
        {15, 16, false},         // the most there is
        {16, 16, true},          //
        {0xfffffffe, 16, true},  // would be 2^32 - 1 slots
    };
    for (const Case &c : cases) {
        const size_t before = warnings().size();
        ri.set_max_frame_stacking(c.count);
        EXPECT_EQ(ri.frame_stacking_slots(), c.slots) << c.count;
        EXPECT_EQ(warnings().size() - before, c.warned ? 1u : 0u) << c.count;
    }
}

TEST_F(RenderInterfaceFramesTest, ImmediateStreamingStopsWhenDoneOrAfterRoundsWithoutProgress)
{
    RenderInterface ri(setup(true));
    struct Case {
        const char *name;
        bool immediate;
        std::vector<u32> pending;
        u32 updates;
        bool warned;
    };
    const u32 stuck = RenderInterface::MAX_STREAMING_ROUNDS_WITHOUT_PROGRESS;
    const Case cases[] = {
        {"without the flag one round", false, {5}, 1, false},
        {"until nothing is pending", true, {3, 2, 2, 1, 0}, 5, false},
        {"a stream that never arrives", true, {4}, 1 + stuck, true},
        {"progress resets the count", true, {9, 9, 9, 8, 8, 8, 0}, 7, false},
    };
    for (const Case &c : cases) {
        ScriptedStreaming streaming(m_locked, c.pending);
        ri.set_resource_streaming_manager(&streaming);
        ri.set_immediate_streaming(c.immediate);
        const size_t before = warnings().size();
        ri.frame_update(0.016f);
        ri.finish();
        EXPECT_EQ(streaming.updates, c.updates) << c.name;
        EXPECT_EQ(warnings().size() - before, c.warned ? 1u : 0u) << c.name;
        ri.set_resource_streaming_manager(nullptr);
    }
    EXPECT_TRUE(ri.immediate_streaming());
}

TEST_F(RenderInterfaceFramesTest, WorldsAreHandedOverOncePerFrameAndAgainOnlyWithChangesAndAnUnregisteredOneIsRefused)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    RenderedWorld *a = worlds.add(ri), *b = worlds.add(ri), *quiet = worlds.add(ri, false);
    RenderWorld *ra = ri.find_render_world(a), *rb = ri.find_render_world(b), *rq = ri.find_render_world(quiet);
    ri.finish();
    EXPECT_EQ(ra->frame_states_applied, 0u) << "nothing handed off yet";

    test::FrameWorlds::change(*a);
    ri.render_world(a, 1.0f, 0.5f, 0);
    ri.render_world(a, 1.0f, 0.5f, 0); // its new record is empty and of this frame
    test::FrameWorlds::change(*b);
    test::FrameWorlds::change(*quiet);
    ri.render_all_worlds(1);
    ri.finish();
    EXPECT_EQ(ra->frame_states_applied, 1u);
    EXPECT_EQ(ra->frame_steps, 1u);
    EXPECT_EQ(rb->frame_states_applied, 1u);
    EXPECT_EQ(rb->frame_steps, 0u) << "a mid-frame hand-over does not step";
    EXPECT_EQ(rq->frame_states_applied, 0u) << "a world that does not render is released at once";
    EXPECT_EQ(rq->streams_lent(), 1u);
    for (RenderWorld *rw : {ra, rb})
        EXPECT_EQ(rw->streams_lent(), 1u) << "only the current record is out";

    // A new frame hands every rendering world off once, idle or not; a second hand-off in it does nothing.
    ri.frame_update(0.016f);
    ri.render_all_worlds(0);
    ri.render_all_worlds(0);
    ri.finish();
    EXPECT_EQ(ra->frame_states_applied, 2u);
    EXPECT_EQ(rb->frame_states_applied, 2u);
    EXPECT_EQ(rq->frame_states_applied, 0u);
    EXPECT_EQ(ra->frame_number, 0u);

    const size_t before = warnings().size();
    ri.render_world(reinterpret_cast<RenderedWorld *>(0x80), 0.0f, 0.0f, 0);
    EXPECT_EQ(warnings().size() - before, 1u);
    worlds.release_all(ri);
    EXPECT_EQ(ri.world_count(), 0u);
    ri.finish();
}

// A device that notes the render layer index of every context dispatched to it.
class LayerNotingDevice : public ChainDevice {
public:
    void dispatch(u32 count, RenderContext **contexts, u32) override
    {
        for (u32 i = 0; i < count; ++i)
            layers.push_back(contexts[i]->render_layer_index());
    }
    std::vector<i32> layers;
};

RenderDevice *make_layer_noting_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<LayerNotingDevice>();
}

// A frame's render contexts draw in the shader manager's "default" layer, at whatever index it has there.
TEST_F(RenderInterfaceFramesTest, AFramesContextsCarryTheDefaultLayerIndexOfTheShaderManager)
{
    RenderInterfaceSetup s = setup(true);
    s.create_device = make_layer_noting_device;
    RenderInterface ri(s);
    ASSERT_NE(ri.shader_manager(), nullptr);
    Array<ShaderTemplateDesc> templates(*default_allocator());
    templates.resize(1);
    templates[0].name = IdString32("t").id;
    Array<ShaderSelector> selectors(*default_allocator());
    selectors.resize(1);
    selectors[0].name = IdString32("s").id;
    for (const char *layer : {"first", "second", "default"}) {
        selectors[0].layers.resize(selectors[0].layers.size() + 1);
        selectors[0].layers.back().layer_name = IdString32(layer).id;
        selectors[0].layers.back().candidates.resize(1);
        selectors[0].layers.back().candidates[0].template_name = templates[0].name;
    }
    ri.shader_manager()->add_shaders(selectors.data(), 1, templates.data(), 1, nullptr);
    ASSERT_EQ(ri.shader_manager()->layer_index(IdString32("default").id), 2);
    // The renderer has executed the template's creation by the time add_shaders returns.
    auto &device = static_cast<LayerNotingDevice &>(ri.active_device());
    const ShaderTemplate *made = ri.shader_manager()->find_template(templates[0].name);
    bool created = false;
    for (const test::RecordedPacket &p : device.packets)
        if (p.kind == CREATE_SHADER) {
            const void *pointer;
            std::memcpy(&pointer, p.payload.data(), sizeof pointer);
            created = created || pointer == made;
        }
    EXPECT_TRUE(created);

    test::FrameWorlds worlds;
    RenderedWorld *a = worlds.add(ri);
    test::FrameWorlds::change(*a);
    ri.render_world(a, 1.0f, 0.5f, 0);
    ri.finish();
    ASSERT_FALSE(device.layers.empty());
    for (i32 layer : device.layers)
        EXPECT_EQ(layer, 2);
    worlds.release_all(ri);
    ri.shader_manager()->remove_templates(templates.data(), 1);
    ri.shader_manager()->remove_shaders(selectors.data(), 1);
    ri.finish();
}

// Ten worlds handed over beside a frame update in a ring that is full: the renderer needs the world lock for the
// frame update while the main thread waits for the ring to drain.
TEST_F(RenderInterfaceFramesTest, HandingOverTenWorldsBesideAFrameUpdateInAFullRingFinishes)
{
    RenderInterface ri(setup(true, 4096));
    test::FrameWorlds worlds;
    for (int i = 0; i < 10; ++i)
        worlds.add(ri);
    ri.finish();

    static std::atomic<bool> hold;
    static std::atomic<bool> entered;
    hold = true;
    entered = false;
    ri.run_callback(
        [](void *) {
            while (hold)
                std::this_thread::yield();
        },
        nullptr, 0);
    ri.frame_update(0.016f);
    // Behind the frame update, padding fills the ring so the hand-overs cannot fit.
    for (int i = 0; i < 12; ++i)
        ri.run_callback([](void *) {}, nullptr, 0);
    for (RenderedWorld *world : worlds.worlds)
        test::FrameWorlds::change(*world);

    std::thread releaser([] {
        while (!entered)
            std::this_thread::yield();
        hold = false;
    });
    auto done = std::async(std::launch::async, [&] {
        entered = true;
        ri.render_all_worlds(0);
        ri.finish();
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "render_all_worlds beside command 11 deadlocked\n");
        ADD_FAILURE() << "deadlock";
        std::_Exit(1);
    }
    releaser.join();
    for (RenderedWorld *world : worlds.worlds)
        EXPECT_EQ(ri.find_render_world(world)->frame_states_applied, 1u);
    worlds.release_all(ri);
    ri.finish();
}

} // namespace render_interface_frames_test
} // namespace ironfern
