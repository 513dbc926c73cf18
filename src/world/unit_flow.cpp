#include "world/unit_flow.h"

#include "flow/flow_resource.h"
#include "render/unit_resource.h"

#include <cstring>

namespace ironfern {

bool check_unit_flow(UnitResource &unit, const char *name, const char *&out_error)
{
    unit.flow_checked = 0;
    if (unit.flow_resource.size() == 0)
        return true;
    if (!validate_flow_resource(unit.flow_resource.data(), unit.flow_resource.size(), name)) {
        out_error = "its flow is refused";
        return false;
    }
    const auto *flow = reinterpret_cast<const FlowResource *>(unit.flow_resource.data());
    if (unit.flow_data.size() != flow->instance_template_size()) {
        out_error = "its flow data defaults are not the size of its flow's instance data";
        return false;
    }
    unit.flow_checked = 1;
    return true;
}

void resolve_unit_flow(void *, void *resource, ResourceManager &manager)
{
    if (!resource)
        return;
    UnitResource &unit = *static_cast<UnitResource *>(resource);
    unit.flow_resolved = 1;
    if (!unit.flow_checked)
        return;
    const auto &flow = *reinterpret_cast<const FlowResource *>(unit.flow_resource.data());
    if (flow.subflow_count() == 0)
        return;
    const u32 extra = FlowResource::resolve_subflows(flow, manager);
    const u32 size = unit.flow_data.size();
    unit.flow_instance_data.resize(size + extra);
    std::memcpy(unit.flow_instance_data.data(), unit.flow_data.data(), size);
    u8 *cursor = unit.flow_instance_data.data() + size;
    FlowResource::layout_subflow_data(flow, cursor, unit.flow_instance_data.data());
}

const FlowResource *unit_flow_resource(const UnitResource &unit)
{
    if (!unit.flow_checked)
        return nullptr;
    const auto *flow = reinterpret_cast<const FlowResource *>(unit.flow_resource.data());
    if (flow->subflow_count() != 0 && unit.flow_instance_data.size() == 0)
        return nullptr;
    return flow;
}

} // namespace ironfern
