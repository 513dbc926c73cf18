/*
 * Checks SoundWorld and its voices, mostly against a recording device that keeps what it was sent,
 * so that buffers, matrices and filter settings can be compared with worked-out numbers. Two tests
 * run over the FAudio backend instead, one with a dummy driver and one that writes the mix to disk
 * and measures it. A world needs a successful init_output before it makes voices; the tests then
 * set voice fields or the recorded device state, read the result and destroy the voice through the
 * world. Allocations go through a counting allocator that has to be back at zero once the world is
 * gone.
 */
#include "sound/sound_world.h"

#include "support/disk_audio.h"
#include "support/log_lines.h"
#include "support/recording_audio_output.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace ironfern {
namespace {

// Bytes in front of the data in the records built here. Submitted buffers are expected to start
// exactly this far into the record.
constexpr u32 HEADER_SIZE = 68;

// A sound record: the header, the format at its offset, then the data.
std::vector<u8> record_of(u16 format_tag, u16 channels, u32 rate, u32 frames)
{
    // Two bytes a sample whatever the format tag says: 100 stereo frames give 400 bytes. The data
    // stays zero, which is silence in 16-bit PCM.
    const u32 data_size = frames * channels * 2;
    std::vector<u8> record(HEADER_SIZE + data_size, 0);
    const u32 header[3] = {HEADER_SIZE, data_size, frames};
    std::memcpy(record.data(), header, sizeof(header));
    const SoundWaveFormat format = {format_tag, channels, rate, rate * channels * 2u, u16(channels * 2), 16, 0};
    // Copies 18 bytes and not sizeof, because the fields add up to 18 while alignment may pad the
    // struct to 20.
    std::memcpy(record.data() + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
    return record;
}

struct SoundWorldFixture : testing::Test {
    test::TestAllocator backing{"sound_world_test"};
    test::RecordingAudioOutput device;

    // Runs after the test body has returned, so a world local to the body is already destroyed and
    // a block still live here was leaked.
    void TearDown() override { EXPECT_EQ(backing.live_blocks(), 0u); }
};

TEST_F(SoundWorldFixture, InitOutputTakes44100HzThe48000AndTheDefaultReverb)
{
    {
        SoundWorld world(device, backing);
        ASSERT_TRUE(world.init_output());
        EXPECT_EQ(world.sample_rate(), 44100u);
        EXPECT_EQ(device.submix_rate, 44100u);
        EXPECT_EQ(world.layout().channel_count, 2u);
        ASSERT_EQ(device.reverbs.size(), 1u);
        EXPECT_EQ(std::memcmp(&device.reverbs[0], &I3DL2_DEFAULT, sizeof(I3dl2Reverb)), 0);
    }
    test::RecordingAudioOutput picky;
    // Refusing 44100 forces the fallback. The rates are tried in order, and the one that worked
    // has to reach both the world and the submix voice.
    picky.refused_rates = {44100};
    SoundWorld world(picky, backing);
    ASSERT_TRUE(world.init_output());
    EXPECT_EQ(picky.rates_tried, (std::vector<u32>{44100, 48000}));
    EXPECT_EQ(world.sample_rate(), 48000u);
    EXPECT_EQ(picky.submix_rate, 48000u);
}

TEST_F(SoundWorldFixture, EachFailingStepOfInitOutputSaysWhich)
{
    // A way to make the device fail, with the one error it has to cause. The set-up is a plain
    // function pointer, so the lambdas below cannot capture anything.
    struct Case {
        void (*set_up)(test::RecordingAudioOutput &);
        const char *error;
    };
    const Case cases[] = {
        {[](test::RecordingAudioOutput &d) {
             // Both rates have to be refused; with 44100 alone, init_output would fall back to
             // 48000 and succeed.
             d.refused_rates = {44100, 48000};
         },
         "SoundWorld: Failed to initialize Xaudio2 (creating master voice)"},
        {[](test::RecordingAudioOutput &d) { d.refuse_submix = true; },
         "SoundWorld: Failed to initialize Xaudio2 (creating submix voice)"},
        {[](test::RecordingAudioOutput &d) { d.refuse_reverb = true; }, "SoundWorld: Failed to set effect parameters"},
    };
    for (const Case &c : cases) {
        test::RecordingAudioOutput failing;
        c.set_up(failing);
        test::LogLines log;
        SoundWorld world(failing, backing);
        EXPECT_FALSE(world.init_output());
        // Compares the whole list, so a second message for the same failure would fail the test
        // too.
        EXPECT_EQ(log.errors, (std::vector<std::string>{c.error}));
    }
}

TEST(SoundWorldOverFaudio, InitOutputSucceedsHeadlessAndShutsDownClean)
{
    // SDL picks its audio driver when audio starts, so this has to be set before the world opens
    // its output. The dummy driver needs no sound hardware.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    test::TestAllocator backing("sound_world_faudio");
    {
        SoundWorld world(backing);
        ASSERT_TRUE(world.init_output());
        EXPECT_GT(world.layout().channel_count, 0u);
        const std::vector<u8> record = record_of(SOUND_FORMAT_PCM, 1, 44100, 441);
        SoundVoice *voice = world.create_resident_voice(record.data(), false, true);
        ASSERT_NE(voice, nullptr);
        voice->positioned = true;
        voice->mix_voice(0.016f, SoundListener{});
        voice->start();
        world.destroy_voice(voice);
    }
    EXPECT_EQ(backing.live_blocks(), 0u);
}

TEST(SoundWorldOverFaudio, AToneRightOfTheListenerIsLouderOnTheRight)
{
    test::TempDirectory dir;
    const std::string path = dir / "mix.raw";
    // Has to come before init_output below, which opens the output.
    test::capture_audio_to_disk(path);
    test::TestAllocator backing("sound_world_disk");
    {
        SoundWorld world(backing);
        ASSERT_TRUE(world.init_output());
        ASSERT_EQ(world.layout().channel_count, 2u);
        std::vector<u8> record = record_of(SOUND_FORMAT_PCM, 1, 44100, 44100 / 4);
        i16 *samples = reinterpret_cast<i16 *>(record.data() + HEADER_SIZE);
        // A quarter of a second, 11025 frames, of a 440 Hz sine. The peak of 12000 stays well
        // inside the 16-bit limit of 32767.
        for (u32 i = 0; i < 44100 / 4; ++i)
            samples[i] = i16(12000 * std::sin(2 * 3.14159265358979 * 440.0 * i / 44100.0));
        SoundVoice *voice = world.create_resident_voice(record.data(), false, true);
        ASSERT_NE(voice, nullptr);
        voice->positioned = true;
        // Element 12 is the x translation, which puts the tone 5 to the right of a listener left
        // at its default pose.
        voice->pose.m[12] = 5.0f;
        voice->mix_voice(0.016f, SoundListener{});
        voice->start();
        // Without looping, the voice stops being alive once its single buffer is used up.
        // Destroying it sooner could cut the tone short in the file.
        EXPECT_TRUE(test::wait_until([&] { return !voice->is_alive(); }));
        world.destroy_voice(voice);
    }
    EXPECT_EQ(backing.live_blocks(), 0u);

    // The mix is 32-bit float, left and right interleaved.
    std::ifstream file(path, std::ios::binary);
    // Read only after the scope above has destroyed the world that feeds the file. The extra
    // parentheses keep the line from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // At 8 bytes a stereo frame, the 11025 frames of the tone take 88200 bytes.
    ASSERT_GE(bytes.size(), 44100u / 4 * 8);
    double left = 0, right = 0;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        float l, r;
        std::memcpy(&l, &bytes[i], 4);
        std::memcpy(&r, &bytes[i + 4], 4);
        // Squares are summed because the samples of a sine cancel out when added directly. The
        // sums compare energy, so the factor of 2 below is about 3 dB.
        left += double(l) * l;
        right += double(r) * r;
    }
    EXPECT_GT(right, 0.0);
    EXPECT_GT(right, 2.0 * left);
}

TEST(Envelope, FadesInAndOutOverTheirTimes)
{
    Envelope fresh;
    EXPECT_EQ(fresh.gain(), 1.0f);
    Envelope in;
    in.in_gain = 0.0f;
    in.in_time = 1.0f;
    EXPECT_EQ(in.gain(), 0.0f);
    in.step(0.5f);
    // Halfway in, the gain is sqrt(1 - 0.25), about 0.866, so the fade rises faster than a
    // straight line.
    EXPECT_NEAR(in.gain(), std::sqrt(2 * 0.5f - 0.25f), 1e-6f);
    in.step(0.5f);
    // Reaching the end sets in_time to FLT_MAX, and the gain is then exactly 1.
    EXPECT_EQ(in.in_time, FLT_MAX);
    EXPECT_EQ(in.gain(), 1.0f);

    Envelope out;
    out.out_time = 1.0f;
    out.out_wait = 0.25f;
    // This step uses up the wait exactly, so the fade has not begun. The next 0.5 of an out_time
    // of 1 halves the gain, and the last 0.5 takes it to 0.
    out.step(0.25f);
    EXPECT_EQ(out.gain(), 1.0f) << "still waiting";
    out.step(0.5f);
    EXPECT_NEAR(out.gain(), 0.5f, 1e-6f);
    out.step(0.5f);
    EXPECT_EQ(out.out_gain, 1.0f);
    EXPECT_EQ(out.gain(), 0.0f);
}

TEST_F(SoundWorldFixture, VoicesSubmitTheirDataAsTheDeviceExpects)
{
    SoundWorld world(device, backing);
    ASSERT_TRUE(world.init_output());
    const std::vector<u8> record = record_of(SOUND_FORMAT_PCM, 2, 44100, 100);
    for (bool loop : {false, true}) {
        SoundVoice *voice = world.create_resident_voice(record.data(), loop, true);
        ASSERT_NE(voice, nullptr);
        const test::RecordedVoice &r = device.voice(voice->device_voice);
        ASSERT_EQ(r.buffers.size(), 1u);
        EXPECT_EQ(r.buffers[0].flags, AUDIO_END_OF_STREAM);
        EXPECT_EQ(r.buffers[0].size, 400u);
        // The buffer points into the record without a copy, so the record has to outlive the
        // voice.
        EXPECT_EQ(r.buffers[0].data, record.data() + HEADER_SIZE);
        // 255 is the XAudio2 count for looping without end. A looping voice has no length to
        // report, hence the -1 below.
        EXPECT_EQ(r.buffers[0].loop_count, loop ? 255u : 0u);
        EXPECT_EQ(voice->total_frames, loop ? -1 : 100);
        EXPECT_TRUE(voice->data_ended);
        EXPECT_TRUE(r.reverb_send);
        world.destroy_voice(voice);
        // Still readable after the voice is gone, because the recording device keeps its entry and
        // only marks it destroyed.
        EXPECT_TRUE(r.destroyed);
    }

    const SoundWaveFormat vorbis = {SOUND_FORMAT_VORBIS, 1, 48000, 0, 0, 0, 0};
    SoundVoice *streamed = world.create_streamed_voice(vorbis, 4800, true);
    ASSERT_NE(streamed, nullptr);
    EXPECT_EQ(streamed->channel_map[0], u32(FRONT_CENTER));
    EXPECT_FALSE(streamed->data_ended);
    std::vector<u8> chunk = record_of(SOUND_FORMAT_VORBIS, 1, 48000, 10);
    ASSERT_TRUE(streamed->submit(chunk.data()));
    streamed->end_data();
    const test::RecordedVoice &s = device.voice(streamed->device_voice);
    ASSERT_EQ(s.buffers.size(), 1u);
    // A chunk carries no end-of-stream flag, since more may follow. The end is told later by
    // end_data, which sends a discontinuity and sets data_ended.
    EXPECT_EQ(s.buffers[0].flags, 0u);
    EXPECT_EQ(s.buffers[0].size, 20u);
    EXPECT_EQ(s.buffers[0].data, chunk.data() + HEADER_SIZE);
    EXPECT_EQ(s.discontinuities, 1u);
    EXPECT_TRUE(streamed->data_ended);
    world.destroy_voice(streamed);
}

TEST_F(SoundWorldFixture, Xma2DataIsRefusedByName)
{
    SoundWorld world(device, backing);
    ASSERT_TRUE(world.init_output());
    test::LogLines log;
    const std::vector<u8> record = record_of(SOUND_FORMAT_XMA2, 2, 48000, 10);
    // The refusal has to come before a device voice is made, which the empty voice list below
    // confirms.
    EXPECT_EQ(world.create_resident_voice(record.data(), false, true), nullptr);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("XMA2"), std::string::npos);
    EXPECT_NE(log.errors[0].find("0x166"), std::string::npos);
    EXPECT_TRUE(device.voices.empty());
}

TEST_F(SoundWorldFixture, IsAliveFollowsTheFadeTheDataThePauseAndTheBuffers)
{
    SoundWorld world(device, backing);
    ASSERT_TRUE(world.init_output());
    const SoundWaveFormat pcm = {SOUND_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
    SoundVoice *voice = world.create_streamed_voice(pcm, -1, true);
    ASSERT_NE(voice, nullptr);
    test::RecordedVoice &r = device.voice(voice->device_voice);
    struct Case {
        bool faded_out, data_ended, paused;
        u32 queued;
        bool alive;
    };
    // The results fit checks in this order: a finished fade-out ends the voice even with 3 buffers
    // queued; data still to come keeps it alive with an empty queue; so does a pause; after that
    // only the queue counts.
    const Case cases[] = {
        {true, false, true, 3, false}, {false, false, false, 0, true}, {false, true, true, 0, true},
        {false, true, false, 2, true}, {false, true, false, 0, false},
    };
    for (const Case &c : cases) {
        voice->envelope = Envelope{};
        if (c.faded_out) {
            voice->envelope.out_gain = 1.0f;
        }
        voice->data_ended = c.data_ended;
        voice->paused = c.paused;
        r.state.buffers_queued = c.queued;
        EXPECT_EQ(voice->is_alive(), c.alive) << c.faded_out << c.data_ended << c.paused << c.queued;
    }
    world.destroy_voice(voice);
}

TEST_F(SoundWorldFixture, RemainingTimeOfALoopingVoiceNeverRunsOut)
{
    SoundWorld world(device, backing);
    ASSERT_TRUE(world.init_output());
    const std::vector<u8> record = record_of(SOUND_FORMAT_PCM, 1, 48000, 48000);
    SoundVoice *looping = world.create_resident_voice(record.data(), true, true);
    SoundVoice *once = world.create_resident_voice(record.data(), false, true);
    ASSERT_TRUE(looping && once);
    // The counts go past the clip's own length of 48000 and past 32 bits, where subtracting from a
    // fixed length or narrowing the count would give a small or negative time.
    for (u64 played : {0ull, 47999ull, 48000ull * 1000, 0x1'0000'0000ull}) {
        device.voice(looping->device_voice).state.samples_played = played;
        EXPECT_GT(looping->remaining_time(), 1.0e6f) << played;
    }
    test::RecordedVoice &r = device.voice(once->device_voice);
    // Half of the 48000 frames are left, which is 0.5 seconds at 48000 Hz and 0.25 seconds at
    // double pitch.
    r.state.samples_played = 24000;
    once->bus_pitch = 2.0f;
    EXPECT_FLOAT_EQ(once->remaining_time(), 0.25f);
    // More frames played than the clip holds has to give 0, not a negative or wrapped time.
    r.state.samples_played = 60000;
    EXPECT_EQ(once->remaining_time(), 0.0f);
    r.state.buffers_queued = 0;
    EXPECT_EQ(once->remaining_time(), 0.0f);

    // A pitch of 0 in data still plays, at the slowest ratio, and leaves a finite time.
    r.state.buffers_queued = 1;
    r.state.samples_played = 0;
    once->bus_pitch = 1.0f;
    // The ratio is held at 1/1024 at the least, so the one second of sound lasts 1024 seconds and
    // nothing divides by zero.
    once->random_pitch = 0.0f;
    EXPECT_FLOAT_EQ(once->frequency_ratio(), 1.0f / 1024.0f);
    EXPECT_FLOAT_EQ(once->remaining_time(), 1024.0f);
    once->mix_voice(0.0f, SoundListener{});
    EXPECT_FLOAT_EQ(r.frequency_ratio, 1.0f / 1024.0f);
    // The upper limit is 4, so a pitch of 9 is cut down to it.
    once->random_pitch = 9.0f;
    EXPECT_FLOAT_EQ(once->frequency_ratio(), 4.0f);
    world.destroy_voice(looping);
    world.destroy_voice(once);
}

// An attenuation callback that ignores both floats and returns the gain stored in its data. The
// value is copied out because the data pointer need not be aligned for a float.
f32 quarter_gain(const void *data, f32, f32)
{
    f32 value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

TEST_F(SoundWorldFixture, MixVoiceAttenuatesFiltersPansAndSends)
{
    SoundWorld world(device, backing);
    ASSERT_TRUE(world.init_output());
    const SpeakerLayout &layout = world.layout();
    const SoundWaveFormat mono = {SOUND_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
    const SoundListener listener;
    const f32 gains[SPEAKER_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

    struct Case {
        const char *what;
        bool positioned;
        f32 y; // straight ahead
        bool callback;
        f32 attenuation;
    };
    // The built-in cases fit 1 - distance / 50, held at 0: 10 away gives 0.8 and 80 away gives 0.
    // The last case has the same distance as the third, so its 0.25 can only come from the
    // callback.
    const Case cases[] = {
        {"unpositioned", false, 0.0f, false, 1.0f},           {"at the listener", true, 0.0f, false, 1.0f},
        {"a fifth of the way out", true, 10.0f, false, 0.8f}, {"beyond the maximum", true, 80.0f, false, 0.0f},
        {"by the curve", true, 10.0f, true, 0.25f},
    };
    for (const Case &c : cases) {
        SoundVoice *voice = world.create_streamed_voice(mono, -1, true);
        ASSERT_NE(voice, nullptr);
        voice->bus_volume = 0.5f;
        voice->bus_reverb = 0.5f;
        voice->reverb_send = 0.8f;
        voice->positioned = c.positioned;
        voice->pose.m[13] = c.y;
        if (c.callback) {
            voice->attenuation = quarter_gain;
            const f32 value = 0.25f;
            std::memcpy(voice->attenuation_data, &value, sizeof(value));
        }
        voice->mix_voice(0.0f, listener);
        const test::RecordedVoice &r = device.voice(voice->device_voice);
        // Bus volume times attenuation: 0.5 * 0.8 = 0.4 for the third case. Its reverb level is
        // then 0.5 * 0.8 * 0.4 = 0.16, from the bus reverb, the voice's send and this level.
        const f32 panned = 0.5f * c.attenuation;
        std::vector<f32> expected(2);
        if (c.positioned)
            pan_3d(layout, panned, {0.0f, c.y, 0.0f}, 1.0f, 0.9f, gains, voice->channel_map, 1, expected.data());
        else
            route_2d(layout, 0.5f, 0.0f, gains, voice->channel_map, 1, expected.data());
        ASSERT_EQ(r.matrix[AUDIO_SEND_MASTER].size(), 2u) << c.what;
        for (u32 i = 0; i < 2; ++i)
            EXPECT_NEAR(r.matrix[AUDIO_SEND_MASTER][i], expected[i], 1e-6f) << c.what;
        ASSERT_EQ(r.matrix[AUDIO_SEND_REVERB].size(), 1u) << c.what;
        EXPECT_NEAR(r.matrix[AUDIO_SEND_REVERB][0], 0.5f * 0.8f * panned, 1e-6f) << c.what;
        if (!c.positioned) {
            EXPECT_EQ(r.filter_calls[AUDIO_SEND_MASTER] + r.filter_calls[AUDIO_SEND_REVERB], 0u) << c.what;
        } else {
            // The low-pass closes with distance on the master send: full attenuation gain gives 2
            // * sin(pi / 6) = 1, a gain of 0.8 about 0.954, and 0 gives 2 * sin(pi / 8), about
            // 0.765. The reverb send stays at that last value at any distance.
            EXPECT_NEAR(r.filter[AUDIO_SEND_MASTER].frequency,
                        2.0f * std::sin((0.75f + 0.25f * c.attenuation) * 3.14159265f / 6.0f), 1e-6f)
                << c.what;
            EXPECT_NEAR(r.filter[AUDIO_SEND_REVERB].frequency, 0.7653669f, 1e-6f) << c.what;
            EXPECT_EQ(r.filter[AUDIO_SEND_MASTER].type, u32(AUDIO_LOW_PASS));
        }
        // An unpositioned voice also has an attenuation of 1 but sets no filter, so it is left
        // out.
        if (c.attenuation == 1.0f && c.positioned)
            EXPECT_NEAR(r.filter[AUDIO_SEND_MASTER].frequency, 1.0f, 1e-6f);
        if (c.attenuation == 0.0f)
            EXPECT_NEAR(r.filter[AUDIO_SEND_MASTER].frequency, 0.7653669f, 1e-6f);
        world.destroy_voice(voice);
    }
}

TEST_F(SoundWorldFixture, AHalfFocusBlendsThePanningAndTheRoutingHalfway)
{
    SoundWorld world(device, backing);
    ASSERT_TRUE(world.init_output());
    const SoundWaveFormat stereo = {SOUND_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    SoundVoice *voice = world.create_streamed_voice(stereo, -1, false);
    ASSERT_NE(voice, nullptr);
    voice->positioned = true;
    voice->focus = 0.5f;
    voice->pose.m[12] = 3.0f;
    voice->pose.m[13] = 4.0f; // 5 away: attenuation 0.9
    voice->mix_voice(0.0f, SoundListener{});
    const f32 gains[SPEAKER_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Two output channels times two source channels make 4 levels. Both halves use 0.9, so focus
    // changes the direction of the sound but leaves its loss over distance in place.
    f32 panned[4], routed[4];
    pan_3d(world.layout(), 0.9f, {3.0f, 4.0f, 0.0f}, 1.0f, 1.0f, gains, voice->channel_map, 2, panned);
    route_2d(world.layout(), 0.9f, 0.0f, gains, voice->channel_map, 2, routed);
    const test::RecordedVoice &r = device.voice(voice->device_voice);
    ASSERT_EQ(r.matrix[AUDIO_SEND_MASTER].size(), 4u);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_NEAR(r.matrix[AUDIO_SEND_MASTER][i], 0.5f * panned[i] + 0.5f * routed[i], 1e-6f) << i;
    EXPECT_EQ(r.matrix_calls[AUDIO_SEND_REVERB], 0u) << "no reverb send asked for";
    world.destroy_voice(voice);
}

} // namespace
} // namespace ironfern
