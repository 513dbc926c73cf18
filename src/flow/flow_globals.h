// The flow runtime's process-wide state, as the engine has it before flow graphs exist: init and shutdown only mark
// it ready and gone, so start-up and shutdown keep their order. Main thread, once each; nothing fails.
// The flow subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

void flow_globals_init();
void flow_globals_shutdown();
bool flow_globals_ready();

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
