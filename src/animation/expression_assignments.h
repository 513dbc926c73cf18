// Assignment lists over the float expression machine: records {u32 n (0 ends the list), u32 target, n expression
// words}, each evaluated on a fresh 32-entry stack with a random state of 0 (so random operators repeat on every
// run) and stored in variables[target], then through outputs[target]. The flow math-expression node keeps its
// outputs and persistent values this way, and particle code may do the same. The list, the targets and the
// variable indices are trusted: callers check lists from data where they load them. Any thread, on the caller's
// arrays; nothing allocates.
//   f32 *outputs[12] = {...};  if (!run_expression_assignments(list, registers, outputs)) report();
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 EXPRESSION_ASSIGNMENT_STACK = 32;

// True when every record ran and stored its result. False at the first record whose expression overflows the
// stack, leaves it empty (no result to store), or targets a variable without an output pointer (the variable
// itself is set first); the records before it keep their effect. Stores through outputs need no alignment.
bool run_expression_assignments(const u32 *list, f32 *variables, f32 *const *outputs);

} // namespace ironfern
