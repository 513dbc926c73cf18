// A compiled "flow" resource, read in place: `this` is the first byte of the resource data (a stand-alone "flow"
// resource, or one embedded in a unit or level resource). Every field is a little-endian u32 at a byte offset from
// that start. Only data accepted by validate_flow_resource may be read through it: the check derives the node
// count and records it, with the data's size, in the header words the format leaves to the runtime (0x00, 0x08),
// so that the runtime can bound indices and lists that node types and owners hand it.
// The sub-flow operations write the sub-flows' resource pointers and data offsets into the nodes' static blocks;
// those are the same for every instance. Main thread only.
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace ironfern {

class Allocator;
class ResourceManager;
class StreamReader;
class Unit;
struct FlowCallbackContext;

// A node reference: node index in the low half, input event in the high half.
inline constexpr u32 FLOW_PULLED = 0xffffu;
inline constexpr u32 FLOW_UNCONNECTED = 0xffffffffu;
inline constexpr u32 FLOW_MAX_SLOTS = 63;
// Sub-flows inside sub-flows are resolved this deep and no deeper.
inline constexpr u32 FLOW_MAX_SUBFLOW_DEPTH = 16;

inline u32 flow_read_u32(const void *at)
{
    u32 value;
    std::memcpy(&value, at, 4);
    return value;
}

// The first 40 bytes of every flow's instance data.
struct FlowDataHeader {
    const struct FlowResource *parent_resource;
    u8 *parent_data;
    FlowCallbackContext *context;
    Unit *unit;
    u32 node_index;
    // Who owns the parent data of a flow a spawner linked to itself (FlowParentCheck), 0 when the parent's data
    // lives as long as this flow's (a sub-flow's).
    u32 parent_owner;
};
static_assert(sizeof(FlowDataHeader) == 40);

// A top-level flow has no parent, whatever the defaults it was copied from hold in its header: an owner clears the
// header of its data (at least 40 bytes) once it has copied them, so that no pointer comes from resource bytes.
inline void clear_flow_data_header(u8 *data) { std::memset(data, 0, sizeof(FlowDataHeader)); }

// The start of a sub-flow node's static block.
struct FlowSubflowPrefix {
    u64 name;
    u64 resource;
    u32 data_offset;
};
inline constexpr u32 FLOW_SUBFLOW_PREFIX_SIZE = 20;

struct FlowResource {
    static constexpr u64 RESOURCE_TYPE = 0x92d3ee038eeb610dull;
    static constexpr u32 PARENT_LINK_SIZE = sizeof(FlowDataHeader);

    enum HeaderField : u32 {
        CHECKED_SIZE = 0x00,
        NODE_COUNT = 0x08,
        NODE_TABLE = 0x0c,
        EXTERNAL_COUNT = 0x10,
        EXTERNALS = 0x14,
        OUTPUT_COUNT = 0x18,
        OUTPUTS = 0x1c,
        REFRESH_LIST = 0x20,
        SUBFLOW_COUNT = 0x2c,
        SUBFLOWS = 0x30,
        LISTENER_COUNTS = 0x34,
        LISTENER_LISTS = 0x4c,
        TEMPLATE = 0x64,
        TEMPLATE_SIZE = 0x68,
        HEADER_SIZE = 0x6c,
    };
    static constexpr u32 LISTENER_KINDS = 6;
    static constexpr u32 EXTERNAL_ENTRY_SIZE = 8;
    static constexpr u32 OUTPUT_ENTRY_SIZE = 16;

    const u8 *bytes() const { return reinterpret_cast<const u8 *>(this); }
    u32 word(u32 offset) const { return flow_read_u32(bytes() + offset); }

    u32 checked_size() const { return word(CHECKED_SIZE); }
    u32 node_count() const { return word(NODE_COUNT); }
    // The record of a node below node_count().
    const u8 *node(u32 index) const { return bytes() + word(word(NODE_TABLE) + 4 * index); }
    u32 instance_template_offset() const { return word(TEMPLATE); }
    u32 instance_template_size() const { return word(TEMPLATE_SIZE); }
    const u8 *instance_template() const { return bytes() + instance_template_offset(); }
    u32 subflow_count() const { return word(SUBFLOW_COUNT); }
    // The node index of the i-th sub-flow node, i below subflow_count().
    u32 subflow_node(u32 i) const { return word(word(SUBFLOWS) + 4 * i); }
    // That node's static block, which starts with a FlowSubflowPrefix.
    u8 *subflow_block(u32 i) const { return const_cast<u8 *>(node(subflow_node(i))) + 12; }
    u32 listener_count(u32 kind) const { return word(LISTENER_COUNTS + 4 * kind); }
    const u8 *listener_list(u32 kind) const { return bytes() + word(LISTENER_LISTS + 4 * kind); }

    // The loaded "flow" resource of that name (null when it is not loaded).
    static const FlowResource *find(ResourceManager &manager, u64 name);

    // Fetches every sub-flow's resource (recursively, FLOW_MAX_SUBFLOW_DEPTH deep) into its node and answers the
    // summed size of their instance data. A sub-flow that cannot be had, or one nested too deep, logs one "Flow"
    // error, stays null and takes no data: its node stays inert.
    static u32 resolve_subflows(const FlowResource &resource, ResourceManager &manager);
    // The same over any source of "flow" resources: lookup(user, name) answers the resource or null.
    using Lookup = const FlowResource *(*)(void *user, u64 name);
    static u32 resolve_subflows(const FlowResource &resource, Lookup lookup, void *user);
    // Copies each resolved sub-flow's template to cursor, depth first, records its data offset from base and
    // writes its data header {this resource, no parent data, no context, no unit, the node index}.
    static void layout_subflow_data(const FlowResource &resource, u8 *&cursor, u8 *base);
    // Writes {parent data, context, unit} into each laid-out sub-flow's data header, recursively.
    static void bind_subflow_data(const FlowResource &resource, u8 *data, FlowCallbackContext *context, Unit *unit);

    // The resolved resource and data offset of the i-th sub-flow (null when it was not resolved).
    const FlowResource *subflow_resource(u32 i) const;
    u32 subflow_data_offset(u32 i) const;
};

// Checks every table, list and record of size bytes of compiled flow at data, and records the node count and the
// size in the header. The node table has no count: it runs up to the next structure of the data (the first record
// or input list it leads to, or a table), and every node reference must name one of its nodes. On refusal logs one "Flow" error naming `name` and
// the reason, and answers false.
bool validate_flow_resource(u8 *data, u64 size, const char *name);

// The "flow" resource type's load: the bytes in one block from allocator, kept only when validate_flow_resource
// accepts them (null otherwise).
void *load_flow_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *context);

} // namespace ironfern
