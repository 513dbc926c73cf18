#include "flow_nodes/flow_node_library.h"

#include "flow_nodes/application_nodes.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/input_nodes.h"
#include "flow_nodes/unit_nodes.h"

namespace ironfern {

void register_flow_node_library()
{
    register_engine_event_nodes();
    register_input_nodes();
    register_application_nodes();
    register_unit_nodes();
}

void unregister_flow_node_library()
{
    unregister_unit_nodes();
    unregister_application_nodes();
    unregister_input_nodes();
    unregister_engine_event_nodes();
}

} // namespace ironfern
