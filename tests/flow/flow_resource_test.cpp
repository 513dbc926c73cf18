/*
 * Builds flows from descriptions, loads them through the rig and checks three things: how
 * sub-flows are placed and linked in one block of instance data, whether the written tables read
 * back as given, and which damaged flows are refused. The sub-flow tests follow the order an owner
 * needs: resolve the names to learn the extra size, copy the top template, lay out the nested
 * data, then bind it. A refusal or a failed sub-flow is expected to log one error, counted by a
 * LogLines made just before the step under test.
 */
#include "flow/flow_instance.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace ironfern::test {
namespace {

FlowNodeDesc subflow_node(u64 name)
{
    FlowNodeDesc node;
    node.type = FLOW_PROBE;
    node.static_block = flow_subflow_prefix(name, {0xaa, 0xbb, 0xcc, 0xdd});
    node.output_events = {{}};
    return node;
}

FlowNodeDesc plain_node()
{
    FlowNodeDesc node;
    node.type = FLOW_PROBE;
    node.output_events = {{}};
    return node;
}

// A flow whose sub-flow nodes name the given resources, with a template of `size` bytes filled with `fill` past
// its header.
FlowDesc flow_with(std::vector<u64> subflows, u32 size, u8 fill)
{
    FlowDesc desc;
    // Node 0 is the plain one, so sub-flow i sits at node i + 1; the layout test relies on this
    // when it expects node indices 1 and 2.
    desc.nodes = {plain_node()};
    for (u64 name : subflows) {
        desc.subflows.push_back(u32(desc.nodes.size()));
        desc.nodes.push_back(subflow_node(name));
    }
    desc.externals = {{1, flow_reference(0, 0)}};
    // The fill covers the header bytes here as well; in the written flow byte 39 reads 0 and byte
    // 40 is the first to hold the fill.
    desc.instance_template.assign(size, fill);
    return desc;
}

struct Library {
    std::map<u64, const FlowResource *> flows;
    // Passed as a plain function with the library as its user pointer; null means the name is
    // unknown.
    static const FlowResource *find(void *user, u64 name)
    {
        auto &flows = static_cast<Library *>(user)->flows;
        const auto found = flows.find(name);
        return found == flows.end() ? nullptr : found->second;
    }
};

FlowDataHeader header_at(const u8 *data)
{
    FlowDataHeader header;
    // Copied out because a header inside the byte block need not be aligned for direct access: the
    // one at offset 92, for example, is not on an 8-byte boundary.
    std::memcpy(&header, data, sizeof header);
    return header;
}

// Resolves, lays out and binds a flow's instance data as an owner does.
std::vector<u8> build(const FlowResource &top, Library &library, FlowCallbackContext *context, u32 &out_extra)
{
    out_extra = FlowResource::resolve_subflows(top, &Library::find, &library);
    // Sized once: the headers store pointers into this buffer, so it must not be reallocated
    // later. Returning the vector keeps the same buffer.
    std::vector<u8> data(top.instance_template_size() + out_extra);
    std::memcpy(data.data(), top.instance_template(), top.instance_template_size());
    u8 *cursor = data.data() + top.instance_template_size();
    FlowResource::layout_subflow_data(top, cursor, data.data());
    // The layout moves the cursor past what it places, so ending exactly at the block's end shows
    // that both steps agree on the size.
    EXPECT_EQ(cursor, data.data() + data.size());
    FlowResource::bind_subflow_data(top, data.data(), context, nullptr);
    return data;
}

TEST(FlowSubflows, LayOutDepthFirstWithHeadersNamingTheirDirectParents)
{
    FlowNodeRig rig;
    Library library;
    const u64 FIRST = 0xf1, SECOND = 0xf2, CHILD = 0xc1;
    const FlowResource *top = rig.keep(write_flow(flow_with({FIRST, SECOND}, 48, 0x10)).bytes);
    const FlowResource *first = rig.keep(write_flow(flow_with({CHILD}, 44, 0x11)).bytes);
    const FlowResource *second = rig.keep(write_flow(flow_with({}, 60, 0x12)).bytes);
    const FlowResource *child = rig.keep(write_flow(flow_with({}, 52, 0x13)).bytes);
    ASSERT_TRUE(top && first && second && child);
    library.flows = {{FIRST, first}, {SECOND, second}, {CHILD, child}};
    FlowCallbackContext context;
    u32 extra = 0;
    std::vector<u8> data = build(*top, library, &context, extra);
    EXPECT_EQ(extra, 44u + 52u + 60u);
    // top 0..48, first 48..92, its child 92..144, second 144..204.
    EXPECT_EQ(top->subflow_data_offset(0), 48u);
    // 48 + 44 + 52: the second sub-flow starts after the first one's whole subtree.
    EXPECT_EQ(top->subflow_data_offset(1), 144u);
    // Relative to the data of first itself, which puts the child at 48 + 44 = 92 in the whole
    // block.
    EXPECT_EQ(first->subflow_data_offset(0), 44u);
    const struct {
        u32 at;
        const FlowResource *parent;
        u32 parent_at;
        u32 node;
        u8 fill;
    } expected[] = {{48, top, 0, 1, 0x11}, {92, first, 48, 1, 0x13}, {144, top, 0, 2, 0x12}};
    for (const auto &e : expected) {
        const FlowDataHeader header = header_at(data.data() + e.at);
        EXPECT_EQ(header.parent_resource, e.parent) << e.at;
        EXPECT_EQ(header.parent_data, data.data() + e.parent_at) << e.at;
        EXPECT_EQ(header.context, &context);
        EXPECT_EQ(header.node_index, e.node);
        EXPECT_EQ(data[e.at + 40], e.fill);
    }
    EXPECT_EQ(header_at(data.data()).parent_resource, nullptr);

    // The sub-flow's node runs its parent's nested callback; the instances find each other.
    FlowInstance instance{top, data.data(), &context};
    FlowInstance inner = instance.subflow_instance(0).subflow_instance(0);
    EXPECT_EQ(inner.resource, child);
    EXPECT_EQ(inner.instance_data, data.data() + 92);
    inner.refresh_from_parent();
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'n', 0, 0}}));
    FlowInstance parent;
    ASSERT_TRUE(inner.parent_instance(parent));
    EXPECT_EQ(parent.resource, first);
    EXPECT_EQ(parent.instance_data, data.data() + 48);
}

TEST(FlowSubflows, MissingSelfIncludingAndTooDeepSubflowsStayInertWithOneErrorEach)
{
    FlowNodeRig rig;
    Library library;
    struct Case {
        const char *what;
        std::vector<u64> chain; // flow i includes flow i + 1 (the last names chain.back() + 1 when missing)
        bool missing_last, self_last;
        u32 laid_out;
    };
    std::vector<u64> deep;
    // Twenty flows, 0x100 to 0x113, each naming the next: a longer chain than the 16 nested flows
    // that get laid out.
    for (u64 i = 0; i < 20; ++i)
        deep.push_back(0x100 + i);
    for (const Case &c : {Case{"missing", {0x10}, true, false, 0}, Case{"itself", {0x20}, false, true, 0},
                         Case{"deep", deep, false, false, 16}}) {
        library.flows.clear();
        std::vector<const FlowResource *> made;
        for (size_t i = 0; i < c.chain.size(); ++i) {
            // Picks the one name this flow includes. With chain {0x10} it is 0x11, which the
            // library lacks; with {0x20} and self_last it is 0x20 again.
            const u64 next = c.self_last && i + 1 == c.chain.size() ? c.chain[i] : c.chain[i] + 1;
            made.push_back(rig.keep(write_flow(flow_with({next}, 44, 0)).bytes));
            library.flows[c.chain[i]] = made.back();
        }
        LogLines log;
        u32 extra = 0;
        FlowCallbackContext context;
        build(*made[0], library, &context, extra);
        EXPECT_EQ(extra, c.laid_out * 44u) << c.what;
        EXPECT_EQ(log.errors.size(), 1u) << c.what;
        if (c.laid_out == 0) {
            // Without instance data the empty answer cannot have come from a nested header.
            FlowInstance instance{made[0], nullptr, &context};
            EXPECT_EQ(instance.subflow_instance(0).resource, nullptr) << c.what;
        }
    }
}

TEST(FlowResourceCheck, AFlowWithEveryTableRoundTripsThroughWriterAndReader)
{
    FlowNodeRig rig;
    FlowDesc desc = flow_with({0x5f}, 64, 0x21);
    desc.nodes[0].inputs = {flow_reference(1, FLOW_WRITER_PULLED)};
    desc.nodes[0].slots = {40, FLOW_WRITER_UNCONNECTED, 60};
    desc.nodes[0].static_block = {9, 8, 7};
    desc.nodes[0].output_events = {{flow_reference(1, 2)}, {}, {flow_reference(0, 1), flow_reference(1, 0)}};
    desc.externals = {{30, flow_reference(1, 1)}, {10, flow_reference(0, 0)}, {30, flow_reference(0, 3)}};
    desc.outputs = {{8, 56, 5, -1}, {4, 44, 8, i32(flow_reference(0, 0))}};
    desc.refresh = {flow_reference(0, FLOW_WRITER_PULLED)};
    desc.listeners[2] = {0, 1};
    const FlowWritten written = write_flow(desc);
    const FlowResource *flow = rig.keep(written.bytes);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->node_count(), 2u);
    EXPECT_EQ(flow->checked_size(), written.bytes.size());
    const u8 *node = flow->node(0);
    EXPECT_EQ(flow_read_u32(node), FLOW_PROBE);
    EXPECT_EQ(flow_read_u32(node + 8), 3u | 3u << 8);
    // Slots start at byte 12, so the third is at 12 + 2 * 4 = 20 and the static block follows at
    // 24.
    EXPECT_EQ(flow_read_u32(node + 20), 60u);
    EXPECT_EQ(node[24], 9u);
    // Each list is a count followed by its references, with no padding after the static block: 12
    // bytes up to the slots, 12 of slots and 3 static bytes give 27. The empty list takes just its
    // zero count at lists + 8.
    const u8 *lists = node + 12 + 12 + 3;
    EXPECT_EQ(flow_read_u32(lists), 1u);
    EXPECT_EQ(flow_read_u32(lists + 4), flow_reference(1, 2));
    EXPECT_EQ(flow_read_u32(lists + 8), 0u);
    EXPECT_EQ(flow_read_u32(lists + 12), 2u);
    const u8 *inputs = flow->bytes() + flow_read_u32(node + 4);
    EXPECT_EQ(flow_read_u32(inputs), 1u);
    EXPECT_EQ(flow_read_u32(inputs + 4), flow_reference(1, FLOW_WRITER_PULLED));
    const u8 *externals = flow->bytes() + flow->word(FlowResource::EXTERNALS);
    ASSERT_EQ(flow->word(FlowResource::EXTERNAL_COUNT), 3u);
    // The written table is sorted by name, and the two entries named 30 keep their given order, so
    // flow_reference(1, 1) comes first of them.
    EXPECT_EQ(flow_read_u32(externals), 10u);
    EXPECT_EQ(flow_read_u32(externals + 8), 30u);
    EXPECT_EQ(flow_read_u32(externals + 12), flow_reference(1, 1));
    const u8 *outputs = flow->bytes() + flow->word(FlowResource::OUTPUTS);
    // Entries are 16 bytes and sorted by their first field, so 4 precedes 8; the last field of the
    // second, at 16 + 12 = 28, holds the -1.
    EXPECT_EQ(flow_read_u32(outputs), 4u);
    EXPECT_EQ(flow_read_u32(outputs + 8), 8u);
    EXPECT_EQ(flow_read_u32(outputs + 16), 8u);
    EXPECT_EQ(flow_read_u32(outputs + 28), 0xffffffffu);
    EXPECT_EQ(flow->subflow_count(), 1u);
    EXPECT_EQ(flow->subflow_node(0), 1u);
    EXPECT_EQ(flow_read_u32(flow->subflow_block(0)), 0x5fu);
    EXPECT_EQ(flow->listener_count(2), 2u);
    EXPECT_EQ(flow_read_u32(flow->listener_list(2) + 4), 1u);
    EXPECT_EQ(flow->instance_template_size(), 64u);
    EXPECT_EQ(flow->instance_template()[40], 0x21u);
    EXPECT_EQ(flow->instance_template()[39], 0u);
}

TEST(FlowResourceCheck, CorruptFlowsAreRefusedWithOneError)
{
    FlowNodeRig rig;
    FlowDesc desc = flow_with({}, 48, 0);
    desc.nodes.push_back(plain_node());
    desc.nodes[0].slots = {40, 44};
    desc.externals = {{1, flow_reference(0, 0)}, {2, flow_reference(1, 0)}};
    desc.outputs = {{3, 44, 5, -1}};
    const FlowWritten good = write_flow(desc);
    ASSERT_NE(rig.keep(good.bytes), nullptr);
    const u32 size = u32(good.bytes.size());

    struct Case {
        const char *what;
        // Receives a copy of the good flow and overwrites one value or cuts the bytes; the last
        // argument of corrupt_flow_u32, where given, is a byte offset from the named place.
        std::function<void(FlowWritten &)> damage;
        const char *reason;
    };
    // An external table at size - 4 has room for just half an entry; slot offset 2 falls in the
    // 40-byte header; a first external name of 7 exceeds the second, 2; output offset 46 is too
    // near the end of the 48-byte template, where 44 still passes.
    const Case cases[] = {
        {"truncated header", [](FlowWritten &w) { w.bytes.resize(0x40); }, "header is truncated"},
        {"externals past the end", [&](FlowWritten &w) { corrupt_flow_u32(w, "header.externals", size - 4); },
         "external table lies past the end"},
        {"template past the end", [&](FlowWritten &w) { corrupt_flow_u32(w, "header.template_size", size); },
         "template lies past the end"},
        {"64 slots", [](FlowWritten &w) { corrupt_flow_u32(w, "node[0].packed", 64); }, "more than 63 slots"},
        {"slot in the header", [](FlowWritten &w) { corrupt_flow_u32(w, "node[0].packed", 2, 4); },
         "slot lies outside"},
        {"reference past the node table", [](FlowWritten &w) { corrupt_flow_u32(w, "externals", 0x40, 12); },
         "past the node table"},
        {"unsorted externals", [](FlowWritten &w) { corrupt_flow_u32(w, "externals", 7); }, "not sorted"},
        {"output outside the template", [](FlowWritten &w) { corrupt_flow_u32(w, "outputs", 46, 4); },
         "outside the instance-data template"},
    };
    for (const Case &c : cases) {
        FlowWritten bad = good;
        c.damage(bad);
        LogLines log;
        EXPECT_EQ(rig.keep(bad.bytes, "flows/bad"), nullptr) << c.what;
        // An assertion, since the next lines read errors[0].
        ASSERT_EQ(log.errors.size(), 1u) << c.what;
        EXPECT_NE(log.errors[0].find("Flow: Flow `flows/bad` refused: "), std::string::npos) << log.errors[0];
        EXPECT_NE(log.errors[0].find(c.reason), std::string::npos) << c.what << ": " << log.errors[0];
    }
}

TEST(FlowResourceCheck, SubflowNodesNeedRoomForTheirPrefixAndInputsMayNotCycle)
{
    FlowNodeRig rig;
    FlowDesc short_prefix = flow_with({0x77}, 40, 0);
    // The same kind of flow with its whole block loads at the end of the test, so the shortened
    // block is what causes the refusal.
    short_prefix.nodes[1].static_block.resize(12);
    FlowDesc cycle = flow_with({}, 40, 0);
    cycle.nodes.push_back(plain_node());
    cycle.nodes.push_back(plain_node());
    // Node 0 pulls from 1, 1 from 2 and 2 from 0, so following the inputs from one of them leads
    // back to it.
    cycle.nodes[0].inputs = {flow_reference(1, FLOW_WRITER_PULLED)};
    cycle.nodes[1].inputs = {flow_reference(2, FLOW_WRITER_PULLED)};
    cycle.nodes[2].inputs = {flow_reference(0, FLOW_WRITER_PULLED)};
    for (const FlowDesc *desc : {&short_prefix, &cycle}) {
        LogLines log;
        EXPECT_EQ(rig.keep(write_flow(*desc).bytes), nullptr);
        EXPECT_EQ(log.errors.size(), 1u);
    }
    EXPECT_NE(rig.keep(write_flow(flow_with({0x77}, 40, 0)).bytes), nullptr);
}

} // namespace
} // namespace ironfern::test
