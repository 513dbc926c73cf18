// The sample game with rendering on where its window is really drawn: under SDL's X11 driver on an X server of the
// test's own (Xvfb; skipped, with the reason, where none can start) and under SDL's offscreen driver. Within its
// hundred frames the sample resizes its window, goes full screen and comes back, while the renderer thread presents
// every frame; five runs in a row must each end by themselves with exit code 0, no error logged and nothing of the
// render device left. The program and the sample's data are found in the build folder (IRONFERN_BUILD_DIR).
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ironfern::application_test {
namespace sample_on_real_display_test {

constexpr int RUNS = 5;

// The lines logged as errors: a normal run, the first one included (it finds no save yet), logs none.
std::string unexpected_errors(const std::string &printed)
{
    std::string errors;
    std::size_t start = 0;
    while (start < printed.size()) {
        std::size_t end = printed.find('\n', start);
        if (end == std::string::npos)
            end = printed.size();
        const std::string line = printed.substr(start, end - start);
        if (line.find("] error: ") != std::string::npos)
            errors += line + "\n";
        start = end + 1;
    }
    return errors;
}

// Runs the sample RUNS times under the video driver, each run with a user folder of its own.
void run_sample(const char *video_driver)
{
    const char *build_dir = std::getenv("IRONFERN_BUILD_DIR");
    ASSERT_NE(build_dir, nullptr) << "the build names its folder to these tests";
    const std::string build = build_dir;
    const std::string engine = build + "/src/main/ironfern";
    const std::string data = build + "/samples/hello/database";
    setenv("SDL_VIDEODRIVER", video_driver, 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The graphics libraries SDL loads for a real display keep blocks until the process ends and are unloaded by
    // then, so their frames cannot even be named: leaks are checked in the dummy driver's run of the sample.
    const char *asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    for (int run = 1; run <= RUNS; ++run) {
        SCOPED_TRACE(std::string(video_driver) + " run " + std::to_string(run));
        test::TempDirectory scratch;
        setenv("XDG_DATA_HOME", (scratch / "user").c_str(), 1);
        const test::RunResult r = test::run_program({engine, "--data-dir", data, "--no-console"}, scratch.path());
        const std::string printed = r.out + r.err;
        ASSERT_EQ(r.exit_code, 0) << "killed by a signal when -1\n" << printed;
        const std::string shutdown = "shutdown after 3 frames (";
        const std::size_t at = printed.find(shutdown);
        ASSERT_NE(at, std::string::npos) << printed;
        EXPECT_GE(std::atoi(printed.c_str() + at + shutdown.size()), 100) << printed;
        for (const char *step : {"the window is 800 x 600", "full screen", "back to the window"})
            EXPECT_NE(printed.find(std::string("display settings applied: ") + step), std::string::npos)
                << step << "\n" << printed;
        EXPECT_NE(printed.find("Live render objects at exit: none"), std::string::npos) << printed;
        EXPECT_EQ(unexpected_errors(printed), "") << printed;
    }
}

TEST(SampleOnRealDisplay, X11DriverUnderXvfb)
{
    test::XvfbServer server;
    std::string reason;
    if (!server.start(reason))
        GTEST_SKIP() << reason;
    setenv("DISPLAY", server.display().c_str(), 1);
    run_sample("x11");
}

TEST(SampleOnRealDisplay, OffscreenDriver)
{
    unsetenv("DISPLAY");
    run_sample("offscreen");
}

} // namespace sample_on_real_display_test
} // namespace ironfern::application_test
