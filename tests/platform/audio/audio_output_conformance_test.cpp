/*
 * Runs one set of checks against two audio outputs, a recording fake and FAudio, so that code
 * tested with the fake can rely on the same rules holding for the real one. Both follow one order
 * of calls: mastering voice first, then the optional reverb submix, then source voices, which take
 * buffers and levels and are destroyed before the output. Further tests use FAudio alone, where
 * sound has to be really mixed: one plays a buffer to its end, the other reads the captured mix
 * back from disk. The last one lists the devices.
 */
#include "platform/audio/audio_devices.h"
#include "platform/audio/faudio_output.h"

#include "support/disk_audio.h"
#include "support/recording_audio_output.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace ironfern {
namespace {

// The numbers depend on each other: 16 bits in one channel make 2 bytes a frame, and 48000 frames
// of 2 bytes make 96000 bytes a second.
constexpr AudioFormat MONO_16 = {1, 1, 48000, 96000, 2, 16, 0};

// One allocator shared by the tests here, so a block that one of them leaks would show in the live
// count of a later conformance test too.
test::TestAllocator &audio_allocator()
{
    static test::TestAllocator allocator("audio_output");
    return allocator;
}

struct Backend {
    const char *name;
    std::function<AudioOutput *()> create;
    std::function<void(AudioOutput *)> destroy;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Backend &backend, std::ostream *out)
{
    *out << backend.name;
}

AudioOutput *make_faudio()
{
    // Has to be set before the output is created, so that SDL needs no sound card. The last
    // argument replaces a value that is already there.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    return create_faudio_output(audio_allocator());
}

// Creation and destruction are paired because the fake comes from plain new and FAudio's output
// from the test allocator.
const Backend BACKENDS[] = {
    {"Fake", [] { return static_cast<AudioOutput *>(new test::RecordingAudioOutput); },
     [](AudioOutput *o) { delete o; }},
    {"FAudio", make_faudio, [](AudioOutput *o) { destroy_faudio_output(audio_allocator(), o); }},
};

class AudioOutputConformance : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        output = GetParam().create();
        ASSERT_NE(output, nullptr);
    }
    // GoogleTest calls this even when SetUp failed, hence the null check. The output goes first;
    // only then must the allocator hold no live blocks.
    void TearDown() override
    {
        if (output)
            GetParam().destroy(output);
        EXPECT_EQ(audio_allocator().live_blocks(), 0u);
    }
    AudioOutput *output = nullptr;
};

TEST_P(AudioOutputConformance, TheVoicesComeInOrderOneOfEach)
{
    EXPECT_FALSE(output->create_reverb_submix(48000)) << "a submix needs the mastering voice";
    EXPECT_FALSE(output->set_reverb(I3DL2_DEFAULT)) << "the reverb needs the submix";
    ASSERT_TRUE(output->create_mastering_voice(48000));
    EXPECT_FALSE(output->create_mastering_voice(48000));
    u32 channels = 0, mask = 0;
    ASSERT_TRUE(output->device_details(channels, mask));
    EXPECT_GE(channels, 1u);
    // A mask of 0 is accepted as naming no speakers. Otherwise there is one bit per channel, for
    // example 0x3 for stereo.
    if (mask != 0)
        EXPECT_EQ(u32(std::popcount(mask)), channels);
    ASSERT_TRUE(output->create_reverb_submix(48000));
    EXPECT_FALSE(output->create_reverb_submix(48000));
    EXPECT_TRUE(output->set_reverb(I3DL2_DEFAULT));
}

TEST_P(AudioOutputConformance, AStoppedVoiceKeepsItsBuffersAndTakesEveryMixCall)
{
    ASSERT_TRUE(output->create_mastering_voice(48000));
    ASSERT_TRUE(output->create_reverb_submix(48000));
    AudioVoice *voice = output->create_source_voice(MONO_16, true);
    ASSERT_NE(voice, nullptr);
    // A tenth of a second of sound. The buffer holds only a pointer to it, so the vector has to
    // stay alive until the voice is destroyed.
    std::vector<i16> samples(4800, 1000);
    const AudioBuffer buffer = {AUDIO_END_OF_STREAM,
                                u32(samples.size() * 2),
                                reinterpret_cast<const u8 *>(samples.data()),
                                0,
                                0,
                                0,
                                0,
                                0,
                                voice};
    ASSERT_TRUE(output->submit(voice, buffer));
    // Called with the one buffer still queued and the voice not started: it must neither drop the
    // buffer nor count samples as played.
    output->discontinuity(voice);
    AudioVoiceState state = output->voice_state(voice);
    EXPECT_EQ(state.buffers_queued, 1u);
    EXPECT_EQ(state.samples_played, 0u);

    // One source channel into two output channels, so the matrix has two levels, left and right.
    const f32 master_levels[2] = {0.25f, 0.75f};
    const f32 reverb_level = 0.5f;
    output->set_frequency_ratio(voice, 4.0f);
    output->set_output_matrix(voice, AUDIO_SEND_MASTER, 1, 2, master_levels);
    output->set_output_matrix(voice, AUDIO_SEND_REVERB, 1, 1, &reverb_level);
    output->set_send_filter(voice, AUDIO_SEND_MASTER, {AUDIO_LOW_PASS, 1.0f, 1.0f});
    output->set_send_filter(voice, AUDIO_SEND_REVERB, {AUDIO_LOW_PASS, 0.7653669f, 1.0f});
    output->start(voice);
    output->stop(voice);
    output->destroy_voice(voice);
}

TEST_P(AudioOutputConformance, AVoiceWithoutTheSubmixSendsToTheMasterOnly)
{
    // No submix is created here, and the master's rate differs from the 48000 of the voice;
    // creating the voice must still succeed.
    ASSERT_TRUE(output->create_mastering_voice(44100));
    AudioVoice *voice = output->create_source_voice(MONO_16, true);
    ASSERT_NE(voice, nullptr);
    const f32 levels[2] = {1.0f, 1.0f};
    output->set_output_matrix(voice, AUDIO_SEND_MASTER, 1, 2, levels);
    output->destroy_voice(voice);
}

INSTANTIATE_TEST_SUITE_P(Backends, AudioOutputConformance, testing::ValuesIn(BACKENDS),
                         [](const testing::TestParamInfo<Backend> &info) { return std::string(info.param.name); });

TEST(FaudioOutput, AStartedVoicePlaysItsBufferThrough)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AudioOutput *output = create_faudio_output(audio_allocator());
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(output->create_mastering_voice(48000));
    AudioVoice *voice = output->create_source_voice(MONO_16, false);
    ASSERT_NE(voice, nullptr);
    // Without the end-of-stream flag: the end of a stream sets the count of samples played back to 0.
    std::vector<i16> samples(480, 0);
    ASSERT_TRUE(output->submit(
        voice, {0, u32(samples.size() * 2), reinterpret_cast<const u8 *>(samples.data()), 0, 0, 0, 0, 0, nullptr}));
    output->start(voice);
    // The buffer is used up while the test polls, so the state is awaited with a limit and not
    // read once.
    EXPECT_TRUE(test::wait_until([&] { return output->voice_state(voice).buffers_queued == 0; }));
    EXPECT_EQ(output->voice_state(voice).samples_played, samples.size());
    output->destroy_voice(voice);
    destroy_faudio_output(audio_allocator(), output);
}

TEST(FaudioOutput, TheDiskDriverCapturesAVoicePannedRight)
{
    test::TempDirectory dir;
    const std::string path = dir.path() + "/mix.raw";
    // Comes before the output is created, since the driver is chosen when the audio starts.
    test::capture_audio_to_disk(path);
    AudioOutput *output = create_faudio_output(audio_allocator());
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(output->create_mastering_voice(48000));
    u32 channels = 0, mask = 0;
    ASSERT_TRUE(output->device_details(channels, mask));
    ASSERT_EQ(channels, 2u);
    AudioVoice *voice = output->create_source_voice(MONO_16, false);
    ASSERT_NE(voice, nullptr);
    // A quarter of a second, 12000 samples.
    std::vector<i16> tone(48000 / 4);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = i16(12000 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    const f32 levels[2] = {0.2f, 0.9f};
    output->set_output_matrix(voice, AUDIO_SEND_MASTER, 1, 2, levels);
    ASSERT_TRUE(output->submit(voice, {AUDIO_END_OF_STREAM, u32(tone.size() * 2),
                                       reinterpret_cast<const u8 *>(tone.data()), 0, 0, 0, 0, 0, nullptr}));
    output->start(voice);
    EXPECT_TRUE(test::wait_until([&] { return output->voice_state(voice).buffers_queued == 0; }));
    output->destroy_voice(voice);
    // The output is closed before the file is read, so that the capture is complete.
    destroy_faudio_output(audio_allocator(), output);

    // FAudio mixes in 32-bit float, interleaved left, right.
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A stereo frame is two floats, 8 bytes, so the file must hold at least 96000 bytes; silence
    // around the tone may make it longer.
    ASSERT_GE(bytes.size(), tone.size() * 8);
    double left = 0, right = 0;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        float l, r;
        std::memcpy(&l, &bytes[i], 4);
        std::memcpy(&r, &bytes[i + 4], 4);
        left += double(l) * l;
        right += double(r) * r;
    }
    EXPECT_GT(right, 0.0);
    // These are sums of squares, so the levels 0.9 and 0.2 should give a ratio of about 20. Asking
    // for 4 leaves room and still fails if the sides are swapped.
    EXPECT_GT(right, 4.0 * left);
}

TEST(AudioDevices, TheDummyDriverListsItsOutputDevice)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::vector<AudioDeviceInfo> devices;
    ASSERT_TRUE(
        visit_audio_devices([](const AudioDeviceInfo &device,
                               void *user) { static_cast<std::vector<AudioDeviceInfo> *>(user)->push_back(device); },
                            &devices));
    ASSERT_GE(devices.size(), 1u);
    EXPECT_GT(devices[0].sample_rate, 0u);
    EXPECT_GE(devices[0].channels, 1u);
    // The name has to end with its terminator inside the array.
    EXPECT_LT(std::strlen(devices[0].display_name), sizeof(devices[0].display_name));
}

} // namespace
} // namespace ironfern
