// A running flow as a value {flow resource, the owner's instance data, the owner's callback context, the unit (with
// its handle, for script values), the entity, source resource and data}, built on the stack by whoever runs a flow
// and copied into records that call a node back later; and the flow whose script node is calling into Lua right now.
// As the engine has flow before its runtime exists: a graph has no nodes, so events and variables reach no node, no
// output can be read (null), and nothing sets the current instance, so every caller behaves as outside a flow call.
// Main thread only; nothing fails. The flow subsystem that replaces this keeps these names.
#pragma once

#include "flow/flow_callback_context.h"
#include "scene/unit_handle.h"

namespace ironfern {

class Unit;

struct FlowInstance {
    const void *resource = nullptr;
    u8 *instance_data = nullptr;
    FlowCallbackContext *context = nullptr;
    Unit *unit = nullptr;
    // The handle of unit (0 without one), so a script value can be made without reaching into the unit.
    UnitHandle unit_handle = NO_UNIT_HANDLE;
    u32 entity = 0;
    const void *source_resource = nullptr;
    const void *source_data = nullptr;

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

// The instance whose script node is calling into Lua, null outside such a call.
const FlowInstance *current_flow_callback_context();
// Set around one call by the node that makes it, and back to null afterwards.
void set_current_flow_callback_context(const FlowInstance *instance);

} // namespace ironfern
