// Writes the static block of a math-expression flow node from its programs in postfix text: each statement names
// the register it stores to and an expression such as "a b * 1 +". Words of an expression are numbers (pushed as
// constants), registers (out1, out2, a, b, c, d, v0 to v4, the last ones up to the node's variable count) and
// operators: + - * / neg nop sin cos abs near near2 tent tent2 random acos asin atan2 ceil clamp floor fraction
// lerp min max fmod sqrt square tan radians degrees, numbered 0 to 29 as the float expression machine numbers
// them. A statement may store to out1, out2 and the variables. The text is checked: every operator has its
// operands, the stack never holds more than 32 values and one value is left. Plain functions, any thread.
//   MathExpressionDesc d;  d.function = {{"out1", "a b * 1 +"}};  write_math_expression_block(d, 80, bytes, why);
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

struct MathExpressionStatementDesc {
    std::string to;
    std::string code;
};

struct MathExpressionDesc {
    u32 variables = 0;
    std::vector<MathExpressionStatementDesc> initialize, function;
};

// The program's words (its statements, then the closing 0); false with the reason in error.
bool compile_math_expression_program(const std::vector<MathExpressionStatementDesc> &statements, u32 variables,
                                     std::vector<u32> &out, std::string &error);

// The node's static block {state offset, variable count, initialise length, initialise program, function
// program}; false with the reason in error.
bool write_math_expression_block(const MathExpressionDesc &desc, u32 state_offset, std::vector<u8> &out,
                                 std::string &error);

} // namespace ironfern::test
