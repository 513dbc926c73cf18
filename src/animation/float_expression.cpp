/*
 * Evaluates and checks float expressions written in postfix order. evaluate_float_expression
 * pushes constants and variables and hands operators to apply_float_operator, which replaces their
 * operands with one result. The operand table drives both that step and check_float_expression,
 * which replays the code counting only stack depth, so a checked expression behaves in evaluation
 * as it was counted.
 */
#include "animation/float_expression.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace float_expression_detail {

// Indexed by opcode. The 0 at index 5 makes that opcode a no-op; a new operator needs its count
// here as well as its case in apply_float_operator.
constexpr u8 OPERANDS[FLOAT_OPERATOR_COUNT] = {2, 2, 2, 2, 1, 0, 1, 1, 1, 2, 4, 4, 8, 2, 1, 1,
                                               2, 1, 3, 1, 1, 3, 2, 2, 2, 1, 1, 1, 1, 1, 2};

f32 bits_to_f32(u32 word)
{
    f32 value;
    std::memcpy(&value, &word, 4);
    return value;
}

// The greater of v and lo, with NaN taking lo.
f32 at_least(f32 v, f32 lo) { return v > lo ? v : lo; }
// NaN gives 0: it fails v > 1 and then takes the lower bound.
f32 clamp01(f32 v) { return v > 1.0f ? 1.0f : at_least(v, 0.0f); }
// Negated unless above 0, so -0 and NaN flip their sign bit like any other value.
f32 magnitude(f32 v) { return v > 0.0f ? v : -v; }

// Rises from 0 at a to 1 at b and falls back to 0 at c; the smaller side wins. An edge of no
// width, or with a NaN end, counts as 1. For x = 1 and (0, 2, 4), rise is 0.5 and fall 1.5, so the
// result is 0.5.
f32 tent(f32 x, f32 a, f32 b, f32 c)
{
    const f32 rise = (a == b || std::isnan(a) || std::isnan(b)) ? 1.0f : (x - a) / (b - a);
    const f32 fall = (b == c || std::isnan(b) || std::isnan(c)) ? 1.0f : (c - x) / (c - b);
    return fall < rise ? clamp01(fall) : clamp01(rise);
}

struct Truncated {
    bool whole; // x itself is the answer: out of range, NaN or already whole
    f32 t;
};

Truncated truncate(f32 x)
{
    // Converting a float outside the i32 range is undefined, so such values return first; NaN
    // fails both comparisons and leaves here too.
    if (!(x >= -2147483648.0f && x < 2147483648.0f))
        return {true, x};
    const f32 t = f32(i32(x));
    return {t == x, t};
}

f32 ceiling(f32 x)
{
    const Truncated r = truncate(x);
    if (r.whole)
        return x;
    // Truncation already rounds negative values up: -2.3 gives -2, while 2.3 gives 2 and needs the
    // added 1.
    return std::signbit(x) ? r.t : r.t + 1.0f;
}

f32 floor_of(f32 x)
{
    const Truncated r = truncate(x);
    if (r.whole)
        return x;
    // The mirror case of ceiling: -2.3 truncates to -2 and needs one less, -3, while 2.3 is
    // already 2.
    return std::signbit(x) ? r.t - 1.0f : r.t;
}

} // namespace float_expression_detail

namespace fed = float_expression_detail;

u32 float_operator_operands(u32 opcode) { return opcode < FLOAT_OPERATOR_COUNT ? fed::OPERANDS[opcode] : 0; }

void apply_float_operator(u32 opcode, ExpressionStack &stack, u32 *seed)
{
    const u32 n = float_operator_operands(opcode);
    if (n == 0 || stack.size < n)
        return;
    // The operands are the top n entries, the first one pushed at v[0].
    f32 *v = stack.values + (stack.size - n);
    f32 r;
    switch (opcode) {
    case 0: r = v[0] + v[1]; break;
    case 1: r = v[0] - v[1]; break;
    case 2: r = v[0] * v[1]; break;
    case 3: {
        f32 b = v[1];
        // A divisor this close to 0 becomes 1e-13 with its sign kept, so 1 / 0 gives about 1e13
        // instead of infinity. -0 compares equal to 0 and takes the positive one.
        if (b > -1e-13f && b < 1e-13f)
            b = b >= 0.0f ? 1e-13f : -1e-13f;
        r = v[0] / b;
        break;
    }
    case 4: r = -v[0]; break;
    case 6: r = std::sin(v[0]); break;
    case 7: r = std::cos(v[0]); break;
    case 8: r = std::fabs(v[0]); break;
    case 9: {
        const f32 d = fed::magnitude(v[0] - v[1]);
        r = d > 1.0f ? 0.0f : 1.0f - fed::at_least(d, 0.0f);
        break;
    }
    case 10:
        r = (1.0f - fed::clamp01(fed::magnitude(v[2] - v[3]))) * (1.0f - fed::clamp01(fed::magnitude(v[0] - v[1])));
        break;
    case 11: r = fed::tent(v[0], v[1], v[2], v[3]); break;
    case 12: r = fed::tent(v[0], v[1], v[2], v[3]) * fed::tent(v[4], v[5], v[6], v[7]); break;
    case 13:
        *seed = *seed * 1664525u + 1013904223u;
        r = (f32(*seed) * 0x1p-32f) * (v[1] - v[0]) + v[0];
        break;
    case 14: r = std::acos(v[0]); break;
    case 15: r = std::asin(v[0]); break;
    case 16: r = std::atan2(v[0], v[1]); break;
    case 17: r = fed::ceiling(v[0]); break;
    // Clamps v[0] to the range v[1] to v[2]; NaN becomes v[1].
    case 18: r = v[0] > v[2] ? v[2] : fed::at_least(v[0], v[1]); break;
    case 19: r = fed::floor_of(v[0]); break;
    case 20: r = v[0] - fed::floor_of(v[0]); break;
    case 21: r = (1.0f - v[2]) * v[0] + v[2] * v[1]; break;
    case 22: r = v[0] < v[1] ? v[0] : v[1]; break;
    case 23: r = v[0] > v[1] ? v[0] : v[1]; break;
    case 24:
    case 30: r = std::fmod(v[0], v[1]); break;
    case 25: r = std::sqrt(v[0]); break;
    case 26: r = v[0] * v[0]; break;
    case 27: r = std::tan(v[0]); break;
    case 28: r = v[0] * 0.017453292f; break;
    case 29: r = v[0] * 57.295776f; break;
    default: return;
    }
    v[0] = r;
    // n operands leave and one result stays, so a one-operand operator keeps the size.
    stack.size -= n - 1;
}

bool evaluate_float_expression(const u32 *code, const f32 *variables, ExpressionStack &stack, u32 *seed)
{
    for (;;) {
        const u32 word = *code++;
        const u32 kind = word & FLOAT_EXPRESSION_KIND_MASK;
        if (kind == FLOAT_EXPRESSION_OPERATOR) {
            apply_float_operator(word & FLOAT_EXPRESSION_OPERAND_MASK, stack, seed);
            continue;
        }
        if (kind == FLOAT_EXPRESSION_END)
            return true;
        // Only pushes test the capacity, because an operator never makes the stack larger.
        if (stack.size == stack.capacity)
            return false;
        // The three tagged kinds occupy bit patterns of infinity and NaN, so every finite constant
        // reaches this point as itself.
        stack.values[stack.size++] = kind == FLOAT_EXPRESSION_VARIABLE
                                         ? variables[word & FLOAT_EXPRESSION_OPERAND_MASK]
                                         : fed::bits_to_f32(word);
    }
}

bool check_float_expression(const u32 *code, u32 word_count, u32 variable_count, u32 *out_depth,
                            const char **out_error)
{
    u32 depth = 0, deepest = 0;
    for (u32 i = 0; i < word_count; ++i) {
        const u32 word = code[i];
        const u32 kind = word & FLOAT_EXPRESSION_KIND_MASK;
        if (kind == FLOAT_EXPRESSION_END) {
            *out_depth = deepest;
            return true;
        }
        if (kind == FLOAT_EXPRESSION_OPERATOR) {
            const u32 n = float_operator_operands(word & FLOAT_EXPRESSION_OPERAND_MASK);
            if (depth < n) {
                *out_error = "an operator has too few operands";
                return false;
            }
            // Opcodes without operands change nothing when run, so the depth stays; n - 1 would
            // wrap for them.
            if (n)
                depth -= n - 1;
            continue;
        }
        if (kind == FLOAT_EXPRESSION_VARIABLE && (word & FLOAT_EXPRESSION_OPERAND_MASK) >= variable_count) {
            *out_error = "an expression names a variable the machine does not have";
            return false;
        }
        // Two pushes and an addition take the depth through 1, 2 and 1, so deepest ends at 2, the
        // capacity the expression needs.
        deepest = ++depth > deepest ? depth : deepest;
    }
    *out_error = "an expression has no end word";
    return false;
}

} // namespace ironfern
