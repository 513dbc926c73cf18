/*
 * Checks the rules by which the sound system accepts, refuses, replaces and ends events, and the
 * limits of its pools. A test describes a master, loads banks into a rig, starts the system, and
 * then alternates triggers with time steps, reading the results from the system's pools and from
 * the voices and reverbs the output device recorded. Callbacks reach the test through a log whose
 * address travels in the callback's state, and a stream that reports its own destruction shows who
 * cleans up after a refused trigger. Ids, records and slots are limited and reused, so many tests
 * fill a pool to its last entry and then free one.
 */
#include "sound/sonella_system.h"

#include "foundation/array.h"
#include "sound/sound_world.h"
#include "sound/stream_source.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"

#include "sonella_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::sonella_system_test {
namespace {

using test::SonellaRig;

// Both sounds have the same length and rate; whether one repeats is decided by the node that plays
// it.
constexpr u64 TONE = 0x1000;
constexpr u64 LOOP = 0x2000;

// A stream whose destruction the test sees.
class WatchedStream final : public StreamSource {
public:
    // The flag is written by the destructor, so it has to outlive the stream.
    WatchedStream(Allocator &allocator, bool &destroyed) : m_allocator(&allocator), m_destroyed(&destroyed) {}
    ~WatchedStream() override { *m_destroyed = true; }
    StreamChunk next_chunk() override { return {nullptr, true}; }
    void push(const void *, u32) override {}
    const void *format() override { return nullptr; }
    bool decodes() override { return false; }
    bool reads_file() override { return false; }
    // The stream names the allocator it was made with, so that whoever destroys it can give the
    // block back there.
    Allocator *owner_allocator() override { return m_allocator; }
    void set_callback(void *, StreamSourceCallback, uintptr_t) override {}
    void set_user_value(uintptr_t) override {}
    uintptr_t user_value() override { return 0; }

private:
    Allocator *m_allocator;
    bool *m_destroyed;
};

// Node 0 a one-shot tone, node 1 a loop; "tone" and "loop" play them without limits to speak of.
test::SoundMasterDescription tone_and_loop_master()
{
    test::SoundMasterDescription master = test::base_master();
    master.nodes.push_back(test::sound_node(TONE));
    master.nodes.push_back(test::sound_node(LOOP, true));
    master.events.push_back(test::event("tone", {test::play(0)}));
    // A limit of 1000 lies above the 256 events the system can play, so a test can fill it with
    // this event alone.
    master.events.push_back(test::event("loop", {test::play(1)}, 1000));
    return master;
}

// At 1000 Hz the 100 frames last 0.1 s, so a tone is over after two steps of 0.05 s.
void load_sounds(SonellaRig &rig)
{
    rig.load_bank("sounds", {test::pcm_sound(TONE, 1000, 100), test::pcm_sound(LOOP, 1000, 100)});
}

TEST(SonellaSystem, WithoutAnOutputNothingPlaysAndEveryEventExists)
{
    test::LogLines log;
    SonellaRig rig;
    load_sounds(rig);
    rig.start(tone_and_loop_master(), false);
    EXPECT_EQ(rig.system->output(), nullptr);
    EXPECT_EQ(rig.system->sound_world(), nullptr);
    bool destroyed = false;
    // The system takes over the stream with the call, even when it refuses the event. The caller
    // must not touch or free it afterwards.
    EXPECT_EQ(rig.trigger("tone", rig.source, rig.allocator.make_new<WatchedStream>(rig.allocator, destroyed)),
              SOUND_REFUSED);
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(rig.system->has_event(IdString32("tone").id));
    // Without an output even an unknown name is reported as an event; with one, the next test gets
    // false for the same name.
    EXPECT_TRUE(rig.system->has_event(IdString32("no such event").id));
    rig.step(0.1f);
    EXPECT_EQ(rig.device.voices.size(), 0u);
}

// The playing records are checked before any stealing. The event with limit 1 and steal mode 0 is
// turned away like the other, and none of the 256 loops gives way to it.
TEST(SonellaSystem, With256PlayingTheNextTriggerIsRefusedBeforeAnyStealing)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = tone_and_loop_master();
    master.events.push_back(test::event("steals", {test::play(1)}, 1, 0));
    rig.start(master);
    std::vector<u32> ids;
    for (u32 i = 0; i < SOUND_MAX_PLAYING; ++i) {
        ids.push_back(rig.trigger("loop"));
        ASSERT_NE(ids.back(), SOUND_REFUSED) << i;
    }
    EXPECT_EQ(rig.system->playing_count(), 256u);
    EXPECT_FALSE(rig.system->has_event(IdString32("no such event").id));
    bool destroyed = false;
    EXPECT_EQ(rig.trigger("steals", rig.source, rig.allocator.make_new<WatchedStream>(rig.allocator, destroyed)),
              SOUND_REFUSED);
    // This refusal happens with an output present, and the stream handed over is destroyed here
    // too.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(rig.trigger("loop"), SOUND_REFUSED);
    for (u32 id : ids)
        EXPECT_TRUE(rig.system->is_playing(id));
    rig.step(0.1f);
    rig.expect_consistent();
}

// Each event allows one instance, so a second trigger has to replace the first or be refused. Mode
// 0 replaces the oldest, mode 1 replaces an instance that is strictly farther from the listener
// than the new source, and mode 7 replaces nothing.
TEST(SonellaSystem, StealingTakesTheOldestOrOnlyAStrictlyFartherInstance)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = tone_and_loop_master();
    master.events.push_back(test::event("oldest", {test::play(1)}, 1, 0));
    master.events.push_back(test::event("farthest", {test::play(1)}, 1, 1));
    master.events.push_back(test::event("never", {test::play(1)}, 1, 7));
    rig.start(master);
    SonellaSystem &s = *rig.system;

    const u32 first = rig.trigger("oldest");
    rig.step(0.1f);
    const u32 second = rig.trigger("oldest");
    ASSERT_NE(second, SOUND_REFUSED);
    EXPECT_FALSE(s.is_playing(first));
    EXPECT_TRUE(s.is_playing(second));
    s.stop(second);

    const u32 never = rig.trigger("never");
    ASSERT_NE(never, SOUND_REFUSED);
    EXPECT_EQ(rig.trigger("never"), SOUND_REFUSED);
    EXPECT_TRUE(s.is_playing(never));
    s.stop(never);

    const auto source_at = [&](f32 x) {
        const u32 source = s.create_source(rig.world);
        s.set_source_pose(source, test::pose_at(x, 0.0f, 0.0f));
        return source;
    };
    // No listener pose has been set, and the distances work out from the origin: 5, 5, 10 and 3.
    const u32 mid = source_at(5.0f), also_mid = source_at(-5.0f), far = source_at(10.0f), near = source_at(3.0f);
    const u32 playing = rig.trigger("farthest", mid);
    ASSERT_NE(playing, SOUND_REFUSED);
    // The playing instance is 5 away. A new one at 10 is farther and one at -5 is equally far, so
    // both are refused; the one at 3 is nearer and takes its place.
    EXPECT_EQ(rig.trigger("farthest", far), SOUND_REFUSED);
    EXPECT_EQ(rig.trigger("farthest", also_mid), SOUND_REFUSED) << "as far is not farther";
    EXPECT_TRUE(s.is_playing(playing));
    const u32 nearer = rig.trigger("farthest", near);
    ASSERT_NE(nearer, SOUND_REFUSED);
    EXPECT_FALSE(s.is_playing(playing));
    rig.expect_consistent();
}

// The distance is measured from the listener and must be below the maximum of 10: 9 plays, while
// exactly 10 and 11 do not. With the listener at 10 a source at 11 is just 1 away and plays.
TEST(SonellaSystem, TheDistanceGateLetsOnlySourcesNearerThanTheEventsMaximum)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = tone_and_loop_master();
    master.events.push_back(test::event("gated", {test::play(0)}));
    master.events.back().maximum_distance = 10.0f;
    rig.start(master);
    SonellaSystem &s = *rig.system;
    struct Case {
        // A source that was never given a pose passes the gate. Its x of 50 is not used for
        // anything but the failure message.
        bool positioned;
        f32 x;
        f32 listener_x;
        bool plays;
    };
    const Case cases[] = {
        {true, 9.0f, 0.0f, true},   {true, 10.0f, 0.0f, false}, {true, -11.0f, 0.0f, false},
        {false, 50.0f, 0.0f, true}, {true, 11.0f, 10.0f, true},
    };
    for (const Case &c : cases) {
        s.set_listener(rig.world, 0, test::pose_at(c.listener_x, 0.0f, 0.0f));
        const u32 source = s.create_source(rig.world);
        if (c.positioned)
            s.set_source_pose(source, test::pose_at(c.x, 0.0f, 0.0f));
        EXPECT_EQ(rig.trigger("gated", source) != SOUND_REFUSED, c.plays) << c.x << " from " << c.listener_x;
        s.destroy_source(source);
    }
}

// Ids run below 2^24. From a counter of 0xfffffd the next two are 0xfffffe and 0xffffff; then the
// count wraps, 0 is skipped because it marks a free record, 1 is skipped because the held event
// has it, and 2 and 3 follow.
TEST(SonellaSystem, PlayingIdsWrapBelow2To24AndSkipZeroAndRecordsInUse)
{
    SonellaRig rig;
    load_sounds(rig);
    rig.start(tone_and_loop_master());
    SonellaSystem &s = *rig.system;
    const u32 held = rig.trigger("loop");
    EXPECT_EQ(held, 1u);
    s.preset_playing_id_counter(SOUND_PLAYING_ID_LIMIT - 3);
    std::vector<u32> ids;
    for (u32 i = 0; i < 4; ++i) {
        ids.push_back(rig.trigger("loop"));
        // Each event is stopped at once, so the held one is the only id in the way. The ids just
        // freed are not handed out again; the counter moves on.
        s.stop(ids.back());
    }
    EXPECT_EQ(ids, (std::vector<u32>{0xfffffe, 0xffffff, 2, 3}));
    EXPECT_TRUE(s.is_playing(held));
    EXPECT_FALSE(s.is_playing(0));
    EXPECT_FALSE(s.is_playing(SOUND_REFUSED));
}

// The event exists, so the trigger returns an id and not a refusal. With its sound in none of the
// banks it has nothing to play and is over before the trigger returns.
TEST(SonellaSystem, AnEventWhoseSoundIsInNoBankLogsAndEndsAtOnce)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = tone_and_loop_master();
    // This becomes node 2, after the tone and the loop.
    master.nodes.push_back(test::sound_node(0x9999));
    master.events.push_back(test::event("ghost", {test::play(2)}));
    rig.start(master);
    test::LogLines log;
    const u32 id = rig.trigger("ghost");
    ASSERT_NE(id, SOUND_REFUSED);
    EXPECT_FALSE(rig.system->is_playing(id));
    ASSERT_EQ(log.errors.size(), 1u);
    // A match at position 0 means the line starts with this text. What stands between the two
    // quoted parts is not checked.
    EXPECT_EQ(log.errors[0].rfind("Sonella: Sound for event `", 0), 0u) << log.errors[0];
    EXPECT_NE(log.errors[0].find("` not found in any loaded soundbank"), std::string::npos) << log.errors[0];
    EXPECT_EQ(rig.system->playing_count(), 0u);
}

// Both banks hold the same sound id at different rates, so the rate of the device voice tells
// which bank it came from.
TEST(SonellaSystem, OfTwoBanksWithOneSoundTheOneListedLaterWins)
{
    SonellaRig rig;
    rig.load_bank("first", {test::pcm_sound(TONE, 22050, 100)});
    rig.start(tone_and_loop_master());
    // A bank loaded after the system starts reaches the sound map at the next trigger.
    rig.load_bank("second", {test::pcm_sound(TONE, 44100, 100)});
    ASSERT_NE(rig.trigger("tone"), SOUND_REFUSED);
    // The manager decides the order in which it lists the banks, and that need not be the order of
    // loading. The test reads the list and derives the expected winner from it.
    Array<u64> names(rig.thread_allocator);
    rig.resources->names_of_type(SoundBankResource::RESOURCE_TYPE, names);
    ASSERT_EQ(names.size(), 2u);
    const u32 later_rate = names[1] == IdString64("second").id ? 44100 : 22050;
    const SoundEntry *entry = rig.system->find_sound(TONE);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bank, names[1]);
    ASSERT_EQ(rig.device.voices.size(), 1u);
    EXPECT_EQ(rig.device.voices[0]->format.sample_rate, later_rate);
}

// What the callbacks write down and what they act on. Events hold the log's address, so the log
// must live as long as any event that carries such a callback.
struct CallbackLog {
    SonellaSystem *system = nullptr;
    u32 source = 0;
    std::vector<u32> released;
    std::vector<u32> to_stop;
    u32 retriggers = 0;
};

// A callback carries raw bytes of state. The log's address is copied into them, not the log
// itself, so all the callbacks of a test write to the same one.
SoundEventCallback callback_for(CallbackLog &log, void (*function)(void *, const PlayingEvent &))
{
    SoundEventCallback callback;
    callback.function = function;
    CallbackLog *pointer = &log;
    std::memcpy(callback.state, &pointer, sizeof pointer);
    return callback;
}

// The counterpart of callback_for: state points at the stored bytes, and the address is copied
// back out of them. A plain cast of state would give the place of the bytes, not the log.
CallbackLog &log_of(void *state)
{
    CallbackLog *log;
    std::memcpy(&log, state, sizeof log);
    return *log;
}

void record_release(void *state, const PlayingEvent &event)
{
    log_of(state).released.push_back(event.id);
}

// Playing events refer to nodes of the old master, so a change of master has to end them all, with
// their callbacks, before the new one is used.
TEST(SonellaSystem, ANewMasterMidPlayReleasesEverything)
{
    SonellaRig rig;
    load_sounds(rig);
    rig.start(tone_and_loop_master());
    SonellaSystem &s = *rig.system;
    CallbackLog log;
    // Ids are handed out in rising order, so this list is already sorted.
    std::vector<u32> ids = {rig.trigger("loop"), rig.trigger("loop"), rig.trigger("tone")};
    for (u32 id : ids)
        s.set_event_callback(rig.world, id, callback_for(log, record_release));
    rig.step(0.01f);
    EXPECT_EQ(rig.live_device_voices(), 3u);

    test::SoundMasterDescription other = test::base_master();
    other.buses.push_back({IdString32("music").id, -3.0f});
    other.nodes.push_back(test::sound_node(TONE));
    other.events.push_back(test::event("other", {test::play(0)}));
    std::vector<u8> other_bytes = test::write_sound_master(other);
    s.set_master(SoundMasterResource(other_bytes.data()));
    // The order of release is not part of the rule, so it is taken out before the comparison.
    std::sort(log.released.begin(), log.released.end());
    EXPECT_EQ(log.released, ids);
    EXPECT_EQ(s.playing_count(), 0u);
    EXPECT_EQ(s.voice_count(), 0u);
    EXPECT_EQ(rig.live_device_voices(), 0u);
    // The old event's name is unknown to the new master, whose own event plays.
    EXPECT_EQ(rig.trigger("loop"), SOUND_REFUSED);
    EXPECT_NE(rig.trigger("other"), SOUND_REFUSED);
    EXPECT_EQ(s.master(), other_bytes.data());
    rig.step(0.01f);
    // other_bytes is gone before the rig's destructor runs. The system is put back on the bytes
    // the rig owns, so that it does not end while pointing at freed memory.
    s.set_master(SoundMasterResource(rig.master_bytes.data()));
}

// Run from inside a release, this starts a new event and stops another one, which changes the very
// pools the system is working through. The new event carries the same callback, so its own release
// comes back here.
void retrigger_and_stop(void *state, const PlayingEvent &event)
{
    CallbackLog &log = log_of(state);
    log.released.push_back(event.id);
    // The cap ends the chain, since otherwise each release would start another event. The count
    // goes up first, so odd ones make a loop and even ones a tone, three of each in six.
    if (log.retriggers < 6) {
        ++log.retriggers;
        const u32 id =
            log.system->trigger_event(IdString32(log.retriggers % 2 ? "loop" : "tone").id, log.source, nullptr);
        log.system->set_event_callback(0, id, callback_for(log, retrigger_and_stop));
    }
    if (!log.to_stop.empty()) {
        // The id leaves the list only after stop has returned. That works because the events
        // listed carry no callback, so the stop does not come back in here.
        log.system->stop(log.to_stop.back());
        log.to_stop.pop_back();
    }
}

TEST(SonellaSystem, CallbacksThatTriggerAndStopLeaveEveryPoolConsistent)
{
    SonellaRig rig;
    load_sounds(rig);
    rig.start(tone_and_loop_master());
    SonellaSystem &s = *rig.system;
    CallbackLog log;
    log.system = &s;
    log.source = rig.source;
    // The events to be stopped play in a second world. stop_all on the rig's world does not cover
    // them, so when they end it is the callbacks' doing.
    const u32 other_world = s.create_world();
    const u32 other_source = s.create_source(other_world);
    for (u32 i = 0; i < 4; ++i)
        log.to_stop.push_back(rig.trigger("loop", other_source));
    // Three loops and three tones carry the callback.
    for (u32 i = 0; i < 6; ++i) {
        const u32 id = rig.trigger(i % 2 ? "tone" : "loop");
        s.set_event_callback(rig.world, id, callback_for(log, retrigger_and_stop));
    }
    rig.step(0.01f);
    rig.expect_consistent();

    // Released by stop_all, in the middle of its walk over voices and actions.
    s.stop_all(rig.world);
    rig.expect_consistent();
    // At least the six events started above are released. Those started by the callbacks may or
    // may not be caught by the same walk, so the count has no upper bound here.
    EXPECT_GE(log.released.size(), 6u);
    // Each release stops one of the four events, and there were at least six releases.
    EXPECT_TRUE(log.to_stop.empty());
    // Released by the update's reaping: the tones end.
    for (u32 i = 0; i < 30; ++i) {
        // Thirty steps of 0.05 s make 1.5 s, long past the 0.1 s of a tone. The pools are checked
        // after each step, because a release can start a new event in the middle of an update.
        rig.step(0.05f);
        rig.expect_consistent();
    }
    s.stop_all(rig.world);
    for (u32 i = 0; i < 5; ++i)
        rig.step(0.05f);
    rig.expect_consistent();
    // By now the cap was reached, so the last releases started nothing new and the playing count
    // can fall to 0.
    EXPECT_EQ(log.retriggers, 6u);
    EXPECT_EQ(s.playing_count(), 0u);
}

TEST(SonellaSystem, ParametersStampTheirChangesAndDropWhatThePoolCannotHold)
{
    SonellaRig rig;
    load_sounds(rig);
    rig.start(tone_and_loop_master());
    SonellaSystem &s = *rig.system;
    const u32 id = rig.trigger("loop");
    // The steps move the frame number away from 0, so that a stamp of 0 below can only mean that
    // no change was recorded.
    rig.step(0.1f);
    rig.step(0.1f);
    const u32 wind = IdString32("wind").id;
    s.set_parameter(id, wind, 0.0f);
    EXPECT_EQ(s.parameter_value_count(id), 1u);
    // The value is stored but counts as unchanged, so setting a new parameter to 0 leaves no
    // stamp.
    EXPECT_EQ(s.playing_record(id).parameter_stamp, 0u) << "a new value starts at 0";
    s.set_parameter(id, wind, 0.5f);
    EXPECT_EQ(s.playing_record(id).parameter_stamp, s.frame());
    rig.step(0.1f);
    // A frame has passed since the last change. Setting 0.5 again must leave the stamp at that
    // earlier frame, or whatever relies on the stamp would see a change that did not happen.
    s.set_parameter(id, wind, 0.5f);
    EXPECT_EQ(s.playing_record(id).parameter_stamp, s.frame() - 1) << "the same value changes nothing";
    s.set_parameter_id(id, IdString32("surface").id, IdString32("gravel").id);
    EXPECT_EQ(s.parameter_value_count(id), 2u);
    // No event has this id. It lies 256, the number of playing records, above a live one and must
    // not be taken for it.
    s.set_parameter(id + 256, wind, 1.0f);
    EXPECT_EQ(s.parameter_value_count(id + 256), 0u);

    test::LogLines log;
    const u32 other = rig.trigger("loop");
    for (u32 p = 0; p < SOUND_MAX_PARAMETER_VALUES; ++p)
        s.set_parameter(other, 1000 + p, 1.0f);
    // The pool is shared by all events and the first one already holds two values, wind and
    // surface. The last two of the new ones find no room, and each is dropped with a warning.
    EXPECT_EQ(s.parameter_value_count(other), SOUND_MAX_PARAMETER_VALUES - 2);
    EXPECT_EQ(log.warnings.size(), 2u);
    // Stopping gives the values back for the next event.
    s.stop(other);
    const u32 third = rig.trigger("loop");
    for (u32 p = 0; p < 10; ++p)
        s.set_parameter(third, 1000 + p, 1.0f);
    EXPECT_EQ(s.parameter_value_count(third), 10u);
    // All ten values fitted into what the stopped event gave back, so no warning was added.
    EXPECT_EQ(log.warnings.size(), 2u);
}

// A bus adds the volume of its parent's sum to its own: quiet is -1 - 3 - 6 = -10. With master
// raised to 0 it becomes -1 - 3 - 0 = -4.
TEST(SonellaSystem, BusesAccumulateTheirParentsFirst)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = tone_and_loop_master();
    master.buses[0].volume = -6.0f;
    // The last number is the index of the parent: music hangs under master at 0, and quiet under
    // music at 1.
    master.buses.push_back({IdString32("music").id, -3.0f, 0.0f, 0.0f, 0});
    master.buses.push_back({IdString32("quiet").id, -1.0f, 100.0f, 0.0f, 1});
    master.nodes.push_back(test::sound_node(LOOP, true));
    master.nodes.back().bus = 2;
    master.events.push_back(test::event("quiet", {test::play(2)}));
    rig.start(master);
    SonellaSystem &s = *rig.system;
    ASSERT_NE(rig.trigger("quiet"), SOUND_REFUSED);
    rig.step(0.1f);
    EXPECT_FLOAT_EQ(s.accumulated_bus_volume(2), -10.0f);
    s.set_bus_volume(IdString32("master").id, 0.0f);
    // A name that matches no bus is ignored; the sums below would be far lower if it reached one.
    s.set_bus_volume(IdString32("no such bus").id, -60.0f);
    s.set_bus_pitch(IdString32("music").id, 200.0f);
    rig.step(0.1f);
    EXPECT_FLOAT_EQ(s.accumulated_bus_volume(0), 0.0f);
    EXPECT_FLOAT_EQ(s.accumulated_bus_volume(1), -3.0f);
    // Parents have to be summed before their children. In the other order quiet would still use
    // the old sum of music and lag one update behind.
    EXPECT_FLOAT_EQ(s.accumulated_bus_volume(2), -4.0f) << "the parents' values of this same update";
    const SoundVoice &voice = *s.voice_slot(0).voice;
    // A volume of -4 becomes a gain of 10^(-4/20), about 0.631.
    EXPECT_NEAR(voice.bus_volume, std::pow(10.0f, -4.0f / 20.0f), 1e-6f);
    // Pitches add up in the same way: 100 of quiet and 200 of music make 300, a ratio of
    // 2^(300/1200), about 1.189.
    EXPECT_NEAR(voice.bus_pitch, std::exp2(300.0f / 1200.0f), 1e-6f);
    EXPECT_NEAR(rig.device.voices[0]->frequency_ratio, std::exp2(300.0f / 1200.0f), 1e-5f);
}

TEST(SonellaSystem, WorldsSourcesAndListenersStayInsideTheirPools)
{
    test::LogLines log;
    SonellaRig rig;
    load_sounds(rig);
    rig.start(tone_and_loop_master());
    SonellaSystem &s = *rig.system;
    std::vector<u32> worlds;
    // The count starts at 1 because the rig has already made one world; the source loop further
    // down does the same for the rig's source.
    for (u32 i = 1; i < SOUND_MAX_WORLDS; ++i)
        worlds.push_back(s.create_world());
    EXPECT_EQ(s.create_world(), SOUND_REFUSED);
    EXPECT_EQ(log.warnings.size(), 1u);
    s.destroy_world(worlds[3]);
    // The freed place is used again and has the same number, so an id kept from a destroyed world
    // may later mean another one.
    EXPECT_EQ(s.create_world(), worlds[3]);
    // Listener 1 does not exist: its pose would otherwise move the world's listener out of the source's reach.
    s.set_listener(rig.world, 1, test::pose_at(1000.0f, 0.0f, 0.0f));
    s.set_listener_mode(rig.world, 5, LISTENER_2D);
    // The first world number past the end has to be ignored as well.
    s.set_listener(SOUND_MAX_WORLDS, 0, test::pose_at(1000.0f, 0.0f, 0.0f));

    // A new source counts as playing in its first frame although nothing was triggered on it,
    // which leaves the caller time to do so. One step later it does not.
    EXPECT_TRUE(s.is_source_playing(rig.source)) << "in the frame of its creation";
    rig.step(0.1f);
    EXPECT_FALSE(s.is_source_playing(rig.source));
    std::vector<u32> sources;
    for (u32 i = 1; i < SOUND_MAX_SOURCES; ++i)
        sources.push_back(s.create_source(worlds[0]));
    EXPECT_EQ(s.create_source(rig.world), SOUND_REFUSED);
    EXPECT_EQ(log.warnings.back(), "Sonella: Too many sound sources - skipping some events.");
    const u32 id = rig.trigger("loop", sources[10]);
    ASSERT_NE(id, SOUND_REFUSED);
    rig.step(0.1f);
    EXPECT_TRUE(s.is_source_playing(sources[10]));
    // Destroying a world destroys its sources and what plays on them.
    s.destroy_world(worlds[0]);
    EXPECT_FALSE(s.is_playing(id));
    // The source went with its world, so its old id is refused.
    EXPECT_EQ(rig.trigger("loop", sources[10]), SOUND_REFUSED);
    // The pool was full; this succeeds because the destroyed world gave its sources back.
    EXPECT_NE(s.create_source(rig.world), SOUND_REFUSED);
    EXPECT_EQ(rig.trigger("loop", SOUND_MAX_SOURCES + 5), SOUND_REFUSED);
    rig.expect_consistent();
}

// The result is the average by weight over the environments that are known and weigh more than 0.
// Nothing is sent to the device when none is left.
TEST(SonellaSystem, EnvironmentsBlendByWeightAndUnknownNamesChangeNothing)
{
    SonellaRig rig;
    test::SoundMasterDescription master = tone_and_loop_master();
    SoundEnvironment cave = {};
    cave.room = -1000;
    cave.wet_dry_mix = 10.0f;
    SoundEnvironment hall = {};
    hall.room = -2001;
    hall.wet_dry_mix = 30.0f;
    master.environments.push_back({IdString32("cave").id, cave});
    master.environments.push_back({IdString32("hall").id, hall});
    rig.start(master);
    SonellaSystem &s = *rig.system;
    const u32 cave_id = IdString32("cave").id, hall_id = IdString32("hall").id, nowhere = IdString32("nowhere").id;
    EXPECT_TRUE(s.has_environment(cave_id));
    EXPECT_FALSE(s.has_environment(nowhere));
    // The device records each reverb it is sent, so an unchanged count shows that an unknown name
    // sent nothing.
    const size_t before = rig.device.reverbs.size();
    s.set_environment(rig.world, nowhere);
    EXPECT_EQ(rig.device.reverbs.size(), before);
    s.set_environment(rig.world, hall_id);
    EXPECT_EQ(rig.device.reverbs.back().room, -2001);

    // Cave is -1000 and 10, hall -2001 and 30. Equal weights give -1500.5, kept as -1500, and 20.
    // A weight of -1 counts as 0, which leaves hall alone. In the last case the unknown name's 5
    // is left out of the total too: (3 * -1000 - 2001) / 4 is -1250.25, kept as -1250, and (3 * 10
    // + 30) / 4 is 15.
    struct Case {
        std::vector<u32> names;
        std::vector<f32> weights;
        i32 room;
        f32 wet;
    };
    const Case cases[] = {
        {{cave_id, hall_id}, {1.0f, 1.0f}, -1500, 20.0f},
        {{cave_id, hall_id}, {0.0f, 1.0f}, -2001, 30.0f},
        {{cave_id, hall_id}, {-1.0f, 1.0f}, -2001, 30.0f},
        {{cave_id, nowhere, hall_id}, {3.0f, 5.0f, 1.0f}, -1250, 15.0f},
    };
    for (const Case &c : cases) {
        s.set_environment_weights(rig.world, u32(c.names.size()), c.names.data(), c.weights.data());
        EXPECT_EQ(rig.device.reverbs.back().room, c.room);
        EXPECT_FLOAT_EQ(rig.device.reverbs.back().wet_dry_mix, c.wet);
    }
    // Neither a total weight of 0 nor an unknown name may reach the division by the total.
    const size_t blended = rig.device.reverbs.size();
    const f32 zero = 0.0f;
    s.set_environment_weights(rig.world, 1, &cave_id, &zero);
    s.set_environment_weights(rig.world, 1, &nowhere, &zero);
    EXPECT_EQ(rig.device.reverbs.size(), blended) << "nothing to blend, nothing sent";
}

// A modulation on the loop's node and a position for each source give the updates parameter and
// distance work to do, not just idle voices.
TEST(SonellaSystem, AThousandUpdatesOf200VoicesAllocateNothing)
{
    SonellaRig rig;
    load_sounds(rig);
    test::SoundMasterDescription master = tone_and_loop_master();
    master.modulations.push_back(
        {SOUND_NONE, IdString32("wind").id, SOUND_MODULATION_VOLUME, 1.0f, {{0.0f, -12.0f}, {1.0f, 0.0f}}, true});
    // The loop's node gets the modulation just added, which is number 0.
    master.nodes[1].first_modulation = 0;
    rig.start(master);
    SonellaSystem &s = *rig.system;
    std::vector<u32> sources;
    for (u32 i = 0; i < 20; ++i) {
        sources.push_back(s.create_source(rig.world));
        s.set_source_pose(sources.back(), test::pose_at(f32(i), 2.0f, 0.0f));
    }
    for (u32 i = 0; i < 200; ++i) {
        // Two hundred events are spread over 20 sources, ten on each.
        const u32 id = rig.trigger("loop", sources[i % 20]);
        ASSERT_NE(id, SOUND_REFUSED);
        s.set_parameter(id, IdString32("wind").id, 0.5f);
    }
    // The first update may still set things up, so the count is taken after it.
    rig.step(0.016f);
    const u64 allocations = rig.allocator.allocations();
    // The system is updated directly and the device's playback is not run, so that nothing but the
    // update is measured.
    for (u32 i = 0; i < 1000; ++i)
        s.update(0.016f);
    EXPECT_EQ(rig.allocator.allocations(), allocations);
    // All the voices are still there, so each of the updates had the full load to carry.
    EXPECT_EQ(s.voice_count(), 200u);
}

} // namespace
} // namespace ironfern::sonella_system_test
