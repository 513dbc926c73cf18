// The scalar nodes through the runtime's dispatch: one row per case, exact where the arithmetic is fixed, a few ulps
// for the trigonometry; and the random node against a reset random state.
#include "flow_nodes/scalar_math_nodes.h"

#include "foundation/global_random_state.h"
#include "value_node_table.h"

namespace ironfern::test {
namespace {

namespace st = scalar_math_node_types;

// The words a bool result is expected to hold. Inputs may be other nonzero words: BOOL_AND of 5
// and 7 still gives 1.
constexpr u32 T = 1, N = 0;

class ScalarMathNodesTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so each test starts with its own rig.
    FlowNodeRig rig;
};

// The rows pin down edge cases. Lerp and normalize do not clamp: 2 to 4 at 1.5 is 2 + 2 * 1.5 = 5,
// and 25 in 10 to 20 is 15 / 10 = 1.5. Modulo keeps the dividend's sign, so -7 by 3 is -1. Round
// takes halves upwards, -0.5 to 0 and 2.5 to 3. Fraction measures from the floor, so -1.25 gives
// -1.25 + 2 = 0.75. Ceil and floor must also hold at 3.0e9, beyond the range of a 32-bit integer.
TEST_F(ScalarMathNodesTest, EachRowGivesItsResult)
{
    // A comparison with NaN is false, hence equal gives 0 and not-equal gives 1 for two NaNs, and
    // the maximum of 1 and NaN stays 1.
    const f32 nan = std::nanf("");
    // A row holds the type, the input words, the connections, the expected word, the way to
    // compare and the expected error text. In the connections a 0 marks an unconnected input and
    // an empty string connects them all: 1.5 + 9 with "10" gives 1.5, since the second input reads
    // as 0. Rows that expect NaN leave the expected word at 0, because NaN has many bit patterns.
    // Bool rows pass raw words; 0x100 counts as true although its low byte is 0.
    run_scalar_rows(
        rig, {
                 {st::FLOAT_ADD, {F(1.5f), F(2.25f)}, "", F(3.75f), Match::Exact, ""},
                 {st::FLOAT_ADD, {F(1.5f), F(9.0f)}, "10", F(1.5f), Match::Exact, ""},
                 {st::FLOAT_SUBTRACT, {F(1.0f), F(3.0f)}, "", F(-2.0f), Match::Exact, ""},
                 {st::FLOAT_MULTIPLY, {F(1.5f), F(-4.0f)}, "", F(-6.0f), Match::Exact, ""},
                 // The divisor moves away from zero: 0 and -0 to 1e-13, small negatives to -1e-13; unconnected is 0.
                 {st::FLOAT_DIVIDE, {F(1.0f), F(0.0f)}, "", F(1.0f / 1e-13f), Match::Exact, ""},
                 {st::FLOAT_DIVIDE, {F(1.0f), F(-0.0f)}, "", F(1.0f / 1e-13f), Match::Exact, ""},
                 {st::FLOAT_DIVIDE, {F(1.0f), F(-1e-14f)}, "", F(1.0f / -1e-13f), Match::Exact, ""},
                 {st::FLOAT_DIVIDE, {F(3.0f), F(0.0f)}, "10", F(3.0f / 1e-13f), Match::Exact, ""},
                 {st::FLOAT_DIVIDE, {F(3.0f), F(-2.0f)}, "", F(-1.5f), Match::Exact, ""},
                 {st::FLOAT_MODULO, {F(-7.0f), F(3.0f)}, "", F(-1.0f), Match::Exact, ""},
                 {st::FLOAT_MODULO, {F(1.0f), F(0.0f)}, "", 0, Match::Nan, ""},
                 {st::FLOAT_POWER, {F(2.0f), F(10.0f)}, "", F(1024.0f), Match::Exact, ""},
                 {st::FLOAT_MAX, {F(1.0f), F(2.0f)}, "", F(2.0f), Match::Exact, ""},
                 {st::FLOAT_MAX, {F(1.0f), F(nan)}, "", F(1.0f), Match::Exact, ""},
                 {st::FLOAT_MIN, {F(1.0f), F(-2.0f)}, "", F(-2.0f), Match::Exact, ""},
                 // Clamp tests the maximum first.
                 {st::FLOAT_CLAMP, {F(5.0f), F(10.0f), F(0.0f)}, "", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_CLAMP, {F(-1.0f), F(0.0f), F(10.0f)}, "", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_CLAMP, {F(4.0f), F(0.0f), F(10.0f)}, "", F(4.0f), Match::Exact, ""},
                 {st::FLOAT_LERP, {F(2.0f), F(4.0f), F(1.5f)}, "", F(5.0f), Match::Exact, ""},
                 {st::FLOAT_NORMALIZE_TO_RANGE, {F(15.0f), F(10.0f), F(20.0f)}, "", F(0.5f), Match::Exact, ""},
                 {st::FLOAT_NORMALIZE_TO_RANGE, {F(25.0f), F(10.0f), F(20.0f)}, "", F(1.5f), Match::Exact, ""},
                 {st::FLOAT_NORMALIZE_TO_RANGE,
                  {F(5.0f), F(3.0f), F(3.0f)},
                  "",
                  F(0.0f),
                  Match::Exact,
                  "Normalize to range max value 3.000000 is equal to range min value 3.000000"},
                 {st::FLOAT_NORMALIZE_TO_RANGE,
                  {F(5.0f), F(4.0f), F(2.0f)},
                  "",
                  F(0.0f),
                  Match::Exact,
                  "Normalize to range max value 2.000000 is below range min value 4.000000"},
                 {st::FLOAT_ABS, {F(-0.0f)}, "", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_ABS, {F(-2.5f)}, "", F(2.5f), Match::Exact, ""},
                 {st::FLOAT_CEIL, {F(2.0f)}, "", F(2.0f), Match::Exact, ""},
                 {st::FLOAT_CEIL, {F(-2.5f)}, "", F(-2.0f), Match::Exact, ""},
                 {st::FLOAT_CEIL, {F(-0.5f)}, "", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_CEIL, {F(2.25f)}, "", F(3.0f), Match::Exact, ""},
                 {st::FLOAT_CEIL, {F(3.0e9f)}, "", F(3.0e9f), Match::Exact, ""},
                 {st::FLOAT_FLOOR, {F(-0.5f)}, "", F(-1.0f), Match::Exact, ""},
                 {st::FLOAT_FLOOR, {F(2.75f)}, "", F(2.0f), Match::Exact, ""},
                 {st::FLOAT_FLOOR, {F(-3.0e9f)}, "", F(-3.0e9f), Match::Exact, ""},
                 {st::FLOAT_ROUND, {F(-0.5f)}, "", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_ROUND, {F(2.5f)}, "", F(3.0f), Match::Exact, ""},
                 {st::FLOAT_FRACTION, {F(-1.25f)}, "", F(0.75f), Match::Exact, ""},
                 {st::FLOAT_FRACTION, {F(9.0f)}, "0", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_SIGN, {F(-0.0f)}, "", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_SIGN, {F(-3.0f)}, "", F(-1.0f), Match::Exact, ""},
                 {st::FLOAT_SIGN, {F(0.1f)}, "", F(1.0f), Match::Exact, ""},
                 {st::FLOAT_SQUARE_ROOT, {F(2.25f)}, "", F(1.5f), Match::Exact, ""},
                 {st::FLOAT_SQUARE_ROOT, {F(-1.0f)}, "", 0, Match::Nan, ""},
                 {st::FLOAT_SQUARE_ROOT, {F(4.0f)}, "0", F(0.0f), Match::Exact, ""},
                 {st::FLOAT_SQUARE, {F(-3.0f)}, "", F(9.0f), Match::Exact, ""},
                 {st::SINE_DEGREES, {F(30.0f)}, "", F(0.5f), Match::Ulps4, ""},
                 {st::COSINE_DEGREES, {F(60.0f)}, "", F(0.5f), Match::Ulps4, ""},
                 {st::TANGENT_DEGREES, {F(45.0f)}, "", F(1.0f), Match::Ulps4, ""},
                 {st::ARC_SINE_DEGREES, {F(0.5f)}, "", F(30.0f), Match::Ulps4, ""},
                 {st::ARC_SINE_DEGREES, {F(2.0f)}, "", 0, Match::Nan, ""},
                 {st::ARC_COSINE_DEGREES, {F(0.0f)}, "", F(90.0f), Match::Ulps4, ""},
                 // x = 0 (or -0) gives 0 whatever y is; slot 0 is x.
                 {st::ARC_TANGENT2_DEGREES, {F(0.0f), F(1.0f)}, "", F(0.0f), Match::Exact, ""},
                 {st::ARC_TANGENT2_DEGREES, {F(-0.0f), F(-1.0f)}, "", F(0.0f), Match::Exact, ""},
                 {st::ARC_TANGENT2_DEGREES, {F(-1.0f), F(0.0f)}, "", F(180.0f), Match::Ulps4, ""},
                 {st::ARC_TANGENT2_DEGREES, {F(1.0f), F(1.0f)}, "", F(45.0f), Match::Ulps4, ""},
                 {st::FLOAT_EQUAL, {F(0.0f), F(-0.0f)}, "", T, Match::Exact, ""},
                 {st::FLOAT_EQUAL, {F(nan), F(nan)}, "", N, Match::Exact, ""},
                 {st::FLOAT_NOT_EQUAL, {F(nan), F(nan)}, "", T, Match::Exact, ""},
                 {st::FLOAT_GREATER, {F(2.0f), F(1.0f)}, "", T, Match::Exact, ""},
                 {st::FLOAT_GREATER_OR_EQUAL, {F(1.0f), F(1.0f)}, "", T, Match::Exact, ""},
                 {st::FLOAT_LESS, {F(1.0f), F(1.0f)}, "", N, Match::Exact, ""},
                 {st::FLOAT_LESS_OR_EQUAL, {F(-1.0f), F(0.0f)}, "10", T, Match::Exact, ""},
                 {st::BOOL_AND, {5, 7}, "", T, Match::Exact, ""},
                 {st::BOOL_AND, {1, 1}, "10", N, Match::Exact, ""},
                 {st::BOOL_OR, {0, 9}, "", T, Match::Exact, ""},
                 {st::BOOL_XOR, {2, 3}, "", N, Match::Exact, ""},
                 {st::BOOL_XOR, {0, 3}, "", T, Match::Exact, ""},
                 {st::BOOL_NOT, {1}, "0", T, Match::Exact, ""},
                 {st::BOOL_NOT, {0x100}, "", N, Match::Exact, ""},
                 // The raw words are compared: two different truths differ.
                 {st::BOOL_EQUAL, {1, 2}, "", N, Match::Exact, ""},
                 {st::BOOL_EQUAL, {3, 3}, "", T, Match::Exact, ""},
                 {st::BOOL_NOT_EQUAL, {1, 2}, "", T, Match::Exact, ""},
             });
}

// Slots 0 and 1 are the bounds and slot 2 the result. The state is global, so the test seeds it
// first and afterwards reads it just before a pull to work out the expected draw.
TEST_F(ScalarMathNodesTest, RandomStepsTheSharedStateOnlyWithBothBoundsConnected)
{
    seed_global_random_state(0);
    ValueNodeFixture node(rig, st::FLOAT_RANDOM, 3);
    node.set(0, 0.0f);
    node.set(1, 1.0f);
    node.pull();
    // From seed 0 the first step leaves the state at 1013904223, and the draw is that state
    // divided by 2^32, about 0.23607.
    EXPECT_EQ(node.get<f32>(2), f32(1013904223u) * 0x1p-32f);
    EXPECT_NEAR(node.get<f32>(2), 0.23607f, 1e-5f);
    node.pull();
    // The second draw steps on from the state the first one left, which shows that a pull advances
    // the state once.
    EXPECT_EQ(node.get<f32>(2), f32(random_step(1013904223u)) * 0x1p-32f);
    // The bounds scale and shift the draw.
    node.set(0, 10.0f);
    node.set(1, 20.0f);
    // This must be read before the pull, which replaces the state.
    const u32 before = global_random_state()->load();
    node.pull();
    // Same order of operations as the exact comparison needs: the draw, times the width 20 - 10,
    // plus the lower bound 10. Scaling by 2^-32 is exact, so the rounding comes from the
    // conversion and the last two operations.
    EXPECT_EQ(node.get<f32>(2), f32(random_step(before)) * 0x1p-32f * 10.0f + 10.0f);

    // First just the lower bound is connected, then just the upper one.
    for (const char *connected : {"10", "01"}) {
        ValueNodeFixture half(rig, st::FLOAT_RANDOM, 3, {connected[0] == '1', connected[1] == '1', true});
        half.set(0, 1.0f);
        half.set(1, 2.0f);
        // A value other than 0, so that the 0 expected below shows the node did write its result.
        half.set(2, 7.0f);
        const u32 state = global_random_state()->load();
        half.pull();
        EXPECT_EQ(half.get<f32>(2), 0.0f) << connected;
        // A draw with a missing bound must leave the random sequence of all other users where it
        // was.
        EXPECT_EQ(global_random_state()->load(), state) << connected;
    }
}

TEST_F(ScalarMathNodesTest, AnUnconnectedResultIsNotWritten)
{
    // The third flag leaves the result slot unconnected; its data offset still exists in the
    // fixture, so a stray write of 1 + 2 = 3 over the 9 would show.
    ValueNodeFixture node(rig, st::FLOAT_ADD, 3, {true, true, false});
    node.set(0, 1.0f);
    node.set(1, 2.0f);
    node.set(2, 9.0f);
    node.pull();
    EXPECT_EQ(node.get<f32>(2), 9.0f);
    // A node given fewer slots than its type has reads the missing ones as unconnected and writes none of them.
    ValueNodeFixture short_node(rig, st::FLOAT_CLAMP, 2);
    short_node.set(0, 5.0f);
    short_node.set(1, 1.0f);
    short_node.pull();
    // Slot 1 is the last one this node was given, and the input in it must come through the pull
    // unchanged.
    EXPECT_EQ(short_node.get<f32>(1), 1.0f);
}

} // namespace
} // namespace ironfern::test
