/*
 * Runs short programs of 32-bit words through the float expression evaluator and its checker.
 * Small helpers build the words, run evaluates them on a local stack, and an Outcome carries back
 * the success flag, the bottom stack slot and the final size. The tests cover operator results,
 * the caller's variables and seed, a stack that fills up, and the checker's depth count and
 * refusals.
 */
#include "animation/float_expression.h"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace ironfern {
namespace float_expression_test {

constexpr u32 END = FLOAT_EXPRESSION_END;
// A constant is the raw bits of the float with no tag added, while op and var set a tag in the
// word.
u32 k(f32 v) { return std::bit_cast<u32>(v); }
u32 op(u32 opcode) { return FLOAT_EXPRESSION_OPERATOR | opcode; }
u32 var(u32 index) { return FLOAT_EXPRESSION_VARIABLE | index; }

struct Outcome {
    bool ok;
    f32 value;
    u32 size;
};

// capacity must not exceed the 32 slots of storage. Without a caller's seed the random state is a
// local that starts at 0, so results repeat.
Outcome run(std::vector<u32> code, const f32 *variables = nullptr, u32 *seed = nullptr, u32 capacity = 32)
{
    f32 storage[32] = {};
    ExpressionStack stack{storage, 0, capacity};
    u32 own_seed = 0;
    const bool ok = evaluate_float_expression(code.data(), variables, stack, seed ? seed : &own_seed);
    return {ok, storage[0], stack.size};
}

TEST(FloatExpression, OperatorsGiveTheirResults)
{
    // A NaN lower edge must still give a full 1; a NaN result would fail EXPECT_FLOAT_EQ, since
    // NaN equals nothing.
    const f32 nan = std::nanf("");
    struct Case {
        const char *what;
        std::vector<u32> code;
        // 3e9 lies beyond a 32-bit int, yet ceil and floor must return it unchanged and its
        // fraction must be 0. An operator short of operands leaves the stack alone: 6 stays 6 and
        // the run still succeeds.
        f32 expected;
    } cases[] = {
        {"constant", {k(3.0f), END}, 3.0f},
        {"a - b keeps push order", {k(5.0f), k(2.0f), op(1), END}, 3.0f},
        {"divide by zero", {k(1.0f), k(0.0f), op(3), END}, 1.0f / 1e-13f},
        {"divide by -0 uses +1e-13", {k(1.0f), k(-0.0f), op(3), END}, 1.0f / 1e-13f},
        {"divide by tiny negative", {k(1.0f), k(-1e-20f), op(3), END}, 1.0f / -1e-13f},
        {"closeness 0.25 apart", {k(1.0f), k(1.25f), op(9), END}, 0.75f},
        {"closeness far apart", {k(1.0f), k(3.0f), op(9), END}, 0.0f},
        {"closeness of two pairs", {k(0.0f), k(0.5f), k(2.0f), k(2.25f), op(10), END}, 0.75f * 0.5f},
        {"tent below a", {k(-1.0f), k(0.0f), k(1.0f), k(2.0f), op(11), END}, 0.0f},
        {"tent at b", {k(1.0f), k(0.0f), k(1.0f), k(2.0f), op(11), END}, 1.0f},
        {"tent halfway up", {k(0.5f), k(0.0f), k(1.0f), k(2.0f), op(11), END}, 0.5f},
        {"tent halfway down", {k(1.5f), k(0.0f), k(1.0f), k(2.0f), op(11), END}, 0.5f},
        {"tent above c", {k(3.0f), k(0.0f), k(1.0f), k(2.0f), op(11), END}, 0.0f},
        {"tent with a = b is 1 up to b", {k(-5.0f), k(1.0f), k(1.0f), k(2.0f), op(11), END}, 1.0f},
        {"tent with NaN edge", {k(0.5f), k(nan), k(1.0f), k(2.0f), op(11), END}, 1.0f},
        {"two tents",
         {k(0.5f), k(0.0f), k(1.0f), k(2.0f), k(1.5f), k(0.0f), k(1.0f), k(2.0f), op(12), END},
         0.25f},
        {"atan2 takes y first", {k(1.0f), k(0.0f), op(16), END}, std::atan2(1.0f, 0.0f)},
        {"ceil 2.5", {k(2.5f), op(17), END}, 3.0f},
        {"ceil -2.5", {k(-2.5f), op(17), END}, -2.0f},
        {"floor -2.5", {k(-2.5f), op(19), END}, -3.0f},
        {"fraction -2.5", {k(-2.5f), op(20), END}, 0.5f},
        {"ceil out of int range", {k(3.0e9f), op(17), END}, 3.0e9f},
        {"floor out of int range", {k(3.0e9f), op(19), END}, 3.0e9f},
        {"fraction out of int range", {k(3.0e9f), op(20), END}, 0.0f},
        {"clamp lo > hi, above hi", {k(5.0f), k(2.0f), k(1.0f), op(18), END}, 1.0f},
        {"clamp lo > hi, below lo", {k(0.0f), k(2.0f), k(1.0f), op(18), END}, 2.0f},
        {"lerp", {k(2.0f), k(4.0f), k(0.25f), op(21), END}, 2.5f},
        {"min", {k(2.0f), k(-4.0f), op(22), END}, -4.0f},
        {"max", {k(2.0f), k(-4.0f), op(23), END}, 2.0f},
        {"fmod", {k(7.0f), k(3.0f), op(24), END}, 1.0f},
        {"fmod again", {k(-7.0f), k(3.0f), op(30), END}, -1.0f},
        {"square", {k(-3.0f), op(26), END}, 9.0f},
        {"abs", {k(-3.0f), op(8), END}, 3.0f},
        {"degrees", {k(1.0f), op(29), END}, 57.295776f},
        {"no-op opcode 5", {k(6.0f), op(5), END}, 6.0f},
        {"no-op opcode 31", {k(6.0f), op(31), END}, 6.0f},
        {"missing operand", {k(6.0f), op(0), END}, 6.0f},
    };
    for (const Case &c : cases) {
        const Outcome r = run(c.code);
        EXPECT_TRUE(r.ok) << c.what;
        EXPECT_FLOAT_EQ(r.value, c.expected) << c.what;
    }
}

TEST(FloatExpression, VariablesAndTheRandomOperatorUseTheCallersData)
{
    const f32 variables[3] = {1.0f, 10.0f, 100.0f};
    EXPECT_FLOAT_EQ(run({var(2), var(0), op(0), END}, variables).value, 101.0f);

    u32 seed = 0;
    // The operator writes its stepped seed back through the pointer and scales it by 2^-32:
    // 1013904223 / 4294967296 is about 0.23607.
    const Outcome r = run({k(0.0f), k(1.0f), op(13), END}, nullptr, &seed);
    EXPECT_EQ(seed, 1013904223u);
    EXPECT_FLOAT_EQ(r.value, f32(1013904223u) * 0x1p-32f);
    EXPECT_NEAR(r.value, 0.2360680f, 1e-6f);
}

TEST(FloatExpression, AFullStackEndsTheRunKeepingWhatWasPushed)
{
    // Two slots take 1 and 2, then the push of 3 fails and ends the run with both values still in
    // place.
    const Outcome r = run({k(1.0f), k(2.0f), k(3.0f), END}, nullptr, nullptr, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.size, 2u);
    EXPECT_EQ(r.value, 1.0f);
    // Operators and no-ops leave the size as the operands say.
    EXPECT_EQ(run({k(1.0f), k(2.0f), k(3.0f), op(5), op(21), END}).size, 1u);
}

// Depth is the highest stack size reached, not the final one: 1 and 2 make it 2, the add drops it
// to 1, and 3 brings it back to 2. Unlike the evaluator, the checker refuses an add that is short
// of operands.
TEST(FloatExpression, CheckFindsDepthAndRefusesMalformedCode)
{
    struct Case {
        std::vector<u32> code;
        bool ok;
        u32 depth;
    } cases[] = {
        {{k(1.0f), k(2.0f), op(0), k(3.0f), op(2), END}, true, 2},
        {{var(1), END}, true, 1},
        {{var(2), END}, false, 0},           // variable past the two the machine has
        {{k(1.0f), op(0), END}, false, 0},   // operand missing
        {{k(1.0f), k(2.0f)}, false, 0},      // no end word
        {{op(5), op(99), END}, true, 0},     // operators without operands
    };
    for (const Case &c : cases) {
        u32 depth = 0;
        const char *error = nullptr;
        EXPECT_EQ(check_float_expression(c.code.data(), u32(c.code.size()), 2, &depth, &error), c.ok);
        if (c.ok)
            EXPECT_EQ(depth, c.depth);
        else
            EXPECT_NE(error, nullptr);
    }
}

} // namespace float_expression_test
} // namespace ironfern
