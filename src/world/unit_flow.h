// The flow a unit resource embeds: its check when the resource is read, the preparation of every unit's instance
// data once the resource manager can supply its sub-flows, and what a unit built from the resource runs.
// check runs on the thread that loads the resource; resolve and unit_flow_resource on the main thread.
#pragma once

#include "flow/flow_resource.h"
#include "foundation/types.h"

namespace ironfern {

class ResourceManager;
class Unit;
class UnitResource;
struct FlowCallbackContext;

// A unit resource without a flow passes. One with a flow passes when the flow's check accepts it and its
// instance-data defaults are the size of the flow's template; otherwise out_error says why (the check has logged
// the flow's own fault under "Flow").
bool check_unit_flow(UnitResource &unit, const char *name, const char *&out_error);

// The unit type's flush callback: resolves the flow's sub-flows, lays their data out behind the defaults in the
// resource's prepared instance data, and marks the resource resolved.
void resolve_unit_flow(void *user_data, void *resource, ResourceManager &manager);
// The same with the sub-flows found through lookup.
void resolve_unit_flow(UnitResource &unit, FlowResource::Lookup lookup, void *user);

// Binds a unit's copy of the resource's prepared flow data (header cleared) to its context and unit: the sub-flows'
// headers get their parent data, the context and the unit, as FlowResource::bind_subflow_data gives them.
void bind_unit_flow(const UnitResource &unit, const FlowResource &flow, u8 *data, FlowCallbackContext *context,
                    Unit *owner);

// The flow a unit built from the resource now runs: null without a checked flow, and null while a flow with
// sub-flows has not been resolved (its units would not have room for the sub-flows' data).
const FlowResource *unit_flow_resource(const UnitResource &unit);

} // namespace ironfern
