// Event playback on the recording output: what each node type makes of an event, pauses and their fades, delayed
// actions, and sustains with their cross-faded loop iterations, release and outro.
#include "sound/sonella_system.h"
#include "sound/sound_world.h"

#include "sonella_rig.h"
#include "support/wait_until.h"
#include "vorbis_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern::sonella_playback_test {
namespace {

using test::SonellaRig;

// The sounds differ in sample rate, so a test can tell from the format of a recorded voice which
// of them it was made for.
constexpr u64 LOW = 0x1000;  // 1000 Hz
constexpr u64 HIGH = 0x2000; // 2000 Hz
constexpr u64 LOOP = 0x3000;

// Each sound lasts a tenth of a second: 100 frames at 1000 Hz, 200 at 2000 Hz and 400 at 4000 Hz.
void load_sounds(SonellaRig &rig)
{
    rig.load_bank("sounds", {test::pcm_sound(LOW, 1000, 100), test::pcm_sound(HIGH, 2000, 200),
                             test::pcm_sound(LOOP, 4000, 400)});
}

// Destroyed voices are included, in the order the device recorded them, so the result is a history
// of the voices made and not a list of those sounding now.
std::vector<u32> rates_of(const SonellaRig &rig)
{
    std::vector<u32> rates;
    for (const auto &voice : rig.device.voices)
        rates.push_back(voice->format.sample_rate);
    return rates;
}

// The event's one action plays a bare delay node. The trigger is accepted and returns an id, but
// with nothing to sound the event has already ended by then.
TEST(SonellaPlayback, ADelayOutsideASustainPlaysNothing)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = test::base_master();
    test::MasterNode delay;
    delay.type = SOUND_NODE_DELAY;
    delay.delay = 0.5f;
    master.nodes.push_back(delay);
    master.events.push_back(test::event("wait", {test::play(0)}));
    rig.start(master);
    const u32 id = rig.trigger("wait");
    ASSERT_NE(id, SOUND_REFUSED);
    EXPECT_FALSE(rig.system->is_playing(id));
    EXPECT_EQ(rig.system->voice_count(), 0u);
    // One second is twice the node's delay of 0.5 s, so a voice that was merely postponed would
    // have appeared by now.
    rig.step(1.0f);
    EXPECT_TRUE(rig.device.voices.empty());
}

// One trigger plays node 0, stops it and plays node 1. The stop takes away the only voice the
// event has so far, yet the event must not end there, because its last action still has to run
// under the same id.
TEST(SonellaPlayback, AnEventThatStopsItsOwnSoundGoesOnWithTheActionsAfter)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = test::base_master();
    master.nodes.push_back(test::sound_node(LOW));
    master.nodes.push_back(test::sound_node(HIGH));
    test::MasterAction stop;
    stop.type = SOUND_ACTION_STOP;
    stop.node = 0;
    master.events.push_back(test::event("restart", {test::play(0), stop, test::play(1)}));
    rig.start(master);
    const u32 id = rig.trigger("restart");
    ASSERT_TRUE(rig.system->is_playing(id));
    ASSERT_EQ(rig.system->voice_count(), 1u);
    // The rate is read through the system's voice slot, so it belongs to the voice still playing,
    // wherever that voice stands in the device's record.
    EXPECT_EQ(rig.recorded(0).format.sample_rate, 2000u);
    rig.expect_consistent();
    rig.system->stop(id);
    EXPECT_FALSE(rig.system->is_playing(id));
    EXPECT_EQ(rig.live_device_voices(), 0u);
}

// Two children and no repeats leave strict alternation. Independent picks at odds of 1 to 3 would
// alternate over eight triggers with a chance of 2 * (1/4 * 3/4)^4, about 0.25 %, so a pass is
// hardly luck.
TEST(SonellaPlayback, ARandomNodeInMode1NeverPicksTheSameChildTwiceInARow)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = test::base_master();
    test::MasterNode random;
    random.type = SOUND_NODE_RANDOM;
    random.mode = 1;
    random.random_children = {{1, 1.0f}, {2, 3.0f}};
    master.nodes.push_back(random);
    master.nodes.push_back(test::sound_node(LOW));
    master.nodes.push_back(test::sound_node(HIGH));
    master.events.push_back(test::event("either", {test::play(0)}));
    rig.start(master);
    // No step is taken between the triggers: the voice of a random node's pick is made within the
    // trigger itself, which gives the eight recorded voices.
    for (u32 i = 0; i < 8; ++i)
        ASSERT_NE(rig.trigger("either"), SOUND_REFUSED);
    const std::vector<u32> rates = rates_of(rig);
    ASSERT_EQ(rates.size(), 8u);
    for (u32 i = 1; i < rates.size(); ++i)
        EXPECT_NE(rates[i], rates[i - 1]) << i;
}

// With the surface at 1 both children could play, and the plain one is listed first, so hearing
// 2000 Hz shows that a condition that holds outranks the order. With no surface set the
// conditional child drops out and 1000 Hz is left.
TEST(SonellaPlayback, ASwitchPrefersTheChildWhoseConditionHolds)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = test::base_master();
    test::MasterNode choice;
    choice.type = SOUND_NODE_SWITCH;
    test::SoundMasterDescription::SwitchChild plain;
    plain.node = 1;
    test::SoundMasterDescription::SwitchChild on_gravel;
    on_gravel.node = 2;
    on_gravel.conditional = true;
    on_gravel.condition.groups = {{{IdString32("surface").id, SOUND_EQUAL, 1.0f}}};
    choice.switch_children = {plain, on_gravel};
    master.nodes.push_back(choice);
    master.nodes.push_back(test::sound_node(LOW));
    master.nodes.push_back(test::sound_node(HIGH));
    master.events.push_back(test::event("step", {test::play(0)}));
    rig.start(master);
    for (const bool gravel : {true, false}) {
        // The voices of an earlier round are stopped by now. Clearing the record leaves just this
        // round's six for rates_of.
        rig.device.voices.clear();
        for (u32 i = 0; i < 6; ++i) {
            const u32 id = rig.trigger("step");
            ASSERT_NE(id, SOUND_REFUSED);
            // The switch chooses at the next update, with the values set by then.
            EXPECT_TRUE(rig.system->is_playing(id));
            // The value arrives after the trigger and before the update, so it can count only
            // because the choice is still open.
            if (gravel)
                rig.system->set_parameter(id, IdString32("surface").id, 1.0f);
            rig.system->update(0.01f);
            rig.system->stop(id);
        }
        EXPECT_EQ(rates_of(rig), std::vector<u32>(6, gravel ? 2000u : 1000u));
    }
}

TEST(SonellaPlayback, APauseFadesOutStopsTheVoiceAndKeepsItsSlotAndResumeFadesBackIn)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = test::base_master();
    master.nodes.push_back(test::sound_node(LOOP, true));
    master.events.push_back(test::event("hum", {test::play(0)}));
    rig.start(master);
    SonellaSystem &s = *rig.system;
    const u32 id = rig.trigger("hum");
    rig.step(0.125f);
    // The device holds its voices through pointers, so this reference stays good over the steps
    // that follow.
    test::RecordedVoice &voice = *rig.device.voices[0];
    ASSERT_TRUE(voice.started);
    // Later levels are divided by this one, which cancels every gain but the fade's.
    const f32 full = SonellaRig::level(voice);
    ASSERT_GT(full, 0.0f);

    s.pause(id, 0.5f);
    // A fade of 0.5 s takes four steps of 0.125 s, each lowering the level by a quarter. In the
    // step that reaches 0 the voice is still running; it is stopped one update later.
    for (const f32 expected : {0.75f, 0.5f, 0.25f, 0.0f}) {
        rig.step(0.125f);
        EXPECT_NEAR(SonellaRig::level(voice) / full, expected, 1e-4f);
        EXPECT_TRUE(voice.started);
    }
    rig.step(0.125f);
    EXPECT_FALSE(voice.started);
    // A second step while paused shows that an update does not start the voice again, although its
    // event still counts as playing.
    rig.step(0.125f);
    EXPECT_FALSE(voice.started);
    EXPECT_EQ(s.voice_count(), 1u);
    EXPECT_TRUE(s.is_playing(id));

    s.resume(id, 0.5f);
    // The first step restarts the voice and is already a quarter of the way up. The second 1.0
    // shows that the fade ends at the full level instead of running past it.
    for (const f32 expected : {0.25f, 0.5f, 0.75f, 1.0f, 1.0f}) {
        rig.step(0.125f);
        EXPECT_TRUE(voice.started);
        EXPECT_NEAR(SonellaRig::level(voice) / full, expected, 1e-4f);
    }
    EXPECT_FALSE(voice.destroyed);
}

TEST(SonellaPlayback, ADelayedActionOfAPausedEventFiresLateByThePausedTime)
{
    test::SoundMasterDescription master = test::base_master();
    master.nodes.push_back(test::sound_node(LOW));
    master.events.push_back(test::event("later", {test::play(0, 0.5f)}));
    struct Case {
        bool paused;
        // Four steps make up the delay of 0.5 s and the action fires in the fifth. The pause
        // covers steps 3 to 6, four steps that do not count, so the paused case fires in step 5 +
        // 4 = 9.
        u32 firing_step; // steps of 1/8 s
    };
    for (const Case c : {Case{false, 5}, Case{true, 9}}) {
        SonellaRig rig;
        load_sounds(rig);
        rig.start(master);
        const u32 id = rig.trigger("later");
        EXPECT_TRUE(rig.system->is_playing(id));
        u32 fired = 0;
        // The search ends at the first voice. If none appears within 12 steps, which is past both
        // expected steps, fired stays 0 and the comparison fails.
        for (u32 step = 1; step <= 12 && !fired; ++step) {
            if (c.paused && step == 3)
                rig.system->pause(id, 0.0f);
            if (c.paused && step == 7)
                rig.system->resume(id, 0.0f);
            rig.step(0.125f);
            if (!rig.device.voices.empty())
                fired = step;
        }
        EXPECT_EQ(fired, c.firing_step) << (c.paused ? "paused" : "not paused");
        rig.expect_consistent();
    }
}

TEST(SonellaPlayback, ASustainCrossFadesItsLoopsAndReleaseFadesThemAllAndPlaysTheOutroOnce)
{
    SonellaRig rig;
    // One loop iteration lasts a second; the outro a tenth.
    rig.load_bank("sounds", {test::pcm_sound(LOW, 1000, 1000), test::pcm_sound(HIGH, 2000, 200)});
    test::SoundMasterDescription master = test::base_master();
    test::MasterNode sustain;
    sustain.type = SOUND_NODE_SUSTAIN;
    sustain.loop_child = 1;
    sustain.outro = 2;
    // Intro threshold, fade-out wait and time, first loop fade-in, loop threshold, loop fade-out wait, cross-fade,
    // release wait, release fade time, outro fade-in.
    const f32 times[10] = {0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.0f, 0.25f, 0.0f, 0.5f, 0.0f};
    // The times are copied by position, so their order above has to be that of the node's own
    // array.
    std::memcpy(sustain.sustain_times, times, sizeof times);
    master.nodes.push_back(sustain);
    master.nodes.push_back(test::sound_node(LOW));
    master.nodes.push_back(test::sound_node(HIGH));
    test::MasterAction release;
    release.type = SOUND_ACTION_RELEASE;
    release.node = 0;
    master.events.push_back(test::event("engine", {test::play(0)}));
    master.events.push_back(test::event("engine_off", {release}));
    rig.start(master);
    SonellaSystem &s = *rig.system;
    const u32 id = rig.trigger("engine");
    ASSERT_TRUE(s.is_playing(id));

    // Two seconds: each next iteration starts with a quarter second left and fades in as the last fades out.
    constexpr f32 DT = 1.0f / 32.0f;
    bool saw_cross_fade = false;
    for (u32 step = 0; step < 64; ++step) {
        // The levels are noted before the step, so that the check after it sees which way each
        // voice is moving.
        std::vector<f32> before;
        for (const auto &voice : rig.device.voices)
            before.push_back(SonellaRig::level(*voice));
        rig.step(DT);
        const size_t n = before.size();
        // The two newest voices are compared only well inside a cross-fade: no iteration began in
        // this step, exactly two voices are live, the older of the pair among them, and the newer
        // one had already risen above 0. Outside that, neither direction is certain.
        if (n >= 2 && rig.device.voices.size() == n && !rig.device.voices[n - 2]->destroyed &&
            rig.live_device_voices() == 2 && before[n - 1] > 0.0f) {
            EXPECT_LT(SonellaRig::level(*rig.device.voices[n - 2]), before[n - 2]);
            EXPECT_GT(SonellaRig::level(*rig.device.voices[n - 1]), before[n - 1]);
            saw_cross_fade = true;
        }
        rig.expect_consistent();
    }
    // Without this the loop above could pass without having compared anything.
    EXPECT_TRUE(saw_cross_fade);
    // An iteration lasts 1 s and the next begins 0.25 s before its end, so they start at 0, 0.75
    // and 1.5 s. A fourth would be due at 2.25 s, after the 64 steps of 1/32 s.
    EXPECT_EQ(rig.device.voices.size(), 3u) << "an iteration every 0.75 s";
    for (const auto &voice : rig.device.voices)
        EXPECT_EQ(voice->format.sample_rate, 1000u);

    // The release comes from a second event on the same source and acts on the sustain that the
    // first one started.
    const u32 off = rig.trigger("engine_off");
    EXPECT_NE(off, SOUND_REFUSED);
    EXPECT_FALSE(s.is_playing(off)) << "a release leaves nothing of its own";
    // The pointers stay good when the outro adds a voice, since the device's list holds pointers
    // and not the voices themselves.
    std::vector<test::RecordedVoice *> loops;
    for (const auto &voice : rig.device.voices)
        if (!voice->destroyed && voice->format.sample_rate == 1000u)
            loops.push_back(voice.get());
    ASSERT_FALSE(loops.empty());
    std::vector<f32> last;
    for (test::RecordedVoice *voice : loops)
        last.push_back(SonellaRig::level(*voice));
    // Sixteen steps of 1/32 s are the release fade time of 0.5 s. Each level is held against that
    // of the step before, so a brief rise in mid-fade is caught as well.
    for (u32 step = 0; step < 16; ++step) {
        rig.step(DT);
        for (size_t i = 0; i < loops.size(); ++i) {
            if (loops[i]->destroyed)
                continue;
            EXPECT_LE(SonellaRig::level(*loops[i]), last[i] + 1e-6f);
            last[i] = SonellaRig::level(*loops[i]);
        }
    }
    // A further 0.25 s leaves room for the outro, which lasts 0.1 s.
    for (u32 step = 0; step < 8; ++step)
        rig.step(DT);
    for (const auto &voice : rig.device.voices)
        if (voice->format.sample_rate == 1000u)
            EXPECT_TRUE(voice->destroyed) << "every iteration faded out with the release";
    // Finished voices are counted too, so an outro played a second time would show even if it had
    // ended.
    u32 outros = 0;
    for (const auto &voice : rig.device.voices)
        outros += voice->format.sample_rate == 2000u ? 1 : 0;
    EXPECT_EQ(outros, 1u);
    EXPECT_FALSE(s.is_playing(id));
    EXPECT_EQ(s.action_count(), 0u);
    rig.expect_consistent();
}

// Bytes of the first `pages` Ogg pages.
u32 ogg_page_bytes(const u8 *ogg, u32 pages)
{
    // An Ogg page is a header of 27 bytes whose last byte gives the number of segments, a table
    // with one length byte for each segment, and the segments. A page with one segment of 30 bytes
    // takes 27 + 1 + 30 = 58. The data must hold at least the given number of whole pages.
    u32 at = 0;
    for (u32 p = 0; p < pages; ++p) {
        const u32 segments = ogg[at + 26];
        u32 body = 0;
        for (u32 s = 0; s < segments; ++s)
            body += ogg[at + 27 + s];
        at += 27 + segments + body;
    }
    return at;
}

TEST(SonellaPlayback, StreamedAndDecodedSoundsFeedTheirVoicesUntilTheirDataEnds)
{
    SonellaRig rig;
    const std::vector<u8> ogg(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg + vorbis_fixtures::tone_ogg_len);
    test::SoundBankSoundDescription resident_vorbis;
    resident_vorbis.sound_id = 0x10;
    resident_vorbis.format = test::vorbis_sound_format(2, 11025);
    resident_vorbis.data = ogg;
    // The same Ogg bytes serve both Vorbis sounds, so the one difference between them is where the
    // data is read from.
    test::SoundBankSoundDescription streamed_vorbis = resident_vorbis;
    streamed_vorbis.sound_id = 0x20;
    streamed_vorbis.streamed = true;
    // The stream's header pages stay in the record; the stream file holds the rest.
    streamed_vorbis.resident_bytes = ogg_page_bytes(vorbis_fixtures::tone_ogg, 2);
    test::SoundBankSoundDescription streamed_pcm = test::pcm_sound(0x30, 8000, 1600);
    streamed_pcm.streamed = true;
    rig.load_bank("streams", {resident_vorbis, streamed_vorbis, streamed_pcm});
    test::SoundMasterDescription master = test::base_master();
    master.nodes = {test::sound_node(0x10), test::sound_node(0x20), test::sound_node(0x30)};
    master.events = {test::event("resident_vorbis", {test::play(0)}), test::event("streamed_vorbis", {test::play(1)}),
                     test::event("streamed_pcm", {test::play(2)})};
    rig.start(master);
    struct Case {
        const char *event;
        u16 channels;
        u32 rate;
        // At 11025 Hz, 0.6 s is 6615 frames, and the range leaves some play for what the encoder
        // adds or trims. PCM is passed on as it is, so its 1600 frames must come out exactly.
        u32 min_frames, max_frames;
    };
    // The tone is 0.6 s long; the PCM 0.2 s.
    const Case cases[] = {{"resident_vorbis", 2, 11025, 6500, 6700},
                          {"streamed_vorbis", 2, 11025, 6500, 6700},
                          {"streamed_pcm", 1, 8000, 1600, 1600}};
    for (const Case &c : cases) {
        // Voices of earlier cases stay in the record, so the new one is recognised by the count
        // growing by one.
        const size_t before = rig.device.voices.size();
        const u32 id = rig.trigger(c.event);
        ASSERT_TRUE(rig.system->is_playing(id)) << c.event;
        ASSERT_EQ(rig.device.voices.size(), before + 1) << c.event;
        test::RecordedVoice &voice = *rig.device.voices.back();
        // Even a Vorbis sound gets a PCM voice, because the voice is fed with decoded audio.
        EXPECT_EQ(voice.format.format_tag, SOUND_FORMAT_PCM) << c.event;
        EXPECT_EQ(voice.format.channels, c.channels) << c.event;
        EXPECT_EQ(voice.format.sample_rate, c.rate) << c.event;
        // The decoders' jobs and the stream file's reads run on other threads.
        EXPECT_TRUE(test::wait_until([&] {
            rig.step(0.05f);
            return !rig.system->is_playing(id);
        })) << c.event;
        // The device keeps each buffer it was given, so their sum is all the audio the voice was
        // fed. One frame of the mono PCM takes 2 bytes, which makes 3200 bytes 1600 frames.
        u64 frames = 0;
        for (const AudioBuffer &buffer : voice.buffers)
            frames += buffer.size / voice.format.block_align;
        EXPECT_GE(frames, c.min_frames) << c.event;
        EXPECT_LE(frames, c.max_frames) << c.event;
        // The end of the data is marked once, by the last buffer, and not again while the voice
        // plays out.
        EXPECT_EQ(voice.discontinuities, 1u) << c.event;
        EXPECT_TRUE(voice.destroyed) << c.event;
    }
    rig.expect_consistent();
}

} // namespace
} // namespace ironfern::sonella_playback_test
