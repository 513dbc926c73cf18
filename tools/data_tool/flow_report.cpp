/*
 * Checks a flow's bytes with the engine's own validator, then prints a summary read back through
 * the header that the validator has filled in. A refused flow prints one line and nothing of its
 * contents.
 */
#include "flow_report.h"

#include "flow/flow_resource.h"
#include "foundation/log.h"

#include <cstdio>
#include <cstring>

namespace ironfern {

bool inspect_flow_resource(const std::vector<u8> &bytes, const char *indent)
{
    // The check records what it derives in the header: it works on a copy, aligned as a loaded resource is.
    std::vector<u64> copy(bytes.size() / 8 + 1, 0);
    // The copy has bytes.size() / 8 + 1 words, so it covers a partial last word and has an element
    // even for empty input.
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    u8 *data = reinterpret_cast<u8 *>(copy.data());
    if (!validate_flow_resource(data, bytes.size(), "inspected")) {
        std::printf("%sflow DAMAGED (the reason is logged above)\n", indent);
        return false;
    }
    const auto &flow = *reinterpret_cast<const FlowResource *>(data);
    const u32 externals = flow.word(FlowResource::EXTERNAL_COUNT);
    std::printf("%sflow: %u nodes, %u externals, %u named outputs, %u sub-flows, %u bytes of instance data\n", indent,
                flow.node_count(), externals, flow.word(FlowResource::OUTPUT_COUNT), flow.subflow_count(),
                flow.instance_template_size());
    for (u32 i = 0; i < flow.node_count(); ++i) {
        const u8 *node = flow.node(i);
        // The low byte is the slot count and the rest the static size: 0x1003 gives 3 slots and 16
        // bytes.
        const u32 packed = flow_read_u32(node + 8);
        std::printf("%s  node %u: type #ID[%08x], %u slots, %u static bytes\n", indent, i, flow_read_u32(node),
                    packed & 0xffu, packed >> 8);
    }
    // Entries are 8 bytes, the id first; a reference of 0x00010002 means node 2, input event 1.
    const u8 *table = flow.bytes() + flow.word(FlowResource::EXTERNALS);
    for (u32 i = 0; i < externals; ++i) {
        const u32 reference = flow_read_u32(table + 8 * i + 4);
        std::printf("%s  external #ID[%08x]: node %u, input event %u\n", indent, flow_read_u32(table + 8 * i),
                    reference & 0xffffu, reference >> 16);
    }
    return true;
}

} // namespace ironfern
