// The assignment runner: records run in order over the variables, results stored in the variable and through its
// output pointer, and the runs that fail: a full stack, nothing left to store, a target without a pointer.
#include "animation/expression_assignments.h"

#include "animation/float_expression.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace ironfern {
namespace {

u32 K(f32 value)
{
    return std::bit_cast<u32>(value);
}
u32 V(u32 index)
{
    return FLOAT_EXPRESSION_VARIABLE | index;
}
u32 O(u32 opcode)
{
    return FLOAT_EXPRESSION_OPERATOR | opcode;
}
constexpr u32 E = FLOAT_EXPRESSION_END;

struct Board {
    f32 variables[4] = {1.5f, 0.0f, 0.0f, 0.0f};
    f32 outs[4] = {};
    f32 *outputs[4] = {&outs[0], &outs[1], nullptr, &outs[3]};
};

TEST(ExpressionAssignmentsTest, RecordsRunInOrderAndSeeEarlierResults)
{
    Board b;
    // An empty list changes nothing.
    const std::vector<u32> empty = {0};
    EXPECT_TRUE(run_expression_assignments(empty.data(), b.variables, b.outputs));
    EXPECT_EQ(b.outs[1], 0.0f);
    // Copy variable 0 into 1, then 3 = 1 * 2.
    const std::vector<u32> list = {2, 1, V(0), E, 4, 3, V(1), K(2.0f), O(2), E, 0};
    EXPECT_TRUE(run_expression_assignments(list.data(), b.variables, b.outputs));
    EXPECT_EQ(b.variables[1], 1.5f);
    EXPECT_EQ(b.outs[1], 1.5f);
    EXPECT_EQ(b.variables[3], 3.0f);
    EXPECT_EQ(b.outs[3], 3.0f);
}

TEST(ExpressionAssignmentsTest, TheRandomOperatorStartsFromZeroInEveryRecord)
{
    Board b;
    const std::vector<u32> list = {4, 1, K(0.0f), K(1.0f), O(13), E, 4, 3, K(0.0f), K(1.0f), O(13), E, 0};
    EXPECT_TRUE(run_expression_assignments(list.data(), b.variables, b.outputs));
    EXPECT_EQ(b.outs[1], f32(1013904223u) * 0x1p-32f);
    EXPECT_EQ(b.outs[3], b.outs[1]);
    b.outs[1] = 0;
    EXPECT_TRUE(run_expression_assignments(list.data(), b.variables, b.outputs));
    EXPECT_EQ(b.outs[1], b.outs[3]);
}

TEST(ExpressionAssignmentsTest, AFailingRecordStopsTheListAfterTheEarlierOnes)
{
    std::vector<u32> overflow = {34, 3};
    for (int i = 0; i < 33; ++i)
        overflow.push_back(K(1.0f));
    overflow.push_back(E);
    const struct {
        std::vector<u32> failing;
        f32 target_after; // what variable 3 holds afterwards
    } cases[] = {
        {overflow, 0.0f},
        {{1, 3, E}, 0.0f},
        {{2, 3, O(0), E}, 0.0f},
        // Variable 2 has no output pointer: the variable is set, then the list stops.
        {{2, 2, K(4.0f), E}, 0.0f},
    };
    for (const auto &c : cases) {
        Board b;
        std::vector<u32> list = {2, 1, K(9.0f), E};
        list.insert(list.end(), c.failing.begin(), c.failing.end());
        list.insert(list.end(), {2, 0, K(5.0f), E, 0});
        EXPECT_FALSE(run_expression_assignments(list.data(), b.variables, b.outputs));
        EXPECT_EQ(b.outs[1], 9.0f);
        EXPECT_EQ(b.outs[3], c.target_after);
        EXPECT_EQ(b.outs[0], 0.0f);
    }
    Board b;
    const std::vector<u32> input = {2, 2, K(4.0f), E, 0};
    EXPECT_FALSE(run_expression_assignments(input.data(), b.variables, b.outputs));
    EXPECT_EQ(b.variables[2], 4.0f);
}

} // namespace
} // namespace ironfern
