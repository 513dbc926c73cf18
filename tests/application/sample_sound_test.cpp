// The sample game's sound, end to end: the application boots samples/hello from the data this build made of it,
// over SDL's disk audio driver, makes the sound system from the sample's master, and the master's "chime" event,
// triggered through the system, reaches the captured mix as the sample's 435 Hz tone; its streamed wind loop reads
// back from either layout's stream data; and the whole game, run over that driver, mixes the chime its crates' flows
// play when spawned, whose end a crate's flow reports to the boot script. The sample's data is found in the build
// folder (IRONFERN_BUILD_DIR).
#include "application/application.h"
#include "application/application_options.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "resource/resource_manager.h"
#include "sound/file_stream_source.h"
#include "sound/sonella_system.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_scape.h"
#include "sound/sound_world.h"
#include "sound/vorbis_stream_decoder.h"
#include "support/disk_audio.h"
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/world.h"

#include "application_fixture.h"

#include <gtest/gtest.h>

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace sample_sound_test {

// The strength of `frequency` in the left channel of `frames` interleaved stereo floats (a Goertzel filter).
double strength(const float *stereo, size_t frames, u32 rate, double frequency)
{
    const double w = 2.0 * 3.14159265358979 * frequency / rate;
    const double k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double s0 = stereo[2 * i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::fmax(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / double(frames);
}

// The captured mix of interleaved stereo floats holds the tone somewhere: its loudest twentieth of a second at the
// tone's frequency, against the same block at another frequency.
void expect_tone(const std::vector<float> &mix, u32 rate)
{
    const size_t block = rate / 20;
    ASSERT_GE(mix.size(), block * 2);
    double tone = 0.0, other = 0.0;
    for (size_t start = 0; start + block * 2 <= mix.size(); start += block * 2) {
        const double t = strength(mix.data() + start, block, rate, 435.0);
        if (t > tone) {
            tone = t;
            other = strength(mix.data() + start, block, rate, 1500.0);
        }
    }
    EXPECT_GT(tone, 0.01);
    EXPECT_GT(tone, 10.0 * other) << "the energy lies at the tone's frequency";
}

// The whole captured mix: interleaved stereo floats.
std::vector<float> read_mix(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> mix(bytes.size() / sizeof(float));
    std::memcpy(mix.data(), bytes.data(), mix.size() * sizeof(float));
    return mix;
}

// SDL's disk driver capturing to mix.raw of a temporary folder, which is also the data home (saves), and the
// recording the game records into; the driver, the data home and the recording are given back when it goes, also
// when an assertion ends the test early.
struct DiskCapture {
    test::TempDirectory directory;
    const std::string path = directory / "mix.raw";
    const char *had_data_home = std::getenv("XDG_DATA_HOME");
    const std::string saved_data_home = had_data_home ? had_data_home : "";
    Recording recording;

    DiskCapture()
    {
        test::capture_audio_to_disk(path);
        setenv("XDG_DATA_HOME", directory.path().c_str(), 1);
        g_recording = &recording;
    }
    ~DiskCapture()
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (had_data_home)
            setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        g_recording = nullptr;
    }
};

TEST(SampleSound, TheChimeOfTheSamplesMasterReachesTheDevice)
{
    const DiskCapture disk;
    const std::string &capture = disk.path;
    const SampleOptions sample("--data-dir", "database", {"--no-rendering"});
    const ApplicationOptions &options = sample.options;
    u32 rate = 0;
    {
        Application app(options, make_recording_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        SonellaSystem *sound = app.sound_system();
        ASSERT_NE(sound, nullptr);
        ASSERT_NE(sound->output(), nullptr);
        rate = sound->output()->sample_rate();
        ASSERT_EQ(sound->output()->layout().channel_count, 2u);
        const u32 world = sound->create_world();
        const u32 source = sound->create_source(world);
        const u32 id = sound->trigger_event(IdString32("chime").id, source, nullptr);
        ASSERT_NE(id, SOUND_REFUSED);
        EXPECT_TRUE(test::wait_until([&] {
            sound->update(0.001f);
            return !sound->is_playing(id);
        }));
    }
    expect_tone(read_mix(capture), rate);
}

TEST(SampleSound, TheCratesFlowPlaysTheChimeAndHearsItFinish)
{
    test::TempDirectory directory;
    const std::string capture = directory / "mix.raw";
    setenv("XDG_DATA_HOME", (directory / "user_data").c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    test::capture_audio_to_disk(capture);
    const std::string build = std::getenv("IRONFERN_BUILD_DIR");
    const test::RunResult run = test::run_program({build + "/src/main/ironfern", "--data-dir",
                                                   build + "/samples/hello/database", "--no-rendering", "--no-console"},
                                                  directory.path());
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("XDG_DATA_HOME");
    const std::string output = run.out + run.err;
    ASSERT_EQ(run.exit_code, 0) << output;
    EXPECT_NE(output.find("the bobber's flow heard its chime finish: true"), std::string::npos) << output;
    u32 rate = 0;
    const size_t at = output.find("Mastering voice at ");
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + at, "Mastering voice at %u Hz", &rate), 1);
    expect_tone(read_mix(capture), rate);
}

std::vector<u8> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chunks a stream source hands out until it ends, or `samples` 16-bit samples came (0: no limit); the file
// reads and decoding jobs run on other threads.
std::vector<u8> drain(StreamSource &source, size_t bytes_wanted)
{
    std::vector<u8> out;
    bool ended = false;
    EXPECT_TRUE(test::wait_until([&] {
        const StreamChunk got = source.next_chunk();
        if (got.chunk) {
            const u8 *chunk = static_cast<const u8 *>(got.chunk);
            SoundRecordHeader header;
            std::memcpy(&header, chunk, sizeof header);
            out.insert(out.end(), chunk + header.header_size, chunk + header.header_size + header.data_size);
        }
        ended = got.ended;
        return ended || (bytes_wanted && out.size() >= bytes_wanted);
    }));
    return out;
}

// The sample's wind loop is compiled as a streamed Vorbis sound: booted headless from either layout, its bank's
// record and stream range give back the source file's bytes through a FileStreamSource, and its first second
// decoded through a VorbisStreamDecoder is the source file's first second as stb_vorbis decodes it.
TEST(SampleSound, TheWindLoopStreamsFromTheBanksStreamData)
{
    const std::string sounds = std::string(IRONFERN_SOURCE_DIR) + "/samples/hello/sounds";
    const std::vector<u8> ogg = read_bytes(sounds + "/wind.ogg");
    ASSERT_FALSE(ogg.empty());
    int error = 0;
    stb_vorbis *direct = stb_vorbis_open_memory(ogg.data(), int(ogg.size()), &error, nullptr);
    ASSERT_NE(direct, nullptr) << error;
    const stb_vorbis_info info = stb_vorbis_get_info(direct);
    const u32 second = u32(info.channels) * info.sample_rate;
    std::vector<short> expected(second);
    ASSERT_EQ(stb_vorbis_get_samples_short_interleaved(direct, info.channels, expected.data(), int(second)),
              int(info.sample_rate));
    stb_vorbis_close(direct);

    const char *layouts[][2] = {{"--data-dir", "database"}, {"--bundle-dir", "bundles"}};
    for (const auto &layout : layouts) {
        SCOPED_TRACE(layout[1]);
        const SampleOptions sample(layout[0], layout[1], {"--no-rendering"});
        const ApplicationOptions &options = sample.options;
        Recording recording;
        g_recording = &recording;
        {
            Application app(options, make_recording_game);
            app.initialise();
            ASSERT_TRUE(app.booted());
            ResourceManager &resources = *app.resource_manager();
            const u64 bank_name = IdString64("sounds/hello").id;
            const void *data_of_bank = resources.get(SoundBankResource::RESOURCE_TYPE, bank_name);
            ASSERT_NE(data_of_bank, nullptr);
            const SoundBankResource bank(data_of_bank);
            const u64 wind = IdString64("sounds/wind").id;
            u32 index = 0;
            while (index < bank.sound_count() && bank.entry(index).sound() != wind)
                ++index;
            ASSERT_LT(index, bank.sound_count());
            const SoundBankEntry &entry = bank.entry(index);
            ASSERT_GT(entry.stream_size, 0u) << "the wind streams";
            EXPECT_EQ(bank.format(index).format_tag, SOUND_FORMAT_VORBIS);
            ProxyAllocator allocator("sample_wind", *default_allocator(), 1);
            {
                FileStreamSource file(allocator, resources, bank.record(index), bank_name, entry.stream_offset,
                                      entry.stream_size, 0.1f, false, wind);
                EXPECT_EQ(drain(file, 0), ogg);
            }
            {
                VorbisStreamDecoder decoder(*app.job_manager(), resources, bank.record(index), bank_name,
                                            entry.stream_offset, entry.stream_size, 0.1f, true, allocator, wind);
                const std::vector<u8> pcm = drain(decoder, second * 2);
                ASSERT_GE(pcm.size(), second * 2);
                std::vector<short> got(second);
                std::memcpy(got.data(), pcm.data(), second * 2);
                EXPECT_EQ(got, expected);
            }
            EXPECT_EQ(allocator.live_blocks(), 0u);
        }
        g_recording = nullptr;
    }
}

// The loudest sample of frames [first, end) of the captured stereo mix.
float peak(const std::vector<float> &mix, size_t first, size_t end)
{
    float p = 0.0f;
    for (size_t i = 2 * first; i < 2 * end && i < mix.size(); ++i)
        p = std::fmax(p, std::fabs(mix[i]));
    return p;
}

size_t file_size(const std::string &path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? size_t(file.tellg()) : 0;
}

// The loudest sample of bytes [from, end) of the captured stereo mix.
float peak_in_file(const std::string &path, size_t from, size_t end)
{
    std::vector<float> mix(end > from ? (end - from) / 8 * 2 : 0);
    if (mix.empty())
        return 0.0f;
    std::ifstream file(path, std::ios::binary);
    file.seekg(std::streamoff(from));
    file.read(reinterpret_cast<char *>(mix.data()), std::streamsize(mix.size() * sizeof(float)));
    mix.resize(size_t(file.gcount()) / 8 * 2);
    return peak(mix, 0, mix.size() / 2);
}

TEST(SampleSound, TheYardsSoundScapePlaysTheWindUntilTheLevelGoes)
{
    const DiskCapture disk;
    const std::string &capture = disk.path;
    const SampleOptions sample("--data-dir", "database", {"--no-rendering"});
    const ApplicationOptions &options = sample.options;
    u32 rate = 0;
    size_t playing_from = 0, stopped_at = 0;
    {
        Application app(options, make_recording_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        SonellaSystem *sound = app.sound_system();
        ASSERT_NE(sound, nullptr);
        ASSERT_NE(sound->output(), nullptr);
        rate = sound->output()->sample_rate();
        World *world = app.create_world(nullptr, nullptr);
        ASSERT_NE(world, nullptr);
        SonellaWorldInterface &sound_world = *world->sound_world();
        ASSERT_FALSE(sound_world.disabled());
        const void *yard = app.resource_manager()->get(LevelResource::RESOURCE_TYPE, IdString64("yard").id);
        ASSERT_NE(yard, nullptr);
        Level *level = world->load_level(yard, Matrix4x4::identity(), 0);
        ASSERT_NE(level->sound_scape_id(), Level::NO_ID);
        ASSERT_EQ(sound_world.sound_scape()->source_count(), 1u);
        // The listener stands 5 m from the crate.
        Matrix4x4 listener = Matrix4x4::identity();
        listener.m[12] = 2.0f;
        listener.m[13] = -5.0f;
        listener.m[14] = 3.0f;
        sound_world.set_listener(0, listener);
        const auto frame = [&] {
            world->update(0.01f, 0.01f);
            sound->update(0.01f);
        };
        frame();
        ASSERT_EQ(sound_world.sound_scape()->instance_count(), 1u);
        const u32 wind = sound_world.sound_scape()->entry(0).instances[0].playing_id;
        EXPECT_TRUE(sound->is_playing(wind));
        // A second of the loop reaches the file (the disk driver mixes as fast as it can). The wind streams from
        // the bank's stream data, whose first chunk may come after the driver has written a second of silence on a
        // loaded machine, so the wait also lasts until the wind is heard.
        playing_from = file_size(capture);
        size_t heard_from = playing_from;
        bool heard = false;
        EXPECT_TRUE(test::wait_until([&] {
            frame();
            const size_t size = file_size(capture);
            if (!heard) {
                heard = peak_in_file(capture, heard_from, size) > 0.01f;
                heard_from = size;
            }
            return heard && size > playing_from + size_t(rate) * 8;
        }));
        world->destroy_level(level);
        EXPECT_FALSE(sound->is_playing(wind));
        EXPECT_EQ(sound_world.sound_scape()->instance_count(), 0u);
        frame();
        stopped_at = file_size(capture);
        EXPECT_TRUE(test::wait_until([&] {
            frame();
            return file_size(capture) > stopped_at + size_t(rate) * 8;
        }));
        app.destroy_world(world);
    }
    const std::vector<float> mix = read_mix(capture);
    const size_t loop_first = playing_from / 8, loop_end = stopped_at / 8;
    ASSERT_GT(loop_end, loop_first + rate / 2);
    EXPECT_GT(peak(mix, loop_first, loop_end), 0.01f) << "the wind is in the mix while the yard is loaded";
    // After the level went, once the device's queue has drained (a quarter second is ample), silence.
    const size_t tail_first = stopped_at / 8 + rate / 4;
    ASSERT_LT(tail_first + rate / 4, mix.size() / 2);
    EXPECT_LT(peak(mix, tail_first, mix.size() / 2), 1e-4f) << "destroying the level stopped the wind";
}

} // namespace sample_sound_test
} // namespace ironfern::application_test
