// Compiles the text of a condition, such as `render_setting(ssao) && !render_cap(low_end)`, into an expression
// blob for the machine (expression_machine.h). Values are u32: decimal numbers (optional leading '-', optional
// exponent e0 to e9), true, false, and names, which become their IdString32 (a name that begins with "true" or
// "false" is that constant); calls of intrinsics take up to 8 arguments; operators are ! < > <= >= == != && ||.
// Stateless and callable from any thread; temporaries live in the calling thread's scratch memory. A resolver may
// be given: calls whose arguments are all constants are then evaluated at compile time, on the compiling thread.
// Failure is status 2 with one formatted message (valid until the message ring comes round) and nothing appended.
#pragma once

#include "foundation/expression_bytecode.h"

namespace ironfern {

template <class T> class Array;

// Status EXPRESSION_OK with a null message, or EXPRESSION_COMPILE_ERROR with the message.
struct ExpressionCompileResult {
    i32 status;
    const char *message;
};

// Appends the blob to out, which may already hold other blobs. Blobs are not padded: a blob appended after one
// whose size is not a multiple of 4 is read correctly by the machine all the same.
ExpressionCompileResult compile(Array<u8> &out, const char *text, IntrinsicResolver resolver, void *user_data);
ExpressionCompileResult compile(Array<u8> &out, const char *text);

// Lexical and syntax check only; formats no message.
bool validate_expression(const char *text);

} // namespace ironfern
