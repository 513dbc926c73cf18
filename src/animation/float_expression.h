// The stack machine of float expressions: blend weights, playback speeds and transition guards of animation state
// machines, and the flow math-expression node. Code is a run of u32 words classified by their top 12 bits:
// 0x7f800000 applies operator (word & 0xfffff), 0x7f900000 pushes variable (word & 0xfffff), 0x7fa00000 ends the
// expression, and every other word is an f32 constant pushed as is. The machine allocates nothing and reports
// nothing; the caller owns the stack storage, the variables and the random seed. Code from game data is checked
// once where it is loaded (check_float_expression), after which evaluation trusts it.
//   f32 storage[32];  ExpressionStack stack{storage, 0, 32};  evaluate_float_expression(code, vars, stack, &seed);
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 FLOAT_EXPRESSION_KIND_MASK = 0xfff00000u;
inline constexpr u32 FLOAT_EXPRESSION_OPERAND_MASK = 0x000fffffu;
inline constexpr u32 FLOAT_EXPRESSION_OPERATOR = 0x7f800000u;
inline constexpr u32 FLOAT_EXPRESSION_VARIABLE = 0x7f900000u;
inline constexpr u32 FLOAT_EXPRESSION_END = 0x7fa00000u;
// Operators 0..30 exist; larger opcodes (and 5) do nothing.
inline constexpr u32 FLOAT_OPERATOR_COUNT = 31;

struct ExpressionStack {
    f32 *values;
    u32 size;
    u32 capacity;
};

// Runs code from its first word to its end word. False when a push finds the stack full; what was pushed before
// stays. The result is values[0]. The caller sets size (normally 0) first.
bool evaluate_float_expression(const u32 *code, const f32 *variables, ExpressionStack &stack, u32 *seed);
// Pops the operator's operands and pushes its result where the first operand was. An operator short of operands
// leaves the stack as it is.
void apply_float_operator(u32 opcode, ExpressionStack &stack, u32 *seed);
// Operands an operator pops (0 for the ones that do nothing).
u32 float_operator_operands(u32 opcode);

// Checks the expression starting at code[0] of word_count words: an end word inside them, variable indices below
// variable_count, no operator short of operands, and a depth the stack never exceeds; the depth goes to
// *out_depth. False with a static reason in *out_error.
bool check_float_expression(const u32 *code, u32 word_count, u32 variable_count, u32 *out_depth,
                            const char **out_error);

} // namespace ironfern
