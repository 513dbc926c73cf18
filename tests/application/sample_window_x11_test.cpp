// The sample game in a window of a real X server (Xvfb), drawn on the Vulkan device (lavapipe without a GPU) as
// `scripts/run --window` runs it: the window fills the screen, and a screenshot of the X screen (ImageMagick's import)
// holds the plaza's ground colour at its centre. Skipped, with the reason, where no X server or import can run.
#include "support/temp_directory.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ironfern::application_test {
namespace sample_window_x11_test {

// The pixel at the X screen's centre, read from import's binary PPM; false when no screenshot could be taken.
bool screen_centre(const std::string &display, const std::string &path, std::uint8_t out[3])
{
    const std::string command = "import -display " + display + " -window root -depth 8 ppm:" + path + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    if (magic != "P6" || maximum != 255 || width <= 0 || height <= 0)
        return false;
    std::vector<char> rgb(std::size_t(width) * height * 3);
    in.read(rgb.data(), std::streamsize(rgb.size()));
    if (!in)
        return false;
    const std::size_t at = (std::size_t(height / 2) * width + width / 2) * 3;
    for (int c = 0; c < 3; ++c)
        out[c] = std::uint8_t(rgb[at + c]);
    return true;
}

TEST(SampleWindowOnX11, TheWindowedRunShowsThePlazasGroundAtTheScreensCentre)
{
    if (!test::on_path("import"))
        GTEST_SKIP() << "ImageMagick's import is not installed: no way to read the X screen";
    test::XvfbServer server;
    std::string reason;
    if (!server.start(reason))
        GTEST_SKIP() << reason;
    test::TempDirectory directory;
    const std::string build = std::getenv("IRONFERN_BUILD_DIR");
    const std::string engine = build + "/src/main/ironfern", data = build + "/samples/hello/database";
    const std::string log = directory.path() + "/engine.log", user = directory.path() + "/user";
    // The screen is 640 x 480: the window takes all of it. "--frames 0": the sample runs until it is ended.
    const pid_t child = fork();
    if (child == 0) {
        setenv("DISPLAY", server.display().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("IRONFERN_RENDER_DEVICE", "vulkan", 1);
        setenv("XDG_DATA_HOME", user.c_str(), 1);
        if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr))
            _exit(127);
        execl(engine.c_str(), engine.c_str(), "--data-dir", data.c_str(), "--no-console", "--rect", "0", "0", "640",
              "480", "--frames", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // The grass material's tint (0.25, 0.55, 0.2) under the sun at 45 degrees and the ambient term.
    const double facing = 0.70710678;
    const int ground[3] = {int(0.25 * (facing + 0.3) * 255 + 0.5), int(0.55 * (facing + 0.3) * 255 + 0.5),
                           int(0.2 * (facing + 0.35) * 255 + 0.5)};
    std::uint8_t centre[3] = {0, 0, 0};
    bool shown = false, ended = false;
    // Until the picture is up: the engine starts, makes its window and draws; the bound only ends a run that never
    // shows it.
    for (int attempt = 0; attempt < 600 && !shown && !ended; ++attempt) {
        int status = 0;
        ended = waitpid(child, &status, WNOHANG) == child;
        if (screen_centre(server.display(), directory.path() + "/screen.ppm", centre))
            shown = std::abs(centre[0] - ground[0]) <= 4 && std::abs(centre[1] - ground[1]) <= 4 &&
                    std::abs(centre[2] - ground[2]) <= 4;
        if (!shown)
            usleep(100 * 1000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (output.find("the CPU render device stands in") != std::string::npos) {
        if (std::getenv("CI"))
            FAIL() << "no Vulkan driver in CI:\n" << output;
        GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe)";
    }
    EXPECT_TRUE(shown) << "the centre is " << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2])
                       << "; the engine said:\n"
                       << output;
}

} // namespace sample_window_x11_test
} // namespace ironfern::application_test
