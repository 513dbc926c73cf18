// The bytecode of condition expressions (render-configuration layers, generators, modifiers, shader candidates):
// blob layout, instruction encoding, operator codes, evaluation statuses and the host's intrinsic resolver.
// A blob is immutable bytes owned by whoever stored it; this header only names the format and is free of state.
//
// Blob (little-endian, read without alignment assumptions):
//   u16 version (0) | u16 code length | u16 code offset = 8 + 4 x pool count | u16 pool count
//   u32 pool[pool count] | u16 code[code length]
// Instruction: bits 15-13 opcode, bit 12 immediate flag, bits 11-0 operand field (the operand itself when
// immediate, else an index into the pool). All values are u32; 0 is false, anything else true.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 EXPRESSION_HEADER_SIZE = 8;
inline constexpr u16 EXPRESSION_VERSION = 0;

inline constexpr u16 EXPRESSION_OPCODE_MASK = 0xe000;
inline constexpr u16 EXPRESSION_IMMEDIATE = 0x1000;
inline constexpr u16 EXPRESSION_OPERAND_MASK = 0x0fff;
// Largest operand an instruction carries itself; larger ones (and pool indices past it) do not fit 12 bits.
inline constexpr u32 EXPRESSION_MAX_IMMEDIATE = 4095;
inline constexpr u32 EXPRESSION_MAX_POOL = 4096;
inline constexpr u32 EXPRESSION_MAX_CODE = 65535;

// Opcodes (already shifted into bits 15-13). 0xc000 and 0xe000 do nothing.
inline constexpr u16 EXPRESSION_OP_CALL = 0x0000;              // operand: argument count; pops the id first
inline constexpr u16 EXPRESSION_OP_PUSH = 0x2000;              // operand: the value
inline constexpr u16 EXPRESSION_OP_OPERATOR = 0x4000;          // operand: an operator code
inline constexpr u16 EXPRESSION_OP_JUMP_IF_ZERO = 0x6000;      // operand: target instruction; the top stays
inline constexpr u16 EXPRESSION_OP_END = 0x8000;               // returns the top
inline constexpr u16 EXPRESSION_OP_JUMP_IF_NOT_ZERO = 0xa000;  // operand: target instruction; the top stays

// Operator codes. Comparisons are unsigned; results are 0 or 1.
inline constexpr u32 EXPRESSION_NOT = 0;
inline constexpr u32 EXPRESSION_LESS = 1;
inline constexpr u32 EXPRESSION_GREATER = 2;
inline constexpr u32 EXPRESSION_LESS_EQUAL = 3;
inline constexpr u32 EXPRESSION_GREATER_EQUAL = 4;
inline constexpr u32 EXPRESSION_EQUAL = 5;
inline constexpr u32 EXPRESSION_NOT_EQUAL = 6;
inline constexpr u32 EXPRESSION_AND = 7;
inline constexpr u32 EXPRESSION_OR = 8;

// Statuses of an evaluation (and of the compiler, which answers 2).
inline constexpr u32 EXPRESSION_OK = 0;
inline constexpr u32 EXPRESSION_STACK_FULL = 1;          // value 0
inline constexpr u32 EXPRESSION_COMPILE_ERROR = 2;
inline constexpr u32 EXPRESSION_UNKNOWN_INTRINSIC = 3;   // value: the intrinsic's id
inline constexpr u32 EXPRESSION_VERSION_MISMATCH = 4;    // value: the version found
// The blob breaks the rules compiled blobs keep (pool index past the pool, a jump that is not forward within the
// code, too few values on the stack, no code); value: the offending instruction's index, or NOT_FOUND when the
// header or the size is at fault.
inline constexpr u32 EXPRESSION_MALFORMED = 5;

// Binary operators of the machine and of the compiler's folding. Unknown codes yield 0.
inline u32 expression_compare(u32 code, u32 a, u32 b)
{
    switch (code) {
    case EXPRESSION_LESS: return a < b;
    case EXPRESSION_GREATER: return a > b;
    case EXPRESSION_LESS_EQUAL: return a <= b;
    case EXPRESSION_GREATER_EQUAL: return a >= b;
    case EXPRESSION_EQUAL: return a == b;
    case EXPRESSION_NOT_EQUAL: return a != b;
    case EXPRESSION_AND: return a != 0 && b != 0;
    case EXPRESSION_OR: return a != 0 || b != 0;
    default: return 0;
    }
}

// An intrinsic the host provides: arguments in evaluation order, their count, the context the resolver gave.
using IntrinsicFunction = u32 (*)(const u32 *arguments, u32 count, void *context);

// What the resolver answers for an id; function is null when the id names no intrinsic.
struct ResolvedIntrinsic {
    IntrinsicFunction function;
    void *context;
};

// Maps an intrinsic's name id (IdString32 of its name) to its function; user_data is passed through unchanged.
using IntrinsicResolver = ResolvedIntrinsic (*)(u32 id, void *user_data);

// {status, value}: status 0 gives the value of the expression; see the statuses above for the others. The layout
// matches a u64 whose low half is the status and high half the value, the form some callers keep it in.
struct ExpressionResult {
    u32 status;
    u32 value;
};

} // namespace ironfern
