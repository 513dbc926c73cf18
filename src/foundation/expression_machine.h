// The stack machine that evaluates compiled condition expressions (format in expression_bytecode.h). It knows no
// functions: each call asks the host's resolver for the intrinsic by its name id. It keeps no state and allocates
// nothing; the caller owns the blob (read only) and the value stack, so any number of threads may evaluate one blob.
// Failures are statuses, never logged: stack full {1, 0}, unknown intrinsic {3, id}, version {4, version}.
// Blobs come from game data: check each once when it is loaded (validate_expression_blob). evaluate still refuses
// what would read or write outside the blob's declared extent or the stack, answering {5, instruction} instead.
//   u32 stack[32];  ExpressionResult r = evaluate(blob, stack, sizeof stack, resolve, &tables);
#pragma once

#include "foundation/expression_bytecode.h"

namespace ironfern {

// Runs the blob with a stack of stack_size / 4 values (callers pass 128 bytes). The blob must hold at least
// expression_size(blob) readable bytes.
ExpressionResult evaluate(const void *blob, u32 *stack, u32 stack_size, IntrinsicResolver resolver, void *user_data);

// Checks a blob of size readable bytes once, typically right after loading it: header and size, pool indices,
// jumps (forward only, within the code), and the stack depth along every path. {0, 0} when sound, else
// {EXPRESSION_VERSION_MISMATCH, version} or {EXPRESSION_MALFORMED, instruction index or NOT_FOUND}. A blob that
// passes never makes evaluate answer EXPRESSION_MALFORMED. Uses scratch memory of the calling thread.
ExpressionResult validate_expression_blob(const void *blob, u32 size);

// 8 + 4 x pool count + 2 x code length, from the header.
u32 expression_size(const void *blob);
u16 expression_version(const void *blob);

struct ExpressionConstant {
    bool found;
    u32 value;
};
// The value of a blob that only pushes a constant (code "push v, end"); found is false otherwise.
ExpressionConstant expression_constant(const void *blob);

// The name the render configuration and shader code call the machine by.
struct ExpressionMachine {
    static ExpressionResult run(const void *blob, u32 *stack, u32 stack_size, IntrinsicResolver resolver,
                                void *user_data)
    {
        return evaluate(blob, stack, stack_size, resolver, user_data);
    }
};

} // namespace ironfern
