#include "flow_nodes/flow_control_nodes.h"

#include "flow/flow_node_routines.h"
#include "flow/flow_value.h"
#include "foundation/global_random_state.h"
#include "foundation/log.h"
#include "scene/unit_manager.h"

namespace ironfern {
namespace flow_control_nodes_detail {

namespace types = flow_control_node_types;

// The node's output event list k: its references and their count (none when the lists end before it). Lists are
// walked inside the checked resource, as the runtime fires them.
struct OutputList {
    const u8 *references = nullptr;
    u32 count = 0;
};

OutputList output_list(const FlowInstance &instance, const FlowNodeContext *context, u32 k)
{
    if (!instance.resource || !context || !context->output_events)
        return {};
    const u8 *begin = instance.resource->bytes(), *end = begin + instance.resource->checked_size();
    const u8 *list = context->output_events;
    if (list < begin || list > end)
        return {};
    for (u32 i = 0;; ++i) {
        if (end - list < 4)
            return {};
        const u32 count = flow_read_u32(list);
        if (u64(end - list - 4) / 4 < count)
            return {};
        if (i == k)
            return {list + 4, count};
        list += 4 + 4ull * count;
    }
}

u32 output_targets(const FlowInstance &instance, const FlowNodeContext *context, u32 k)
{
    return output_list(instance, context, k).count;
}

// Fires a list found once, as firing its output event does each time.
void fire_list(FlowInstance *instance, const OutputList &list)
{
    for (u32 i = 0; i < list.count; ++i)
        instance->evaluate_node(flow_read_u32(list.references + 4 * i));
}

void branch(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const bool condition = count >= 1 && read_flow_slot<u32>(slots[0]) != 0;
    fire_flow_output(instance, context, condition ? 0 : 1, 2);
}

void compare_floats(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 2 || !slots[0] || !slots[1])
        return;
    const f32 a = read_flow_slot<f32>(slots[0]), b = read_flow_slot<f32>(slots[1]);
    if (!(a >= b)) {
        fire_flow_output(instance, context, 0, 5);
        fire_flow_output(instance, context, 1, 5);
    } else if (a == b) {
        for (u32 k : {1u, 2u, 3u})
            fire_flow_output(instance, context, k, 5);
    } else {
        fire_flow_output(instance, context, 3, 5);
        fire_flow_output(instance, context, 4, 5);
    }
}

// One side of a comparison: its type and where its value starts, with the bytes of the instance's own data that
// follow it.
struct ComparedValue {
    u32 type;
    const u8 *at;
    u32 available;
};

// Only values whose known type's size lies inside the flow's own data past its header are compared.
bool compared_value(const FlowInstance &instance, u32 type, u32 offset, ComparedValue &out)
{
    if (type > FLOW_VALUE_ENTITY || offset == FLOW_UNCONNECTED || !instance.resource || !instance.instance_data)
        return false;
    const u32 size = instance.resource->instance_template_size();
    if (offset < FlowResource::PARENT_LINK_SIZE || u64(offset) + flow_value_size(type) > size)
        return false;
    out = {type, instance.instance_data + offset, size - offset};
    return true;
}

// The IdString64 a value stands for: a string's text hashed, an IdString64 value's id, or the hash of the text it
// holds instead, read within the bytes the data has.
u64 id64_within(const ComparedValue &value)
{
    if (value.type == FLOW_VALUE_ID64 && read_flow_slot<u32>(value.at) != 0)
        return read_flow_slot<u64>(value.at + FLOW_STRING_ID_OFFSET);
    char text[FLOW_STRING_CAPACITY] = {};
    const u32 bytes = value.available - 4 < FLOW_STRING_CAPACITY - 1 ? value.available - 4 : FLOW_STRING_CAPACITY - 1;
    std::memcpy(text, value.at + 4, bytes);
    return IdString64(text).id;
}

bool values_equal(const ComparedValue &a, const ComparedValue &b)
{
    const bool a_named = a.type == FLOW_VALUE_STRING || a.type == FLOW_VALUE_ID64;
    const bool b_named = b.type == FLOW_VALUE_STRING || b.type == FLOW_VALUE_ID64;
    if (a.type != b.type && !(a_named && b_named))
        return false;
    if (a.type != b.type || a.type == FLOW_VALUE_ID64)
        return id64_within(a) == id64_within(b);
    switch (a.type) {
    case FLOW_VALUE_UNIT: {
        const UnitHandle ha = read_flow_slot<u32>(a.at), hb = read_flow_slot<u32>(b.at);
        if (ha == hb)
            return true;
        const UnitManager *units = unit_manager();
        return (units ? units->lookup(ha) : nullptr) == (units ? units->lookup(hb) : nullptr);
    }
    case FLOW_VALUE_STRING: {
        char ta[FLOW_STRING_CAPACITY], tb[FLOW_STRING_CAPACITY];
        read_flow_text(a.at, ta);
        read_flow_text(b.at, tb);
        return std::strcmp(ta, tb) == 0;
    }
    default: return std::memcmp(a.at, b.at, flow_value_size(a.type)) == 0;
    }
}

void compare_values(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const u32 size = flow_static_size(slots, count, context);
    const void *block = slots[count];
    ComparedValue a, b;
    if (!compared_value(*instance, read_flow_static<u32>(block, size, 0), read_flow_static<u32>(block, size, 4, ~0u),
                        a) ||
        !compared_value(*instance, read_flow_static<u32>(block, size, 8), read_flow_static<u32>(block, size, 12, ~0u),
                        b))
        return;
    fire_flow_output(instance, context, values_equal(a, b) ? 0 : 1, 2);
}

void float_accumulator(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 3)
        return;
    const f32 value = read_flow_slot<f32>(slots[2]), amount = read_flow_slot<f32>(slots[1]);
    switch (context->input_event) {
    case 0: write_flow_slot<f32>(slots[2], value + amount); break;
    case 1: write_flow_slot<f32>(slots[2], value - amount); break;
    case 2: write_flow_slot<f32>(slots[2], read_flow_slot<f32>(slots[0])); break;
    default: break;
    }
    fire_flow_output(instance, context, 0, 1);
}

// The iterations of a ForLoop from start while the index is not above end, the body's list fired at each. The cap is
// a multiple of 64, so it is looked at only where the spent check is.
static_assert(FLOW_LOOP_CAP % 64 == 0);
template <class Body> inline void run_for_loop(f32 start, f32 end, f32 step, void *index, const Body &body)
{
    // An unconnected index is written to a scratch value, so the loop stores without asking.
    f32 scratch;
    void *const target = index ? index : &scratch;
    f32 current = start;
    u32 runs = 0;
    do {
        std::memcpy(target, &current, sizeof current);
        body();
        // Nothing more the body fires can run in this evaluation: a long body list would only knock on. (Asked
        // every 64 iterations: the answer costs a call.)
        if ((++runs & 63) == 0) [[unlikely]] {
            if (flow_node_runs_spent())
                return;
            if (runs == FLOW_LOOP_CAP) {
                log_error("Flow", format_message("Flow For Loop node exceeded max allowed iterations of %d",
                                                 i32(FLOW_LOOP_CAP)));
                return;
            }
        }
        current += step;
    } while (!(current > end));
}

void for_loop(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const OutputList body = output_list(*instance, context, 0);
    if (count < 4 || (body.count == 0 && output_targets(*instance, context, 1) == 0))
        return;
    const f32 start = read_flow_slot<f32>(slots[0]), end = read_flow_slot<f32>(slots[1]),
              step = read_flow_slot<f32>(slots[2]);
    if (!(start > end)) {
        // A body of one node, the rule, is evaluated without walking its list, and an action node without
        // looking it up again at each index.
        if (body.count == 1) {
            const u32 first = flow_read_u32(body.references);
            FlowRepeatedNode repeated;
            if (repeated.resolve(*instance, first))
                run_for_loop(start, end, step, slots[3], [&] { repeated.run(); });
            else
                run_for_loop(start, end, step, slots[3], [&] { instance->evaluate_node(first); });
        } else {
            run_for_loop(start, end, step, slots[3], [&] { fire_list(instance, body); });
        }
    }
    instance->fire_output_event(context, 1);
}

// Brings the node's inputs up to date again, as evaluating it would, without going deeper on the stack.
void evaluate_inputs(FlowInstance *instance, const FlowNodeContext *context)
{
    if (!instance->resource || context->node >= instance->resource->node_count())
        return;
    const u8 *node = instance->resource->node(context->node);
    if (const u32 inputs = flow_read_u32(node + 4)) {
        const u8 *list = instance->resource->bytes() + inputs;
        const u32 n = flow_read_u32(list);
        for (u32 i = 0; i < n; ++i)
            instance->evaluate_node(flow_read_u32(list + 4 + 4 * i));
    }
}

// Each iteration re-reads the condition after its inputs run again, in a loop rather than by evaluating the node
// anew, so that the stack does not grow with the iterations.
void while_loop(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 2 || !slots[0])
        return;
    const OutputList body = output_list(*instance, context, 0);
    const u32 completed = output_targets(*instance, context, 1);
    if (body.count == 0 && completed == 0)
        return;
    // The count is kept here as well as in its slot, so that an unconnected count slot still ends the loop.
    f32 iterations = read_flow_slot<f32>(slots[1]);
    for (;;) {
        if (read_flow_slot<u32>(slots[0]) == 0) {
            if (body.count != 0 && completed != 0) {
                instance->fire_output_event(context, 1);
                write_flow_slot<f32>(slots[1], 0.0f);
            }
            return;
        }
        iterations += 1.0f;
        write_flow_slot<f32>(slots[1], iterations);
        fire_list(instance, body);
        if (flow_node_runs_spent())
            return;
        // A count from the data that is NaN ends the loop as one past the cap does.
        if (!(iterations <= f32(FLOW_LOOP_CAP))) {
            log_error("Flow", format_message("Flow While Loop node exceeded max allowed iterations of %d",
                                             i32(FLOW_LOOP_CAP)));
            return;
        }
        evaluate_inputs(instance, context);
    }
}

void once(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 1 || read_flow_slot<i32>(slots[0]) != 0)
        return;
    fire_flow_output(instance, context, 0, 1);
    write_flow_slot<i32>(slots[0], read_flow_slot<i32>(slots[0]) + 1);
}

void flip_flop(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 1)
        return;
    const i32 state = read_flow_slot<i32>(slots[0]);
    // A state other than 0 and 1 (from the data) names no output and only flips.
    fire_flow_output(instance, context, u32(state), 2);
    write_flow_slot<i32>(slots[0], i32((u32(state) - 1u) & 1u));
}

constexpr u32 FAN_OUT = 8;

void sequence(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    for (u32 k = 0; k < FAN_OUT; ++k)
        instance->fire_output_event(context, k);
}

void random_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    u32 connected[FAN_OUT], n = 0;
    for (u32 k = 0; k < FAN_OUT; ++k)
        if (output_targets(*instance, context, k) != 0)
            connected[n++] = k;
    if (n == 0)
        return;
    u32 choice = 0;
    if (n >= 2) {
        const f64 u = f64(advance_global_random_state()) * RANDOM_UNIT;
        const i32 last = count >= 1 ? read_flow_slot<i32>(slots[0]) : -1;
        if (last == -1) {
            choice = u32(u * f64(n));
        } else {
            choice = u32(u * f64(n - 1));
            if (choice >= u32(last))
                ++choice;
        }
        if (count >= 1)
            write_flow_slot<i32>(slots[0], i32(choice));
    }
    instance->fire_output_event(context, connected[choice]);
}

void no_op(FlowInstance *, const FlowNodeContext *, void **, u32) {}

} // namespace flow_control_nodes_detail

void register_flow_control_nodes()
{
    namespace d = flow_control_nodes_detail;
    namespace t = flow_control_node_types;
    set_flow_node_trigger(t::BRANCH, d::branch);
    set_flow_node_trigger(t::COMPARE_FLOATS, d::compare_floats);
    set_flow_node_trigger(t::COMPARE_VALUES, d::compare_values);
    set_flow_node_trigger(t::FLOAT_ACCUMULATOR, d::float_accumulator);
    set_flow_node_trigger(t::FOR_LOOP, d::for_loop);
    set_flow_node_trigger(t::WHILE_LOOP, d::while_loop);
    set_flow_node_trigger(t::ONCE, d::once);
    set_flow_node_trigger(t::FLIP_FLOP, d::flip_flop);
    set_flow_node_trigger(t::SEQUENCE, d::sequence);
    set_flow_node_trigger(t::RANDOM_EVENT, d::random_event);
    set_flow_node_trigger(t::NO_OP_A, d::no_op);
    set_flow_node_trigger(t::NO_OP_B, d::no_op);
    d::register_flow_text_nodes();
    d::register_flow_timed_nodes();
}

void unregister_flow_control_nodes() {}

} // namespace ironfern
