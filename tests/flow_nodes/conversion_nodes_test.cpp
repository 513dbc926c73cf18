// The converters and the no-op types through the runtime's dispatch: one row per converter case (the input's bytes,
// whether it is connected, the result's bytes or text), then the no-ops running only their input lists.
#include "flow_nodes/conversion_nodes.h"

#include "flow/flow_value.h"
#include "foundation/id_string.h"
#include "value_node_table.h"

namespace ironfern::test {
namespace {

namespace ct = conversion_node_types;

// Lays text out as a string slot: a zero word in bytes 0 to 3, then the characters from byte 4.
// The buffer starts zeroed, so a text of up to 127 characters keeps its terminator inside the 132
// bytes.
std::vector<u8> bytes_of_text(const std::string &text)
{
    std::vector<u8> out(132, 0);
    std::memcpy(out.data() + 4, text.data(), text.size());
    return out;
}

// Copies the object's own bytes, so T must be trivially copyable. Results are compared byte for
// byte, which tells -0.0f from 0.0f where a float comparison would not.
template <class T> std::vector<u8> raw(const T &value)
{
    std::vector<u8> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

struct ConversionRow {
    u32 type;
    std::vector<u8> input;
    // When false, the input bytes are still written to the slot, so a node that read them instead
    // of its default would show it.
    bool connected;
    // A text result when text is set, else the result's bytes.
    const char *text;
    // Its length also sets how many bytes of the output slot are compared; ignored when text is
    // set.
    std::vector<u8> result;
};

// GoogleTest builds a new fixture for each test, so the rig is shared only between the rows or
// types looped over within one test.
class ConversionNodesTest : public ::testing::Test {
protected:
    FlowNodeRig rig;
};

TEST_F(ConversionNodesTest, EachRowGivesItsResult)
{
    // NaN compares unequal to zero, so a bare "!= 0" test would turn it into 1; its row expects 0.
    const f32 nan = std::nanf("");
    // A turn by angle a about Z is (0, 0, sin(a/2), cos(a/2)); with both at 0.7071068, a/2 is 45
    // degrees and a is 90.
    const Quaternion quarter_z{0.0f, 0.0f, 0.7071068f, 0.7071068f};
    // The integer row pins an unsigned reading: 0xffffffff is 4294967295, whose nearest float is
    // 4294967296, where a signed reading would give -1. The 1e-30f row rules out a tolerance
    // around zero, and the bool input 2 shows that values other than 1 count as true.
    const std::vector<ConversionRow> rows = {
        {ct::INTEGER_TO_FLOAT, raw(0xffffffffu), true, nullptr, raw(4294967296.0f)},
        {ct::INTEGER_TO_FLOAT, raw(7u), false, nullptr, raw(0.0f)},
        {ct::FLOAT_TO_BOOL, raw(0.0f), true, nullptr, raw(0u)},
        {ct::FLOAT_TO_BOOL, raw(-0.0f), true, nullptr, raw(0u)},
        {ct::FLOAT_TO_BOOL, raw(nan), true, nullptr, raw(0u)},
        {ct::FLOAT_TO_BOOL, raw(1e-30f), true, nullptr, raw(1u)},
        {ct::FLOAT_TO_BOOL, raw(1.0f), false, nullptr, raw(0u)},
        {ct::BOOL_TO_STRING, raw(2u), true, "true", {}},
        {ct::BOOL_TO_STRING, raw(1u), false, "false", {}},
        {ct::FLOAT_TO_STRING, raw(0.1f), true, "0.1", {}},
        {ct::FLOAT_TO_STRING, raw(1e20f), true, "1e+20", {}},
        {ct::FLOAT_TO_STRING, raw(5.0f), false, "0", {}},
        {ct::FLOAT_TO_VECTOR3, raw(2.5f), true, nullptr, raw(Vector3{2.5f, 2.5f, 2.5f})},
        {ct::FLOAT_TO_VECTOR3, raw(2.5f), false, nullptr, raw(Vector3{0, 0, 0})},
        {ct::VECTOR3_TO_STRING, raw(Vector3{1.5f, -2, 1e-7f}), true, "X=1.5 Y=-2 Z=1e-07", {}},
        {ct::VECTOR3_TO_STRING, raw(Vector3{1, 1, 1}), false, "X=0 Y=0 Z=0", {}},
        {ct::QUATERNION_TO_STRING, raw(Quaternion::identity()), true, "X=0 Y=0 Z=0", {}},
        {ct::QUATERNION_TO_STRING, raw(Quaternion{0, 0, 0, 0}), false, "X=0 Y=0 Z=0", {}},
        {ct::QUATERNION_TO_STRING, raw(quarter_z), true, "X=0 Y=0 Z=90", {}},
        {ct::STRING_TO_RESOURCE_NAME, bytes_of_text("units/crate"), true, nullptr,
         raw(FlowId64{1, 0, IdString64("units/crate").id})},
        {ct::STRING_TO_RESOURCE_NAME, bytes_of_text(""), true, nullptr, raw(FlowId64{1, 0, IdString64("").id})},
        {ct::STRING_TO_RESOURCE_NAME, bytes_of_text("x"), false, nullptr, raw(FlowId64{1, 0, 0})},
        {ct::RESOURCE_NAME_TO_STRING, raw(FlowId64{1, 0, 0x1234}), true, "#ID[0000000000001234]", {}},
        {ct::RESOURCE_NAME_TO_STRING, raw(FlowId64{1, 0, 0x1234}), false, "#ID[0000000000000000]", {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const ConversionRow &row = rows[i];
        // Several rows share a type, so the index is what identifies a failing one.
        SCOPED_TRACE(testing::Message() << "row " << i << " type 0x" << std::hex << row.type);
        ValueNodeFixture node(rig, row.type, 2, {row.connected, true});
        std::memcpy(node.data(value_slot_offset(0)), row.input.data(), row.input.size());
        // Must come before the pull: with the output slot prefilled, a result the node failed to
        // write, or a text it left unterminated, can't pass as leftover zeros.
        std::memset(node.data(value_slot_offset(1)), 0xee, 132);
        node.pull();
        if (row.text) {
            // A zero leading word marks the slot as holding text, the same layout bytes_of_text
            // builds; the id results carry 1 there.
            EXPECT_EQ(node.get<u32>(1), 0u);
            EXPECT_EQ(node.text(1), row.text);
        } else {
            EXPECT_EQ(
                std::vector<u8>(node.data(value_slot_offset(1)), node.data(value_slot_offset(1)) + row.result.size()),
                row.result);
        }
    }
}

TEST_F(ConversionNodesTest, AResourceNameHoldingATextIsHashedBeforeItIsPrinted)
{
    ValueNodeFixture node(rig, ct::RESOURCE_NAME_TO_STRING, 2);
    node.set_text(0, "units/crate");
    node.pull();
    char expected[32];
    // Sixteen zero-padded hex digits plus "#ID[", "]" and the terminator take 22 of the 32 bytes.
    std::snprintf(expected, sizeof expected, "#ID[%016llx]",
                  static_cast<unsigned long long>(IdString64("units/crate").id));
    EXPECT_EQ(node.text(1), expected);
}

// Parses the numbers back instead of comparing text, so a rounded angle such as 89.9999 still
// passes.
TEST_F(ConversionNodesTest, QuaternionTextOfAQuarterTurnAboutZIsNear90)
{
    ValueNodeFixture node(rig, ct::QUATERNION_TO_STRING, 2);
    node.set(0, Quaternion{0.0f, 0.0f, 0.7071068f, 0.7071068f});
    node.pull();
    f32 x = -1, y = -1, z = -1;
    // Fewer than three parsed fields ends the test here, before the initial -1 values could be
    // compared.
    ASSERT_EQ(std::sscanf(node.text(1).c_str(), "X=%f Y=%f Z=%f", &x, &y, &z), 3) << node.text(1);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_NEAR(z, 90.0f, 1e-3f);
}

TEST_F(ConversionNodesTest, NoOpsRunTheirInputListsAndNothingElse)
{
    register_no_op_nodes();
    for (u32 type : {ct::NO_OP_C, ct::NO_OP_D, ct::NO_OP_E}) {
        SCOPED_TRACE(type);
        // The rig outlives each pass, so calls left from the previous type would break the exact
        // comparison below.
        rig.calls.clear();
        FlowDesc desc;
        FlowNodeDesc no_op, probe, add;
        no_op.type = type;
        no_op.inputs = {flow_reference(1, FLOW_WRITER_PULLED), flow_reference(2, FLOW_WRITER_PULLED)};
        // A trap: if the no-op fired this output, the probe would record an extra call with input
        // event 0.
        no_op.output_events = {{flow_reference(1, 0)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        add.type = FLOW_PROBE_ADD;
        // The third slot sits at offset 40, so the 44-byte instance template just covers its four
        // bytes.
        add.slots = {FLOW_WRITER_UNCONNECTED, FLOW_WRITER_UNCONNECTED, 40};
        desc.nodes = {no_op, probe, add};
        desc.instance_template.assign(44, 0);
        FlowNodeRig::Flow &flow = rig.load(desc);
        // Run once through input event 0 and once as a pull; both must walk the input list, giving
        // two calls each.
        flow.instance.evaluate_node(flow_reference(0, 0));
        flow.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
        const FlowProbeCall pulled_probe{'t', 1, FLOW_WRITER_PULLED}, pulled_add{'t', 2, FLOW_WRITER_PULLED};
        // Comparing the whole list checks the order, node 1 before node 2, as well as the absence
        // of other calls.
        EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{pulled_probe, pulled_add, pulled_probe, pulled_add}));
    }
}

} // namespace
} // namespace ironfern::test
