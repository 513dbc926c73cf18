#include "flow/flow_globals.h"

namespace ironfern {
namespace flow_globals_detail {

bool g_ready = false;
FlowSecurityOptions g_security_options;

} // namespace flow_globals_detail

void flow_globals_init() { flow_globals_detail::g_ready = true; }

void flow_globals_shutdown() { flow_globals_detail::g_ready = false; }

bool flow_globals_ready() { return flow_globals_detail::g_ready; }

FlowSecurityOptions &flow_security_options() { return flow_globals_detail::g_security_options; }

} // namespace ironfern
