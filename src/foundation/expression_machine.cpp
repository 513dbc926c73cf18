/*
 * Runs and checks compiled conditions stored as a header, a pool of u32 constants and a run of
 * 16-bit instructions. The evaluator walks the code with an index and a stack depth, taking each
 * operand from the instruction itself or from the pool, and answers with the value on top of the
 * stack. The validator walks the same code once without running it, tracking only how deep the
 * stack would be. Both derive the position of the code from the pool count, so they agree on the
 * layout. The validator is meant to run first, on load, because the evaluator is never told how
 * many bytes are readable.
 */
#include "foundation/expression_machine.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/unaligned_read.h"

#include <cstring>

namespace ironfern {

namespace expression_machine_detail {

// Blobs sit wherever their owner stored them (several blobs share one byte array), so every word is read with
// read_u16 and read_u32, never through a typed pointer.
struct Header {
    u16 version;
    u16 code_length;
    u16 code_offset;
    u16 pool_count;
};

inline Header read_header(const u8 *blob)
{
    return {read_u16(blob), read_u16(blob + 2), read_u16(blob + 4), read_u16(blob + 6)};
}

// The pool lies between header and code, so its count fixes where the code begins: with 2
// constants the code starts at 8 + 8 = 16.
inline u32 code_start(const Header &h) { return EXPRESSION_HEADER_SIZE + 4u * h.pool_count; }

inline ExpressionResult malformed(u32 where) { return {EXPRESSION_MALFORMED, where}; }

} // namespace expression_machine_detail

u16 expression_version(const void *blob)
{
    return read_u16(static_cast<const u8 *>(blob));
}

// Trusts the header's counts, so the 8 header bytes must be readable. With 2 constants and 5
// instructions the answer is 16 + 10 = 26.
u32 expression_size(const void *blob)
{
    using namespace expression_machine_detail;
    Header h = read_header(static_cast<const u8 *>(blob));
    return code_start(h) + 2u * h.code_length;
}

ExpressionConstant expression_constant(const void *blob)
{
    using namespace expression_machine_detail;
    const u8 *bytes = static_cast<const u8 *>(blob);
    Header h = read_header(bytes);
    if (h.code_length != 2)
        return {false, 0};
    u16 first = read_u16(bytes + code_start(h));
    if ((first & EXPRESSION_OPCODE_MASK) != EXPRESSION_OP_PUSH)
        return {false, 0};
    u32 field = first & EXPRESSION_OPERAND_MASK;
    if (first & EXPRESSION_IMMEDIATE)
        return {true, field};
    if (field >= h.pool_count)
        return {false, 0};
    return {true, read_u32(bytes + EXPRESSION_HEADER_SIZE + 4u * field)};
}

ExpressionResult evaluate(const void *blob, u32 *stack, u32 stack_size, IntrinsicResolver resolver, void *user_data)
{
    using namespace expression_machine_detail;
    const u8 *bytes = static_cast<const u8 *>(blob);
    Header h = read_header(bytes);
    if (h.version != EXPRESSION_VERSION)
        return {EXPRESSION_VERSION_MISMATCH, h.version};
    const u8 *pool = bytes + EXPRESSION_HEADER_SIZE;
    const u8 *code = bytes + code_start(h);
    // Rounds down, so a trailing partial slot is never used: 130 bytes still give 32 values.
    const u32 capacity = stack_size / 4;
    const u32 length = h.code_length;
    u32 sp = 0;
    u32 pc = 0;

    // Compiled blobs never fail the sp and operand checks below; they keep hand-made or damaged data from reading
    // or writing outside the blob and the stack, and forward-only jumps keep every evaluation finite.
    while (pc < length) {
        const u16 instruction = read_u16(code + 2u * pc);
        const u16 opcode = instruction & EXPRESSION_OPCODE_MASK;
        const u32 field = instruction & EXPRESSION_OPERAND_MASK;
        // Yields the field itself when the immediate flag is set, otherwise the pool word it
        // indexes. False means the index lies past the pool, and out_value is then left untouched.
        auto operand = [&](u32 &out_value) {
            if (instruction & EXPRESSION_IMMEDIATE) {
                out_value = field;
                return true;
            }
            if (field >= h.pool_count)
                return false;
            out_value = read_u32(pool + 4u * field);
            return true;
        };
        u32 value = 0;
        switch (opcode) {
        case EXPRESSION_OP_CALL: {
            if (sp == capacity)
                return {EXPRESSION_STACK_FULL, 0};
            // The id sits on top with the arguments below it. Testing sp == 0 first keeps sp - 1
            // from wrapping, and comparing against sp - 1 avoids value + 1, which could overflow
            // for a huge pool constant.
            if (!operand(value) || sp == 0 || sp - 1 < value)
                return malformed(pc);
            sp -= 1;
            const u32 id = stack[sp];
            ResolvedIntrinsic intrinsic = resolver ? resolver(id, user_data) : ResolvedIntrinsic{nullptr, nullptr};
            if (!intrinsic.function)
                return {EXPRESSION_UNKNOWN_INTRINSIC, id};
            sp -= value;
            // The arguments are passed in place, first pushed first, and the result overwrites the
            // lowest slot. With a, b, id on the stack and value 2, sp goes 3, 2, 0, the function
            // sees a and b, and sp ends at 1.
            stack[sp] = intrinsic.function(stack + sp, value, intrinsic.context);
            sp += 1;
            break;
        }
        case EXPRESSION_OP_PUSH:
            if (sp == capacity)
                return {EXPRESSION_STACK_FULL, 0};
            if (!operand(value))
                return malformed(pc);
            stack[sp++] = value;
            break;
        case EXPRESSION_OP_OPERATOR:
            if (sp == capacity)
                return {EXPRESSION_STACK_FULL, 0};
            if (!operand(value))
                return malformed(pc);
            if (value == EXPRESSION_NOT) {
                if (sp == 0)
                    return malformed(pc);
                stack[sp - 1] = stack[sp - 1] == 0;
            } else {
                if (sp < 2)
                    return malformed(pc);
                // The left side was pushed first, so it is the deeper slot; the result replaces
                // it.
                stack[sp - 2] = expression_compare(value, stack[sp - 2], stack[sp - 1]);
                sp -= 1;
            }
            break;
        case EXPRESSION_OP_JUMP_IF_ZERO:
        case EXPRESSION_OP_JUMP_IF_NOT_ZERO: {
            // A target equal to length is allowed: it leaves the loop and returns the top value.
            if (!operand(value) || sp == 0 || value <= pc || value > length)
                return malformed(pc);
            const bool zero = stack[sp - 1] == 0;
            // The tested value is not popped, whether or not the jump is taken, so a skipped
            // right-hand side leaves the left value as the result.
            if (zero == (opcode == EXPRESSION_OP_JUMP_IF_ZERO)) {
                pc = value;
                continue;
            }
            break;
        }
        case EXPRESSION_OP_END:
            if (sp == 0)
                return malformed(pc);
            return {EXPRESSION_OK, stack[sp - 1]};
        default:
            break;
        }
        pc += 1;
    }
    // Code may also finish by running past its last instruction, provided a value is left.
    if (sp == 0)
        return malformed(pc);
    return {EXPRESSION_OK, stack[sp - 1]};
}

ExpressionResult validate_expression_blob(const void *blob, u32 size)
{
    using namespace expression_machine_detail;
    const u8 *bytes = static_cast<const u8 *>(blob);
    if (!blob || size < EXPRESSION_HEADER_SIZE)
        return malformed(NOT_FOUND);
    Header h = read_header(bytes);
    if (h.version != EXPRESSION_VERSION)
        return {EXPRESSION_VERSION_MISMATCH, h.version};
    // The evaluator computes the code position and ignores the stored offset, so a blob where the
    // two differ is refused.
    if (h.code_offset != code_start(h) || size < expression_size(blob))
        return malformed(NOT_FOUND);
    const u32 length = h.code_length;
    if (length == 0)
        return malformed(0);

    // Stack depth on entry to each instruction (and past the last one), -1 while no path has reached it. Jumps
    // only go forward, so one pass in code order sees every path into an instruction before the instruction.
    TempAllocator2048 temp;
    MemoryBlock block = temp.allocate(4ull * (length + 1), 4);
    if (!block.pointer) {
        log_error("Expression", "No scratch memory to check a compiled expression");
        return malformed(NOT_FOUND);
    }
    i32 *depth = static_cast<i32 *>(block.pointer);
    for (u32 i = 0; i <= length; ++i)
        depth[i] = -1;
    depth[0] = 0;
    // The first path to arrive records its depth and later ones must match it. If a jump reaches
    // instruction 6 with depth 1 and the fall-through arrives with 2, the blob is refused.
    auto reach = [depth](u32 target, i32 d) {
        if (depth[target] < 0)
            depth[target] = d;
        return depth[target] == d;
    };

    const u8 *code = bytes + code_start(h);
    for (u32 pc = 0; pc < length; ++pc) {
        const i32 d = depth[pc];
        // No path leads here, so evaluation cannot either, and the instruction goes unchecked.
        if (d < 0)
            continue;
        const u16 instruction = read_u16(code + 2u * pc);
        const u16 opcode = instruction & EXPRESSION_OPCODE_MASK;
        const u32 field = instruction & EXPRESSION_OPERAND_MASK;
        u32 value = field;
        // For these opcodes the field is not read as an operand, so its bits must not be tested as
        // a pool index.
        const bool uses_operand = opcode != EXPRESSION_OP_END && opcode != 0xc000 && opcode != 0xe000;
        if (uses_operand && !(instruction & EXPRESSION_IMMEDIATE)) {
            if (field >= h.pool_count)
                return malformed(pc);
            value = read_u32(bytes + EXPRESSION_HEADER_SIZE + 4u * field);
        }
        i32 next = d;
        switch (opcode) {
        case EXPRESSION_OP_CALL:
            if (d < 1 || u32(d - 1) < value)
                return malformed(pc);
            // Removes the id and the arguments and adds one result: depth 3 with 2 arguments
            // becomes 1.
            next = d - i32(value);
            break;
        case EXPRESSION_OP_PUSH: next = d + 1; break;
        case EXPRESSION_OP_OPERATOR:
            if (d < (value == EXPRESSION_NOT ? 1 : 2))
                return malformed(pc);
            next = value == EXPRESSION_NOT ? d : d - 1;
            break;
        case EXPRESSION_OP_JUMP_IF_ZERO:
        case EXPRESSION_OP_JUMP_IF_NOT_ZERO:
            // The depth at the target equals the depth here because the jump pops nothing; the
            // fall-through path is recorded below with the same depth.
            if (d < 1 || value <= pc || value > length || !reach(value, d))
                return malformed(pc);
            break;
        case EXPRESSION_OP_END:
            if (d < 1)
                return malformed(pc);
            continue; // nothing follows an end on this path
        default: break;
        }
        if (!reach(pc + 1, next))
            return malformed(pc + 1);
    }
    // Still -1 means every path stops at an end instruction, which is fine; 0 means a path runs
    // off the code with no value to return.
    if (depth[length] == 0)
        return malformed(length);
    return {EXPRESSION_OK, 0};
}

} // namespace ironfern
