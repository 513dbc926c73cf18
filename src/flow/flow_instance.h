// The view through which a unit, a level or the world addresses its flow graph: {flow resource, the owner's private
// flow data, the owner's callback context, the owner}, built on the stack for each call and never stored. As the
// engine has flow before its runtime exists: a graph has no nodes, so events and variables reach no node and no
// output can be read (null). Main thread only; nothing fails. The flow subsystem that replaces this keeps these
// names.
#pragma once

#include "flow/flow_callback_context.h"

namespace ironfern {

struct FlowInstance {
    const void *flow_resource = nullptr;
    u8 *flow_data = nullptr;
    FlowCallbackContext *context = nullptr;
    void *owner = nullptr;

    // Every node registered under the external event id runs its event callback.
    static void trigger_event(const FlowInstance &, u32 /*event_id*/) {}
    // Every node registered under the external id receives (type, value).
    static void set_variable(const FlowInstance &, u32 /*id*/, u32 /*type*/, const void * /*value*/) {}
    // The output's value, its owning node evaluated first; null when no node owns it.
    static const void *get_output(const FlowInstance &, u32 /*output_id*/, u32 /*type*/) { return nullptr; }
    static void set_node_variable(const FlowInstance &, u32 /*node*/, u32 /*type*/, const void * /*value*/) {}
    // packed: node index in the low 16 bits, the node's event index in the high 16 bits.
    static void node_event(const FlowInstance &, i32 /*output*/, u32 /*packed*/) {}
};

} // namespace ironfern
