// The node-type rows of the value nodes: conversions, no-ops, scalar math and logic, vectors and quaternions, and
// the math-expression node, whose static and state blocks the data tool compiles from the node's programs.
// Plain values, any thread.
#pragma once

#include "writers/flow_node_types.h"

namespace ironfern::test {

void add_value_node_types(std::vector<FlowNodeType> &types);

} // namespace ironfern::test
