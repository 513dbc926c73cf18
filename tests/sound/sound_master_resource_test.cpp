/*
 * Tests the binary master sound resource from both sides: bytes produced by the test writer must
 * pass check_sound_master_resource and read back field by field, and damaged bytes must be
 * refused. The tests start from full_master, apart from the one for an empty master. The round
 * trip checks the bytes before it wraps them in a SoundMasterResource, which takes a bare pointer
 * and no size. The refusal cases change either the description before writing or the bytes after
 * it, then compare the single logged error and look for scratch memory still held.
 */
#include "sound/sound_master_resource.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "writers/sound_master_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace ironfern {
namespace {

using Master = test::SoundMasterDescription;

// A master with a node of each type, two events, two environments and a two-record modulation chain.
Master full_master()
{
    Master m;
    // The last value is the parent's index: the first bus is a root, the second hangs under bus 0.
    m.buses = {{0x10, -3.0f, 100.0f, -6.0f, SOUND_NONE}, {0x11, 0.0f, 0.0f, 0.0f, 0}};
    m.curves = {{{{0.0f, 1.0f}, {1.0f, 0.0f}}}, {{{0.0f, 0.5f}}}};
    Master::Node sound;
    sound.type = SOUND_NODE_SOUND;
    sound.loop = 1;
    sound.sound_id = 0x0123456789abcdefull;
    sound.volume_min = 0.5f;
    sound.volume_max = 0.75f;
    sound.pitch_min = 0.9f;
    sound.pitch_max = 1.1f;
    sound.reverb_send = 0.25f;
    // Index 1 is the last of the two curves, as bus 1 is the last of the two buses, so the refusal
    // cases use 2 as the first index out of range.
    sound.attenuation_curve = 1;
    sound.maximum_distance = 40.0f;
    sound.spread = 2.0f;
    sound.focus = 0.5f;
    sound.centre_share = 0.3f;
    sound.bus = 1;
    sound.first_modulation = 0;
    Master::Node random;
    random.type = SOUND_NODE_RANDOM;
    random.mode = 1;
    random.last_chosen = 1;
    // Each pair is a child node and its weight. The total is not set here; the round trip expects
    // the written node to hold 1 + 3 = 4.
    random.random_children = {{0, 1.0f}, {2, 3.0f}};
    Master::Node delay;
    delay.type = SOUND_NODE_DELAY;
    delay.delay = 0.125f;
    Master::Node choice;
    choice.type = SOUND_NODE_SWITCH;
    // The first child has no condition. The second has two groups, one with a single term and one
    // empty, which the round trip sees as a group count of 2.
    choice.switch_children = {{0, false, {}}, {1, true, {{{{7, SOUND_LESS, 2.5f}}, {}}}}};
    Master::Node sustain;
    sustain.type = SOUND_NODE_SUSTAIN;
    sustain.intro = 2;
    sustain.loop_child = 0;
    sustain.outro = SOUND_NONE;
    // The times run from 0.1 to 1.0, all different, so a shifted field shows up. The round trip
    // reads the first as intro_threshold and the tenth as outro_fade_in.
    for (int i = 0; i < 10; ++i)
        sustain.sustain_times[i] = 0.1f * f32(i + 1);
    // The order fixes the node indices: sound 0, random 1, delay 2, switch 3, sustain 4. Children
    // point only to lower indices, except that the random node names 2, so the graph has no cycle
    // until a refusal case adds an edge that closes one.
    m.nodes = {sound, random, delay, choice, sustain};
    // Event 0x300 comes before 0x100 on purpose. The written table is sorted by name, so 0x300 is
    // found at index 1 although it is described first.
    m.events = {{0x300, 2, 1, 25.0f, {{SOUND_ACTION_PLAY, 0.5f, 4, 1, 1}, {SOUND_ACTION_STOP, 0.0f, 3, 0, 0}}},
                {0x100, 4, 0, 1e30f, {{SOUND_ACTION_PAUSE, 0.0f, 1, 0x3f800000u, 0}}}};
    SoundEnvironment hall{};
    hall.decay_time = 2.5f;
    hall.room = -1000;
    hall.hf_reference = 5000.0f;
    // Also out of order: 0x20 is described first but read back at index 1, after 0x05.
    m.environments = {{0x20, hall}, {0x05, {}}};
    // Record 0 names record 1 as next and record 1 ends the chain, so the refusal case that sets
    // next back to 0 makes a loop of two.
    m.modulations = {{1, 0x40daaee8u, SOUND_MODULATION_VOLUME, 10.0f, {{0, 0}, {1, -12}}, true},
                     {SOUND_NONE, 7, SOUND_MODULATION_PITCH, 1.0f, {{0, 100}}, false}};
    return m;
}

TEST(SoundMasterResource, WriterRoundTripGivesBackEveryField)
{
    test::TestAllocator scratch;
    std::vector<u8> bytes = test::write_sound_master(full_master());
    ASSERT_TRUE(check_sound_master_resource(bytes.data(), bytes.size(), "full", scratch));
    const SoundMasterResource r(bytes.data());

    ASSERT_EQ(r.bus_count(), 2u);
    EXPECT_EQ(r.bus(0).name, 0x10u);
    EXPECT_FLOAT_EQ(r.bus(0).volume, -3.0f);
    EXPECT_FLOAT_EQ(r.bus(0).pitch, 100.0f);
    EXPECT_FLOAT_EQ(r.bus(0).reverb_volume, -6.0f);
    EXPECT_EQ(r.bus(0).parent, SOUND_NONE);
    EXPECT_EQ(r.bus(1).parent, 0u);
    EXPECT_EQ(r.find_bus(0x11), 1u);
    EXPECT_EQ(r.find_bus(0x12), SOUND_NONE);

    ASSERT_EQ(r.curve_count(), 2u);
    EXPECT_EQ(r.curve(0).point_count, 2u);
    EXPECT_FLOAT_EQ(r.curve_points(0)[1].y, 0.0f);
    EXPECT_FLOAT_EQ(r.curve_points(1)[0].y, 0.5f);

    ASSERT_EQ(r.node_count(), 5u);
    const auto &sound = r.node<SoundNodeSound>(0);
    EXPECT_EQ(sound.type, u32(SOUND_NODE_SOUND));
    EXPECT_EQ(sound.loop, 1u);
    // The upper and lower halves of the id differ, so losing or swapping one of them would fail
    // here.
    EXPECT_EQ(sound.sound(), 0x0123456789abcdefull);
    EXPECT_FLOAT_EQ(sound.volume_min, 0.5f);
    EXPECT_FLOAT_EQ(sound.volume_max, 0.75f);
    EXPECT_FLOAT_EQ(sound.pitch_min, 0.9f);
    EXPECT_FLOAT_EQ(sound.pitch_max, 1.1f);
    EXPECT_FLOAT_EQ(sound.reverb_send, 0.25f);
    EXPECT_EQ(sound.attenuation_curve, 1u);
    EXPECT_FLOAT_EQ(sound.maximum_distance, 40.0f);
    EXPECT_FLOAT_EQ(sound.spread, 2.0f);
    EXPECT_FLOAT_EQ(sound.focus, 0.5f);
    EXPECT_FLOAT_EQ(sound.centre_share, 0.3f);
    EXPECT_EQ(sound.bus, 1u);
    EXPECT_EQ(sound.first_modulation, 0u);

    // The reference is not const because the test writes through it below.
    auto &random = r.node<SoundNodeRandom>(1);
    EXPECT_EQ(random.child_count, 2u);
    EXPECT_EQ(random.mode, 1u);
    EXPECT_FLOAT_EQ(random.total_weight, 4.0f);
    EXPECT_EQ(random.last_chosen, 1u);
    EXPECT_EQ(r.random_child(1, 1).node, 2u);
    EXPECT_FLOAT_EQ(r.random_child(1, 1).weight, 3.0f);
    // The run time writes its choice into the loaded bytes.
    random.last_chosen = 0;
    // A fresh lookup sees the write, so node() refers to the loaded bytes and not to a copy.
    EXPECT_EQ(r.node<SoundNodeRandom>(1).last_chosen, 0u);

    EXPECT_FLOAT_EQ(r.node<SoundNodeDelay>(2).delay, 0.125f);

    EXPECT_EQ(r.node<SoundNodeSwitch>(3).child_count, 2u);
    // A child without a condition carries SOUND_NONE in place of an offset.
    EXPECT_EQ(r.switch_child(3, 0).condition, SOUND_NONE);
    EXPECT_EQ(r.switch_child(3, 1).node, 1u);
    const u8 *area = r.switch_conditions(3);
    u32 words[4];
    // The condition value is a byte offset from the start of the node's condition area, so it is
    // added to a byte pointer. The first word found there is the number of groups.
    std::memcpy(words, area + r.switch_child(3, 1).condition, sizeof words);
    EXPECT_EQ(words[0], 2u); // two groups

    const auto &sustain = r.node<SoundNodeSustain>(4);
    EXPECT_EQ(sustain.intro, 2u);
    EXPECT_EQ(sustain.loop, 0u);
    EXPECT_EQ(sustain.outro, SOUND_NONE);
    EXPECT_FLOAT_EQ(sustain.intro_threshold, 0.1f);
    EXPECT_FLOAT_EQ(sustain.outro_fade_in, 1.0f);

    ASSERT_EQ(r.event_count(), 2u);
    EXPECT_EQ(r.event_name(0), 0x100u);
    const u32 e = r.find_event(0x300);
    ASSERT_EQ(e, 1u);
    EXPECT_EQ(r.find_event(0x200), SOUND_NONE);
    EXPECT_EQ(r.event(e).instance_limit, 2u);
    EXPECT_EQ(r.event(e).steal_mode, 1u);
    EXPECT_FLOAT_EQ(r.event(e).maximum_distance, 25.0f);
    ASSERT_EQ(r.event(e).action_count, 2u);
    const SoundEventAction &play = r.event_action(e, 0);
    EXPECT_EQ(play.type, u32(SOUND_ACTION_PLAY));
    EXPECT_FLOAT_EQ(play.delay, 0.5f);
    EXPECT_EQ(play.node, 4u);
    EXPECT_EQ(play.argument, 1u);
    EXPECT_EQ(play.stop_with_owner, 1u);
    EXPECT_EQ(r.event_action(e, 1).type, u32(SOUND_ACTION_STOP));
    // Event 0 is the one named 0x100, by the sorted order. Its argument is compared as a raw word,
    // so no conversion to a number may happen on the way.
    EXPECT_EQ(r.event_action(0, 0).argument, 0x3f800000u);

    ASSERT_EQ(r.environment_count(), 2u);
    EXPECT_EQ(r.find_environment(0x20), 1u);
    EXPECT_FLOAT_EQ(r.environment(1).decay_time, 2.5f);
    EXPECT_EQ(r.environment(1).room, -1000);
    EXPECT_FLOAT_EQ(r.environment(1).hf_reference, 5000.0f);

    EXPECT_EQ(r.modulation(0).next, 1u);
    EXPECT_EQ(r.modulation(0).parameter, SOUND_DISTANCE_PARAMETER);
    EXPECT_EQ(r.modulation(0).reads_distance, 1u);
    EXPECT_FLOAT_EQ(r.modulation(0).range, 10.0f);
    EXPECT_FLOAT_EQ(r.modulation_points(0)[1].y, -12.0f);
    EXPECT_EQ(r.modulation(1).target, SOUND_MODULATION_PITCH);
    EXPECT_FLOAT_EQ(r.modulation_points(1)[0].y, 100.0f);
    // The check may use the scratch allocator but has to give back all it took, also when it
    // succeeds.
    EXPECT_EQ(scratch.live_blocks(), 0u);
}

// Copies four bytes, so the offset need not be aligned. Nothing checks the range: at + 4 must not
// pass the end of the vector.
void put_word(std::vector<u8> &bytes, u32 at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); }
u32 word_at(const std::vector<u8> &bytes, u32 at)
{
    u32 value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

TEST(SoundMasterResource, MalformedMastersAreRefusedWithOneError)
{
    // describe runs before the master is written and suits faults the writer can express, such as
    // a bad index. patch runs on the finished bytes and suits broken offsets, sizes and order.
    // fault is the end of the expected log line, matched exactly, so rewording a message in the
    // checker means changing it here too.
    struct Case {
        const char *what;
        std::function<void(Master &)> describe;
        std::function<void(std::vector<u8> &)> patch;
        const char *fault;
    };
    const auto none = [](Master &) {};
    const auto as_written = [](std::vector<u8> &) {};
    // The patches rely on the written layout. Header words at 4, 12, 16 and 20 hold the offsets of
    // the bus, node, event and environment tables, so cutting the data to 20 bytes loses the last
    // of these. After its count, the node table holds one offset per node, relative to the table.
    // An event entry starts with its name, followed by its offset: writing 0x400 at + 4 puts it
    // ahead of 0x300 and breaks the order, while writing at + 8 moves the event itself.
    const Case cases[] = {
        {"short", none, [](std::vector<u8> &b) { b.resize(20); }, "shorter than its header"},
        {"bus table out", none, [](std::vector<u8> &b) { put_word(b, 4, u32(b.size()) + 4); },
         "a table lies outside the data"},
        {"node offset out", none,
         [](std::vector<u8> &b) { put_word(b, word_at(b, 12) + 4, u32(b.size())); }, "a node lies outside the data"},
        {"event offset out", none,
         [](std::vector<u8> &b) { put_word(b, word_at(b, 16) + 8, 0x7ffffff0u); }, "an event lies outside the data"},
        {"misaligned node", none, [](std::vector<u8> &b) { put_word(b, word_at(b, 12) + 4, word_at(b, word_at(b, 12) + 4) + 2); },
         "a node lies outside the data"},
        {"self-parented random node", [](Master &m) { m.nodes[1].random_children[0].node = 1; }, as_written,
         "the node graph has a cycle"},
        {"sustain loop back to itself", [](Master &m) { m.nodes[4].loop_child = 4; }, as_written,
         "the node graph has a cycle"},
        {"two-node cycle through a switch", [](Master &m) { m.nodes[1].random_children[1].node = 3; }, as_written,
         "the node graph has a cycle"},
        {"child out of range", [](Master &m) { m.nodes[3].switch_children[0].node = 5; }, as_written,
         "a node names a child node out of range"},
        {"sustain without loop", [](Master &m) { m.nodes[4].loop_child = SOUND_NONE; }, as_written,
         "a node names a child node out of range"},
        {"empty curve", [](Master &m) { m.curves[1].points.clear(); }, as_written, "a curve has no points"},
        {"curve out of range", [](Master &m) { m.nodes[0].attenuation_curve = 2; }, as_written,
         "a sound node's attenuation curve is out of range"},
        {"bus out of range", [](Master &m) { m.nodes[0].bus = 2; }, as_written, "a sound node's bus is out of range"},
        {"modulation out of range", [](Master &m) { m.modulations[1].next = 1000; }, as_written,
         "a modulation index is out of range"},
        {"modulation cycle", [](Master &m) { m.modulations[1].next = 0; }, as_written, "a modulation chain loops"},
        {"empty modulation curve", [](Master &m) { m.modulations[1].points.clear(); }, as_written,
         "a modulation has an empty curve"},
        {"action node out of range", [](Master &m) { m.events[0].actions[1].node = 9; }, as_written,
         "an event action names a node out of range"},
        {"unknown node type", [](Master &m) { m.nodes[2].type = 5; }, as_written, "a node has an unknown type"},
        {"unsorted events", none,
         [](std::vector<u8> &b) { put_word(b, word_at(b, 16) + 4, 0x400); }, "the event table is not sorted by name"},
        {"unsorted environments", none,
         [](std::vector<u8> &b) { put_word(b, word_at(b, 20) + 4, 0x400); },
         "the environment table is not sorted by name"},
        {"condition out", none,
         [](std::vector<u8> &b) {
             // Finds node 3, the switch, as table start plus the offset stored in its slot. The
             // patch then passes 12 bytes of node header, the 8 bytes of the first child and the
             // second child's node word, to land on that child's condition offset.
             const u32 node = word_at(b, 12) + word_at(b, word_at(b, 12) + 4 + 4 * 3);
             put_word(b, node + 12 + 8 + 4, 0x10000000u);
         },
         "a switch condition lies outside the data"},
        // The delay node read from the random node's last chosen index would change type on the next choice.
        {"node over a run-time word", [](Master &m) { m.nodes[1].last_chosen = SOUND_NODE_DELAY; },
         [](std::vector<u8> &b) {
             // Points the slot of node 2 at 20 bytes into node 1, where the last chosen index
             // lies. Both offsets count from the table, so adding 20 is enough. The description
             // has set that index to SOUND_NODE_DELAY, so the overlapping node starts with a known
             // type and the overlap itself is what gets reported.
             const u32 table = word_at(b, 12);
             put_word(b, table + 4 + 4 * 2, word_at(b, table + 4 + 4 * 1) + 20);
         },
         "a random node's last chosen index lies over other data"},
    };
    // Every case builds its own master, so one case's edits cannot reach the next.
    for (const Case &c : cases) {
        Master master = full_master();
        c.describe(master);
        std::vector<u8> bytes = test::write_sound_master(master);
        c.patch(bytes);
        test::TestAllocator scratch;
        test::LogLines log;
        EXPECT_FALSE(check_sound_master_resource(bytes.data(), bytes.size(), "bad", scratch)) << c.what;
        // This must be an ASSERT because the next line reads errors[0]. Exactly one error also
        // means the checker stops at its first fault and does not report what follows from it.
        ASSERT_EQ(log.errors.size(), 1u) << c.what;
        EXPECT_EQ(log.errors[0], std::string("Sonella: Master sound `bad` refused: ") + c.fault) << c.what;
        // A refusal that returns early must still free its scratch blocks.
        EXPECT_EQ(scratch.live_blocks(), 0u) << c.what;
    }
}

// Tables without entries are valid, and a lookup in them answers SOUND_NONE.
TEST(SoundMasterResource, AnEmptyMasterIsFine)
{
    test::TestAllocator scratch;
    std::vector<u8> bytes = test::write_sound_master({});
    EXPECT_TRUE(check_sound_master_resource(bytes.data(), bytes.size(), "empty", scratch));
    EXPECT_EQ(SoundMasterResource(bytes.data()).find_event(1), SOUND_NONE);
}

} // namespace
} // namespace ironfern
