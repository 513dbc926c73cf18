// The rows of the node-type table for the flow-variable, flow-control and sub-flow node types, added by
// flow_node_types(). Plain values, any thread.
#pragma once

#include "writers/flow_node_types.h"

namespace ironfern::test {

void add_flow_variable_types(std::vector<FlowNodeType> &types);
void add_flow_control_types(std::vector<FlowNodeType> &types);

} // namespace ironfern::test
