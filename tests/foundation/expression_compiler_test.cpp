#include "foundation/array.h"
#include "foundation/expression_compiler.h"
#include "foundation/expression_machine.h"
#include "foundation/id_string.h"
#include "foundation/temp_memory_pool.h"
#include "support/test_allocator.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace expression_compiler_test {

u32 id_of(const char *name) { return IdString32(name).id; }

// The host of these tests: f returns 0, g returns 7, sum adds its arguments, count counts them; every call is
// recorded. "unknown" (and every other name) is not an intrinsic.
struct Host {
    struct Call {
        std::string name;
        std::vector<u32> arguments;
    };
    std::vector<Call> calls;
};

template <int WHICH> u32 intrinsic(const u32 *arguments, u32 count, void *context)
{
    static const char *const names[] = {"f", "g", "sum", "count"};
    auto *host = static_cast<Host *>(context);
    host->calls.push_back({names[WHICH], std::vector<u32>(arguments, arguments + count)});
    switch (WHICH) {
    case 0: return 0;
    case 1: return 7;
    case 2: {
        u32 total = 0;
        for (u32 i = 0; i < count; ++i)
            total += arguments[i];
        return total;
    }
    default: return count;
    }
}

ResolvedIntrinsic resolve(u32 id, void *user_data)
{
    if (id == id_of("f"))
        return {intrinsic<0>, user_data};
    if (id == id_of("g"))
        return {intrinsic<1>, user_data};
    if (id == id_of("sum"))
        return {intrinsic<2>, user_data};
    if (id == id_of("count"))
        return {intrinsic<3>, user_data};
    return {nullptr, nullptr};
}

// Leaves the context null: folding then hands the user data to the function.
ResolvedIntrinsic resolve_without_context(u32 id, void *user_data)
{
    ResolvedIntrinsic r = resolve(id, user_data);
    r.context = nullptr;
    return r;
}

std::string too_many_arguments(const char *name, int count)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "Intrinsic function call `#ID[%08x]` exceeds the maximum number of supported arguments `8`. "
                  "Called with %d arguments.",
                  id_of(name), count);
    return text;
}

// Compiling and evaluating draw scratch memory from the thread's pool.
class ExpressionCompilerTest : public ::testing::Test {
protected:
    void SetUp() override { set_thread_temp_memory_sources(&m_pages, 4096, &m_arrays); }
    void TearDown() override { destroy_thread_temp_memory_pools(); }

    // Evaluates the blob at offset with a heap stack of exactly stack_values values.
    ExpressionResult run(const Array<u8> &out, u32 offset, u32 stack_values, Host &host)
    {
        std::vector<u32> stack(stack_values);
        return evaluate(out.data() + offset, stack.data(), 4 * stack_values, resolve, &host);
    }

    test::TestAllocator m_pages{"test_pages"};
    test::TestAllocator m_arrays{"test_arrays"};
    test::TestAllocator m_blobs{"test_blobs"};
};

TEST_F(ExpressionCompilerTest, TextToBlobToResult)
{
    struct Case {
        const char *text;
        bool fold;         // compile with the resolver: calls with constant arguments run at compile time
        std::string error; // the compile message; empty when the text compiles
        u32 stack_values;
        ExpressionResult result;
        u32 calls; // intrinsic calls during evaluation
    };
    const Case cases[] = {
        // Nothing to compile.
        {"", false, "Unexpected token `(end-of-stream)` near ``, expected: `constant`", 32, {}, 0},
        {nullptr, false, "Unexpected token `(end-of-stream)` near ``, expected: `constant`", 32, {}, 0},
        // A leading name must be a call.
        {"a && b", false, "Unexpected token `operator` near `&& b`, expected: `(`", 32, {}, 0},
        {"a", false, "Unexpected token `(end-of-stream)` near ``, expected: `(`", 32, {}, 0},
        // ...but a name elsewhere is its IdString32, and so is a parenthesised one.
        {"(a) == (a)", false, "", 32, {0, 1}, 0},
        // Folding: f(1) runs at compile time and returns 0, then true && 0 folds too.
        {"true && f(1)", true, "", 32, {0, 0}, 0},
        {"true && f(1)", false, "", 32, {0, 0}, 1},
        // An unknown intrinsic is left for run time, where it stops the evaluation with its id.
        {"unknown(1)", true, "", 32, {3, id_of("unknown")}, 0},
        {"0 && unknown(1)", true, "", 32, {0, 0}, 0},
        // Short circuits: the right side of && after 0 and of || after non-zero never runs.
        {"0 && f(1)", false, "", 32, {0, 0}, 0},
        {"2 || f(1)", false, "", 32, {0, 2}, 0},
        {"sum(2) || f(1)", false, "", 32, {0, 2}, 1},
        {"0 || g()", false, "", 32, {0, 1}, 1},
        // Numbers: exponents, signs, 32-bit wrap-around, a single leading 0.
        {"1e3", false, "", 32, {0, 1000}, 0},
        {"2E+2", false, "", 32, {0, 200}, 0},
        {"-0", false, "", 32, {0, 0}, 0},
        {"-5", false, "", 32, {0, 0xfffffffbu}, 0},
        {"-2e2", false, "", 32, {0, u32(-200)}, 0},
        {"4294967297", false, "", 32, {0, 1}, 0},
        {"5e9", false, "", 32, {0, 705032704u}, 0},
        {"sum(-1) > 0", false, "", 32, {0, 1}, 1}, // comparisons are unsigned
        {"007", false, "Unexpected token `constant` near `07`, expected: `(end-of-stream)`", 32, {}, 0},
        {"1e10", false, "Exponent of the number near `1e10` exceeds the maximum `9`.", 32, {}, 0},
        {"1e99999999999", false, "Exponent of the number near `1e99999999999` exceeds the maximum `9`.", 32, {}, 0},
        {"1e-3", false, "Unexpected character '-' near `-3`.", 32, {}, 0},
        {"-x", false, "Unexpected character 'x' near `x`.", 32, {}, 0},
        // The end of the text where a character is required is named as such.
        {"1e", false, "Unexpected end of text near `1e`.", 32, {}, 0},
        {"-", false, "Unexpected end of text near `-`.", 32, {}, 0},
        {"1 |", false, "Unexpected end of text, expected '|' near `|`.", 32, {}, 0},
        // Operators that only come doubled, and characters of no token.
        {"1 = 2", false, "Unexpected character ' ', expected '=' near ` 2`.", 32, {}, 0},
        {"1 &2", false, "Unexpected character '2', expected '&' near `2`.", 32, {}, 0},
        {"1 # 2", false, "Unexpected character '#' near `# 2`.", 32, {}, 0},
        // Syntax errors name the first unexpected token.
        {"sum(1", false, "Unexpected token `(end-of-stream)` near ``, expected: `)`", 32, {}, 0},
        {"(1 < 2", false, "Unexpected token `(end-of-stream)` near ``, expected: `)`", 32, {}, 0},
        {"sum(1,)", false, "Unexpected token `)` near `)`, expected: `constant`", 32, {}, 0},
        {"sum(,1)", false, "Unexpected token `,` near `,1)`, expected: `constant`", 32, {}, 0},
        {"1 2", false, "Unexpected token `constant` near `2`, expected: `(end-of-stream)`", 32, {}, 0},
        {"1 ! 2", false, "Unexpected token `operator` near `! 2`, expected: `(end-of-stream)`", 32, {}, 0},
        {"sum(1))", false, "Unexpected token `)` near `)`, expected: `(end-of-stream)`", 32, {}, 0},
        {"1 &&", false, "Unexpected token `(end-of-stream)` near ``, expected: `constant`", 32, {}, 0},
        // Whitespace before, between and after tokens.
        {" \t sum( 1 ,\n2\r) \n", false, "", 32, {0, 3}, 1},
        // Names that begin with true or false are those constants.
        {"trueness", false, "", 32, {0, 1}, 0},
        {"falsehood || 0", false, "", 32, {0, 0}, 0},
        // Precedence: < before ==, && before ||, ! before everything.
        {"sum(1) < sum(2) == sum(1)", false, "", 32, {0, 1}, 3},
        {"sum(1) || sum(0) && sum(0)", false, "", 32, {0, 1}, 1},
        {"sum(0) && sum(0) || sum(1)", false, "", 32, {0, 1}, 2},
        {"sum(2) == sum(1) < sum(2)", false, "", 32, {0, 0}, 3},
        {"!sum(0) && sum(3)", false, "", 32, {0, 1}, 2},
        {"(sum(1) || sum(0)) && sum(0)", false, "", 32, {0, 0}, 2},
        // Equal precedence groups to the right: 1 < (0 < 1).
        {"sum(1) < sum(0) < sum(1)", false, "", 32, {0, 0}, 3},
        {"sum(3) && sum(4) && sum(0)", false, "", 32, {0, 0}, 3},
        // Argument counts up to the limit; calls without arguments.
        {"sum(1, 2, 3, 4, 5, 6, 7, 8)", false, "", 32, {0, 36}, 1},
        {"sum(1, 2, 3, 4, 5, 6, 7, 8, 9)", false, too_many_arguments("sum", 9), 32, {}, 0},
        {"sum(unknown(1), 2, 3, 4, 5, 6, 7, 8, 9)", true, too_many_arguments("sum", 9), 32, {}, 0},
        // With a resolver, constant arguments are folded before the limit is looked at.
        {"sum(1, 2, 3, 4, 5, 6, 7, 8, 9)", true, "", 32, {0, 45}, 0},
        {"count()", false, "", 32, {0, 0}, 1},
        {"count(g(), count(1, 2))", false, "", 32, {0, 2}, 3},
        // A one-value stack: f's id finds no room after its argument. With two, the call itself finds no free
        // slot (it asks for one before it pops); three are enough.
        {"f(1) && 2", false, "", 1, {1, 0}, 0},
        {"f(1) && 2", false, "", 2, {1, 0}, 0},
        {"f(1) && 2", false, "", 3, {0, 0}, 1},
        // Large values through the pool.
        {"sum(5000) == 5000", false, "", 32, {0, 1}, 1},
        {"sum(4095, 4096, 100000) == 108191", false, "", 32, {0, 1}, 1},
    };
    for (const Case &c : cases) {
        const char *what = c.text ? c.text : "(null)";
        Host host;
        Array<u8> out(m_blobs);
        out.push_back(0xab); // blobs are appended after what the array holds
        ExpressionCompileResult compiled = c.fold ? compile(out, c.text, resolve, &host) : compile(out, c.text);
        const bool syntax_ok = c.error.empty() || c.error.rfind("Intrinsic", 0) == 0;
        EXPECT_EQ(validate_expression(c.text), syntax_ok) << what;
        if (!c.error.empty()) {
            EXPECT_EQ(compiled.status, 2) << what;
            EXPECT_EQ(compiled.message ? std::string(compiled.message) : std::string("(null)"), c.error) << what;
            EXPECT_EQ(out.size(), 1u) << what << ": a failed compile appended bytes";
            continue;
        }
        ASSERT_EQ(compiled.status, 0) << what << ": " << compiled.message;
        EXPECT_EQ(compiled.message, nullptr) << what;
        EXPECT_EQ(out[0], 0xab) << what;
        EXPECT_EQ(expression_size(out.data() + 1), out.size() - 1) << what;
        ExpressionResult checked = validate_expression_blob(out.data() + 1, out.size() - 1);
        EXPECT_EQ(checked.status, 0u) << what << " at " << checked.value;
        host.calls.clear(); // folding calls are not run-time calls
        ExpressionResult r = run(out, 1, c.stack_values, host);
        EXPECT_EQ(r.status, c.result.status) << what;
        EXPECT_EQ(r.value, c.result.value) << what;
        EXPECT_EQ(host.calls.size(), c.calls) << what;
    }
}

TEST_F(ExpressionCompilerTest, FoldedAndConstantBlobsAreASinglePush)
{
    struct Case {
        const char *text;
        bool fold;
        u32 value;
    };
    const Case cases[] = {
        {"true && f(1)", true, 0}, // the resolver's f returns 0
        {"1 && 2", false, 1},      // operators fold without a resolver
        {"7", false, 7},
        {"!(3 < 2) && 9 != 9 || 5000", false, 1},
        {"sum(g(), 4000)", true, 4007}, // nested calls fold from the inside out
    };
    for (const Case &c : cases) {
        Host host;
        Array<u8> out(m_blobs);
        ExpressionCompileResult compiled = c.fold ? compile(out, c.text, resolve, &host) : compile(out, c.text);
        ASSERT_EQ(compiled.status, 0) << c.text;
        const u16 expected[] = {0, 2, 8, 0, u16(0x3000 | c.value), 0x9000};
        ASSERT_EQ(out.size(), sizeof expected) << c.text;
        EXPECT_EQ(std::memcmp(out.data(), expected, sizeof expected), 0) << c.text;
        ExpressionConstant constant = expression_constant(out.data());
        EXPECT_TRUE(constant.found) << c.text;
        EXPECT_EQ(constant.value, c.value) << c.text;
    }
}

TEST_F(ExpressionCompilerTest, LaysOutCodePoolAndJumps)
{
    Array<u8> out(m_blobs);
    ASSERT_EQ(compile(out, "sum(1) && 5000").status, 0);
    // push 1; push id (pool 0); call 1; jump-if-zero to 6; push 5000 (pool 1); and; end.
    const u16 header[4] = {0, 7, 16, 2};
    const u32 pool[2] = {id_of("sum"), 5000};
    const u16 code[7] = {0x3001, 0x2000, 0x1001, 0x7006, 0x2001, 0x5007, 0x9000};
    ASSERT_GT(id_of("sum"), 4095u);
    ASSERT_EQ(out.size(), 8u + sizeof pool + sizeof code);
    EXPECT_EQ(std::memcmp(out.data(), header, 8), 0);
    EXPECT_EQ(std::memcmp(out.data() + 8, pool, sizeof pool), 0);
    EXPECT_EQ(std::memcmp(out.data() + 16, code, sizeof code), 0);

    // A repeated value takes one pool entry.
    Array<u8> twice(m_blobs);
    ASSERT_EQ(compile(twice, "sum(5000) || sum(5000)").status, 0);
    EXPECT_EQ(twice.data()[6], 2u);
}

TEST_F(ExpressionCompilerTest, CallsReceiveTheirArgumentsInOrder)
{
    struct Case {
        const char *text;
        std::vector<Host::Call> calls;
    };
    const Case cases[] = {
        // g gets one argument, f two.
        {"f(g(1), 2)", {{"g", {1}}, {"f", {7, 2}}}},
        // 1 < 2 is one argument.
        {"f(1 < 2, 3)", {{"f", {1, 3}}}},
        // An argument list in parentheses and nested calls without arguments.
        {"f(g(), (sum(2) || 0), count(1, 2, 3))", {{"g", {}}, {"sum", {2}}, {"count", {1, 2, 3}}, {"f", {7, 2, 3}}}},
        {"sum(f(count(4, 4)), g())", {{"count", {4, 4}}, {"f", {2}}, {"g", {}}, {"sum", {0, 7}}}},
    };
    for (const Case &c : cases) {
        Host host;
        Array<u8> out(m_blobs);
        ASSERT_EQ(compile(out, c.text).status, 0) << c.text;
        ExpressionResult r = run(out, 0, 32, host);
        ASSERT_EQ(r.status, 0u) << c.text;
        ASSERT_EQ(host.calls.size(), c.calls.size()) << c.text;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(host.calls[i].name, c.calls[i].name) << c.text << ", call " << i;
            EXPECT_EQ(host.calls[i].arguments, c.calls[i].arguments) << c.text << ", call " << i;
        }
    }
}

TEST_F(ExpressionCompilerTest, VersionOneIsRefusedByTheMachine)
{
    Array<u8> out(m_blobs);
    ASSERT_EQ(compile(out, "g()").status, 0);
    out[0] = 1;
    Host host;
    ExpressionResult r = run(out, 0, 32, host);
    EXPECT_EQ(r.status, 4u);
    EXPECT_EQ(r.value, 1u);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(ExpressionCompilerTest, BlobsAppendOneAfterAnother)
{
    // The first blob is 30 bytes long, so the second one's pool is not 4-byte aligned.
    Array<u8> out(m_blobs);
    ASSERT_EQ(compile(out, "sum(1) && 5000").status, 0);
    const u32 second = out.size();
    ASSERT_EQ(second % 4, 2u);
    ASSERT_EQ(compile(out, "sum(70000, 1)").status, 0);
    Host host;
    ExpressionResult first = run(out, 0, 32, host);
    ExpressionResult next = run(out, second, 32, host);
    EXPECT_EQ(first.value, 1u);
    EXPECT_EQ(next.value, 70001u);
}

std::string repeat(const char *piece, int n, const char *separator = "")
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i)
            s += separator;
        s += piece;
    }
    return s;
}

TEST_F(ExpressionCompilerTest, DeepNestingIsAnErrorNotACrash)
{
    struct Case {
        std::string text;
        bool compiles;
    };
    const Case cases[] = {
        {repeat("(", 200) + "1" + repeat(")", 200), true},                 // deep but within the limit
        {repeat("(", 300) + "1" + repeat(")", 300), false},                // parentheses
        {repeat("!", 100000) + "sum(1)", false},                           // a long run of !
        {repeat("sum(", 300) + "1" + repeat(")", 300), false},             // nested calls
        {repeat("(", 100000), false},                                      // unclosed as well
    };
    for (const Case &c : cases) {
        Array<u8> out(m_blobs);
        ExpressionCompileResult r = compile(out, c.text.c_str());
        EXPECT_EQ(r.status, c.compiles ? 0 : 2) << c.text.substr(0, 40);
        EXPECT_EQ(validate_expression(c.text.c_str()), c.compiles) << c.text.substr(0, 40);
        if (!c.compiles) {
            EXPECT_EQ(std::string(r.message).rfind("Expression exceeds the maximum nesting depth `256` near `", 0), 0u)
                << r.message;
        }
    }
}

TEST_F(ExpressionCompilerTest, LongChainsCompileWithPooledJumpTargets)
{
    // Right-grouped chains make the tree as deep as the chain is long; targets past 4095 go through the pool.
    // Every left operand waits on the stack for the rest of the chain.
    const std::string text = repeat("sum(1)", 3000, " && ");
    Array<u8> out(m_blobs);
    ASSERT_EQ(compile(out, text.c_str()).status, 0);
    const u16 code_length = u16(out[2] | out[3] << 8);
    const u16 pool_count = u16(out[6] | out[7] << 8);
    EXPECT_EQ(code_length, 3000u * 3 + 2999 * 2 + 1);
    EXPECT_GT(pool_count, 1u);
    EXPECT_EQ(validate_expression_blob(out.data(), out.size()).status, 0u);
    Host host;
    ExpressionResult r = run(out, 0, 4096, host);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 1u);
    EXPECT_EQ(host.calls.size(), 3000u);
}

TEST_F(ExpressionCompilerTest, BlobLimitsAreCompileErrors)
{
    // sum(N) < sum(N + 1) < ...: no jumps, so the pool holds the distinct values and sum's id.
    auto distinct_values = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += (i ? " < sum(" : "sum(") + std::to_string(5000 + i) + ")";
        return s;
    };
    ASSERT_GT(id_of("sum"), 4095u);
    {
        Array<u8> out(m_blobs);
        ASSERT_EQ(compile(out, distinct_values(4095).c_str()).status, 0);
        EXPECT_EQ(out[6] | out[7] << 8, 4096);
        EXPECT_EQ(validate_expression_blob(out.data(), out.size()).status, 0u);
        Host host;
        EXPECT_EQ(run(out, 0, 8192, host).status, 0u);
    }
    {
        Array<u8> out(m_blobs);
        ExpressionCompileResult r = compile(out, distinct_values(4096).c_str());
        EXPECT_EQ(r.status, 2);
        EXPECT_STREQ(r.message, "Expression exceeds the maximum number of pool constants `4096`.");
        EXPECT_EQ(out.size(), 0u);
    }
    {
        // 16383 calls and comparisons take 4 x 16383 instructions, the end included; three ! make 65535, the
        // most a blob can count, and a fourth one too many.
        const std::string chain = repeat("sum(1)", 16383, " < ");
        Array<u8> out(m_blobs);
        ASSERT_EQ(compile(out, ("!!!" + chain).c_str()).status, 0);
        EXPECT_EQ(out[2] | out[3] << 8, 65535);
        EXPECT_EQ(validate_expression_blob(out.data(), out.size()).status, 0u);
        const u32 size = out.size();
        ExpressionCompileResult r = compile(out, ("!!!!" + chain).c_str());
        EXPECT_EQ(r.status, 2);
        EXPECT_STREQ(r.message, "Expression exceeds the maximum number of instructions `65535`.");
        EXPECT_EQ(out.size(), size);
    }
}

TEST_F(ExpressionCompilerTest, ResolverContextFallsBackToUserData)
{
    Host host;
    Array<u8> out(m_blobs);
    ASSERT_EQ(compile(out, "count(1, 2, 3)", resolve_without_context, &host).status, 0);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].arguments, (std::vector<u32>{1, 2, 3}));
    EXPECT_TRUE(expression_constant(out.data()).found);
}

} // namespace expression_compiler_test
} // namespace ironfern
