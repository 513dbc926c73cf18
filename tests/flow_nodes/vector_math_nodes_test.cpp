// The vector and quaternion nodes through the runtime's dispatch: one row per case with its inputs (a float is one
// number, a vector three, a quaternion four) and the values of its written slots, exact or within a tolerance;
// and the random vectors against a reset random state.
#include "flow_nodes/vector_math_nodes.h"

#include "foundation/global_random_state.h"
#include "value_node_table.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace ironfern::test {
namespace {

namespace vt = vector_math_node_types;

using Values = std::vector<f32>;

// A row drives one node whose slots are laid out as the inputs first and then the expected
// results: two inputs and one result use slots 0, 1 and 2. The length of each inner vector decides
// how many floats are copied in or compared, so it must match the width the node uses for that
// slot.
struct VectorRow {
    u32 type;
    std::vector<Values> inputs;
    // '1' connected, '0' unconnected, per input slot; empty: all connected.
    const char *connected;
    // The written slots after the inputs; a bool result is {0} or {1}.
    std::vector<Values> expected;
    // 0: exact.
    f32 tolerance = 0.0f;
    // Makes the check read the result as a u32. A true result holds the integer 1, whose bits read
    // as a float would be about 1.4e-45 and not 1.0.
    bool boolean = false;
};

class VectorMathNodesTest : public ::testing::Test {
protected:
    // Every flow a test loads goes through this one rig, so a row adds its flow beside those of
    // the rows before it.
    FlowNodeRig rig;
};

// Sine and cosine of 45 degrees, so {0, 0, HALF_SQRT2, HALF_SQRT2} is a turn of 90 degrees about
// z.
constexpr f32 HALF_SQRT2 = 0.70710677f;

TEST_F(VectorMathNodesTest, EachRowGivesItsResults)
{
    const f32 pi = std::numbers::pi_v<f32>;
    const Quaternion euler30 = Quaternion::from_euler_degrees({30.0f, 0.0f, 0.0f});
    // The negative z with a positive w makes this -90 degrees about z. The look-rotation row
    // expects all four components negated, which is the same rotation.
    const Quaternion minus90z = {0.0f, 0.0f, -HALF_SQRT2, HALF_SQRT2};
    // Unconnected inputs still carry values here, to show that the node ignores them: the dot
    // product with "10" gives 0 although {4, 5, 6} lies in the second slot. The division with "10"
    // likewise drops the 5 and divides by 1e-13; its expectation is spelled as a reciprocal times
    // each component because an exact match needs the same rounding. The two normalise rows at
    // 0.00005 and 0.0002 stand on either side of the length below which the result is zero. The
    // axes rows list x, then z, then y.
    const std::vector<VectorRow> rows = {
        {vt::VECTOR3_ADD, {{1, 2, 3}, {4, 5, 6}}, "", {{5, 7, 9}}},
        {vt::VECTOR3_SUBTRACT, {{1, 2, 3}, {4, 5, 6}}, "", {{-3, -3, -3}}},
        {vt::VECTOR3_MULTIPLY, {{1, 2, 3}, {4, 5, 6}}, "", {{4, 10, 18}}},
        {vt::VECTOR3_SCALE, {{1, 2, 3}, {2}}, "", {{2, 4, 6}}},
        {vt::VECTOR3_DIVIDE_BY_SCALAR, {{1, 2, 4}, {2}}, "", {{0.5f, 1, 2}}},
        {vt::VECTOR3_DIVIDE_BY_SCALAR,
         {{1, 2, 3}, {5}},
         "10",
         {{1.0f * (1.0f / 1e-13f), 2.0f * (1.0f / 1e-13f), 3.0f * (1.0f / 1e-13f)}}},
        {vt::VECTOR3_ADD_SCALAR, {{1, 2, 3}, {1}}, "", {{2, 3, 4}}},
        {vt::VECTOR3_SUBTRACT_SCALAR, {{1, 2, 3}, {1}}, "", {{0, 1, 2}}},
        {vt::VECTOR3_LENGTH, {{0, 3, 4}}, "", {{5}}},
        {vt::VECTOR3_NORMALIZE, {{0, 3, 4}}, "", {{0, 0.6f, 0.8f}}, 1e-7f},
        {vt::VECTOR3_NORMALIZE, {{0.00005f, 0, 0}}, "", {{0, 0, 0}}},
        {vt::VECTOR3_NORMALIZE, {{0.0002f, 0, 0}}, "", {{1, 0, 0}}, 1e-6f},
        {vt::VECTOR3_DOT, {{1, 2, 3}, {4, 5, 6}}, "", {{32}}},
        {vt::VECTOR3_DOT, {{1, 2, 3}, {4, 5, 6}}, "10", {{0}}},
        {vt::VECTOR3_CROSS, {{1, 0, 0}, {0, 1, 0}}, "", {{0, 0, 1}}},
        {vt::VECTOR3_CROSS, {{1, 2, 3}, {3, 1, 2}}, "10", {{0, 0, 0}}},
        {vt::VECTOR3_CROSS, {{1, 2, 3}, {3, 1, 2}}, "01", {{0, 0, 0}}},
        {vt::VECTOR3_LERP, {{0, 2, 4}, {4, 6, 8}, {0.25f}}, "", {{1, 3, 5}}},
        {vt::VECTOR3_EQUAL, {{1, 2, 3}, {1, 2, 3}}, "", {{1}}, 0, true},
        {vt::VECTOR3_EQUAL, {{1, 2, 3}, {1, 2, 4}}, "", {{0}}, 0, true},
        {vt::VECTOR3_NOT_EQUAL, {{0, 0, 0}, {1, 2, 3}}, "10", {{0}}, 0, true},
        {vt::VECTOR3_MAKE, {{1}, {2}, {3}}, "101", {{1, 0, 3}}},
        {vt::VECTOR3_SPLIT, {{7, 8, 9}}, "", {{7}, {8}, {9}}},
        {vt::QUATERNION_MULTIPLY,
         {{0, 0, HALF_SQRT2, HALF_SQRT2}, {0, 0, HALF_SQRT2, HALF_SQRT2}},
         "",
         {{0, 0, 1, 0}},
         1e-6f},
        // Unconnected quaternions are the identity.
        {vt::QUATERNION_MULTIPLY, {{1, 2, 3, 4}, {0, 0, 0, 0}}, "10", {{1, 2, 3, 4}}},
        {vt::QUATERNION_LERP, {{0, 0, 0, 1}, {0, 0, 0, -1}, {0.5f}}, "", {{0, 0, 0, -1}}},
        {vt::QUATERNION_LERP, {{0, 0, 0, 1}, {0, 0, 1, 0}, {0.5f}}, "", {{0, 0, HALF_SQRT2, HALF_SQRT2}}, 1e-6f},
        {vt::QUATERNION_LERP, {{0, 0, 0, 1}, {0, 0, 0, 1}, {0.5f}}, "11", {{0, 0, 0, 1}}},
        {vt::QUATERNION_LERP, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0.5f}}, "", {{0, 0, 0, 1}}},
        {vt::QUATERNION_EQUAL, {{0, 0, 0, 1}, {0, 0, 0, 0}}, "10", {{1}}, 0, true},
        {vt::QUATERNION_NOT_EQUAL, {{0, 0, 0, 1}, {0, 0, 0, -1}}, "", {{1}}, 0, true},
        // The axis is not normalised.
        {vt::QUATERNION_FROM_AXIS_ANGLE, {{0, 0, 2}, {pi}}, "", {{0, 0, 2, 0}}, 1e-6f},
        {vt::QUATERNION_TO_AXIS_ANGLE, {{0, 0, 0, 1}}, "", {{1, 0, 0}, {0}}},
        {vt::QUATERNION_TO_AXIS_ANGLE, {{0, 0, 0, 1}}, "0", {{1, 0, 0}, {0}}},
        {vt::QUATERNION_TO_AXIS_ANGLE, {{0, 0, 1, 0}}, "", {{0, 0, 1}, {pi}}, 1e-6f},
        {vt::QUATERNION_FROM_EULER, {{30}, {0}, {0}}, "", {{euler30.x, euler30.y, euler30.z, euler30.w}}},
        {vt::QUATERNION_TO_EULER, {{euler30.x, euler30.y, euler30.z, euler30.w}}, "", {{30}, {0}, {0}}, 1e-4f},
        {vt::QUATERNION_TO_EULER, {{0, 0, 0, 1}}, "", {{0}, {0}, {0}}},
        {vt::QUATERNION_TO_EULER, {{0, 0, HALF_SQRT2, HALF_SQRT2}}, "", {{0}, {0}, {90}}, 1e-4f},
        {vt::QUATERNION_ADD_EULER,
         {{euler30.x, euler30.y, euler30.z, euler30.w}, {euler30.x, euler30.y, euler30.z, euler30.w}},
         "",
         {{0.5f, 0, 0, 0.8660254f}},
         1e-5f},
        {vt::QUATERNION_SCALE_EULER,
         {{euler30.x, euler30.y, euler30.z, euler30.w}, {3}},
         "",
         {{HALF_SQRT2, 0, 0, HALF_SQRT2}},
         1e-5f},
        // Matrix4x4::to_quaternion answers w negative for these, so the identity rotation is (0, 0, 0, -1).
        {vt::QUATERNION_LOOK_ROTATION, {{0, 1, 0}, {0, 0, 1}}, "", {{0, 0, 0, -1}}, 1e-6f},
        {vt::QUATERNION_LOOK_ROTATION,
         {{1, 0, 0}, {0, 0, 1}},
         "",
         {{-minus90z.x, -minus90z.y, -minus90z.z, -minus90z.w}},
         1e-6f},
        {vt::QUATERNION_AXES, {{0, 0, 0, 1}}, "", {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
        {vt::QUATERNION_AXES, {{0, 0, HALF_SQRT2, HALF_SQRT2}}, "", {{0, 1, 0}, {0, 0, 1}, {-1, 0, 0}}, 1e-6f},
        // A zero quaternion takes s = 1.
        {vt::QUATERNION_AXES, {{0, 0, 0, 0}}, "", {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const VectorRow &row = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " type 0x" << std::hex << row.type);
        const u32 inputs = u32(row.inputs.size()), outputs = u32(row.expected.size());
        // Result slots stay connected whatever the row says; the string covers inputs only.
        std::vector<bool> connected(inputs + outputs, true);
        // An empty string starts with its terminating null, which skips the loop. A string one
        // character short reads that null as unconnected, so "11" on the three-input lerp leaves
        // the weight out; a string must not be shorter than that.
        for (u32 s = 0; row.connected[0] && s < inputs; ++s)
            connected[s] = row.connected[s] == '1';
        ValueNodeFixture node(rig, row.type, inputs + outputs, connected);
        // The copy goes to the slot's place in the data whether or not the node is connected to
        // it, which is why the fixture's set, fixed to one value type, is not needed here.
        for (u32 s = 0; s < inputs; ++s)
            std::memcpy(node.data(value_slot_offset(s)), row.inputs[s].data(), 4 * row.inputs[s].size());
        node.pull();
        for (u32 o = 0; o < outputs; ++o) {
            const Values &want = row.expected[o];
            // Only the listed components are compared, at 4 bytes each: a vector's three lie at 0,
            // 4 and 8 from the start of its slot.
            for (u32 c = 0; c < want.size(); ++c) {
                const u8 *at = node.data(value_slot_offset(inputs + o) + 4 * c);
                if (row.boolean) {
                    u32 got;
                    std::memcpy(&got, at, 4);
                    EXPECT_EQ(got, u32(want[c])) << "slot " << inputs + o;
                    continue;
                }
                f32 got;
                std::memcpy(&got, at, 4);
                // Both comparisons are by value, so a result of -0 passes for an expected 0, while
                // a NaN fails either way.
                if (row.tolerance == 0.0f)
                    EXPECT_EQ(got, want[c]) << "slot " << inputs + o << " component " << c;
                else
                    EXPECT_NEAR(got, want[c], row.tolerance) << "slot " << inputs + o << " component " << c;
            }
        }
    }
}

// Checks the direction of the turn through the matrix and through signs that q and -q share, so it
// holds whichever of the two equal quaternions the node returns.
TEST_F(VectorMathNodesTest, LookRotationMinus90AboutZTurnsForwardOntoX)
{
    ValueNodeFixture node(rig, vt::QUATERNION_LOOK_ROTATION, 3);
    node.set(0, Vector3{1, 0, 0});
    node.set(1, Vector3{0, 0, 1});
    node.pull();
    const Quaternion q = node.get<Quaternion>(2);
    // The rotation's y axis (row 1) is the forward direction: rotate (0, 1, 0) by q.
    const Matrix3x3 m = Matrix3x3::from_quaternion(q);
    // Row 1 starts at m[3], so these two say that (0, 1, 0) lands on (1, 0, 0); m[8], the last
    // element of row 2, says that z stays where it was.
    EXPECT_NEAR(m.m[3], 1.0f, 1e-6f);
    EXPECT_NEAR(m.m[4], 0.0f, 1e-6f);
    EXPECT_NEAR(m.m[8], 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(q.z), HALF_SQRT2, 1e-6f);
    EXPECT_NEAR(std::fabs(q.w), HALF_SQRT2, 1e-6f);
    // Negating q flips both factors and leaves the product as it is. It is negative for -90
    // degrees and would be positive for +90, which the absolute values above cannot tell apart.
    EXPECT_LT(q.z * q.w, 0.0f);
}

TEST_F(VectorMathNodesTest, RandomVectorsDrawFromTheSharedState)
{
    // The state is global and other tests may have advanced it, so it must be set before its value
    // can be predicted.
    seed_global_random_state(0);
    ValueNodeFixture box(rig, vt::VECTOR3_RANDOM_IN_BOX, 3);
    // With equal corners each component has width 0, so the result is exactly the corner whatever
    // is drawn. The state must still move by three steps, one per component.
    box.set(0, Vector3{1, 2, 3});
    box.set(1, Vector3{1, 2, 3});
    box.pull();
    const Vector3 same = box.get<Vector3>(2);
    EXPECT_EQ(same.x, 1.0f);
    EXPECT_EQ(same.y, 2.0f);
    EXPECT_EQ(same.z, 3.0f);
    EXPECT_EQ(global_random_state()->load(), random_step(random_step(random_step(0))));

    box.set(1, Vector3{2, 4, 7});
    // The three draws are worked out before the pull, because the pull itself advances the state
    // they start from.
    const u32 s1 = random_step(global_random_state()->load()), s2 = random_step(s1), s3 = random_step(s2);
    box.pull();
    const Vector3 v = box.get<Vector3>(2);
    // Each component is draw times unit scale times width plus minimum, with widths 2 - 1 = 1, 4 -
    // 2 = 2 and 7 - 3 = 4. The draws go to x, y and z in that order, and the products are written
    // in the order that gives an exact match.
    EXPECT_EQ(v.x, f32(s1) * RANDOM_UNIT_F32 * 1.0f + 1.0f);
    EXPECT_EQ(v.y, f32(s2) * RANDOM_UNIT_F32 * 2.0f + 2.0f);
    EXPECT_EQ(v.z, f32(s3) * RANDOM_UNIT_F32 * 4.0f + 3.0f);

    // This node has no inputs, so its single slot is the result.
    ValueNodeFixture direction(rig, vt::VECTOR3_RANDOM_DIRECTION, 1);
    for (int i = 0; i < 8; ++i) {
        const u32 before = global_random_state()->load();
        direction.pull();
        // A direction takes two draws, not three. Each pass starts from the state the last one
        // left, so eight different starting states are tried.
        EXPECT_EQ(global_random_state()->load(), random_step(random_step(before)));
        const Vector3 d = direction.get<Vector3>(0);
        EXPECT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0f, 1e-5f);
    }
}

TEST_F(VectorMathNodesTest, AVectorSlotThatRunsPastTheInstanceDataIsUnconnected)
{
    // The last slot of the data holds only four bytes before the data ends: it is neither read as a vector nor
    // written as one.
    FlowDesc desc;
    FlowNodeDesc node;
    node.type = vt::VECTOR3_ADD;
    // Three vectors of 12 bytes packed end to end: the result at 64 needs the data to reach 76,
    // and the template below stops at 68.
    node.slots = {40, 52, 64};
    desc.nodes.push_back(node);
    desc.instance_template.assign(68, 0);
    // ValueNodeFixture registers the node types in its constructor; a flow built by hand has to do
    // so before it is evaluated.
    register_math_nodes();
    FlowNodeRig::Flow &flow = rig.load(desc);
    const Vector3 a{1, 2, 3};
    std::memcpy(flow.instance.instance_data + 40, &a, sizeof a);
    // The second operand is zero, so a written sum would put 1 here; 5 can remain only if nothing
    // was written.
    const f32 marker = 5.0f;
    std::memcpy(flow.instance.instance_data + 64, &marker, 4);
    flow.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
    f32 after;
    std::memcpy(&after, flow.instance.instance_data + 64, 4);
    EXPECT_EQ(after, 5.0f);
    // With room for the result, the same node writes it.
    desc.instance_template.assign(76, 0);
    // The same description loaded again with 64 + 12 = 76 bytes gives a new instance, so the
    // operand has to be copied in once more.
    FlowNodeRig::Flow &roomy = rig.load(desc);
    std::memcpy(roomy.instance.instance_data + 40, &a, sizeof a);
    roomy.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
    Vector3 sum;
    std::memcpy(&sum, roomy.instance.instance_data + 64, sizeof sum);
    EXPECT_EQ(sum.x, 1.0f);
    EXPECT_EQ(sum.z, 3.0f);
}


// Dispatch runs these types from the slot offsets in the node's record; a trigger call hands them a slots array
// instead. Over random inputs and slot layouts (unconnected slots, a last slot with only four bytes left in the
// data) both leave the same bytes.
TEST_F(VectorMathNodesTest, TheRecordsOffsetsAndASlotsArrayGiveTheSameBytes)
{
    const u32 types[] = {vt::VECTOR3_ADD, vt::VECTOR3_SUBTRACT, vt::VECTOR3_MULTIPLY, vt::VECTOR3_SCALE,
                         vt::VECTOR3_DIVIDE_BY_SCALAR, vt::VECTOR3_ADD_SCALAR, vt::VECTOR3_SUBTRACT_SCALAR,
                         vt::VECTOR3_LENGTH, vt::VECTOR3_NORMALIZE, vt::VECTOR3_DOT, vt::VECTOR3_CROSS,
                         vt::VECTOR3_LERP, vt::VECTOR3_EQUAL, vt::VECTOR3_NOT_EQUAL, vt::VECTOR3_MAKE,
                         vt::VECTOR3_SPLIT, vt::VECTOR3_RANDOM_DIRECTION, vt::VECTOR3_RANDOM_IN_BOX,
                         vt::QUATERNION_MULTIPLY, vt::QUATERNION_LERP, vt::QUATERNION_EQUAL,
                         vt::QUATERNION_NOT_EQUAL, vt::QUATERNION_FROM_AXIS_ANGLE, vt::QUATERNION_TO_AXIS_ANGLE,
                         vt::QUATERNION_FROM_EULER, vt::QUATERNION_TO_EULER, vt::QUATERNION_ADD_EULER,
                         vt::QUATERNION_SCALE_EULER, vt::QUATERNION_LOOK_ROTATION, vt::QUATERNION_AXES};
    const u32 U = FLOW_WRITER_UNCONNECTED;
    // Slot offsets, 16 bytes apart, and the bytes the data holds past the last one (4: too few for a vector).
    struct Layout {
        std::vector<u32> slots;
        // Added to the last offset to give the size of the data, so the last entry in slots has to
        // be a real offset and not U.
        u32 tail;
    };
    // The layouts do not depend on the type: a type that uses more slots than a layout lists runs
    // without the rest, as most do with {40}. A tail of 16 has room for a quaternion; {40, 56, 72}
    // with tail 4 makes 76 bytes, too few for a vector at 72.
    const std::vector<Layout> layouts = {
        {{40, 56, 72, 88, 104}, 16}, {{40, 56, 72, 88, 104}, 4}, {{40, U, 72, 88, 104}, 16},
        {{U, 56, U, 88, 104}, 16},   {{40, 56, 72}, 4},          {{40, 56}, 16},
        {{40}, 4},
    };
    register_math_nodes();
    u32 seed = 12345;
    // The top 24 bits of the seed, less 2^23 and divided by 2^20, give values from -8 up to but
    // not including 8: 0 becomes -8 and 2^23 becomes 0. The fixed seed and unsigned wrap-around
    // repeat the same inputs on each run.
    auto next_float = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return f32(i32(seed >> 8) - (1 << 23)) / f32(1 << 20);
    };
    for (u32 type : types) {
        for (const Layout &layout : layouts) {
            SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type << std::dec << " slots "
                                            << layout.slots.size() << " tail " << layout.tail);
            FlowDesc desc;
            FlowNodeDesc node;
            node.type = type;
            node.slots = layout.slots;
            desc.nodes.push_back(node);
            desc.instance_template.assign(layout.slots.back() + layout.tail, 0);
            // Fills the gaps between slots and the tail as well as the slots themselves, so the
            // comparison also covers bytes that neither run should touch differently.
            for (u32 at = 40; at + 4 <= desc.instance_template.size(); at += 4) {
                const f32 value = next_float();
                std::memcpy(desc.instance_template.data() + at, &value, 4);
            }
            // Two instances of one description start from identical bytes; running both ways on a
            // single instance would let the first result feed the second.
            FlowNodeRig::Flow &by_record = rig.load(desc);
            FlowNodeRig::Flow &by_array = rig.load(desc);
            const u32 size = by_record.instance.resource->instance_template_size();
            ASSERT_EQ(size, by_array.instance.resource->instance_template_size());

            seed_global_random_state(7);
            by_record.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
            // Seeded again so that the random nodes draw the same numbers in both runs; without
            // this the second would carry on where the first stopped.
            seed_global_random_state(7);
            by_array.instance.call_trigger(by_array.instance.resource->node(0), flow_reference(0, 0));
            // Comparing bytes and not floats lets equal NaN results match. The first 40 bytes,
            // which lie before the slots, are left out.
            EXPECT_EQ(std::memcmp(by_record.instance.instance_data + 40, by_array.instance.instance_data + 40,
                                  size - 40),
                      0);
        }
    }
}

// Normalising takes its square root with the bare instruction: over edge cases (zero, around the threshold, huge,
// tiny, infinite and NaN components) and random vectors it gives the bits of the plain library computation.
TEST_F(VectorMathNodesTest, NormalisingGivesThePlainComputationsBits)
{
    // The reference the bits are held to. The negated comparison sends a NaN length to the zero
    // vector, as with {nan, 1, 1}. The length is widened because 0.0001f lies just below the
    // double 0.0001: {0.0001f, 0, 0} therefore gives zero, where a float comparison would let it
    // through.
    auto plain = [](const Vector3 &v) {
        const f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        if (!(f64(length) >= 0.0001))
            return Vector3{0.0f, 0.0f, 0.0f};
        // One reciprocal and three products, not three divisions, which could round differently in
        // the last bit.
        const f32 inverse = 1.0f / length;
        return Vector3{v.x * inverse, v.y * inverse, v.z * inverse};
    };
    const f32 inf = std::numeric_limits<f32>::infinity(), nan = std::numeric_limits<f32>::quiet_NaN();
    // Squaring 1e20 overflows to infinity, so the inverse is 0 and the result is zero although the
    // input is large. Squaring 1e-20 gives a length far below the threshold. An infinite component
    // times the inverse 0 gives NaN.
    std::vector<Vector3> cases = {
        {0.0f, 0.0f, 0.0f},       {-0.0f, 0.0f, -0.0f},     {0.0001f, 0.0f, 0.0f},   {0.00009999f, 0.0f, 0.0f},
        {0.0f, -0.00010001f, 0.0f}, {3.0f, 4.0f, 0.0f},     {1e20f, 1e20f, 1e20f},   {1e-20f, 1e-20f, 1e-20f},
        {inf, 1.0f, 0.0f},        {-inf, -inf, 2.0f},       {nan, 1.0f, 1.0f},       {1.0f, 1.0f, nan},
        {1e-45f, 0.0f, 0.0f},     {-3.4e38f, 3.4e38f, 0.0f},
    };
    u32 seed = 99;
    for (u32 i = 0; i < 2000; ++i) {
        f32 c[3];
        for (f32 &value : c) {
            // One step supplies the whole component: the low 16 bits are a fraction in [0, 1),
            // bits 16 to 21 an exponent from -40 to 23, and bit 31 the sign. A fraction of 0x8000
            // with exponent bits 41 gives 0.5 * 2 = 1.
            seed = seed * 1664525u + 1013904223u;
            // Spread over many exponents, either sign.
            const f32 magnitude = std::ldexp(f32(seed & 0xffffu) / 65536.0f, i32(seed >> 16 & 63) - 40);
            value = seed >> 31 ? -magnitude : magnitude;
        }
        cases.push_back({c[0], c[1], c[2]});
    }
    for (const Vector3 &v : cases) {
        SCOPED_TRACE(testing::Message() << v.x << " " << v.y << " " << v.z);
        const Vector3 mine = flow_normalize(v), theirs = plain(v);
        // Equality of floats would accept -0 for 0 and reject a NaN against itself; comparing the
        // bytes does neither, so {-0, 0, -0} has to come back as positive zeros.
        EXPECT_EQ(std::memcmp(&mine, &theirs, sizeof mine), 0);
    }
}

} // namespace
} // namespace ironfern::test
