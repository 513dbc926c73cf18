// The flow-control nodes that need no world: branches and comparisons, one-shot, flip-flop, sequence and random
// fan-out, the accumulator, the text helpers and the print node, as tables through the node rig.
#include "flow_nodes/flow_control_nodes.h"
#include "foundation/global_random_state.h"
#include "foundation/id_string.h"
#include "scene/unit_manager.h"

#include "flow_node_test_flows.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ironfern::test::flow_control_nodes_test {

namespace types = flow_control_node_types;

class FlowControlNodesTest : public ::testing::Test {
protected:
    // The node types have to be registered before a test loads and evaluates a flow that uses
    // them.
    FlowControlNodesTest() { register_flow_control_nodes(); }

    FlowNodeRig rig;
};

TEST_F(FlowControlNodesTest, BranchAndCompareFloatsFireTheirEventsInOrder)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The lists show what the outputs mean: 0 is less, 1 less or equal, 2 equal, 3 greater or
    // equal, 4 greater. So 2 against 2 fires 1, 2 and 3. A NaN on either side takes the same
    // events as less, and the two zeros are equal.
    const struct {
        f32 a, b;
        std::vector<u32> events;
    } compares[] = {
        {1, 2, {0, 1}}, {2, 2, {1, 2, 3}}, {3, 2, {3, 4}}, {nan, 2, {0, 1}}, {2, nan, {0, 1}}, {-0.0f, 0.0f, {1, 2, 3}},
    };
    FlowInstance &compare = rig.load(one_node_flow(types::COMPARE_FLOATS, {40, 44}, 5, 48)).instance;
    for (const auto &c : compares) {
        put_value(compare, 40, c.a);
        put_value(compare, 44, c.b);
        // One instance serves all pairs, so the recorded calls are emptied before each run.
        rig.calls.clear();
        compare.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(fired(rig), c.events) << c.a << " " << c.b;
    }
    // An absent operand: nothing.
    FlowInstance &half = rig.load(one_node_flow(types::COMPARE_FLOATS, {40, FLOW_WRITER_UNCONNECTED}, 5, 48)).instance;
    rig.calls.clear();
    half.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(rig.calls.empty());

    // The condition is a whole 32-bit word and anything but 0 is true: 0xff00 has a zero low byte
    // and still fires event 0. An unconnected condition counts as false.
    const struct {
        u32 slot;
        u32 condition;
        u32 event;
    } branches[] = {{40, 1, 0}, {40, 0, 1}, {40, 0xff00, 0}, {FLOW_WRITER_UNCONNECTED, 0, 1}};
    for (const auto &b : branches) {
        FlowInstance &branch = rig.load(one_node_flow(types::BRANCH, {b.slot}, 2, 44)).instance;
        put_value(branch, 40, b.condition);
        rig.calls.clear();
        branch.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(fired(rig), std::vector<u32>{b.event}) << b.condition;
    }
}

// CompareValues: value A at 40, value B at 200 (each up to 132 bytes), typed by the static block.
TEST_F(FlowControlNodesTest, CompareValuesMatrix)
{
    create_unit_manager();
    // The two ints merely lend distinct addresses to stand for units; their contents are not used.
    int units[2];
    const UnitHandle first = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&units[0]));
    // A second handle to the same address, to show that units are compared by what their handles
    // lead to and not by the handle's bits.
    const UnitHandle again = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&units[0]));
    const UnitHandle second = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&units[1]));
    const UnitHandle stale_a = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&units[1]));
    const UnitHandle stale_b = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&units[0]));
    // Freed after all five handles exist, so no later allocation here can take over a stale one.
    // They were made for different units, yet must compare equal, as neither leads to a unit any
    // more.
    unit_manager()->free_handle(stale_a);
    unit_manager()->free_handle(stale_b);

    // Gives the raw bytes of a text value, the form in which the table holds both operands.
    auto bytes_of_text = [](const std::string &text) {
        const FlowString value = flow_text(text);
        std::vector<u8> out(sizeof value);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    };
    auto id = [](u64 value) {
        const FlowId64 v{1, 0, value};
        std::vector<u8> out(16);
        std::memcpy(out.data(), &v, 16);
        return out;
    };
    auto word = [](u32 value) {
        std::vector<u8> out(4);
        std::memcpy(out.data(), &value, 4);
        return out;
    };
    auto real = [](f32 value) {
        std::vector<u8> out(4);
        std::memcpy(out.data(), &value, 4);
        return out;
    };
    const u32 NONE = 2; // nothing fires
    const u64 crate = IdString64("crate").id;
    // Each row gives the type numbers and bytes of both values, with offsets that default to where
    // the bytes are really put. Differing types compare as different even with the same bits, as
    // with integer 0 and float 0, except that a text and an id can be equal. A text counts for 127
    // characters at most, so 128 q's equal 127 q's and an r. The last rows move one offset: 300
    // plus 132 passes the 340 bytes of data, and 0xfffffffc plus 4 wraps to 0 in 32 bits.
    const struct {
        const char *what;
        u32 type_a;
        std::vector<u8> a;
        u32 type_b;
        std::vector<u8> b;
        u32 expected; // 0 equal, 1 different, NONE
        u32 offset_a = 40, offset_b = 200;
    } cases[] = {
        {"text and its id", 7, bytes_of_text("crate"), 8, id(crate), 0},
        {"id and its text", 8, id(crate), 7, bytes_of_text("crate"), 0},
        {"text and another id", 7, bytes_of_text("crate"), 8, id(crate + 1), 1},
        {"id holding a text and the id", 8, bytes_of_text("crate"), 8, id(crate), 0},
        {"two texts", 7, bytes_of_text("a"), 7, bytes_of_text("a"), 0},
        {"two other texts", 7, bytes_of_text("a"), 7, bytes_of_text("b"), 1},
        {"texts without terminators", 7, bytes_of_text(std::string(128, 'q')), 7,
         bytes_of_text(std::string(127, 'q') + "r"), 0},
        {"one unit by two handles", 1, word(first), 1, word(again), 0},
        {"two units", 1, word(first), 1, word(second), 1},
        {"two stale handles", 1, word(stale_a), 1, word(stale_b), 0},
        {"a stale and a live handle", 1, word(stale_a), 1, word(second), 1},
        {"floats by bits: zeros", 5, real(0.0f), 5, real(-0.0f), 1},
        {"floats by bits: NaN", 5, real(std::nanf("")), 5, real(std::nanf("")), 0},
        {"an integer and a float", 10, word(0), 5, real(0.0f), 1},
        {"a bool and an integer", 6, word(1), 10, word(1), 1},
        {"two nones", 0, {}, 0, {}, 0},
        {"vectors", 4, std::vector<u8>(12, 3), 4, std::vector<u8>(12, 3), 0},
        // Values that do not lie inside the flow's data past its header, or of unknown types, are not compared.
        {"unconnected", 5, real(1), 5, real(1), NONE, 40, FLOW_WRITER_UNCONNECTED},
        {"unknown type", 17, word(1), 17, word(1), NONE},
        {"in the header", 5, real(1), 5, real(1), NONE, 36},
        {"past the data", 7, bytes_of_text("a"), 7, bytes_of_text("a"), NONE, 40, 300},
        {"far past the data", 5, real(1), 5, real(1), NONE, 0xfffffffcu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> block(16);
        // The static block's order is type A, offset A, type B, offset B. The node has no slots,
        // so this is the only place it learns where its values lie.
        const u32 fields[] = {c.type_a, c.offset_a, c.type_b, c.offset_b};
        std::memcpy(block.data(), fields, 16);
        FlowInstance &compare = rig.load(one_node_flow(types::COMPARE_VALUES, {}, 2, 340, block)).instance;
        // The bytes go to 40 and 200 whatever offsets the row names, so a row with a bad offset
        // differs from a comparable one in that offset alone.
        std::copy(c.a.begin(), c.a.end(), compare.instance_data + 40);
        std::copy(c.b.begin(), c.b.end(), compare.instance_data + 200);
        rig.calls.clear();
        compare.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(fired(rig), c.expected == NONE ? std::vector<u32>{} : std::vector<u32>{c.expected});
    }
    destroy_unit_manager();
}

TEST_F(FlowControlNodesTest, OnceFlipFlopAndSequence)
{
    FlowInstance &once = rig.load(one_node_flow(types::ONCE, {40}, 1, 44)).instance;
    for (int i = 0; i < 3; ++i)
        once.evaluate_node(flow_reference(0, 0));
    // Three triggers give one event; the state at 40 turns to 1 and blocks the later ones.
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
    EXPECT_EQ(value_at<i32>(once, 40), 1);

    rig.calls.clear();
    FlowInstance &flip = rig.load(one_node_flow(types::FLIP_FLOP, {40}, 2, 44)).instance;
    for (int i = 0; i < 5; ++i)
        flip.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 1, 0, 1, 0}));
    // A state the data started at other than 0 and 1 fires nothing and flips to 0 or 1.
    rig.calls.clear();
    // The 6 fires neither output but is replaced by 1, so the node is back in its normal cycle at
    // the next trigger.
    put_value(flip, 40, i32(6));
    flip.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(fired(rig).empty());
    EXPECT_EQ(value_at<i32>(flip, 40), 1);

    rig.calls.clear();
    // Outputs 0, 3, 4 and 6 are left unconnected, to show that gaps do not end the sequence and
    // that the rest fire in rising order.
    FlowInstance &sequence = rig.load(one_node_flow(types::SEQUENCE, {}, 8, 40, {}, {1, 2, 5, 7})).instance;
    sequence.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(fired(rig), (std::vector<u32>{1, 2, 5, 7}));
}

TEST_F(FlowControlNodesTest, RandomEventNeverRepeatsAndAloneAlwaysFiresItsOne)
{
    // A fixed seed makes the 300 picks the same on every run, so the checks on their spread cannot
    // fail by chance.
    seed_global_random_state(12345);
    FlowInstance &three = rig.load(one_node_flow(types::RANDOM_EVENT, {40}, 8, 44, {}, {1, 4, 6})).instance;
    // -1 means no choice has been made yet, so the first pick has no predecessor to avoid.
    put_value(three, 40, i32(-1));
    for (int i = 0; i < 300; ++i)
        three.evaluate_node(flow_reference(0, 0));
    const std::vector<u32> events = fired(rig);
    ASSERT_EQ(events.size(), 300u);
    u32 seen[8] = {};
    for (u32 i = 0; i < events.size(); ++i) {
        ++seen[events[i]];
        if (i > 0)
            EXPECT_NE(events[i], events[i - 1]) << i;
    }
    // The counts of the connected outputs add up to all 300, so nothing else was picked; the
    // checks after it show that none of the three is starved.
    EXPECT_EQ(seen[1] + seen[4] + seen[6], 300u);
    EXPECT_GT(seen[1], 0u);
    EXPECT_GT(seen[4], 0u);
    EXPECT_GT(seen[6], 0u);
    // The first pick from "no choice yet" follows the state: trunc(u * 3) of the next value.
    seed_global_random_state(12345);
    // Going back to -1 matters as much as the seed: with an earlier choice stored, the pick would
    // have to avoid it and the plain formula would not apply.
    put_value(three, 40, i32(-1));
    rig.calls.clear();
    three.evaluate_node(flow_reference(0, 0));
    const u32 connected[] = {1, 4, 6};
    // The draw is an index into the connected outputs and not an output number, so index 1 means
    // event 4.
    EXPECT_EQ(fired(rig), std::vector<u32>{connected[random_index(random_step(12345), 3)]});

    rig.calls.clear();
    // With a single connected output, avoiding a repeat would leave nothing to fire, so the node
    // fires it each time and leaves its stored choice at -1.
    FlowInstance &one = rig.load(one_node_flow(types::RANDOM_EVENT, {40}, 8, 44, {}, {3})).instance;
    put_value(one, 40, i32(-1));
    // Kept for comparison after the four runs: the random state is global, so a needless draw
    // would shift the results of whatever draws next.
    const u32 state = *global_random_state();
    for (int i = 0; i < 4; ++i)
        one.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(fired(rig), (std::vector<u32>{3, 3, 3, 3}));
    EXPECT_EQ(value_at<i32>(one, 40), -1);
    EXPECT_EQ(u32(*global_random_state()), state) << "one connected event draws nothing";
}

TEST_F(FlowControlNodesTest, FloatAccumulatorByInputEvent)
{
    // set value 10 at 40, amount 2.5 at 44, value at 48.
    FlowInstance &accumulator = rig.load(one_node_flow(types::FLOAT_ACCUMULATOR, {40, 44, 48}, 1, 52)).instance;
    put_value(accumulator, 40, 10.0f);
    put_value(accumulator, 44, 2.5f);
    // The steps build on one another, so their order matters. Input 0 adds the amount, giving 2.5
    // and then 5, input 1 subtracts it, back to 2.5, and input 2 stores the set value, 10. Input 7
    // and a pull leave the value as it is, but the output still fires.
    const struct {
        u32 input;
        f32 value;
    } steps[] = {{0, 2.5f}, {0, 5.0f}, {1, 2.5f}, {2, 10.0f}, {7, 10.0f}, {FLOW_PULLED, 10.0f}};
    for (const auto &s : steps) {
        rig.calls.clear();
        accumulator.evaluate_node(flow_reference(0, s.input));
        EXPECT_EQ(value_at<f32>(accumulator, 48), s.value) << s.input;
        EXPECT_EQ(fired(rig), std::vector<u32>{0}) << s.input;
    }
    // Absent amount and set value count as 0.
    FlowInstance &bare = rig.load(one_node_flow(types::FLOAT_ACCUMULATOR, {FLOW_WRITER_UNCONNECTED,
                                                                           FLOW_WRITER_UNCONNECTED, 48},
                                                1, 52))
                             .instance;
    // Adding an absent amount keeps the 4; setting from an absent value then gives 0.
    put_value(bare, 48, 4.0f);
    bare.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(value_at<f32>(bare, 48), 4.0f);
    bare.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(value_at<f32>(bare, 48), 0.0f);
}

// Text nodes: a at 40, b at 172, the result at 304.
TEST_F(FlowControlNodesTest, TextNodesReadTheirTextsWithinTheirBuffers)
{
    // A text value is 132 bytes, a 4-byte id and 128 characters, so 40, 172 and 304 lie end to end
    // and the result ends at 436, inside the 440.
    const u32 A = 40, B = 172, OUT = 304, SIZE = 440, X = FLOW_WRITER_UNCONNECTED;
    // 128 characters fill the buffer and leave no room for a terminator, so a node that looked for
    // one without a limit would read on into the next value.
    const std::string hundred_a(100, 'a'), hundred_b(100, 'b'), full(128, 'z');
    // Results keep 127 characters and a terminator, which is why 100 a's are followed by 27 b's.
    // An absent text is not an empty one: concatenation with it gives an empty result instead of
    // "door", and it differs from a present empty text but equals another absent one.
    const struct {
        const char *what;
        u32 type;
        std::vector<u32> slots;
        std::string a, b;
        // The result: a text for concatenation and copies, else the number (length) or bool (1 or 0).
        std::string text;
        f32 number;
    } cases[] = {
        {"concat", types::STRING_CONCAT, {A, B, OUT}, "door ", "open", "door open", 0},
        {"concat cut", types::STRING_CONCAT, {A, B, OUT}, hundred_a, hundred_b, hundred_a + std::string(27, 'b'), 0},
        {"concat of unterminated texts", types::STRING_CONCAT, {A, B, OUT}, full, "x", std::string(127, 'z'), 0},
        {"concat with b absent", types::STRING_CONCAT, {A, X, OUT}, "door", "", "", 0},
        {"copy", types::STRING_COPY[0], {A, OUT}, "lid", "", "lid", 0},
        {"copy by another id", types::STRING_COPY[4], {A, OUT}, full, "", std::string(127, 'z'), 0},
        {"copy of nothing", types::STRING_COPY[2], {X, OUT}, "", "", "", 0},
        {"length", types::STRING_LENGTH, {A, OUT}, "four", "", "", 4},
        {"length unterminated", types::STRING_LENGTH, {A, OUT}, full, "", "", 127},
        {"length absent", types::STRING_LENGTH, {X, OUT}, "", "", "", 0},
        {"equals", types::STRING_EQUALS, {A, B, OUT}, "a", "a", "", 1},
        {"equals differ", types::STRING_EQUALS, {A, B, OUT}, "a", "b", "", 0},
        {"equals unterminated", types::STRING_EQUALS, {A, B, OUT}, full, std::string(127, 'z'), "", 1},
        {"equals one absent", types::STRING_EQUALS, {A, X, OUT}, "", "", "", 0},
        {"equals both absent", types::STRING_EQUALS, {X, X, OUT}, "", "", "", 1},
        {"not equals", types::STRING_NOT_EQUALS, {A, B, OUT}, "a", "b", "", 1},
        {"not equals same", types::STRING_NOT_EQUALS, {A, B, OUT}, "a", "a", "", 0},
        {"not equals both absent", types::STRING_NOT_EQUALS, {X, X, OUT}, "", "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlowInstance &node = rig.load(one_node_flow(c.type, c.slots, 0, SIZE)).instance;
        put_value(node, A, flow_text(c.a));
        put_value(node, B, flow_text(c.b));
        // Filler over the whole result, so an id, terminator or number the node failed to write
        // shows up.
        std::memset(node.instance_data + OUT, 0xcd, 132);
        // These nodes are pulled for their result and not triggered, so the run must fire nothing.
        node.evaluate_node(flow_reference(0, FLOW_PULLED));
        if (c.type == types::STRING_LENGTH) {
            EXPECT_EQ(value_at<f32>(node, OUT), c.number);
        } else if (c.type == types::STRING_EQUALS || c.type == types::STRING_NOT_EQUALS) {
            // The whole word is compared, so a bool result must be exactly 1 or 0.
            EXPECT_EQ(value_at<u32>(node, OUT), u32(c.number));
        } else {
            EXPECT_EQ(value_at<u32>(node, OUT), 0u) << "the result's id";
            EXPECT_EQ(text_at(node, OUT), c.text);
        }
        EXPECT_TRUE(rig.calls.empty());
    }
}

TEST_F(FlowControlNodesTest, TextsNearTheEndOfTheDataAreReadAndWrittenOnlyWithinIt)
{
    // 56 bytes of data: a text at 44 has 8 characters of room, a text at 52 none.
    FlowInstance &length = rig.load(one_node_flow(types::STRING_LENGTH, {44, 40}, 0, 56)).instance;
    // No terminator lies before the end of the data, so the length has to stop at that end, giving
    // 8.
    std::memset(length.instance_data + 48, 'k', 8);
    length.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(value_at<f32>(length, 40), 8.0f);
    // A text at 52 would have its id in the last four bytes and its characters starting at 56,
    // outside the data.
    FlowInstance &copy = rig.load(one_node_flow(types::STRING_COPY[1], {44, 52}, 0, 56)).instance;
    std::memset(copy.instance_data + 48, 'k', 8);
    copy.evaluate_node(flow_reference(0, FLOW_PULLED));
    // Bytes 52 to 55 still hold the k's, so not even the id was written.
    EXPECT_EQ(value_at<u32>(copy, 52), 0x6b6b6b6bu) << "a text that does not fit is not written";
}

// Collects the Info lines logged during its lifetime as "category: text". The sink is given the
// object's own address, so the object must not be copied or moved while it listens.
struct InfoLines {
    std::vector<std::string> lines;
    InfoLines()
    {
        set_log_sink(
            [](LogLevel level, const char *category, const char *text, void *user) {
                // Lines of other levels are dropped, so the lists compared in the test hold
                // printed text alone.
                if (level == LogLevel::Info)
                    static_cast<InfoLines *>(user)->lines.push_back(std::string(category) + ": " + text);
            },
            this);
    }
    // Takes the sink away, which would otherwise write through a pointer to a dead object.
    ~InfoLines() { set_log_sink(nullptr, nullptr); }
};

TEST_F(FlowControlNodesTest, PrintLogsWhatItHasAndFiresDone)
{
    const u32 X = FLOW_WRITER_UNCONNECTED;
    const std::string full(128, 'p');
    // An absent text adds nothing, and with both absent no line is logged at all, though the event
    // still fires. Two unterminated texts give 127 characters each, hence 254: the joined line is
    // not cut to the size of one text.
    const struct {
        std::vector<u32> slots;
        std::string first, second;
        std::vector<std::string> logged;
    } cases[] = {
        {{40, 172}, "crate ", "spawned", {"Flow: crate spawned"}},
        {{40, X}, "only first", "", {"Flow: only first"}},
        {{X, 172}, "", "only second", {"Flow: only second"}},
        {{X, X}, "", "", {}},
        {{40, 172}, full, full, {"Flow: " + std::string(254, 'p')}},
    };
    for (const auto &c : cases) {
        FlowInstance &print = rig.load(one_node_flow(types::PRINT, c.slots, 1, 304)).instance;
        put_value(print, 40, flow_text(c.first));
        put_value(print, 172, flow_text(c.second));
        // Made anew for each case and after the load, so it holds only what this run of the node
        // logs.
        InfoLines info;
        rig.calls.clear();
        print.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(info.lines, c.logged);
        EXPECT_EQ(fired(rig), std::vector<u32>{0});
    }
}

TEST_F(FlowControlNodesTest, InertTypesRunWithoutAMissingDescriptorReport)
{
    LogLines log;
    // Both types do nothing but still have to be registered, or evaluating them would log an
    // error.
    for (u32 type : {types::NO_OP_A, types::NO_OP_B}) {
        FlowInstance &node = rig.load(one_node_flow(type, {}, 1, 40)).instance;
        node.evaluate_node(flow_reference(0, 0));
        // A node can be reached by a trigger or by a pull, so both ways are tried.
        node.evaluate_node(flow_reference(0, FLOW_PULLED));
    }
    EXPECT_TRUE(log.errors.empty());
    // The node has an output, so this shows that a trigger is not passed on through it.
    EXPECT_TRUE(rig.calls.empty());
}

} // namespace ironfern::test::flow_control_nodes_test
