/*
 * Runs each node group's register function in a fixed sequence, and the matching unregister
 * functions in the mirrored one, so a group is taken down before the groups registered ahead of
 * it. Neither function keeps state or checks a result; both run straight through their list. A
 * group added to one list needs its counterpart at the mirrored place in the other: the first
 * registered is the last unregistered.
 */
#include "flow_nodes/flow_node_library.h"

#include "flow_nodes/animation_nodes.h"
#include "flow_nodes/application_nodes.h"
#include "flow_nodes/conversion_nodes.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/entity_nodes.h"
#include "flow_nodes/flow_control_nodes.h"
#include "flow_nodes/flow_variable_nodes.h"
#include "flow_nodes/input_nodes.h"
#include "flow_nodes/math_nodes.h"
#include "flow_nodes/physics_nodes.h"
#include "flow_nodes/render_nodes.h"
#include "flow_nodes/script_nodes.h"
#include "flow_nodes/subflow_node.h"
#include "flow_nodes/unit_nodes.h"

namespace ironfern {

void register_flow_node_library()
{
    register_engine_event_nodes();
    register_input_nodes();
    register_application_nodes();
    register_script_nodes();
    register_conversion_nodes();
    register_no_op_nodes();
    register_math_nodes();
    register_flow_variable_nodes();
    register_flow_control_nodes();
    register_subflow_node();
    register_entity_nodes();
    register_unit_nodes();
    register_animation_nodes();
    register_physics_nodes();
    register_render_nodes();
}

void unregister_flow_node_library()
{
    unregister_render_nodes();
    unregister_physics_nodes();
    unregister_animation_nodes();
    unregister_unit_nodes();
    unregister_entity_nodes();
    unregister_subflow_node();
    unregister_flow_control_nodes();
    // Its body is empty; the call keeps the two lists paired.
    unregister_flow_variable_nodes();
    unregister_math_nodes();
    unregister_no_op_nodes();
    unregister_conversion_nodes();
    unregister_script_nodes();
    unregister_application_nodes();
    unregister_input_nodes();
    unregister_engine_event_nodes();
}

} // namespace ironfern
