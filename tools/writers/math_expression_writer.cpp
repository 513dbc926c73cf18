/*
 * Turns postfix text into word programs for a float stack machine and packs two of them into one
 * block of bytes. The block writer compiles the initialise and function programs, each program
 * compiles its statements in order, and each expression is read word by word while the stack depth
 * is counted, so underflow and overflow are refused here and not met at run time. Failure passes
 * up as false with the reason in error; nothing is shared between calls.
 */
#include "writers/math_expression_writer.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace ironfern::test {
namespace math_expression_writer_detail {

// These patterns have all exponent bits set, so no finite constant can equal one. The opcode or
// register number is or-ed into the low bits: "*" becomes 0x7f800002 and b becomes 0x7f900003.
constexpr u32 OPERATOR = 0x7f800000u, REGISTER = 0x7f900000u, END = 0x7fa00000u;
constexpr u32 STACK = 32;
constexpr u32 MAX_VARIABLES = 5;

struct Operator {
    const char *name;
    u32 operands;
};

// In the machine's order: the index is the opcode.
constexpr Operator OPERATORS[] = {
    {"+", 2},     {"-", 2},    {"*", 2},      {"/", 2},     {"neg", 1},      {"nop", 0},     {"sin", 1},  {"cos", 1},
    {"abs", 1},   {"near", 2}, {"near2", 4},  {"tent", 4},  {"tent2", 8},    {"random", 2},  {"acos", 1}, {"asin", 1},
    {"atan2", 2}, {"ceil", 1}, {"clamp", 3},  {"floor", 1}, {"fraction", 1}, {"lerp", 3},    {"min", 2},  {"max", 2},
    {"fmod", 2},  {"sqrt", 1}, {"square", 1}, {"tan", 1},   {"radians", 1},  {"degrees", 1},
};

// The register a name stands for, or -1.
i32 register_of(const std::string &name, u32 variables)
{
    // The position is the register number, so the order matters; the variables follow from 6.
    static const char *const FIXED[] = {"out1", "out2", "a", "b", "c", "d"};
    for (u32 i = 0; i < 6; ++i)
        if (name == FIXED[i])
            return i32(i);
    // With variables 2, v1 gives 7, while v2 gives -1 and is later refused as an unknown word.
    if (name.size() == 2 && name[0] == 'v' && name[1] >= '0' && u32(name[1] - '0') < variables)
        return i32(6 + (name[1] - '0'));
    return -1;
}

bool expression(const std::string &code, u32 variables, std::vector<u32> &out, std::string &error)
{
    std::istringstream words(code);
    std::string word;
    u32 depth = 0;
    while (words >> word) {
        const i32 r = register_of(word, variables);
        if (r >= 0) {
            out.push_back(REGISTER | u32(r));
            ++depth;
        } else if (const auto op = [&]() -> i32 {
                       for (u32 i = 0; i < std::size(OPERATORS); ++i)
                           if (word == OPERATORS[i].name)
                               return i32(i);
                       return -1;
                   }();
                   op >= 0) {
            const u32 n = OPERATORS[op].operands;
            if (depth < n) {
                error = "\"" + word + "\" in \"" + code + "\" has too few operands";
                return false;
            }
            out.push_back(OPERATOR | u32(op));
            // n operands go and one result comes: lerp takes a depth of 3 to 1. nop has no
            // operands and leaves the depth alone; n - 1 would wrap for it.
            depth -= n ? n - 1 : 0;
        } else {
            char *end = nullptr;
            const f32 value = std::strtof(word.c_str(), &end);
            // strtof also accepts "inf" and "nan", whose bits would fall among the tags, so only
            // finite values pass. A trailing character, as in "1x", leaves *end nonzero.
            if (!end || *end || !std::isfinite(value)) {
                error = "\"" + word + "\" in \"" + code + "\" is neither a number, a register nor an operator";
                return false;
            }
            u32 bits;
            std::memcpy(&bits, &value, 4);
            out.push_back(bits);
            ++depth;
        }
        if (depth > STACK) {
            error = "\"" + code + "\" holds more than 32 values at once";
            return false;
        }
    }
    // For "a b * 1 +" the depth runs 1, 2, 1, 2, 1 and passes; empty text stops here with 0.
    if (depth != 1) {
        error = "\"" + code + "\" leaves " + std::to_string(depth) + " values, not one";
        return false;
    }
    out.push_back(END);
    return true;
}

} // namespace math_expression_writer_detail

// Appends to out without clearing it, so after a failure the statements before the bad one are
// still there.
bool compile_math_expression_program(const std::vector<MathExpressionStatementDesc> &statements, u32 variables,
                                     std::vector<u32> &out, std::string &error)
{
    namespace d = math_expression_writer_detail;
    if (variables > d::MAX_VARIABLES) {
        error = "a math expression has at most 5 variables";
        return false;
    }
    for (const MathExpressionStatementDesc &s : statements) {
        const i32 to = d::register_of(s.to, variables);
        // Registers 2 to 5 (a to d) can be read but not stored to.
        if (to < 0 || (to >= 2 && to < 6)) {
            error = "\"" + s.to + "\" is not a register a statement may store to (out1, out2" +
                    (variables ? ", v0 to v" + std::to_string(variables - 1) : std::string()) + ")";
            return false;
        }
        std::vector<u32> code;
        if (!d::expression(s.code, variables, code, error))
            return false;
        // The length counts the END word, so it is never 0 and the closing 0 cannot be taken for a
        // statement.
        out.push_back(u32(code.size()));
        out.push_back(u32(to));
        out.insert(out.end(), code.begin(), code.end());
    }
    out.push_back(0);
    return true;
}

bool write_math_expression_block(const MathExpressionDesc &desc, u32 state_offset, std::vector<u8> &out,
                                 std::string &error)
{
    // Both programs are built in locals, so out stays untouched on failure.
    std::vector<u32> initialize, function;
    if (!compile_math_expression_program(desc.initialize, desc.variables, initialize, error) ||
        !compile_math_expression_program(desc.function, desc.variables, function, error))
        return false;
    // The initialise length, in words, tells where the function program starts. An empty program
    // is still one word, so no initialise statements and the single function "a b * 1 +" give 3 +
    // 1 + 9 words, 52 bytes.
    std::vector<u32> words = {state_offset, desc.variables, u32(initialize.size())};
    words.insert(words.end(), initialize.begin(), initialize.end());
    words.insert(words.end(), function.begin(), function.end());
    out.assign(4 * words.size(), 0);
    std::memcpy(out.data(), words.data(), out.size());
    return true;
}

} // namespace ironfern::test
