// The math group of the node library: the scalar nodes (scalar_math_nodes.h), the vector and quaternion nodes
// (vector_math_nodes.h) and the math-expression node (math_expression_node.h), 69 types installed by one
// registrar. Main thread only.
#pragma once

namespace ironfern {

void register_math_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_math_nodes();

} // namespace ironfern
