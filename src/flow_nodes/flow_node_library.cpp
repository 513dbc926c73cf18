#include "flow_nodes/flow_node_library.h"

#include "flow_nodes/engine_event_nodes.h"

namespace ironfern {

void register_flow_node_library() { register_engine_event_nodes(); }

void unregister_flow_node_library() { unregister_engine_event_nodes(); }

} // namespace ironfern
