// The math-expression node through the runtime's dispatch: programs written as words, pulls and input events, the
// failures of a run and the refusals of static and state blocks it cannot trust.
#include "flow_nodes/math_expression_node.h"

#include "animation/float_expression.h"
#include "support/log_lines.h"
#include "value_node_fixture.h"

#include <gtest/gtest.h>

#include <bit>

namespace ironfern::test {
namespace {

// Builds math-expression programs word by word, packs them into a node's static block and checks
// what pulls and input events leave in the output slots, the state block and the log. Statements
// are joined into programs, and an initialise and a function program go behind a three-word
// header. The fixture class then creates a node over that block with room for its state.
// Initialisation runs before the first function run and its results persist in the state block, so
// the order of pulls and events within a test matters.
u32 C(f32 value)
{
    // A constant carries no tag, just the float's own bits: 1.0f goes in as 0x3f800000.
    return std::bit_cast<u32>(value);
}
// Register numbers differ from slot numbers. Registers 0 and 1 are the outputs (slots 4 and 5), 2
// to 5 the inputs (slots 0 to 3), and 6 upwards the variables, so R(2) reads slot 0 and R(6) the
// first variable.
u32 R(u32 index)
{
    return FLOAT_EXPRESSION_VARIABLE | index;
}
u32 OP(u32 opcode)
{
    return FLOAT_EXPRESSION_OPERATOR | opcode;
}
constexpr u32 END = FLOAT_EXPRESSION_END;
constexpr u32 ADD = 0, MUL = 2;

// The state block follows the six slots.
const u32 STATE = value_slot_offset(6);

using Words = std::vector<u32>;

// A statement: its expression (the end word appended) stored in register `to`.
Words statement(u32 to, Words code)
{
    code.push_back(END);
    // The length word counts the end word but neither itself nor the target register: {R(2), R(3),
    // OP(ADD)} stored to 0 becomes 4, 0, the three words, END.
    Words out = {u32(code.size()), to};
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

Words program(std::initializer_list<Words> statements)
{
    Words out;
    for (const Words &s : statements)
        out.insert(out.end(), s.begin(), s.end());
    // A zero where the next statement's length would stand closes the program, so program({}) is a
    // single 0 and still valid.
    out.push_back(0);
    return out;
}

// The header holds the state block's offset, the variable count and the length of the initialise
// program in words; the function program starts right after that many words. Nothing is validated
// here, which lets the refusal test build malformed blocks.
std::vector<u8> static_block(u32 variables, const Words &initialize, const Words &function, u32 state = STATE)
{
    Words words = {state, variables, u32(initialize.size())};
    words.insert(words.end(), initialize.begin(), initialize.end());
    words.insert(words.end(), function.begin(), function.end());
    std::vector<u8> bytes(4 * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

class MathExpressionNodeTest : public ::testing::Test {
protected:
    ValueNodeFixture node(u32 variables, const Words &initialize, const Words &function,
                          std::vector<bool> connected = {})
    {
        // State space is reserved for the maximum number of variables whatever the program
        // declares, so the pointer table behind the variables fits too.
        return ValueNodeFixture(rig, MATH_EXPRESSION, 6, connected, static_block(variables, initialize, function),
                                math_expression_state_size(MATH_EXPRESSION_MAX_VARIABLES));
    }
    f32 variable(ValueNodeFixture &n, u32 i)
    {
        // Variables follow the 4-byte initialised flag, one float each: variable 0 is at STATE +
        // 4, variable 4 at STATE + 20.
        f32 v;
        std::memcpy(&v, n.data(STATE + 4 + 4 * i), 4);
        return v;
    }

    // Node fixtures are locals of the test bodies built on this rig, which as a member outlives
    // them.
    FlowNodeRig rig;
    LogLines log;
};

TEST_F(MathExpressionNodeTest, OutputOneIsASumOnEveryPull)
{
    // The connection flags go in slot order: inputs 0 and 1 and both outputs are connected, inputs
    // 2 and 3 are not.
    ValueNodeFixture n =
        node(0, program({}), program({statement(0, {R(2), R(3), OP(ADD)})}), {true, true, false, false, true, true});
    n.set(0, 2.0f);
    n.set(1, 3.0f);
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 5.0f);
    n.set(0, 10.0f);
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 13.0f);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(MathExpressionNodeTest, AVariableCountsPullsUntilInputZeroResetsItAndInputOneDoesNothing)
{
    ValueNodeFixture n = node(1, program({statement(6, {C(0.0f)}), statement(1, {C(-1.0f)})}),
                              program({statement(6, {R(6), C(1.0f), OP(ADD)}), statement(0, {R(6)})}));
    for (int i = 0; i < 3; ++i)
        n.pull();
    EXPECT_EQ(n.get<f32>(4), 3.0f);
    EXPECT_EQ(n.get<f32>(5), -1.0f);
    EXPECT_EQ(variable(n, 0), 3.0f);
    // Input 0 runs the initialise program only.
    n.set(5, 8.0f);
    // The 8 put in slot 5 has to be overwritten by the initialise program's -1, which proves that
    // it ran, while slot 4 keeps 3 because only the function program writes it.
    n.event(0);
    EXPECT_EQ(variable(n, 0), 0.0f);
    EXPECT_EQ(n.get<f32>(4), 3.0f);
    EXPECT_EQ(n.get<f32>(5), -1.0f);
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 1.0f);
    // Input 1 on an initialised node changes nothing.
    n.event(1);
    EXPECT_EQ(variable(n, 0), 1.0f);
    EXPECT_EQ(n.get<f32>(4), 1.0f);
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 2.0f);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(MathExpressionNodeTest, AnEmptyFunctionProgramLeavesWhatTheInitialiseProgramSet)
{
    ValueNodeFixture n = node(0, program({statement(0, {C(4.0f)})}), program({}));
    n.pull();
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 4.0f);
    EXPECT_TRUE(log.errors.empty());
}

// Each failing run logs once and keeps what the statements before the failure wrote.
TEST_F(MathExpressionNodeTest, AFailingStatementEndsTheRunAfterEarlierOnesTookEffect)
{
    Words pushes;
    // One push more than the 32 the stack holds.
    for (int i = 0; i < 33; ++i)
        pushes.push_back(C(1.0f));
    const struct {
        Words failing;
    } cases[] = {
        {statement(3, {C(1.0f)})}, // an input register has no pointer
        {statement(1, pushes)},    // a 33rd push
        {statement(1, {})},        // nothing left on the stack
        {statement(1, {OP(ADD)})}, // an operator short of operands leaves the stack empty
    };
    for (const auto &c : cases) {
        log.clear();
        ValueNodeFixture n = node(0, program({}), program({statement(0, {C(7.0f)}), c.failing}));
        // The 9 marks the second output: it must survive, since the failing statement may not
        // store anything.
        n.set(5, 9.0f);
        n.pull();
        EXPECT_EQ(n.get<f32>(4), 7.0f);
        EXPECT_EQ(n.get<f32>(5), 9.0f);
        EXPECT_EQ(log.errors, std::vector<std::string>{"Flow: Failed to execute function math expression"});
    }
}

TEST_F(MathExpressionNodeTest, AFailedInitialisationIsTriedAgainAndRunsNoFunction)
{
    // The first statement sets the variable, then the second fails because register 4 is an input.
    // The flag therefore stays 0, the second pull tries again and logs again, and the function's 5
    // never reaches slot 4.
    ValueNodeFixture n =
        node(1, program({statement(6, {C(2.0f)}), statement(4, {C(1.0f)})}), program({statement(0, {C(5.0f)})}));
    n.pull();
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 0.0f);
    EXPECT_EQ(variable(n, 0), 2.0f);
    EXPECT_EQ(log.errors, (std::vector<std::string>{"Flow: Failed to execute initialize math expression",
                                                    "Flow: Failed to execute initialize math expression"}));
    u32 flag;
    std::memcpy(&flag, n.data(STATE), 4);
    EXPECT_EQ(flag, 0u);
}

TEST_F(MathExpressionNodeTest, StaticAndStateBlocksItCannotTrustRefuseTheNodeWithOneError)
{
    const Words sum = program({statement(0, {R(2), R(3), OP(ADD)})});
    Words unterminated = sum;
    // Dropping the last word removes the closing 0, so a walk over the statements would run off
    // the block.
    unterminated.pop_back();
    const struct {
        const char *what;
        std::vector<u8> block;
        std::vector<bool> connected;
    } cases[] = {
        {"it has more than 5 variables", static_block(6, program({}), sum), {}},
        {"its state block lies outside the instance data", static_block(5, program({}), sum, STATE + 8), {}},
        {"its state block lies outside the instance data", static_block(0, program({}), sum, 36), {}},
        {"a program has no end word inside the static block", static_block(0, program({}), unterminated), {}},
        {"a program has no end word inside the static block", static_block(0, {}, {}), {}},
        {"an expression does not end inside its statement",
         static_block(0, program({}), Words{2, 0, C(1.0f), C(2.0f), 0}),
         {}},
        {"an expression reads a register the node does not have",
         static_block(1, program({}), program({statement(0, {R(7)})})),
         {}},
        {"a statement writes a register the node does not have",
         static_block(1, program({}), program({statement(7, {C(1.0f)})})),
         {}},
        {"an output is unconnected", static_block(0, program({}), sum), {true, true, true, true, true, false}},
        {"its static block is too short", std::vector<u8>(8, 0), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // Built directly instead of through node(), because the cases need raw blocks. The log is
        // cleared beforehand, so the single expected error covers both creation and pull.
        ValueNodeFixture n(rig, MATH_EXPRESSION, 6, c.connected, c.block,
                           math_expression_state_size(MATH_EXPRESSION_MAX_VARIABLES));
        n.set(0, 1.0f);
        n.set(4, 9.0f);
        n.pull();
        EXPECT_EQ(n.get<f32>(4), 9.0f);
        EXPECT_EQ(log.errors, std::vector<std::string>{std::string("Flow: MathExpression node 0 refused: ") + c.what});
    }
}

TEST_F(MathExpressionNodeTest, StateThatComesInitialisedFromTheDataIsInitialisedAgain)
{
    // A template that sets the flag and fills the pointer table with addresses of its own choosing.
    ValueNodeFixture n = node(1, program({statement(6, {C(10.0f)})}),
                              program({statement(6, {R(6), C(1.0f), OP(ADD)}), statement(0, {R(6)})}));
    const u32 flag = 1;
    std::memcpy(n.data(STATE), &flag, 4);
    // The table starts at STATE + 24, after the flag and five variables, and has seven 8-byte
    // entries: two outputs and five variables. The result 10 + 1 = 11 shows that the initialise
    // program ran despite the preset flag.
    std::memset(n.data(STATE + 24), 0x41, 8 * 7);
    n.pull();
    EXPECT_EQ(n.get<f32>(4), 11.0f);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(MathExpressionNodeTest, ANodeSharingAnotherNodesStateBlockChecksItsOwnPrograms)
{
    // Two nodes over one state block and the same output slots: the first one's initialisation does not let the
    // second run a program that reads past the registers.
    FlowDesc desc;
    FlowNodeDesc good, bad;
    good.type = bad.type = MATH_EXPRESSION;
    for (u32 i = 0; i < 6; ++i)
        good.slots.push_back(value_slot_offset(i));
    bad.slots = good.slots;
    good.static_block = static_block(0, program({}), program({statement(0, {C(3.0f)})}));
    // The index lies far beyond the registers of a node without variables, so this program has to
    // be refused even though the shared flag is already set by the first node.
    bad.static_block = static_block(0, program({}), program({statement(0, {R(0xfffff)})}));
    desc.nodes = {good, bad};
    desc.instance_template.assign(STATE + math_expression_state_size(5), 0);
    // The flow is assembled by hand here, so the test registers the node types itself before
    // loading.
    register_math_nodes();
    FlowNodeRig::Flow &flow = rig.load(desc);
    flow.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
    flow.instance.evaluate_node(flow_reference(1, FLOW_WRITER_PULLED));
    EXPECT_EQ(log.errors,
              std::vector<std::string>{
                  "Flow: MathExpression node 1 refused: an expression reads a register the node does not have"});
    f32 out;
    std::memcpy(&out, flow.instance.instance_data + value_slot_offset(4), 4);
    EXPECT_EQ(out, 3.0f);
}

TEST_F(MathExpressionNodeTest, FiveVariablesAndBothOutputsTakePart)
{
    // a * b + 1 to output 1, and the variables as running sums to output 2.
    ValueNodeFixture n = node(
        5,
        program({statement(6, {C(1.0f)}), statement(7, {C(2.0f)}), statement(8, {C(3.0f)}), statement(9, {C(4.0f)}),
                 statement(10, {C(5.0f)})}),
        program({statement(0, {R(2), R(3), OP(MUL), C(1.0f), OP(ADD)}),
                 statement(1, {R(6), R(7), OP(ADD), R(8), OP(ADD), R(9), OP(ADD), R(10), OP(ADD), R(1), OP(ADD)})}));
    n.set(0, 2.0f);
    n.set(1, 3.0f);
    n.pull();
    // 2 * 3 + 1 = 7.
    EXPECT_EQ(n.get<f32>(4), 7.0f);
    EXPECT_EQ(n.get<f32>(5), 15.0f);
    n.pull();
    // The second statement also reads register 1, its own output: the variables add up to 15, and
    // the second pull adds the 15 left by the first.
    EXPECT_EQ(n.get<f32>(5), 30.0f);
}

} // namespace
} // namespace ironfern::test
