#include "foundation/expression_machine.h"
#include "foundation/temp_memory_pool.h"
#include "support/test_allocator.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace ironfern {
namespace expression_machine_test {

// Instruction builders for hand-made blobs.
constexpr u16 imm(u16 opcode, u16 operand) { return u16(opcode | EXPRESSION_IMMEDIATE | operand); }
constexpr u16 pooled(u16 opcode, u16 index) { return u16(opcode | index); }
constexpr u16 PUSH = EXPRESSION_OP_PUSH;
constexpr u16 CALL = EXPRESSION_OP_CALL;
constexpr u16 OP = EXPRESSION_OP_OPERATOR;
constexpr u16 JZ = EXPRESSION_OP_JUMP_IF_ZERO;
constexpr u16 JNZ = EXPRESSION_OP_JUMP_IF_NOT_ZERO;
constexpr u16 END = u16(EXPRESSION_OP_END | EXPRESSION_IMMEDIATE);

// A blob in a heap block of exactly its size (at an optional offset), so that AddressSanitizer reports any read
// past it.
class Blob {
public:
    Blob(std::initializer_list<u32> pool, std::initializer_list<u16> code, u32 offset = 0, u16 version = 0)
    {
        const u16 pool_count = u16(pool.size());
        const u16 header[4] = {version, u16(code.size()), u16(8 + 4 * pool_count), pool_count};
        m_size = 8 + 4 * u32(pool.size()) + 2 * u32(code.size());
        m_block = static_cast<u8 *>(std::malloc(offset + m_size));
        u8 *p = m_block + offset;
        std::memcpy(p, header, 8);
        u32 at = 8;
        for (u32 v : pool) {
            std::memcpy(p + at, &v, 4);
            at += 4;
        }
        for (u16 i : code) {
            std::memcpy(p + at, &i, 2);
            at += 2;
        }
        m_data = p;
    }
    ~Blob() { std::free(m_block); }
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;

    const u8 *data() const { return m_data; }
    u8 *data() { return m_data; }
    u32 size() const { return m_size; }

private:
    u8 *m_block;
    u8 *m_data;
    u32 m_size;
};

// Records every intrinsic call. Ids 1 to 3 are known: 1 sums its arguments, 2 counts them, 3 returns 0.
struct Recorder {
    struct Call {
        u32 id;
        std::vector<u32> arguments;
        void *context;
    };
    std::vector<Call> calls;
    u32 current_id = 0;
};

u32 record_call(const u32 *arguments, u32 count, void *context)
{
    auto *recorder = static_cast<Recorder *>(context);
    recorder->calls.push_back({recorder->current_id, std::vector<u32>(arguments, arguments + count), context});
    switch (recorder->current_id) {
    case 1: {
        u32 sum = 0;
        for (u32 i = 0; i < count; ++i)
            sum += arguments[i];
        return sum;
    }
    case 2: return count;
    default: return 0;
    }
}

ResolvedIntrinsic resolve(u32 id, void *user_data)
{
    auto *recorder = static_cast<Recorder *>(user_data);
    if (id < 1 || id > 3)
        return {nullptr, nullptr};
    recorder->current_id = id;
    return {record_call, recorder};
}

ExpressionResult run(const Blob &blob, Recorder &recorder, u32 stack_values = 32)
{
    u32 *stack = static_cast<u32 *>(std::malloc(4 * stack_values));
    ExpressionResult r = evaluate(blob.data(), stack, 4 * stack_values, resolve, &recorder);
    std::free(stack);
    return r;
}

void expect_result(ExpressionResult actual, u32 status, u32 value, const char *what)
{
    EXPECT_EQ(actual.status, status) << what;
    EXPECT_EQ(actual.value, value) << what;
}

// validate_expression_blob takes its scratch memory from the thread's pool.
class ExpressionMachineTest : public ::testing::Test {
protected:
    void SetUp() override { set_thread_temp_memory_sources(&m_pages, 4096, &m_arrays); }
    void TearDown() override { destroy_thread_temp_memory_pools(); }

    test::TestAllocator m_pages{"test_pages"};
    test::TestAllocator m_arrays{"test_arrays"};
    Recorder m_recorder;
};

TEST_F(ExpressionMachineTest, RunsWellFormedBlobs)
{
    struct Case {
        const char *what;
        Blob blob;
        u32 stack_values;
        u32 status;
        u32 value;
        u32 calls;
    };
    const Case cases[] = {
        // 1 && 2 as the compiler lays it out; with room for one value the second push finds the stack full.
        {"1 && 2, one slot", {{}, {imm(PUSH, 1), imm(JZ, 4), imm(PUSH, 2), imm(OP, 7), END}}, 1, 1, 0, 0},
        {"1 && 2", {{}, {imm(PUSH, 1), imm(JZ, 4), imm(PUSH, 2), imm(OP, 7), END}}, 32, 0, 1, 0},
        // 0 && sum(1): the zero stays as the result and the call is jumped over.
        {"0 && sum(1)", {{}, {imm(PUSH, 0), imm(JZ, 6), imm(PUSH, 1), imm(PUSH, 1), imm(CALL, 1), imm(OP, 7), END}},
         32, 0, 0, 0},
        // 2 || sum(1): a non-zero left side is the result unchanged, not reduced to 1.
        {"2 || sum(1)",
         {{}, {imm(PUSH, 2), imm(JNZ, 6), imm(PUSH, 1), imm(PUSH, 1), imm(CALL, 1), imm(OP, 8), END}}, 32, 0, 2, 0},
        // 0 || sum(5): the right side runs and || reduces to 1.
        {"0 || sum(5)",
         {{}, {imm(PUSH, 0), imm(JNZ, 6), imm(PUSH, 5), imm(PUSH, 1), imm(CALL, 1), imm(OP, 8), END}}, 32, 0, 1, 1},
        // Values above 4095 come from the pool, the intrinsic's id included.
        {"pooled operands", {{0xfffffff0u, 70000u}, {pooled(PUSH, 1), pooled(PUSH, 0), imm(OP, 1), END}}, 32, 0, 1, 0},
        // An unknown id stops the run with the id as the value.
        {"unknown intrinsic", {{0xdeadbeefu}, {imm(PUSH, 9), pooled(PUSH, 0), imm(CALL, 1), END}}, 32, 3, 0xdeadbeef,
         0},
        // The id pushed last is taken before the call; three arguments in evaluation order.
        {"sum of three", {{}, {imm(PUSH, 10), imm(PUSH, 20), imm(PUSH, 30), imm(PUSH, 1), imm(CALL, 3), END}}, 32, 0,
         60, 1},
        // A call without arguments still needs a free slot before it pops its id.
        {"count(), stack full at the call", {{}, {imm(PUSH, 2), imm(CALL, 0), END}}, 1, 1, 0, 0},
        {"count()", {{}, {imm(PUSH, 2), imm(CALL, 0), END}}, 2, 0, 0, 1},
        // Opcodes 0xc000 and 0xe000 do nothing; running off the end returns the top.
        {"no-ops and no end", {{}, {imm(PUSH, 4), 0xc000, 0xefff}}, 32, 0, 4, 0},
        // Logical not of zero and of non-zero.
        {"!0 != !7", {{}, {imm(PUSH, 0), imm(OP, 0), imm(PUSH, 7), imm(OP, 0), imm(OP, 6), END}}, 32, 0, 1, 0},
    };
    for (const Case &c : cases) {
        m_recorder.calls.clear();
        expect_result(run(c.blob, m_recorder, c.stack_values), c.status, c.value, c.what);
        EXPECT_EQ(m_recorder.calls.size(), c.calls) << c.what;
        expect_result(validate_expression_blob(c.blob.data(), c.blob.size()), 0, 0, c.what);
    }
}

TEST_F(ExpressionMachineTest, PassesArgumentsInOrderWithTheResolversContext)
{
    Blob blob({}, {imm(PUSH, 7), imm(PUSH, 8), imm(PUSH, 9), imm(PUSH, 2), imm(CALL, 3), END});
    expect_result(run(blob, m_recorder), 0, 3, "count(7, 8, 9)");
    ASSERT_EQ(m_recorder.calls.size(), 1u);
    EXPECT_EQ(m_recorder.calls[0].id, 2u);
    EXPECT_EQ(m_recorder.calls[0].arguments, (std::vector<u32>{7, 8, 9}));
    EXPECT_EQ(m_recorder.calls[0].context, &m_recorder);
}

TEST_F(ExpressionMachineTest, OperatorsCompareUnsigned)
{
    struct Case {
        u32 code, a, b, expected;
    };
    const Case cases[] = {
        {1, 1, 2, 1}, {1, 2, 1, 0}, {1, 0xffffffffu, 1, 0},     // < (unsigned: -1 is the largest value)
        {2, 0xffffffffu, 1, 1}, {2, 3, 3, 0},                    // >
        {3, 3, 3, 1}, {3, 4, 3, 0},                              // <=
        {4, 3, 3, 1}, {4, 2, 3, 0},                              // >=
        {5, 9, 9, 1}, {5, 9, 8, 0},                              // ==
        {6, 9, 8, 1}, {6, 9, 9, 0},                              // !=
        {7, 5, 6, 1}, {7, 5, 0, 0}, {7, 0, 6, 0},                // &&
        {8, 0, 0, 0}, {8, 0, 6, 1}, {8, 5, 0, 1},                // ||
        {9, 1, 1, 0}, {4095, 1, 1, 0},                           // unknown codes yield 0
    };
    for (const Case &c : cases) {
        Blob blob({c.a, c.b}, {pooled(PUSH, 0), pooled(PUSH, 1), imm(OP, u16(c.code)), END});
        ExpressionResult r = run(blob, m_recorder);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.value, c.expected) << "code " << c.code << " a " << c.a << " b " << c.b;
    }
}

TEST_F(ExpressionMachineTest, VersionOtherThanZeroRunsNothing)
{
    Blob blob({}, {imm(PUSH, 1), imm(PUSH, 1), imm(CALL, 0), END}, 0, 1);
    expect_result(run(blob, m_recorder), 4, 1, "version 1");
    EXPECT_TRUE(m_recorder.calls.empty());
    expect_result(validate_expression_blob(blob.data(), blob.size()), 4, 1, "version 1");
    EXPECT_EQ(expression_version(blob.data()), 1u);
}

TEST_F(ExpressionMachineTest, ReadsBlobsAtAnyAlignment)
{
    // Blobs are appended one after the other to byte arrays, so a pool can start at any address.
    for (u32 offset = 0; offset < 4; ++offset) {
        Blob blob({123456789u}, {pooled(PUSH, 0), END}, offset);
        expect_result(run(blob, m_recorder), 0, 123456789u, "offset");
        ExpressionConstant constant = expression_constant(blob.data());
        EXPECT_TRUE(constant.found);
        EXPECT_EQ(constant.value, 123456789u);
        EXPECT_EQ(expression_size(blob.data()), blob.size());
    }
}

TEST_F(ExpressionMachineTest, ConstantIsFoundOnlyForASinglePush)
{
    struct Case {
        const char *what;
        Blob blob;
        bool found;
        u32 value;
    };
    const Case cases[] = {
        {"push 7, end", {{}, {imm(PUSH, 7), END}}, true, 7},
        {"pooled push", {{5000}, {pooled(PUSH, 0), END}}, true, 5000},
        {"three instructions", {{}, {imm(PUSH, 7), imm(OP, 0), END}}, false, 0},
        {"a call first", {{}, {imm(CALL, 0), END}}, false, 0},
        {"pool index past the pool", {{}, {pooled(PUSH, 3), END}}, false, 0},
    };
    for (const Case &c : cases) {
        ExpressionConstant constant = expression_constant(c.blob.data());
        EXPECT_EQ(constant.found, c.found) << c.what;
        EXPECT_EQ(constant.value, c.value) << c.what;
    }
}

TEST_F(ExpressionMachineTest, MalformedBlobsAreRefusedWithinTheirBounds)
{
    struct Case {
        const char *what;
        Blob blob;
        u32 where; // the instruction evaluate and validation name
    };
    const Case cases[] = {
        {"pool index past the pool", {{}, {pooled(PUSH, 0), END}}, 0},
        {"pool index past a non-empty pool", {{1, 2}, {imm(PUSH, 1), pooled(PUSH, 2), END}}, 1},
        {"jump past the code", {{}, {imm(PUSH, 0), imm(JZ, 4), END}}, 1},
        {"jump to itself", {{}, {imm(PUSH, 0), imm(JZ, 1), END}}, 1},
        {"jump backwards", {{}, {imm(PUSH, 1), imm(PUSH, 1), imm(JNZ, 0), END}}, 2},
        {"jump on an empty stack", {{}, {imm(JZ, 1), END}}, 0},
        {"call with too few values", {{}, {imm(PUSH, 1), imm(PUSH, 1), imm(CALL, 2), END}}, 2},
        {"call without an id", {{}, {imm(CALL, 0), END}}, 0},
        {"call count from the pool", {{0xffffffffu}, {imm(PUSH, 1), imm(PUSH, 1), pooled(CALL, 0), END}}, 2},
        {"binary operator on one value", {{}, {imm(PUSH, 1), imm(OP, 5), END}}, 1},
        {"not on an empty stack", {{}, {imm(OP, 0), END}}, 0},
        {"end on an empty stack", {{}, {END}}, 0},
        {"running off the end empty", {{}, {0xc000}}, 1},
        {"empty code", {{}, {}}, 0},
    };
    for (const Case &c : cases) {
        m_recorder.calls.clear();
        expect_result(run(c.blob, m_recorder), EXPRESSION_MALFORMED, c.where, c.what);
        EXPECT_TRUE(m_recorder.calls.empty()) << c.what;
        expect_result(validate_expression_blob(c.blob.data(), c.blob.size()), EXPRESSION_MALFORMED, c.where, c.what);
    }
}

TEST_F(ExpressionMachineTest, ValidationChecksHeaderSizeAndEveryPath)
{
    Blob sound({}, {imm(PUSH, 1), END});
    expect_result(validate_expression_blob(sound.data(), sound.size() - 1), EXPRESSION_MALFORMED, NOT_FOUND,
                  "one byte short");
    expect_result(validate_expression_blob(sound.data(), 7), EXPRESSION_MALFORMED, NOT_FOUND, "no whole header");
    expect_result(validate_expression_blob(nullptr, 0), EXPRESSION_MALFORMED, NOT_FOUND, "null");

    Blob wrong_offset({}, {imm(PUSH, 1), END});
    wrong_offset.data()[4] = 12;
    expect_result(validate_expression_blob(wrong_offset.data(), wrong_offset.size()), EXPRESSION_MALFORMED,
                  NOT_FOUND, "code offset disagrees with the pool count");

    // The jump arrives with one value, the fall-through path with two: evaluate happens to take the jump here,
    // but the other path would end with a stray value, which compiled code never does.
    Blob disagreeing({}, {imm(PUSH, 0), imm(JZ, 3), imm(PUSH, 5), END});
    expect_result(validate_expression_blob(disagreeing.data(), disagreeing.size()), EXPRESSION_MALFORMED, 3,
                  "paths disagree on the depth");

    // Code after an end is never reached and not checked; an unused operand of end is not read.
    Blob dead_code({}, {imm(PUSH, 1), u16(EXPRESSION_OP_END | 0x0fff), imm(OP, 5), pooled(PUSH, 9)});
    expect_result(validate_expression_blob(dead_code.data(), dead_code.size()), 0, 0, "dead code");
    expect_result(run(dead_code, m_recorder), 0, 1, "dead code");
}

TEST_F(ExpressionMachineTest, LongCodeValidatesWithPoolScratch)
{
    // 20000 instructions need more scratch than the inline buffer holds.
    std::vector<u16> code;
    code.push_back(imm(PUSH, 1));
    for (int i = 0; i < 9999; ++i) {
        code.push_back(imm(PUSH, 1));
        code.push_back(imm(OP, 5));
    }
    code.push_back(END);
    const u32 size = 8 + 2 * u32(code.size());
    std::vector<u8> bytes(size);
    const u16 header[4] = {0, u16(code.size()), 8, 0};
    std::memcpy(bytes.data(), header, 8);
    std::memcpy(bytes.data() + 8, code.data(), 2 * code.size());
    expect_result(validate_expression_blob(bytes.data(), size), 0, 0, "long");
    u32 stack[3]; // an operator wants a free slot even though it frees one
    expect_result(evaluate(bytes.data(), stack, sizeof stack, resolve, &m_recorder), 0, 1, "long");
}

TEST_F(ExpressionMachineTest, RunAliasesEvaluate)
{
    Blob blob({}, {imm(PUSH, 42), END});
    u32 stack[32];
    expect_result(ExpressionMachine::run(blob.data(), stack, sizeof stack, nullptr, nullptr), 0, 42, "run");
}

} // namespace expression_machine_test
} // namespace ironfern
