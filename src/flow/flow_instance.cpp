#include "flow/flow_instance.h"

namespace ironfern {
namespace flow_instance_detail {

const FlowInstance *g_current_callback_context = nullptr;

} // namespace flow_instance_detail

const FlowInstance *current_flow_callback_context()
{
    return flow_instance_detail::g_current_callback_context;
}

void set_current_flow_callback_context(const FlowInstance *instance)
{
    flow_instance_detail::g_current_callback_context = instance;
}

} // namespace ironfern
