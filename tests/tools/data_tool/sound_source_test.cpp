/*
 * Compiles sound masters and sound banks from source text and compares the result byte for byte
 * with what the test writers make of a hand-built description. The compile calls replace the
 * source in the vector they are given with the compiled bytes; a summary and, for banks, a
 * separate stream buffer are optional outputs. Bank tests first put their audio files in a
 * temporary directory, whose path is passed along so that the file names in the source can be
 * found. Refusal tests capture stderr around a compile that must fail and look for the expected
 * message in it.
 */
#include "foundation/id_string.h"
#include "sound/sound_bank_resource.h"
#include "sound_source.h"
#include "support/temp_directory.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <fstream>
#include <string>

namespace ironfern::data_tool {
namespace {

using Master = test::SoundMasterDescription;

std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

u32 id32(const char *name) { return IdString32(name).id; }

// References here run forwards as well as backwards: sfx names master as its parent before master
// is declared, and the pause action names the node "steps" from the play action before it. The
// engine event leaves out its limit, steal and distance settings, so the expected description also
// pins their defaults.
const char *const MASTER_SOURCE = R"(
parameters = ["speed"]
buses = [{ name = "sfx" parent = "master" volume = -3 } { name = "master" }]
curves = [{ name = "fade" points = [[0, 1], [1, 0]] }]
environments = [{ name = "hall" decay_time = 2 room = -1000 }]
events = [
    { name = "step" instance_limit = 2 steal = "farthest" maximum_distance = 30
      actions = [{ play = { name = "steps"
                            random = [{ node = { sound = "sounds/a" bus = "sfx" curve = "fade" volume = [0.5, 1]
                                                 modulations = [{ parameter = "distance" target = "volume"
                                                                  range = 10 points = [[0, 0], [1, -6]] }
                                                                { parameter = "speed" target = "pitch"
                                                                  range = 5 points = [[0, 0]] }] } weight = 2 }
                                      { node = { delay = 0.25 } }]
                            no_repeat = true }
                   follow = true }
                 { pause = "steps" fade = 0.5 delay = 1 }] }
    { name = "engine"
      actions = [{ play = { sustain = { loop = { switch = [{ node = { sound = "sounds/b" bus = "master" curve = "fade" }
                                                              when = [[{ parameter = "speed" is = ">=" value = 3 }]] }
                                                            { node = { sound = "sounds/a" bus = "master" curve = "fade" } }] }
                                        release_wait = 0.5 } } }] }
]
)";

// The same master, as the writer's description: nodes are numbered children first, as the source is read.
Master expected_master()
{
    Master m;
    // The last field is the parent's index in this list: sfx points to 1, although master is
    // declared after it, and master has SOUND_NONE because it has no parent.
    m.buses = {{id32("sfx"), -3.0f, 0.0f, 0.0f, 1}, {id32("master"), 0.0f, 0.0f, 0.0f, SOUND_NONE}};
    m.curves = {{{{0, 1}, {1, 0}}}};
    SoundEnvironment hall{};
    hall.decay_time = 2.0f;
    hall.room = -1000;
    m.environments = {{id32("hall"), hall}};
    // This is the first child of the random node. Its fields not set here rely on the Node
    // defaults, including the upper volume, which the source gives as 1.
    Master::Node a;
    a.sound_id = IdString64("sounds/a").id;
    a.bus = 0;
    a.volume_min = 0.5f;
    // Index of the first of this node's modulations in m.modulations; the second is reached
    // through the first one's link.
    a.first_modulation = 0;
    Master::Node delay;
    delay.type = SOUND_NODE_DELAY;
    delay.delay = 0.25f;
    Master::Node random;
    random.type = SOUND_NODE_RANDOM;
    // The source's no_repeat = true becomes mode 1.
    random.mode = 1;
    // Pairs of node index and weight. The delay child has no weight in the source and gets 1.
    random.random_children = {{0, 2.0f}, {1, 1.0f}};
    Master::Node b;
    b.sound_id = IdString64("sounds/b").id;
    b.bus = 1;
    // The second use of sounds/a gets a node of its own. It shares the sound and the curve, but
    // its source gives another bus, no volume range and no modulations, so those three are reset
    // after the copy.
    Master::Node a_master = a;
    a_master.bus = 1;
    a_master.volume_min = 1.0f;
    a_master.first_modulation = SOUND_NONE;
    Master::Node choice;
    choice.type = SOUND_NODE_SWITCH;
    // The flag tells whether the child has conditions: node 3 has a when list asking for speed >=
    // 3, while node 4 has none and carries false with an empty list.
    choice.switch_children = {{3, true, {{{{id32("speed"), SOUND_GREATER_EQUAL, 3.0f}}}}}, {4, false, {}}};
    Master::Node sustain;
    sustain.type = SOUND_NODE_SUSTAIN;
    sustain.loop_child = 5;
    // The source's release_wait of 0.5 goes into slot 7 of the sustain times.
    sustain.sustain_times[7] = 0.5f;
    // Other entries refer to nodes by position, so this order matters. A parent follows its
    // children: a is 0, delay 1, random 2, b 3, a_master 4, choice 5 and sustain 6. Moving one
    // means changing the child indices above and the event actions below.
    m.nodes = {a, delay, random, b, a_master, choice, sustain};
    u32 fade;
    const f32 half = 0.5f;
    // An action stores its fade in an integer field, so the float's bits are copied rather than
    // its value converted: 0.5f becomes 0x3F000000, where a cast would give 0.
    std::memcpy(&fade, &half, 4);
    // After the name come the instance limit, steal mode and maximum distance; engine shows the
    // defaults 8, 0 and FLT_MAX. Both step actions refer to node 2, the random node named "steps":
    // the play action has 1 for follow = true, and the pause action has a delay of 1 second and
    // the fade's bits in that same field.
    m.events = {{id32("step"), 2, 1, 30.0f, {{SOUND_ACTION_PLAY, 0.0f, 2, 1, 0}, {SOUND_ACTION_PAUSE, 1.0f, 2, fade, 0}}},
                {id32("engine"), 8, 0, FLT_MAX, {{SOUND_ACTION_PLAY, 0.0f, 6, 0, 0}}}};
    // The first field links to the node's next modulation: entry 0 points to 1, and entry 1 ends
    // the chain with SOUND_NONE. The parameter "distance" isn't in the source's parameters list
    // yet is accepted, as the built-in SOUND_DISTANCE_PARAMETER, while "speed" is stored as its
    // hashed name.
    m.modulations = {{1, SOUND_DISTANCE_PARAMETER, SOUND_MODULATION_VOLUME, 10.0f, {{0, 0}, {1, -6}}, true},
                     {SOUND_NONE, id32("speed"), SOUND_MODULATION_PITCH, 5.0f, {{0, 0}}, false}};
    return m;
}

TEST(SoundSource, AMasterCompilesToTheWritersBytes)
{
    std::vector<u8> bytes = bytes_of(MASTER_SOURCE);
    SoundSourceSummary summary;
    ASSERT_TRUE(compile_sound_master_source("sounds/game.sonella_master", bytes, &summary));
    EXPECT_EQ(bytes, test::write_sound_master(expected_master()));
    // The summary lists event names in source order, unhashed.
    EXPECT_EQ(summary.names, (std::vector<std::string>{"step", "engine"}));
}

TEST(SoundSource, RefusedMastersNameTheFileTheLineAndTheKey)
{
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"buses = [{ name = \"master\" }]\ncurves = [{ name = \"fade\" points = [[0, 1]] }]\n"
         "events = [{ name = \"e\" actions = [{ play = { sound = \"s\" bus = \"music\" curve = \"fade\" } }] }]",
         "bad.sonella_master:3: events[0].actions[0].play.bus: no bus is named \"music\""},
        {"buses = [{ name = \"master\" }]\ncurves = [{ name = \"fade\" points = [[0, 1]] }]\n"
         "events = [{ name = \"e\"\n actions = [{ play = { sound = \"s\" bus = \"master\" curve = \"linear\" } }] }]",
         "bad.sonella_master:4: events[0].actions[0].play.curve: no curve is named \"linear\""},
        {"buses = [{ name = \"a\" parent = \"b\" }]", "bad.sonella_master:1: buses[0].parent: no bus is named \"b\""},
        {"curves = [{ name = \"c\"\n points = [] }]", "bad.sonella_master:2: curves[0].points: a curve needs"},
        {"events = [{ name = \"e\" actions = [{ stop = \"nothing\" }] }]", "events[0].actions[0].stop: no node is named"},
        {"buses = [{ name = \"m\" }]\ncurves = [{ name = \"c\" points = [[0, 1]] }]\nevents = [{ name = \"e\" actions = "
         "[{ play = { sound = \"s\" bus = \"m\" curve = \"c\" modulations = [{ parameter = \"rpm\" target = \"volume\" "
         "points = [[0, 0]] }] } }] }]",
         "modulations[0].parameter: no parameter is named \"rpm\""},
    };
    for (const Case &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_sound_master_source("bad.sonella_master", bytes)) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

// A file that can't be opened gives an empty string rather than an error, so a test that needs the
// contents should check for that. Binary mode keeps line-ending translation from altering the
// audio bytes.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a mono, 8000 Hz, 16-bit WAV with a 44-byte header. The tag is the format code, 1 for PCM
// and 3 for floating point; the other format fields stay the same whatever the tag. Pass an even
// number of data bytes, since no pad byte is added.
std::string wav(u16 tag, const std::string &data)
{
    std::string out = "RIFF";
    // Appends the value's bytes as they lie in memory, which matches the little-endian WAV layout
    // on a little-endian host.
    const auto u32le = [&out](u32 v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    const auto u16le = [&out](u16 v) { out.append(reinterpret_cast<const char *>(&v), 2); };
    // The RIFF size leaves out the first eight bytes of the file: 4 for "WAVE", 8 + 16 for the
    // format chunk, 8 for the data chunk's header, then the data. Four data bytes give 40, in a
    // file of 48.
    u32le(u32(4 + 8 + 16 + 8 + data.size()));
    out += "WAVEfmt ";
    u32le(16);
    u16le(tag);
    u16le(1);
    u32le(8000);
    // Bytes per second: 8000 frames of one channel at 2 bytes each. The block size written next is
    // those same 2 bytes.
    u32le(16000);
    u16le(2);
    u16le(16);
    out += "data";
    u32le(u32(data.size()));
    return out + data;
}

TEST(SoundSource, ABankHoldsItsWavAsPcmAndItsOggAsVorbis)
{
    test::TempDirectory dir;
    dir.make_directory("sounds");
    dir.write("sounds/tone.wav", wav(1, std::string("\x01\x02\x03\x04", 4)));
    const std::string ogg = read_file(std::string(SAMPLE_SOUNDS) + "/wind.ogg");
    // Stops here if the sample couldn't be read, rather than failing later with a misleading
    // compile error.
    ASSERT_FALSE(ogg.empty());
    dir.write("sounds/wind.ogg", ogg);
    std::vector<u8> bytes = bytes_of("sounds = [{ file = \"sounds/tone.wav\" } { file = \"sounds/wind.ogg\" }]");
    SoundSourceSummary summary;
    ASSERT_TRUE(compile_sound_bank_source("sounds/all.sonella_bank", dir.path(), bytes, &summary));
    // Sounds are named by their path without the extension, and the same string is hashed for
    // sound_id below.
    EXPECT_EQ(summary.names, (std::vector<std::string>{"sounds/tone", "sounds/wind"}));

    test::SoundBankSoundDescription tone;
    tone.sound_id = IdString64("sounds/tone").id;
    tone.format = test::pcm_sound_format(1, 8000, 16);
    // Four data bytes at 2 bytes per mono frame make 2 frames.
    tone.frame_count = 2;
    tone.data = {1, 2, 3, 4};
    test::SoundBankSoundDescription wind;
    wind.sound_id = IdString64("sounds/wind").id;
    wind.format = test::vorbis_sound_format(1, 8000);
    wind.frame_count = 12000; // a second and a half at 8 kHz
    // The Ogg file is stored whole and still encoded; the frame count describes the decoded sound.
    wind.data.assign(ogg.begin(), ogg.end());
    EXPECT_EQ(bytes, test::write_sound_bank({tone, wind}).bank);
}

// The byte after the page on which the n-th Ogg page ends.
u32 end_of_page(const std::string &ogg, u32 pages)
{
    u32 at = 0;
    // An Ogg page starts with 27 fixed bytes, the last of which counts the segments, followed by
    // one length byte per segment and then the body. If the data ends before the requested number
    // of pages, the walk stops early, and an empty string gives 0.
    for (u32 p = 0; p < pages && at + 27 <= ogg.size(); ++p) {
        // The cast to u8 matters where char is signed: a length byte of 255 would otherwise be
        // added as -1.
        const u32 segments = u8(ogg[at + 26]);
        u32 body = 0;
        for (u32 s = 0; s < segments; ++s)
            body += u8(ogg[at + 27 + s]);
        // A page with one segment of 30 bytes has a body of 30, so it ends 27 + 1 + 30 = 58 bytes
        // after its start.
        at += 27 + segments + body;
    }
    return at;
}

TEST(SoundSource, AStreamedOggKeepsItsHeaderPagesInItsRecordAndTheRestInTheStreamData)
{
    test::TempDirectory dir;
    dir.make_directory("sounds");
    const std::string ogg = read_file(std::string(SAMPLE_SOUNDS) + "/wind.ogg");
    ASSERT_FALSE(ogg.empty());
    dir.write("sounds/wind.ogg", ogg);
    dir.write("sounds/gust.ogg", ogg);
    dir.write("sounds/tone.wav", wav(1, std::string("\x01\x02\x03\x04", 4)));
    // The resident tone sits between two streamed sounds with identical contents, so mixed-up
    // indices or stream offsets would show in the comparison.
    std::vector<u8> bytes = bytes_of("sounds = [{ file = \"sounds/wind.ogg\" stream = true }\n"
                                     "{ file = \"sounds/tone.wav\" stream = false }\n"
                                     "{ file = \"sounds/gust.ogg\" stream = true }]");
    std::vector<u8> stream;
    ASSERT_TRUE(compile_sound_bank_source("sounds/all.sonella_bank", dir.path(), bytes, nullptr, &stream));

    // The identification page, then the comment and setup headers' page.
    const u32 head = end_of_page(ogg, 2);
    // Both bounds are needed below: the head must hold something, and audio must follow it, or
    // there would be nothing to compare in the stream.
    ASSERT_GT(head, 0u);
    ASSERT_LT(head, ogg.size());
    // Checks the writer's own header measurement against the separate page walk, as the expected
    // bytes depend on it.
    EXPECT_EQ(test::ogg_vorbis_header_bytes(reinterpret_cast<const u8 *>(ogg.data()), ogg.size()), head);
    test::SoundBankSoundDescription wind;
    wind.sound_id = IdString64("sounds/wind").id;
    wind.format = test::vorbis_sound_format(1, 8000);
    wind.frame_count = 12000;
    // The description holds the whole file even when streamed; resident_bytes marks where the
    // writer divides it between the bank record and the stream data.
    wind.data.assign(ogg.begin(), ogg.end());
    wind.streamed = true;
    wind.resident_bytes = head;
    test::SoundBankSoundDescription gust = wind;
    gust.sound_id = IdString64("sounds/gust").id;
    test::SoundBankSoundDescription tone;
    tone.sound_id = IdString64("sounds/tone").id;
    tone.format = test::pcm_sound_format(1, 8000, 16);
    tone.frame_count = 2;
    tone.data = {1, 2, 3, 4};
    const test::SoundBankBytes expected = test::write_sound_bank({wind, tone, gust});
    EXPECT_EQ(bytes, expected.bank);
    EXPECT_EQ(stream, expected.stream);

    // Each streamed sound's record holds the header pages, its range of the stream data the rest of its file.
    const SoundBankResource bank(bytes.data());
    ASSERT_EQ(bank.sound_count(), 3u);
    // Sounds 0 and 2 are the streamed ones, in source order.
    for (u32 i : {0u, 2u}) {
        const SoundBankEntry &entry = bank.entry(i);
        EXPECT_EQ(bank.header(i).data_size, head);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bank.audio(i)), head), ogg.substr(0, head));
        // Widening to 64 bits keeps offset plus size from wrapping around. The assertion must come
        // before the next check, which reads that range of the stream.
        ASSERT_LE(u64(entry.stream_offset) + entry.stream_size, stream.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.data()) + entry.stream_offset, entry.stream_size),
                  ogg.substr(head));
    }
    EXPECT_EQ(bank.entry(1).stream_size, 0u);
    // The validator takes a mutable pointer, so it runs on a copy; comparing the copy afterwards
    // shows that it left the compiled bytes unchanged.
    std::vector<u8> checked = bytes;
    EXPECT_TRUE(validate_sound_bank_resource(checked.data(), checked.size(), "compiled"));
    EXPECT_EQ(checked, bytes);

    // Cut in its header pages or holding nothing after them, a file has nothing to stream.
    EXPECT_EQ(test::ogg_vorbis_header_bytes(reinterpret_cast<const u8 *>(ogg.data()), head - 1), 0u);
    // 27 bytes cover just the first page's fixed header, without its segment lengths.
    EXPECT_EQ(test::ogg_vorbis_header_bytes(reinterpret_cast<const u8 *>(ogg.data()), 27), 0u);
}

TEST(SoundSource, RefusedBanksNameTheFileTheLineAndTheKey)
{
    test::TempDirectory dir;
    dir.write("float.wav", wav(3, std::string(4, '\0')));
    // Starts with the Ogg page marker and has the right extension, so the refusal has to come from
    // trying to open it as Vorbis.
    dir.write("broken.ogg", "OggS this is not a vorbis stream");
    dir.write("tone.wav", wav(1, std::string(4, '\0')));
    const std::string ogg = read_file(std::string(SAMPLE_SOUNDS) + "/wind.ogg");
    dir.write("wind.ogg", ogg);
    // Cut exactly where the second page ends: the Vorbis headers are complete, but no audio
    // follows.
    dir.write("heads.ogg", ogg.substr(0, end_of_page(ogg, 2)));
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"sounds = [\n{ file = \"float.wav\" }]", "bad.sonella_bank:2: sounds[0].file: \"float.wav\": not PCM"},
        {"sounds = [\n\n{ file = \"broken.ogg\" }]",
         "bad.sonella_bank:3: sounds[0].file: \"broken.ogg\": it does not open as Ogg Vorbis"},
        {"sounds = [{ file = \"missing.wav\" }]", "sounds[0].file: cannot read \"missing.wav\""},
        {"sounds = [{ file = \"notes.txt\" }]", "is neither a .wav nor an .ogg file"},
        {"sounds = [\n{ file = \"tone.wav\" stream = true }]",
         "bad.sonella_bank:2: sounds[0].stream: \"tone.wav\": only .ogg sounds stream"},
        {"sounds = [{ file = \"wind.ogg\"\n stream = \"yes\" }]",
         "bad.sonella_bank:2: sounds[0].stream: not true or false"},
        {"sounds = [{ file = \"heads.ogg\" stream = true }]",
         "sounds[0].stream: \"heads.ogg\": it holds no audio after its header pages, nothing to stream"},
    };
    for (const Case &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_sound_bank_source("bad.sonella_bank", dir.path(), bytes)) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

} // namespace
} // namespace ironfern::data_tool
