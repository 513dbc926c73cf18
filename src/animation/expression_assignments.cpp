/*
 * Runs assignment records in order over one set of variables, so a later expression reads what
 * earlier records stored.
 */
#include "animation/expression_assignments.h"

#include "animation/float_expression.h"

#include <cstring>

namespace ironfern {

bool run_expression_assignments(const u32 *list, f32 *variables, f32 *const *outputs)
{
    f32 storage[EXPRESSION_ASSIGNMENT_STACK];
    // Two header words and n expression words: a record with n = 3 is 5 words long.
    for (const u32 *record = list; record[0] != 0; record += 2 + record[0]) {
        ExpressionStack stack{storage, 0, EXPRESSION_ASSIGNMENT_STACK};
        u32 seed = 0;
        if (!evaluate_float_expression(record + 2, variables, stack, &seed) || stack.size == 0)
            return false;
        // The bottom entry is the result, even when the expression leaves several.
        const f32 result = storage[0];
        const u32 target = record[1];
        variables[target] = result;
        if (!outputs[target])
            return false;
        std::memcpy(outputs[target], &result, sizeof result);
    }
    return true;
}

} // namespace ironfern
