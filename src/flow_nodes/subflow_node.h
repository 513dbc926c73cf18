// The sub-flow node: one node of a parent graph that embeds another compiled flow. Its 56-byte static block holds
// the sub-flow prefix the runtime fills, the data offset of its enabled flag and the interface to the embedded flow
// (input event ids, output ports, push and pull entries). While enabled, input events 0 .. n-1 push the parent's
// values into the embedded flow and run its external event, a pull copies the embedded outputs back; input n
// enables, n + 1 disables, neither forwards. A port the embedded flow raises fires the node's output event at the
// last position that names it, after the outputs are copied back. A block whose flag or lists lie outside the
// resource or the parent's own data, or a node missing from the flow's sub-flow list (whose embedded flow the
// runtime never resolved), leaves the node inert, with one "Flow" error. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace subflow_node_types {
inline constexpr u32 SUB_FLOW = 0xed646d20u;
} // namespace subflow_node_types

inline constexpr u32 SUBFLOW_STATIC_SIZE = 56;
// Offsets in the static block.
inline constexpr u32 SUBFLOW_ENABLED_OFFSET = 20;
inline constexpr u32 SUBFLOW_INTERFACE_OFFSET = 24;

// Installs the trigger, event and nested callbacks in the node-type table.
void register_subflow_node();
// Nothing to undo: the table goes as a whole.
void unregister_subflow_node();

} // namespace ironfern
