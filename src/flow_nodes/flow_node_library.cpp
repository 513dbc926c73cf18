#include "flow_nodes/flow_node_library.h"

#include "flow_nodes/conversion_nodes.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/math_nodes.h"

namespace ironfern {

void register_flow_node_library()
{
    register_engine_event_nodes();
    register_conversion_nodes();
    register_no_op_nodes();
    register_math_nodes();
}

void unregister_flow_node_library()
{
    unregister_math_nodes();
    unregister_no_op_nodes();
    unregister_conversion_nodes();
    unregister_engine_event_nodes();
}

} // namespace ironfern
