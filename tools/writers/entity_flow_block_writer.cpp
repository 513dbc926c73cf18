/*
 * Builds a static block that refers to tables kept in another node's static block.
 * entity_flow_tables lays the tables out, and entity_flow_block writes the counts and offsets that
 * point into them, so the two must agree on order and entry sizes. write_entity_flow joins them by
 * writing the flow twice, as the tables' offset is known only once a flow has been laid out.
 */
#include "writers/entity_flow_block_writer.h"

#include <cstring>
#include <string>

namespace ironfern::test {

namespace {

void put(std::vector<u8> &out, u32 value)
{
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}

} // namespace

// Inputs and outputs take 4 bytes an entry, pushes and pulls 12. A change here needs the same
// change in the offsets computed by entity_flow_block.
std::vector<u8> entity_flow_tables(const EntityFlowBlockDesc &desc)
{
    std::vector<u8> out;
    for (const auto &port : desc.inputs)
        put(out, port.id);
    for (const auto &port : desc.outputs)
        put(out, port.id);
    for (const auto &entry : desc.pushes)
        for (u32 word : entry)
            put(out, word);
    for (const auto &entry : desc.pulls)
        for (u32 word : entry)
            put(out, word);
    return out;
}

std::vector<u8> entity_flow_block(const EntityFlowBlockDesc &desc, u32 tables_at)
{
    std::vector<u8> out;
    put(out, u32(desc.inputs.size()));
    put(out, u32(desc.outputs.size()));
    put(out, u32(desc.id_maps.size()));
    for (const auto &port : desc.inputs)
        put(out, port.component_key);
    for (const auto &port : desc.outputs)
        put(out, port.component_key);
    for (const auto &map : desc.id_maps) {
        put(out, map.component_key);
        put(out, u32(map.ids.size()));
        for (u32 id : map.ids)
            put(out, id);
        // Writes one mapped word per id whatever the length of mapped: missing ones become 0 and
        // surplus ones are dropped.
        for (size_t j = 0; j < map.ids.size(); ++j)
            put(out, j < map.mapped.size() ? map.mapped[j] : 0);
    }
    // Each table starts where the one before ends. With tables_at 100, two inputs, one output and
    // one push, the offsets are 100, 108, 112 and 124.
    const u32 inputs = tables_at, outputs = inputs + 4 * u32(desc.inputs.size()),
              pushes = outputs + 4 * u32(desc.outputs.size()), pulls = pushes + 12 * u32(desc.pushes.size());
    for (u32 word : {u32(desc.inputs.size()), inputs, u32(desc.outputs.size()), outputs, u32(desc.pushes.size()),
                     pushes, u32(desc.pulls.size()), pulls})
        put(out, word);
    return out;
}

// flow is taken by value, so the caller's description stays as it was. node and holder must be
// different indices, because each has its static block replaced.
FlowWritten write_entity_flow(FlowDesc flow, u32 node, const std::vector<u8> &prefix, const EntityFlowBlockDesc &desc,
                              u32 holder)
{
    // Set before the first pass, so that the layout already counts the tables' size.
    flow.nodes[holder].static_block = entity_flow_tables(desc);
    auto place = [&](u32 tables_at) {
        std::vector<u8> block = prefix;
        const std::vector<u8> rest = entity_flow_block(desc, tables_at);
        block.insert(block.end(), rest.begin(), rest.end());
        flow.nodes[node].static_block = block;
    };
    // The layout does not depend on the offsets written: a first pass finds where the holder's block lands.
    place(0);
    const FlowWritten first = write_flow(flow);
    // Rebuilds the block from the prefix with the real offset. Only the values of four words
    // change, not the length, so the offset found in the first pass still holds.
    place(first.offsets.at("node[" + std::to_string(holder) + "].static"));
    return write_flow(flow);
}

// The result is 16 bytes, meant as the prefix argument of write_entity_flow.
std::vector<u8> spawn_entity_prefix(u32 spawn_input, u32 unspawn_input, u32 spawned_output, u32 fourth)
{
    std::vector<u8> out;
    for (u32 word : {spawn_input, unspawn_input, spawned_output, fourth})
        put(out, word);
    return out;
}

} // namespace ironfern::test
