// Writes compiled "flow" resources from a plain description, straight from the layout (not through the engine's
// reader): the 108-byte header, the node table, the input lists, the node records (type, input list, packed word,
// slots, static block, output event lists), then the external, output, refresh, sub-flow and input-listener tables
// and the instance-data template. Word 0x00 holds the size and word 0x08 the node count. Tables are sorted by id
// unless the description says otherwise, and empty ones are written with offset 0. The offsets of fields a test
// may want to damage are recorded by name, so hostile fixtures are made by changing one u32 of a good flow.
// Plain functions and values, any thread.
//   FlowDesc flow;  flow.nodes.push_back({...});  FlowWritten written = write_flow(flow);
#pragma once

#include "foundation/types.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace ironfern::test {

inline constexpr u32 FLOW_WRITER_UNCONNECTED = 0xffffffffu;
inline constexpr u32 FLOW_WRITER_PULLED = 0xffffu;

// A node reference: node index, input event (0xffff: pulled for its data).
inline u32 flow_reference(u32 node, u32 input_event) { return (node & 0xffffu) | (input_event << 16); }

struct FlowNodeDesc {
    u32 type = 0;
    // References of the nodes pulled before this one runs; empty: no input list.
    std::vector<u32> inputs;
    // Byte offsets into the instance data, FLOW_WRITER_UNCONNECTED for an unconnected slot.
    std::vector<u32> slots;
    std::vector<u8> static_block;
    // One list of references per output event.
    std::vector<std::vector<u32>> output_events;
    // Bytes written after the instance-data template (each at a multiple of 4), for static blocks that point at
    // texts and tables inside the resource: the resource offset of each goes into the static block at byte `field`.
    struct Appended {
        u32 field;
        std::vector<u8> bytes;
    };
    std::vector<Appended> appended;
};

struct FlowExternalDesc {
    u32 id;
    u32 reference;
};

struct FlowOutputDesc {
    u32 id;
    u32 data_offset;
    u32 type;
    // A node reference evaluated (pulled) before the value is read, or -1 for a stored value.
    i32 owner = -1;
};

struct FlowDesc {
    std::vector<FlowNodeDesc> nodes;
    std::vector<FlowExternalDesc> externals;
    std::vector<FlowOutputDesc> outputs;
    std::vector<u32> refresh;
    // Node indices of the sub-flow nodes (their static blocks start with flow_subflow_prefix).
    std::vector<u32> subflows;
    std::array<std::vector<u32>, 6> listeners;
    // The instance-data template; its first 40 bytes are written as zeros. Shorter than 40: padded to 40.
    std::vector<u8> instance_template;
    // Off: the external and output tables are written in the given order.
    bool sort_tables = true;
};

struct FlowWritten {
    std::vector<u8> bytes;
    // "header.node_table", "header.externals", "header.outputs", "header.template", "header.template_size",
    // "node_table", "node[i]" (the record), "node[i].packed", "node[i].static", "externals", "outputs",
    // "template", "node[i].appended[j]".
    std::map<std::string, u32> offsets;
};

FlowWritten write_flow(const FlowDesc &flow);
// Overwrites the u32 at the recorded offset `field` (plus `extra` bytes).
void corrupt_flow_u32(FlowWritten &written, const std::string &field, u32 value, u32 extra = 0);

// The first 20 bytes of a sub-flow node's static block: the sub-flow's resource name, a zero pointer and a zero
// data offset, which the runtime fills. rest follows.
std::vector<u8> flow_subflow_prefix(u64 resource_name, const std::vector<u8> &rest = {});

} // namespace ironfern::test
