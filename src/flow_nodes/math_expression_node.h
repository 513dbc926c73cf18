// The math-expression node: compiled formulas over four float inputs (slots 0-3), two float outputs (slots 4 and 5,
// which must be connected) and up to five float variables that persist in the instance data. Its static block
// holds, as u32 words: the byte offset of its state block in the instance data, the variable count n, the length L
// in words of the initialise program, the initialise program, then the function program (a first word of 0: none).
// A program is an assignment list (animation/expression_assignments.h) over twelve registers: the current outputs
// (0, 1), the inputs (2-5, not assignable) and the variables (6 onwards). The initialise program runs on the first
// evaluation and whenever input event 0 arrives; the function program on every pull. Failures log under "Flow".
//
// The state block, 72 + 8n bytes: u32 initialised flag, f32 variables[n] (at most 5), then one pointer per
// register: the two output slots, the static block the table was built for where register 2's entry would be (the
// entries of registers 2-5 are never written through), two nulls, and the variables' addresses. The node counts
// itself initialised only while the flag is set and the table names its own output slot and static block, so
// instance data that comes initialised from a resource, or a state block that another node shares, makes the node
// check its programs and initialise again instead of running programs it never checked. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 MATH_EXPRESSION = 0x5a263391u;
inline constexpr u32 MATH_EXPRESSION_MAX_VARIABLES = 5;

// Bytes of the state block of a node with n variables.
constexpr u32 math_expression_state_size(u32 variables)
{
    return 72 + 8 * variables;
}

void install_math_expression_node();

} // namespace ironfern
