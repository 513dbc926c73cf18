// The sample game booted by the engine program on the Vulkan render device (lavapipe where there is no GPU), headless,
// its presents written as PNG files, with the frame report: ten frames of the plaza it draws. Frame 10 matches the reference picture in the
// repository (made by this same run: a change that moves the picture updates it in the same commit), and without the
// reference the ground shows its material's lit colour, the sky the clear colour, and the runner moves from frame 1
// to frame 10. The device refuses none of the sample's shaders. The whole sample, run to its end on the same device,
// writes its one frame of the yard with the crate over its plain HLSL shaders: the crates are drawn as one instanced
// batch, and the yard crate stands where its camera sees it, in its material's colour.
#include "support/run_program.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace sample_plaza_vulkan_test {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;

    const std::uint8_t *at(int x, int y) const { return rgba.data() + (std::size_t(y) * width + x) * 4; }
};

Picture load_png(const std::string &path)
{
    Picture p;
    int channels = 0;
    if (std::uint8_t *pixels = stbi_load(path.c_str(), &p.width, &p.height, &channels, 4)) {
        p.rgba.assign(pixels, pixels + std::size_t(p.width) * p.height * 4);
        stbi_image_free(pixels);
    }
    return p;
}

// An uncompressed 32-bit DDS file as RGBA, its channels placed by the header's masks; empty when it is not one.
Picture load_dds(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Picture p;
    const auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    if (bytes.size() < 128 || std::memcmp(bytes.data(), "DDS ", 4) != 0 || word(88) != 32)
        return p;
    p.height = int(word(12));
    p.width = int(word(16));
    const std::size_t texels = std::size_t(p.width) * std::size_t(p.height);
    if (bytes.size() < 128 + texels * 4)
        return p;
    // Which byte of a texel each of red, green, blue and alpha is.
    int at[4] = {};
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t mask = word(92 + 4 * std::size_t(c));
        for (int b = 0; b < 4; ++b)
            if (mask == 0xffu << (8 * b))
                at[c] = b;
    }
    p.rgba.resize(texels * 4);
    for (std::size_t i = 0; i < texels; ++i)
        for (int c = 0; c < 4; ++c)
            p.rgba[i * 4 + std::size_t(c)] = bytes[128 + i * 4 + std::size_t(at[c])];
    return p;
}

// The largest difference of one channel, in 1/255.
int difference(const std::uint8_t *a, const std::uint8_t *b)
{
    int most = 0;
    for (int c = 0; c < 3; ++c)
        most = std::max(most, std::abs(int(a[c]) - int(b[c])));
    return most;
}

std::uint8_t unorm(double value) { return std::uint8_t(value * 255.0 + 0.5); }

// The first pixel of the row whose colour is within 4/255 of the given one, from the left; -1 when none is.
int first_of_colour(const Picture &p, int y, const std::uint8_t colour[3])
{
    for (int x = 0; x < p.width; ++x)
        if (difference(p.at(x, y), colour) <= 4)
            return x;
    return -1;
}

// Runs the engine program over the sample's database on the Vulkan device, headless, with its user folder in
// `directory`; the caller sets or clears the present-sink and frame-report variables first.
test::RunResult run_sample_on_vulkan(const test::TempDirectory &directory, std::vector<std::string> extra_arguments)
{
    const std::string build = std::getenv("IRONFERN_BUILD_DIR");
    setenv("IRONFERN_RENDER_DEVICE", "vulkan", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_DATA_HOME", (directory.path() + "/user").c_str(), 1);
    std::vector<std::string> arguments = {build + "/src/main/ironfern", "--data-dir",
                                          build + "/samples/hello/database", "--no-console"};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    return test::run_program(arguments, directory.path());
}

// The engine falls back to the CPU device, with this line, where no Vulkan driver answers.
bool cpu_device_stood_in(const test::RunResult &run)
{
    return run.err.find("the CPU render device stands in") != std::string::npos;
}

TEST(SamplePlazaOnVulkan, TenHeadlessFramesMatchTheReferenceWithTheLitGroundTheSkyAndTheRunnerMoving)
{
    test::TempDirectory directory;
    const std::string frames = directory.path() + "/frames";
    ASSERT_EQ(system(("mkdir -p '" + frames + "'").c_str()), 0);
    setenv("IRONFERN_PRESENT_PNG", frames.c_str(), 1);
    setenv("IRONFERN_FRAME_REPORT", "1", 1);
    const test::RunResult run = run_sample_on_vulkan(directory, {"--frames", "10"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    if (cpu_device_stood_in(run)) {
        if (std::getenv("CI"))
            FAIL() << "no Vulkan driver in CI:\n" << run.err;
        GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe)";
    }
    EXPECT_NE(run.err.find("the plaza drawn 10 frames"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Frame report: "), std::string::npos) << run.err;
    // Every shader of the sample's libraries is one the device takes.
    EXPECT_EQ(run.err.find("refused"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Failed creating"), std::string::npos) << run.err;

    const Picture first = load_png(frames + "/frame_000001.png");
    const Picture tenth = load_png(frames + "/frame_000010.png");
    ASSERT_FALSE(first.rgba.empty());
    ASSERT_FALSE(tenth.rgba.empty());
    ASSERT_EQ(first.width, tenth.width);
    ASSERT_EQ(first.height, tenth.height);

    // Against the reference: at most 0.5 % of the pixels differ by more than 8/255 in a channel.
    const Picture reference = load_png(std::string(IRONFERN_SOURCE_DIR) + "/tests/application/reference/plaza_frame_10.png");
    ASSERT_EQ(reference.width, tenth.width);
    ASSERT_EQ(reference.height, tenth.height);
    std::size_t differing = 0;
    for (int y = 0; y < tenth.height; ++y)
        for (int x = 0; x < tenth.width; ++x)
            differing += difference(tenth.at(x, y), reference.at(x, y)) > 8;
    EXPECT_LE(differing * 200, std::size_t(tenth.width) * tenth.height) << differing << " pixels differ";

    // The sky: the render configuration's clear colour (0.45, 0.65, 0.9). The ground: the grass material's tint
    // (0.25, 0.55, 0.2) under the plaza's white sun, 45 degrees off the ground's normal, and its ambient term
    // (0.3, 0.3, 0.35).
    const std::uint8_t sky[3] = {unorm(0.45), unorm(0.65), unorm(0.9)};
    const double facing = 0.70710678;
    const std::uint8_t ground[3] = {unorm(0.25 * (facing + 0.3)), unorm(0.55 * (facing + 0.3)),
                                    unorm(0.2 * (facing + 0.35))};
    for (const Picture *p : {&first, &tenth}) {
        EXPECT_LE(difference(p->at(p->width / 2, 2), sky), 4);
        EXPECT_LE(difference(p->at(2, p->height - 3), ground), 4);
        EXPECT_LE(difference(p->at(p->width / 2, p->height - 3), ground), 4);
    }
    // Halfway down the picture only the runner stands on the ground: its front face, lit stone, starts further right
    // in frame 10 than in frame 1 (it swings along x, from -1.9 at frame 1 to -1.16 at frame 10).
    const std::uint8_t stone[3] = {unorm(0.7 * (facing + 0.3)), unorm(0.68 * (facing + 0.3)),
                                   unorm(0.62 * (facing + 0.35))};
    const int row = first.height / 2;
    const int before = first_of_colour(first, row, stone), after = first_of_colour(tenth, row, stone);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    EXPECT_GT(after, before + 10);
}

TEST(SamplePlazaOnVulkan, TheWholeSampleDrawsItsYardCratesInTheirColourWhereTheCameraSeesThem)
{
    test::TempDirectory directory;
    unsetenv("IRONFERN_PRESENT_PNG");
    unsetenv("IRONFERN_FRAME_REPORT");
    const test::RunResult run = run_sample_on_vulkan(directory, {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    if (cpu_device_stood_in(run)) {
        if (std::getenv("CI"))
            FAIL() << "no Vulkan driver in CI:\n" << run.err;
        GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe)";
    }
    // The device neither refuses a shader nor skips a draw.
    EXPECT_EQ(run.err.find("[Vulkan] warning"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Live render objects at exit: none"), std::string::npos) << run.err;

    const Picture yard = load_dds(directory.path() + "/user/ironfern/hello/frame.dds");
    ASSERT_FALSE(yard.rgba.empty()) << run.err;
    // The yard crate, (2, 0, 3), seen from the eye at (0, -10, 3) along y with a vertical field of view of 0.8: ten
    // metres ahead at the eye's height and two to the right, so at mid-height and tan(0.4) * aspect * 10 / 2 of half
    // the width right of the middle. Around that point, the crate material's colour (0.55, 0.35, 0.2), unlit; so is
    // the yard's ground at the bottom of the picture, which wears the same material.
    const double aspect = double(yard.width) / yard.height;
    const int x = int(0.5 * yard.width * (1.0 + 0.2 / (std::tan(0.4) * aspect)));
    const int y = yard.height / 2;
    const std::uint8_t crate[3] = {unorm(0.55), unorm(0.35), unorm(0.2)};
    for (int dy = -4; dy <= 4; dy += 4)
        for (int dx = -4; dx <= 4; dx += 4)
            EXPECT_LE(difference(yard.at(x + dx, y + dy), crate), 4) << x + dx << ", " << y + dy;
    EXPECT_LE(difference(yard.at(yard.width / 2, yard.height - 3), crate), 4);
}

} // namespace sample_plaza_vulkan_test
} // namespace ironfern::application_test
