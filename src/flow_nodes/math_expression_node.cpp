/*
 * Runs the two float programs held in a flow node's static block, one to initialise and one to
 * compute. Each call passes inspect, which checks the block and locates the node's state in the
 * instance data; the longer walk over both programs is made only when the node initialises.
 * Programs work on registers that fill loads from the slots and the state, and results go straight
 * back through pointers. The initialising program runs on first use, on input event 0 or when
 * recorded addresses no longer match; the computing one runs on a pull.
 */
#include "flow_nodes/math_expression_node.h"

#include "animation/expression_assignments.h"
#include "animation/float_expression.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_node_routines.h"
#include "foundation/log.h"

#include <cstdint>
#include <cstring>

namespace ironfern {
namespace math_expression_node_detail {

// Must cover the fixed registers plus the most variables inspect admits: 6 + 5 = 11 fits.
constexpr u32 REGISTERS = 12;
// Outputs and inputs come before the variables.
constexpr u32 FIXED_REGISTERS = 6;
// State layout in bytes: a flag at 0, the variables from 4, the pointer table from 24. Five
// variables end at 4 + 5 * 4 = 24, just where the table starts.
constexpr u32 VARIABLES_AT = 4;
constexpr u32 POINTERS_AT = 24;
// State offset, variable count and length of the first program, in that order.
constexpr u32 HEADER_WORDS = 3;

struct Node {
    const u32 *words;
    u32 word_count;
    u32 variables;
    u32 init_length;
    u8 *state;
    void *outputs[2];
};

// The checks that hold for every call, cheap enough to make on each; null when the node may run.
const char *inspect(const FlowInstance *instance, void **slots, u32 count, const FlowNodeContext *context, Node &out)
{
    // The entry after the last slot holds the static block.
    const u8 *block = static_cast<const u8 *>(slots[count]);
    const u32 size = flow_static_size(slots, count, context);
    if (count < 6 || !slots[4] || !slots[5])
        return "an output is unconnected";
    // Has to come before the header words are read below.
    if (size < 4 * HEADER_WORDS)
        return "its static block is too short";
    if (reinterpret_cast<std::uintptr_t>(block) % 4 != 0)
        return "its static block is not aligned to 4 bytes";
    out.words = reinterpret_cast<const u32 *>(block);
    out.word_count = size / 4;
    out.variables = out.words[1];
    out.init_length = out.words[2];
    if (out.variables > MATH_EXPRESSION_MAX_VARIABLES)
        return "it has more than 5 variables";
    const u32 offset = out.words[0];
    const u32 template_size = instance->resource->instance_template_size();
    // Added in 64 bits so that a huge offset cannot wrap: 0xfffffff0 + 32 would be 16 in 32 bits
    // and pass.
    if (offset < FlowResource::PARENT_LINK_SIZE ||
        u64(offset) + math_expression_state_size(out.variables) > template_size)
        return "its state block lies outside the instance data";
    out.state = instance->instance_data + offset;
    out.outputs[0] = slots[4];
    out.outputs[1] = slots[5];
    return nullptr;
}

// Walks the program at word `at` within the block: every statement inside it, with a target register that exists
// and an expression that ends inside its own words and reads only registers that exist.
const char *check_program(const Node &node, u32 at)
{
    const u32 registers = FIXED_REGISTERS + node.variables;
    for (;;) {
        if (at >= node.word_count)
            return "a program has no end word inside the static block";
        const u32 length = node.words[at];
        if (length == 0)
            return nullptr;
        // A statement is a length, a target register and then that many expression words. At word
        // 3 with length 2 it covers words 3 to 6 and the next starts at 7. One that ends exactly
        // at the block's end passes here and fails at the top of the next round, for lack of an
        // end word.
        if (u64(at) + 2 + length > node.word_count)
            return "a program has no end word inside the static block";
        if (node.words[at + 1] >= registers)
            return "a statement writes a register the node does not have";
        bool ended = false;
        for (u32 i = at + 2; i < at + 2 + length && !ended; ++i) {
            const u32 word = node.words[i];
            const u32 kind = word & FLOAT_EXPRESSION_KIND_MASK;
            ended = kind == FLOAT_EXPRESSION_END;
            if (kind == FLOAT_EXPRESSION_VARIABLE && (word & FLOAT_EXPRESSION_OPERAND_MASK) >= registers)
                return "an expression reads a register the node does not have";
        }
        if (!ended)
            return "an expression does not end inside its statement";
        at += 2 + length;
    }
}

const char *check_programs(const Node &node)
{
    if (const char *problem = check_program(node, HEADER_WORDS))
        return problem;
    // The second program needs at least its first word inside the block: with a length of 5 it
    // starts at word 8, so the block must have 9 words.
    if (u64(HEADER_WORDS) + node.init_length >= node.word_count)
        return "a program has no end word inside the static block";
    return check_program(node, HEADER_WORDS + node.init_length);
}

void *table_entry(const u8 *state, u32 i)
{
    void *p;
    // Copied bytewise, so an entry need not be aligned for a pointer.
    std::memcpy(&p, state + POINTERS_AT + 8 * i, sizeof p);
    return p;
}

void set_table_entry(u8 *state, u32 i, const void *p)
{
    std::memcpy(state + POINTERS_AT + 8 * i, &p, sizeof p);
}

struct Registers {
    f32 values[REGISTERS];
    f32 *outputs[REGISTERS];
};

// Only the registers the checked programs can name (6 + n) are filled.
void fill(const Node &node, void **slots, Registers &r)
{
    for (u32 i = 0; i < 2; ++i) {
        // Outputs are loaded as well, so a program can read what they held before.
        std::memcpy(&r.values[i], node.outputs[i], 4);
        r.outputs[i] = static_cast<f32 *>(node.outputs[i]);
    }
    for (u32 i = 0; i < 4; ++i) {
        // An unconnected input reads as 0. Input slots 0 to 3 become registers 2 to 5.
        r.values[2 + i] = 0.0f;
        if (slots[i])
            std::memcpy(&r.values[2 + i], slots[i], 4);
        r.outputs[2 + i] = nullptr;
    }
    for (u32 i = 0; i < node.variables; ++i) {
        u8 *variable = node.state + VARIABLES_AT + 4 * i;
        std::memcpy(&r.values[FIXED_REGISTERS + i], variable, 4);
        // Points into the state itself, which is how a variable keeps its value until the next
        // call.
        r.outputs[FIXED_REGISTERS + i] = reinterpret_cast<f32 *>(variable);
    }
}

void math_expression(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Node node;
    if (const char *problem = inspect(instance, slots, count, context, node)) {
        log_error("Flow", format_message("MathExpression node %u refused: %s", u32(context->node), problem));
        return;
    }
    u32 flag;
    std::memcpy(&flag, node.state, 4);
    // The flag alone is not enough: if the state holds addresses other than this call's output and
    // block, the node initialises again.
    const bool initialised =
        flag != 0 && table_entry(node.state, 0) == node.outputs[0] && table_entry(node.state, 2) == node.words;
    Registers registers;
    if (!initialised || context->input_event == 0) {
        if (const char *problem = check_programs(node)) {
            log_error("Flow", format_message("MathExpression node %u refused: %s", u32(context->node), problem));
            return;
        }
        set_table_entry(node.state, 0, node.outputs[0]);
        set_table_entry(node.state, 1, node.outputs[1]);
        set_table_entry(node.state, 2, node.words);
        // Entry 2 holds the block's address, so the unused ones start at 3 and the variables at 6.
        for (u32 i = 3; i < FIXED_REGISTERS; ++i)
            set_table_entry(node.state, i, nullptr);
        for (u32 i = 0; i < node.variables; ++i)
            set_table_entry(node.state, FIXED_REGISTERS + i, node.state + VARIABLES_AT + 4 * i);
        fill(node, slots, registers);
        if (!run_expression_assignments(node.words + HEADER_WORDS, registers.values, registers.outputs)) {
            log_error("Flow", "Failed to execute initialize math expression");
            return;
        }
        // Set after the program succeeded, so a first attempt that fails is made again on the next
        // call.
        const u32 set = 1;
        std::memcpy(node.state, &set, 4);
    }
    if (context->input_event != FLOW_PULLED)
        return;
    const u32 *function = node.words + HEADER_WORDS + node.init_length;
    if (function[0] == 0)
        return;
    // Loaded again because the first program may have changed outputs and variables, and because
    // on an initialised node nothing has filled the registers yet.
    fill(node, slots, registers);
    if (!run_expression_assignments(function, registers.values, registers.outputs))
        log_error("Flow", "Failed to execute function math expression");
}

} // namespace math_expression_node_detail

void install_math_expression_node()
{
    set_flow_node_trigger(MATH_EXPRESSION, math_expression_node_detail::math_expression);
}

} // namespace ironfern
