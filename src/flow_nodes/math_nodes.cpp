/*
 * Fills the math group of the node table by running three installers in turn; unregistering does
 * nothing.
 */
#include "flow_nodes/math_nodes.h"

#include "flow_nodes/math_expression_node.h"
#include "flow_nodes/scalar_math_nodes.h"
#include "flow_nodes/vector_math_nodes.h"

namespace ironfern {

void register_math_nodes()
{
    install_scalar_math_nodes();
    install_vector_math_nodes();
    install_math_expression_node();
}

void unregister_math_nodes() {}

} // namespace ironfern
