// The flow runtime's process-wide state: the node-type table (flow_node_registry.h), the application's global flow
// variables, the script index offset flows subtract, and the security options of the script nodes.
// init creates the table, fills it from the node library and creates the global variables; shutdown empties and
// frees both. The application calls init last in its start-up and shutdown after the script game has shut down.
// Main thread only.
#pragma once

#include "flow/flow_variables.h"

namespace ironfern {

void flow_globals_init();
void flow_globals_shutdown();
bool flow_globals_ready();

// The node library's registration: every group registrar in turn (each only calls the four setters), and their
// unregister functions in reverse order at shutdown. The library sits above the runtime, so whoever starts the
// globals hands its registrar in first; without one no node type is registered.
using FlowNodeLibraryFunction = void (*)();
void set_flow_node_library(FlowNodeLibraryFunction register_types, FlowNodeLibraryFunction unregister_types);
void register_flow_node_types();
void unregister_flow_node_types();

// The global variables (scope 1 of the variable nodes); null outside init .. shutdown.
FlowGlobalVariables *flow_global_variables();

// The script interface's index offset (1 at start-up): indices that flows take from values are that much lower.
void set_flow_index_offset(i32 offset);
i32 flow_index_offset();
inline i32 to_flow_index(i32 value) { return value - flow_index_offset(); }

// The security options scripts set (Mod.set_security_options) and the flow nodes that call into scripts consult:
// whether those nodes may run at all, and the script tables they may take functions from (an empty list allows
// every table). Process-wide, main thread; kept across flow_globals_init and shutdown.
inline constexpr u32 FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY = 16;
struct FlowSecurityOptions {
    bool script_nodes_enabled = true;
    u32 custom_script_table_count = 0;
    u64 custom_script_tables[FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY] = {};
};
FlowSecurityOptions &flow_security_options();

} // namespace ironfern
