/*
 * Turns the flow embedded in a unit resource into one prepared block of instance data, then fits a
 * unit's copy of that block to the unit. The check runs first and sets flow_checked; later steps
 * read the stored bytes as a FlowResource only when it is set. The resolve appends the sub-flows'
 * data to the defaults and records the parent of each sub-flow header as offsets. Because these
 * are offsets and not pointers, the bind can apply them to any copy.
 */
#include "world/unit_flow.h"

#include "flow/flow_resource.h"
#include "render/unit_resource.h"

#include <cstddef>
#include <cstring>

namespace ironfern {
namespace unit_flow_detail {

bool has_listener_nodes(const FlowResource &flow)
{
    for (u32 kind = 0; kind < FlowResource::LISTENER_KINDS; ++kind)
        if (flow.listener_count(kind) != 0)
            return true;
    return false;
}

// Whether a unit's flow files listener records: the flow's own nodes and those of its direct sub-flows are filed
// (an unresolved sub-flow files none).
bool files_listeners(const FlowResource &flow)
{
    if (has_listener_nodes(flow))
        return true;
    for (u32 i = 0; i < flow.subflow_count(); ++i)
        if (const FlowResource *child = flow.subflow_resource(i); child && has_listener_nodes(*child))
            return true;
    return false;
}

// The links of every resolved sub-flow under the flow whose data lies at base, depth first as
// FlowResource::bind_subflow_data walks them.
void collect_links(const FlowResource &flow, u32 base, Array<u32> &links)
{
    for (u32 i = 0; i < flow.subflow_count(); ++i) {
        const FlowResource *child = flow.subflow_resource(i);
        if (!child)
            continue;
        const u32 at = base + flow.subflow_data_offset(i);
        links.push_back(at);
        links.push_back(base);
        collect_links(*child, at, links);
    }
}

} // namespace unit_flow_detail

namespace ufd = unit_flow_detail;

bool check_unit_flow(UnitResource &unit, const char *name, const char *&out_error)
{
    unit.flow_checked = 0;
    // Listening is assumed until the flow is known to have no listener records, so a refused flow
    // keeps 1.
    unit.flow_listens = 1;
    if (unit.flow_resource.size() == 0)
        return true;
    if (!validate_flow_resource(unit.flow_resource.data(), unit.flow_resource.size(), name)) {
        out_error = "its flow is refused";
        return false;
    }
    const auto *flow = reinterpret_cast<const FlowResource *>(unit.flow_resource.data());
    // The resolve copies these defaults to the front of the instance data, so their size must
    // match the template exactly.
    if (unit.flow_data.size() != flow->instance_template_size()) {
        out_error = "its flow data defaults are not the size of its flow's instance data";
        return false;
    }
    unit.flow_checked = 1;
    // Sub-flows are known once resolved.
    if (flow->subflow_count() == 0)
        unit.flow_listens = ufd::files_listeners(*flow) ? 1 : 0;
    return true;
}

void resolve_unit_flow(void *, void *resource, ResourceManager &manager)
{
    if (!resource)
        return;
    resolve_unit_flow(
        *static_cast<UnitResource *>(resource),
        [](void *user, u64 name) { return FlowResource::find(*static_cast<ResourceManager *>(user), name); },
        &manager);
}

void resolve_unit_flow(UnitResource &unit, FlowResource::Lookup lookup, void *user)
{
    // Marked before the early returns: it tells that the step has run, not that there was sub-flow
    // data to lay out.
    unit.flow_resolved = 1;
    if (!unit.flow_checked)
        return;
    const auto &flow = *reinterpret_cast<const FlowResource *>(unit.flow_resource.data());
    if (flow.subflow_count() == 0)
        return;
    const u32 extra = FlowResource::resolve_subflows(flow, lookup, user);
    unit.flow_listens = ufd::files_listeners(flow) ? 1 : 0;
    const u32 size = unit.flow_data.size();
    // Defaults of 64 bytes with 48 extra give 112 bytes, and the sub-flow data starts at byte 64.
    unit.flow_instance_data.resize(size + extra);
    std::memcpy(unit.flow_instance_data.data(), unit.flow_data.data(), size);
    u8 *cursor = unit.flow_instance_data.data() + size;
    FlowResource::layout_subflow_data(flow, cursor, unit.flow_instance_data.data());
    // Cleared so that resolving again does not append the same pairs twice.
    unit.flow_subflow_links.clear();
    ufd::collect_links(flow, 0, unit.flow_subflow_links);
}

void bind_unit_flow(const UnitResource &unit, const FlowResource &flow, u8 *data, FlowCallbackContext *context,
                    Unit *owner)
{
    // The list is empty when no sub-flow was resolved; the flow itself is then walked instead of
    // the pairs.
    const Array<u32> &links = unit.flow_subflow_links;
    if (links.size() == 0) {
        FlowResource::bind_subflow_data(flow, data, context, owner);
        return;
    }
    for (u32 i = 0; i + 1 < links.size(); i += 2) {
        u8 *header = data + links[i], *parent = data + links[i + 1];
        std::memcpy(header + offsetof(FlowDataHeader, parent_data), &parent, sizeof parent);
        std::memcpy(header + offsetof(FlowDataHeader, context), &context, sizeof context);
        std::memcpy(header + offsetof(FlowDataHeader, unit), &owner, sizeof owner);
    }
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
