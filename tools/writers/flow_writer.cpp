/*
 * Builds the resource front to back in one byte buffer and goes back to fill in offsets once their
 * targets have a position. The header starts as zeros, so a table that is skipped keeps offset 0.
 * Input lists go in before the node records that point at them, while the node table is reserved
 * ahead of the records and patched as they are written. Appended blobs follow the instance
 * template and are reached through offsets patched into static blocks already in the buffer.
 */
#include "writers/flow_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ironfern::test {
namespace {

class FlowBytes {
public:
    std::vector<u8> bytes;

    u32 here() const { return u32(bytes.size()); }
    void u32_(u32 value)
    {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &value, 4);
    }
    void raw(const std::vector<u8> &data)
    {
        const size_t at = bytes.size();
        bytes.resize(at + data.size());
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!data.empty())
            std::memcpy(bytes.data() + at, data.data(), data.size());
    }
    void patch(u32 at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); }
    // Writes a count word and then the references, and returns the offset of the count, so an
    // empty list takes 4 bytes.
    u32 list(const std::vector<u32> &references)
    {
        const u32 at = here();
        u32_(u32(references.size()));
        for (u32 r : references)
            u32_(r);
        return at;
    }
};

constexpr u32 HEADER_SIZE = 0x6c;

} // namespace

FlowWritten write_flow(const FlowDesc &flow)
{
    FlowWritten written;
    FlowBytes out;
    out.bytes.assign(HEADER_SIZE, 0);
    auto header = [&](u32 field, u32 value) { out.patch(field, value); };

    const u32 node_table = out.here();
    written.offsets["node_table"] = node_table;
    for (size_t i = 0; i < flow.nodes.size(); ++i)
        out.u32_(0);

    std::vector<u32> input_lists(flow.nodes.size(), 0);
    for (size_t i = 0; i < flow.nodes.size(); ++i)
        if (!flow.nodes[i].inputs.empty())
            input_lists[i] = out.list(flow.nodes[i].inputs);

    for (size_t i = 0; i < flow.nodes.size(); ++i) {
        const FlowNodeDesc &node = flow.nodes[i];
        const std::string name = "node[" + std::to_string(i) + "]";
        // The packed word has 8 bits for the slot count and 24 for the static block size, so
        // larger values would not fit: 3 slots and a 20-byte block give 3 | 20 << 8 = 0x1403.
        if (node.slots.size() > 0xff || node.static_block.size() > 0xffffff)
            throw std::invalid_argument("flow writer: " + name + " has too many slots or too large a static block");
        const u32 at = out.here();
        out.patch(node_table + 4 * u32(i), at);
        written.offsets[name] = at;
        out.u32_(node.type);
        out.u32_(input_lists[i]);
        written.offsets[name + ".packed"] = out.here();
        out.u32_(u32(node.slots.size()) | u32(node.static_block.size()) << 8);
        for (u32 slot : node.slots)
            out.u32_(slot);
        written.offsets[name + ".static"] = out.here();
        out.raw(node.static_block);
        // An event with no references still gets its zero count, which keeps the lists in step
        // with the event numbers.
        for (const std::vector<u32> &event : node.output_events)
            out.list(event);
    }

    // Sorts copies, as the description is const; the stable sort leaves entries with equal ids in
    // their given order.
    std::vector<FlowExternalDesc> externals = flow.externals;
    std::vector<FlowOutputDesc> outputs = flow.outputs;
    if (flow.sort_tables) {
        std::stable_sort(externals.begin(), externals.end(),
                         [](const FlowExternalDesc &a, const FlowExternalDesc &b) { return a.id < b.id; });
        std::stable_sort(outputs.begin(), outputs.end(),
                         [](const FlowOutputDesc &a, const FlowOutputDesc &b) { return a.id < b.id; });
    }
    if (!externals.empty()) {
        written.offsets["externals"] = out.here();
        header(0x14, out.here());
        for (const FlowExternalDesc &e : externals) {
            out.u32_(e.id);
            out.u32_(e.reference);
        }
    }
    header(0x10, u32(externals.size()));
    if (!outputs.empty()) {
        written.offsets["outputs"] = out.here();
        header(0x1c, out.here());
        for (const FlowOutputDesc &o : outputs) {
            out.u32_(o.id);
            out.u32_(o.data_offset);
            out.u32_(o.type);
            out.u32_(u32(o.owner));
        }
    }
    header(0x18, u32(outputs.size()));
    if (!flow.refresh.empty())
        header(0x20, out.list(flow.refresh));
    if (!flow.subflows.empty()) {
        header(0x30, out.here());
        for (u32 node : flow.subflows)
            out.u32_(node);
    }
    header(0x2c, u32(flow.subflows.size()));
    // Six counts start at 0x34 and six offsets at 0x4c; kind 3 uses 0x40 and 0x58.
    for (u32 kind = 0; kind < 6; ++kind) {
        header(0x34 + 4 * kind, u32(flow.listeners[kind].size()));
        if (flow.listeners[kind].empty())
            continue;
        header(0x4c + 4 * kind, out.here());
        for (u32 node : flow.listeners[kind])
            out.u32_(node);
    }

    std::vector<u8> instance = flow.instance_template;
    if (instance.size() < 40)
        instance.resize(40, 0);
    std::fill(instance.begin(), instance.begin() + 40, u8(0));
    const u32 template_at = out.here();
    written.offsets["template"] = template_at;
    out.raw(instance);
    for (size_t i = 0; i < flow.nodes.size(); ++i) {
        const std::string name = "node[" + std::to_string(i) + "]";
        const std::vector<FlowNodeDesc::Appended> &appended = flow.nodes[i].appended;
        for (size_t j = 0; j < appended.size(); ++j) {
            // Widened to 64 bits so that a field near the top of the u32 range cannot wrap past
            // the check.
            if (u64(appended[j].field) + 4 > flow.nodes[i].static_block.size())
                throw std::invalid_argument("flow writer: " + name + " has no room for an appended offset");
            // Earlier bytes may end anywhere; a buffer of 109 bytes grows to 112.
            out.bytes.resize((out.bytes.size() + 3) & ~size_t(3), 0);
            written.offsets[name + ".appended[" + std::to_string(j) + "]"] = out.here();
            out.patch(written.offsets[name + ".static"] + appended[j].field, out.here());
            out.raw(appended[j].bytes);
        }
    }
    header(0x0c, node_table);
    header(0x64, template_at);
    header(0x68, u32(instance.size()));
    header(0x08, u32(flow.nodes.size()));
    // Taken after the appended blobs so that the size covers them; the template size above does
    // not.
    header(0x00, u32(out.bytes.size()));
    // These names give the place of the header word itself, so header.template is 0x64 while
    // template is where the data starts.
    for (auto [name, field] : {std::pair<const char *, u32>{"header.node_table", 0x0c}, {"header.externals", 0x14},
                               {"header.outputs", 0x1c}, {"header.template", 0x64}, {"header.template_size", 0x68}})
        written.offsets[name] = field;
    written.bytes = std::move(out.bytes);
    return written;
}

// Changes just that word and leaves sizes and other offsets as they were; an unknown name or a
// place past the end throws.
void corrupt_flow_u32(FlowWritten &written, const std::string &field, u32 value, u32 extra)
{
    const auto found = written.offsets.find(field);
    if (found == written.offsets.end())
        throw std::invalid_argument("flow writer: no field " + field);
    const u64 at = u64(found->second) + extra;
    if (at + 4 > written.bytes.size())
        throw std::invalid_argument("flow writer: " + field + " lies past the end");
    std::memcpy(written.bytes.data() + at, &value, 4);
}

std::vector<u8> flow_subflow_prefix(u64 resource_name, const std::vector<u8> &rest)
{
    std::vector<u8> block(20 + rest.size(), 0);
    std::memcpy(block.data(), &resource_name, 8);
    if (!rest.empty())
        std::memcpy(block.data() + 20, rest.data(), rest.size());
    return block;
}

} // namespace ironfern::test
