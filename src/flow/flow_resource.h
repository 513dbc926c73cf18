// The compiled "flow" resource, as far as its users outside the flow runtime read it: where its instance-data
// template lies (the template's first 40 bytes are the parent link of a running instance) and how many sub-flows it
// has, with the runtime's calls that lay out and bind the sub-flows' data behind the template.
// As the engine has flow before its runtime exists: a "flow" resource's bytes cannot be read without the runtime,
// so find gives no resource and nothing is ever laid out. Main thread only. The flow subsystem that replaces this
// keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class ResourceManager;
struct FlowCallbackContext;

struct FlowResource {
    // Bytes of the parent link at the start of every instance-data template.
    static constexpr u32 PARENT_LINK_SIZE = 40;

    u32 instance_template_offset = 0;
    u32 instance_template_size = 0;
    u32 subflow_count = 0;

    const u8 *instance_template() const { return reinterpret_cast<const u8 *>(this) + instance_template_offset; }

    // The loaded "flow" resource name, or null.
    static const FlowResource *find(ResourceManager &, u64 /*name*/) { return nullptr; }
    // Resolves every sub-flow's resource and answers the summed size of their instance data (0 without sub-flows).
    static u32 resolve_subflows(const FlowResource &, ResourceManager &) { return 0; }
    // Copies each sub-flow's template to cursor (advancing it) and writes its header; recursive.
    static void layout_subflow_data(const FlowResource &, u8 *& /*cursor*/, u8 * /*instance_data*/) {}
    // Writes {parent data, context, owner} into each sub-flow's header; recursive.
    static void bind_subflow_data(const FlowResource &, u8 * /*instance_data*/, FlowCallbackContext *, void *) {}
};

} // namespace ironfern
