// The static block of the entity-flow and entity-spawn flow nodes: counts, the component keys of the forwarded
// inputs and of the outputs, id map records, then the sub-flow interface whose id tables and push and pull entries
// live elsewhere in the resource (here: in the static block of a holder node whose type ignores its block).
// Plain functions and values, any thread.
//   EntityFlowBlockDesc block;  block.inputs = {{KEY, EVENT}};  FlowWritten w = write_entity_flow(flow, 0, {}, block, 1);
#pragma once

#include "writers/flow_writer.h"

#include <array>
#include <vector>

namespace ironfern::test {

struct EntityFlowBlockDesc {
    struct Port {
        u32 component_key;
        u32 id; // the interface's input event id or output port id
    };
    struct IdMap {
        u32 component_key;
        std::vector<u32> ids, mapped;
    };
    std::vector<Port> inputs, outputs;
    std::vector<IdMap> id_maps;
    // {output id, data offset in the node's flow (0xFFFFFFFF: unconnected push), size}.
    std::vector<std::array<u32, 3>> pushes, pulls;
};

// The block with the interface's tables at resource offset tables_at (laid out inputs, outputs, pushes, pulls).
std::vector<u8> entity_flow_block(const EntityFlowBlockDesc &desc, u32 tables_at);
// The interface's tables as entity_flow_block expects them.
std::vector<u8> entity_flow_tables(const EntityFlowBlockDesc &desc);

// Writes flow with node's static block = prefix + the entity-flow block and holder's static block = the tables.
FlowWritten write_entity_flow(FlowDesc flow, u32 node, const std::vector<u8> &prefix, const EntityFlowBlockDesc &desc,
                              u32 holder);

// SpawnEntity's four words before its entity-flow block.
std::vector<u8> spawn_entity_prefix(u32 spawn_input, u32 unspawn_input, u32 spawned_output, u32 fourth = 0);

} // namespace ironfern::test
