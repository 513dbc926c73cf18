// One value node in a flow of its own: slot i lives at byte 40 + 144 i of the instance data (room for a string),
// connected or not as asked, and the node is pulled for its data through the runtime's dispatch. The math and
// conversion groups are registered; values go in and come out by slot.
//   ValueNodeFixture node(rig, type, 3, {true, false, true});  node.set(0, 2.0f);  node.pull();  node.get<f32>(2);
#pragma once

#include "flow_nodes/conversion_nodes.h"
#include "flow_nodes/math_nodes.h"
#include "support/flow_node_rig.h"

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::test {

inline constexpr u32 VALUE_SLOT_STRIDE = 144;

inline u32 value_slot_offset(u32 slot)
{
    return 40 + VALUE_SLOT_STRIDE * slot;
}

class ValueNodeFixture {
public:
    // An empty `connected` connects every slot.
    ValueNodeFixture(FlowNodeRig &rig, u32 type, u32 slot_count, std::vector<bool> connected = {},
                     std::vector<u8> static_block = {}, u32 extra_data = 0)
    {
        register_conversion_nodes();
        register_no_op_nodes();
        register_math_nodes();
        FlowDesc desc;
        FlowNodeDesc node;
        node.type = type;
        for (u32 i = 0; i < slot_count; ++i)
            node.slots.push_back(connected.empty() || connected[i] ? value_slot_offset(i) : FLOW_WRITER_UNCONNECTED);
        node.static_block = std::move(static_block);
        desc.nodes.push_back(node);
        desc.instance_template.assign(value_slot_offset(slot_count) + extra_data, 0);
        m_flow = &rig.load(desc);
    }

    u8 *data(u32 offset = 0) { return m_flow->instance.instance_data + offset; }
    FlowInstance &instance() { return m_flow->instance; }

    template <class T> void set(u32 slot, const T &value)
    {
        std::memcpy(data(value_slot_offset(slot)), &value, sizeof value);
    }
    template <class T> T get(u32 slot)
    {
        T value;
        std::memcpy(&value, data(value_slot_offset(slot)), sizeof value);
        return value;
    }
    void set_text(u32 slot, const std::string &text)
    {
        u8 *at = data(value_slot_offset(slot));
        std::memset(at, 0, 132);
        std::memcpy(at + 4, text.data(), text.size());
    }
    std::string text(u32 slot) { return reinterpret_cast<const char *>(data(value_slot_offset(slot)) + 4); }

    void pull() { m_flow->instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED)); }
    void event(u32 input) { m_flow->instance.evaluate_node(flow_reference(0, input)); }

private:
    FlowNodeRig::Flow *m_flow = nullptr;
};

} // namespace ironfern::test
