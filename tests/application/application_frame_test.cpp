/*
 * Steps an Application through single frames on a controlled clock and checks what each update()
 * does: time step and throttle sleep, pumped and loading frames, fences, world rendering, and the
 * ways a run ends. Most tests write a small game to disk, construct the application over it, call
 * initialise() and then update(), and read the counts the recording game keeps. The game's script
 * is a plain function pointer that cannot capture, so the clock and the world it needs are reached
 * through globals.
 */
#include "application/application.h"

#include "application/command_window.h"
#include "application/window.h"
#include "application_fixture.h"
#include "foundation/memory.h"
#include "os/console.h"
#include "platform/window/headless_window_backend.h"
#include "render/render_interface.h"
#include "resource/resource_manager.h"
#include "resource/resource_package_group.h"
#include "support/manual_clock.h"
#include "world/world.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ironfern::application_test {
namespace {

const char BOOT_ONLY[] = "boot_package = \"boot\"\n";

// A clock that moves 1 ms each time it is read, so a time budget runs out after a known number of reads.
class SteppingClock : public test::ManualClock {
public:
    SteppingClock() { set_clock(this); }
    ~SteppingClock() override { set_clock(nullptr); }
    std::uint64_t counter() override
    {
        // Moves before it answers, so two reads never give the same time and a loop that waits on
        // the clock always gets on.
        advance_microseconds(1000);
        return ManualClock::counter();
    }
};

// Lets the update script, a lambda without captures, move the running test's clock; it is null
// outside a test.
test::ManualClock *g_clock = nullptr;

class ApplicationFrameTest : public ::testing::Test {
protected:
    void SetUp() override { g_clock = &clock; }
    void TearDown() override { g_clock = nullptr; }

    // Declared before the fixture, so the manual clock is in place first and is taken away last.
    test::ScopedManualClock clock;
    ApplicationFixture fixture;
};

TEST_F(ApplicationFrameTest, ThrottleSleepsOffTheRestOfAShortFrame)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    app.time_step_policy().throttle = 30;
    fixture.recording.script.on_update = [](Application &, u32) { g_clock->advance_microseconds(10000); };

    u64 frame_start = clock.counter();
    ASSERT_TRUE(app.update());
    // The game sees at least 1/30 s, and the frame lasts at least that long: 10 ms of work, ~23 ms asleep.
    EXPECT_FLOAT_EQ(app.frame_time(), 1.0f / 30.0f);
    // 33.3 ms less the 10 ms of work leaves 23.3 ms, and sleep is counted in whole milliseconds.
    EXPECT_GE(clock.slept_milliseconds(), 23u);
    EXPECT_LE(clock.slept_milliseconds(), 24u);
    // In microseconds, 1/30 s rounded up. Work of 10 ms and a sleep of 23 ms would make only
    // 33000, which is too short.
    EXPECT_GE(clock.counter() - frame_start, 33334u);

    // The next frame measures the whole throttled frame before it.
    u64 first_sleep = clock.slept_milliseconds();
    ASSERT_TRUE(app.update());
    // The sleep total was read before this update because it keeps growing. A first sleep of 24 ms
    // gives 10 + 24 = 34 ms, already above the 1/30 s minimum.
    EXPECT_NEAR(app.frame_time(), f32(10 + first_sleep) / 1000.0f, 1e-4f);
}

TEST_F(ApplicationFrameTest, NoThrottleNeverSleepsAndAnEmptyFrameStillDrivesTheRenderer)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    app.time_step_policy().throttle = 0;

    // No script moves the clock in this test, so these 10 ms are the whole time the first frame
    // can measure.
    clock.advance_microseconds(10000);
    ASSERT_TRUE(app.update());
    EXPECT_FLOAT_EQ(app.frame_time(), 0.010f) << "the first frame measures the time since boot";
    EXPECT_EQ(clock.sleeps(), 0u);
    EXPECT_EQ(fixture.recording.updates, 1u);
    EXPECT_EQ(fixture.recording.renders, 1u);

    // No worlds and no swap chains: still the plug-in hook, the frame update and one fence per frame, and the
    // previous frame's fence is waited for before the next is posted.
    RenderInterface &renderer = *app.render_interface();
    EXPECT_EQ(renderer.plugin_render_hooks(), 1u);
    EXPECT_EQ(renderer.frame_number(), 0u) << "without rendering the frame update does nothing";
    EXPECT_EQ(renderer.fences_posted(), 1u);
    // The first frame has no earlier fence to wait for, so the waits stay one behind the posts.
    EXPECT_EQ(renderer.fences_waited(), 0u);
    ASSERT_TRUE(app.update());
    EXPECT_EQ(renderer.fences_posted(), 2u);
    EXPECT_EQ(renderer.fences_waited(), 1u);
    EXPECT_EQ(clock.sleeps(), 0u);
}

TEST_F(ApplicationFrameTest, PumpedModeRunsTheGameOnlyForARequestedStep)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({"--no-rendering", "--pumped"}), make_recording_game);
    app.initialise();

    ASSERT_TRUE(app.update());
    EXPECT_EQ(fixture.recording.updates, 0u);
    EXPECT_EQ(fixture.recording.renders, 0u);
    EXPECT_EQ(app.render_interface()->fences_posted(), 0u);
    // An idle pumped frame gives up 1 ms instead of spinning, and update() still answers true so
    // that the run goes on.
    EXPECT_EQ(clock.slept_milliseconds(), 1u);
    EXPECT_EQ(app.total_time(), 0.0) << "no game time passes";

    app.request_pumped_step();
    ASSERT_TRUE(app.update());
    EXPECT_EQ(fixture.recording.updates, 1u);
    EXPECT_EQ(app.render_interface()->fences_posted(), 1u);

    ASSERT_TRUE(app.update());
    EXPECT_EQ(fixture.recording.updates, 1u) << "the request is used up by one full frame";
}

// The quit flag is process-wide and never cleared, so each case runs in a child process.
TEST(ApplicationQuitSignalDeathTest, TheFirstQuitSignalEndsTheRunInEveryMode)
{
    // In this style the child starts the test program afresh instead of going on from a bare fork,
    // which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::vector<std::string> options;
        bool boot_first; // signal after boot (full or pumped frame) or while the start-up packages load
    };
    const Case cases[] = {
        {{"--no-rendering"}, true},                     // a full frame
        {{"--no-rendering", "--pumped"}, true},         // a pumped frame with no step requested
        {{"--no-rendering", "--init-deferred"}, false}, // a loading frame
    };
    for (const Case &c : cases) {
        // The exit code tells what happened in the child: 0 when update() ended the run, 2 when it
        // wanted to go on, 3 when the pipe failed, 4 when the application was not in the boot
        // state the case needs. raise() returns after the signal has been handled, so the very
        // next update() has to notice it. The message must also appear on standard error.
        EXPECT_EXIT(
            {
                test::ScopedManualClock clock;
                ApplicationFixture fixture;
                fixture.write_game(BOOT_ONLY);
                int fds[2];
                if (pipe(fds) != 0)
                    std::exit(3);
                Console console(fds[0], fds[1]);
                set_process_console(&console);
                create_command_window(true);
                Application app(fixture.options(c.options), make_recording_game);
                app.initialise();
                if (app.booted() != c.boot_first)
                    std::exit(4);
                raise(SIGTERM);
                const bool goes_on = app.update();
                std::exit(goes_on ? 2 : 0);
            },
            ::testing::ExitedWithCode(0), "Command window signals application exit.")
            << c.options.back();
    }
}

TEST_F(ApplicationFrameTest, AnExitRequestEndsTheRunAfterItsFrameWithItsCode)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({"--no-rendering"}), make_recording_game);
    fixture.recording.script.on_update = [](Application &a, u32 count) {
        if (count == 3)
            a.request_exit(7);
    };
    // run() is called without initialise() before it, and its result is the code given to
    // request_exit().
    EXPECT_EQ(app.run(), 7);
    EXPECT_EQ(fixture.recording.updates, 3u);
    EXPECT_EQ(fixture.recording.renders, 3u) << "the frame that asked to exit still renders";
    EXPECT_EQ(app.render_interface()->fences_posted(), 3u);
}

TEST(ApplicationLoadingFrame, DeferredStartUpLoadsThePackagesInSlicesBeforeBoot)
{
    // This test does not use ApplicationFrameTest because that fixture installs a clock that
    // stands still unless moved, and here the loading budget has to run out.
    SteppingClock clock;
    ApplicationFixture fixture;
    fixture.write_game(BOOT_ONLY, 40);
    Application app(fixture.options({"--no-rendering", "--init-deferred"}), make_recording_game);
    app.initialise();

    auto loaded = [&] {
        u32 n = 0;
        for (u32 i = 0; i < 40; ++i)
            n += app.resource_manager()->is_loaded(ApplicationFixture::DATA_TYPE,
                                                   ApplicationFixture::id(("data_" + std::to_string(i)).c_str()));
        return n;
    };
    ASSERT_TRUE(app.update());
    EXPECT_FALSE(app.booted()) << "one frame's budget does not cover the whole package";
    EXPECT_GT(loaded(), 0u);
    EXPECT_LT(loaded(), 40u);
    u32 frames = 1;
    // The cap on frames makes a boot that never comes fail the test instead of hanging it.
    while (!app.booted() && frames < 1000) {
        EXPECT_FALSE(app.package_group()->is_done());
        ASSERT_TRUE(app.update());
        ++frames;
    }
    EXPECT_TRUE(app.booted());
    // 40 resources take 82 steps at one step per clock read, ~10 reads a frame: several frames.
    EXPECT_GT(frames, 3u);
    EXPECT_TRUE(app.package_group()->is_done());
    // Not even the frame that completes the boot updates the game.
    EXPECT_EQ(fixture.recording.updates, 0u);
}

class ApplicationWindowFrameTest : public ::testing::Test {
protected:
    ApplicationWindowFrameTest() : backend(*default_allocator()) { set_window_backend(&backend); }
    // The destructor body runs before the members go, so the global pointer is cleared while the
    // backend still exists. Each Application is local to a test body and is gone by then.
    ~ApplicationWindowFrameTest() override { set_window_backend(nullptr); }

    test::ScopedManualClock clock;
    HeadlessWindowBackend backend;
    ApplicationFixture fixture;
};

TEST_F(ApplicationWindowFrameTest, ClosingTheWindowWhileLoadingEndsTheRunWithoutBooting)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({"--init-deferred"}), make_recording_game);
    app.initialise();
    ASSERT_NE(app.main_window(), nullptr);
    app.main_window()->request_close();
    EXPECT_FALSE(app.update());
    EXPECT_FALSE(app.booted());
}

TEST_F(ApplicationWindowFrameTest, ClosingTheWindowEndsTheRunAfterAWholeFrame)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({}), make_recording_game);
    app.initialise();
    ASSERT_NE(app.main_window(), nullptr);
    app.main_window()->request_close();
    // Unlike in a loading frame, a close request here lets the frame finish: the game updates and
    // renders once, then update() answers false. The exit code stays 0.
    EXPECT_FALSE(app.update());
    EXPECT_EQ(fixture.recording.updates, 1u);
    EXPECT_EQ(fixture.recording.renders, 1u);
    EXPECT_EQ(app.exit_code(), 0);
}

World *g_frame_world = nullptr;

TEST_F(ApplicationFrameTest, EachWorldIsRenderedWithItsTimeSinceRenderThenCaughtUpAfterTheRenderStep)
{
    fixture.write_game(BOOT_ONLY);
    Application app(fixture.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    g_frame_world = app.create_world(nullptr, nullptr);
    ASSERT_NE(g_frame_world, nullptr);
    // The game's update steps its world, as World.update would.
    fixture.recording.script.on_update = [](Application &, u32) { g_frame_world->advance_time(0.25f); };

    ASSERT_TRUE(app.update());
    EXPECT_EQ(app.render_interface()->world_renders(), 1u);
    // The world was stepped by 0.25 s before rendering. Quarters are exact in floating point, so
    // these times can be compared for equality, here and at 0.5 after the second frame.
    EXPECT_EQ(g_frame_world->time_at_last_render(), 0.25f);
    EXPECT_EQ(g_frame_world->render_delta_time(), 0.0f) << "the second call after the render step";
    ASSERT_TRUE(app.update());
    EXPECT_EQ(app.render_interface()->world_renders(), 2u);
    EXPECT_EQ(g_frame_world->time_at_last_render(), 0.5f);
    // The script still reads the global world pointer, so no update() may follow once the world is
    // destroyed and the pointer cleared.
    app.destroy_world(g_frame_world);
    g_frame_world = nullptr;
}

} // namespace
} // namespace ironfern::application_test
