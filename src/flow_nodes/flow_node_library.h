// The node library as one registrar: every group's registration in turn, their unregistration in reverse order.
// The application hands both to the flow globals before it starts them. Main thread only.
#pragma once

namespace ironfern {

void register_flow_node_library();
void unregister_flow_node_library();

} // namespace ironfern
