// A running flow as a value {compiled flow, its instance data, the owner's context, the unit (with its handle, for
// script values) or null, the entity, and the sub-flow whose output event is being delivered}, built on the stack
// by whoever runs a flow and copied into records that call a node back later; it owns nothing.
// Evaluation allocates nothing and runs synchronously, depth first, on the caller's stack: a node's inputs are
// pulled before it runs, events run their targets before the firing node resumes. Event chains nested deeper than
// FLOW_MAX_NESTING, and pulls deeper than FLOW_MAX_PULL_NESTING, are cut there, so an event cycle ends; and one
// outermost evaluation runs at most FLOW_MAX_NODE_RUNS nodes, so a cycle that fans out (legal in compiled data, and
// exponential within the depth) ends too. The first cut of an outermost evaluation is logged under "Flow". Every operation on an instance
// without a resource does nothing. The resource must have passed validate_flow_resource.
// Main thread only: the nesting count and the current callback context are plain globals.
#pragma once

#include "flow/flow_callback_context.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "scene/unit_handle.h"

namespace ironfern {

class Unit;

inline constexpr u32 FLOW_MAX_NESTING = 256;
// Data pulls through input lists nest apart from events (the compiled data has no cycles through input lists).
inline constexpr u32 FLOW_MAX_PULL_NESTING = 4096;
// Nodes one outermost event or pull may run, counted over everything it sets off.
inline constexpr u32 FLOW_MAX_NODE_RUNS = 65536;
// A set-variable callback is not told its node's slot count: this many first entries of its slots are null past the
// node's slots (past them, stack contents). The entry right after the node's slots is its static block, which lies
// outside the instance data.
inline constexpr u32 FLOW_SET_VARIABLE_SLOTS = 8;

// The record inside the static block of a node that drives another flow: counts and resource offsets of its input
// event ids, output event ports, push entries and pull entries ({u32 output id, u32 data offset, u32 size}).
struct FlowSubflowInterface {
    u32 input_event_count;
    u32 input_events;
    u32 output_event_count;
    u32 output_events;
    u32 push_count;
    u32 pushes;
    u32 pull_count;
    u32 pulls;
};
static_assert(sizeof(FlowSubflowInterface) == 32);

struct FlowInstance {
    const FlowResource *resource = nullptr;
    u8 *instance_data = nullptr;
    FlowCallbackContext *context = nullptr;
    Unit *unit = nullptr;
    // The handle of unit (0 without one), so a script value can be made without reaching into the unit.
    UnitHandle unit_handle = NO_UNIT_HANDLE;
    u32 entity = 0;
    const FlowResource *source_resource = nullptr;
    u8 *source_data = nullptr;

    // Owner-facing.
    // Pulls the node's inputs depth first, then runs its trigger with the reference's input event.
    void evaluate_node(u32 reference);
    // The named output's value (its owning node evaluated first, when it has one) and type; null and 0 for an id
    // no output carries.
    u8 *get_output(u32 id, u32 *out_type = nullptr);
    // The event callback of every node registered under the external id, in table order.
    void trigger_event(u32 id);
    // The set-variable callback of every node registered under the external id.
    void set_variable(u32 id, u32 type, const void *value);
    // An engine event with its subject: set_variable(id, type, value), then trigger_event(id), finding the nodes
    // once.
    void set_variable_and_trigger(u32 id, u32 type, const void *value);
    // The event callback of the referenced node with the reference's input event.
    void node_event(u32 reference);
    void set_node_variable(u32 node, u32 type, const void *value);

    // The same for owners holding a const instance.
    static void trigger_event(const FlowInstance &instance, u32 id);
    static void set_variable(const FlowInstance &instance, u32 id, u32 type, const void *value);
    static void *get_output(const FlowInstance &instance, u32 id, u32 *out_type);
    static void set_node_variable(const FlowInstance &instance, u32 node, u32 type, const void *value);
    static void node_event(const FlowInstance &instance, u32 reference);

    // Node-facing.
    // Runs every reference of output event list k of the node the context describes, in stored order. The first
    // list, which most nodes fire and which most often leads nowhere, is looked at inline.
    void fire_output_event(const FlowNodeContext *context, u32 k)
    {
        if (!context)
            return;
        if (k == 0 && resource) {
            const u8 *list = context->output_events, *begin = resource->bytes();
            if (!list || list < begin || begin + resource->checked_size() - list < 4 || flow_read_u32(list) == 0)
                return;
        }
        fire_output_list(context->output_events, k);
    }
    void fire_output_list(const u8 *lists, u32 k);
    void refresh_outputs();
    // For a sub-flow: the parent's sub-flow node answers through its nested callback. Nothing for a top flow.
    void refresh_from_parent();
    // The parent of a sub-flow, rebuilt from the data header; false for a top-level flow.
    bool parent_instance(FlowInstance &out) const;
    void pull_values(FlowInstance *other, const FlowSubflowInterface *interface);
    void push_values(FlowInstance *other, const FlowSubflowInterface *interface);
    // The sub-flow whose node's static block is given (resource null when it was not resolved).
    FlowInstance child_instance(const u8 *subflow_block) const;
    FlowInstance subflow_instance(u32 i) const;

    // Evaluates every node of an input list, in order.
    void pull_inputs(const u8 *list);
    // Dispatch through the node-type table.
    void call_trigger(const u8 *node, u32 reference);
    void call_event(const u8 *node, u32 reference);
    void call_set_variable(const u8 *node, u32 type, const void *value);
    static void call_set_nested(FlowInstance *parent, FlowInstance *child, const u8 *node);
};

namespace flow_instance_detail {
// The depth of event chains under way and the nodes run since the outermost evaluation began.
extern u32 g_nesting;
extern u32 g_node_runs;
} // namespace flow_instance_detail

// One node a loop evaluates once per iteration, with what does not change between runs looked at once: the node,
// its type's action routine and the depth it runs at. Only action nodes with no inputs, reached by an input event
// inside an evaluation and below the depth limit, are taken; run() then does what evaluate_node(reference) would
// (the same run count, the same cut and report, the same depth for the node). A change to the node-type table
// between runs is followed by looking the node up again.
class FlowRepeatedNode {
public:
    // False when the node cannot be taken: the caller then evaluates the reference itself.
    bool resolve(FlowInstance &instance, u32 reference);
    // Inline: a loop's iteration then costs no call of its own before the routine's.
    void run()
    {
        // The resource and the node's record do not change under a running flow; a routine may change the
        // node-type table (a script registering a type), and once the evaluation has spent its runs the cut is
        // counted and reported by the plain path.
        const u32 runs = flow_instance_detail::g_node_runs + 1;
        if (m_generation != flow_node_table_generation() || runs > FLOW_MAX_NODE_RUNS) [[unlikely]] {
            run_changed();
            return;
        }
        flow_instance_detail::g_node_runs = runs;
        flow_instance_detail::g_nesting = m_level + 1;
        m_action(m_instance, &m_context, m_offsets, m_count);
        flow_instance_detail::g_nesting = m_level;
    }

private:
    void run_changed();

    FlowInstance *m_instance = nullptr;
    FlowActionFunction m_action = nullptr;
    const u8 *m_offsets = nullptr;
    u32 m_count = 0;
    u32 m_reference = 0;
    u32 m_generation = 0;
    u32 m_level = 0;
    FlowNodeContext m_context{};
};

// True while the outermost evaluation under way has spent its FLOW_MAX_NODE_RUNS: everything it would run from then
// on is refused, so a node that fires in a loop may stop there rather than knock on for every iteration left.
bool flow_node_runs_spent();
// A flow whose parent was set by a spawner names the parent's owner in its data header: the check says whether that
// owner still lives (it may die first, taking the parent data with it) and may complete the parent instance. A
// flow naming an owner while no check is installed has no parent. Process-wide, main thread.
using FlowParentCheck = bool (*)(FlowInstance &parent, const FlowInstance &child, u32 owner);
void set_flow_parent_check(FlowParentCheck check);

// The instance whose script node is calling into Lua, null outside such a call.
const FlowInstance *current_flow_callback_context();
// Set around one call by the node that makes it; FlowCallbackContextScope puts the previous one back afterwards.
void set_current_flow_callback_context(const FlowInstance *instance);

// Makes the instance current for its scope. Calls nest (a Lua function may raise an event that reaches another
// script node): the end of an inner call gives the outer one its own instance back, not none.
class FlowCallbackContextScope {
public:
    explicit FlowCallbackContextScope(const FlowInstance *instance) : m_previous(current_flow_callback_context())
    {
        set_current_flow_callback_context(instance);
    }
    ~FlowCallbackContextScope() { set_current_flow_callback_context(m_previous); }
    FlowCallbackContextScope(const FlowCallbackContextScope &) = delete;
    FlowCallbackContextScope &operator=(const FlowCallbackContextScope &) = delete;

private:
    const FlowInstance *m_previous;
};

} // namespace ironfern
