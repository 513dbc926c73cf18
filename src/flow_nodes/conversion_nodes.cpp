/*
 * Value nodes that read slot 0, convert it and write the result to slot 1, with no state kept
 * between calls. Those that produce text all end in write_text, which formats and stores a whole
 * string record. Resource names go both ways: a text is hashed to a 64-bit id, and an id is
 * printed as hexadecimal digits, so the original text does not come back.
 */
#include "flow_nodes/conversion_nodes.h"

#include "flow/flow_node_registry.h"
#include "flow/flow_value.h"
#include "flow_nodes/scalar_math_nodes.h"
#include "flow_nodes/value_node_slots.h"
#include "foundation/id_string.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace ironfern {
namespace conversion_nodes_detail {

// Formats into a zeroed local record and copies that to the slot as a whole, so the bytes behind
// the text are zero. Text that does not fit is cut, with its terminating zero kept. Without an
// output slot nothing is formatted. The attribute lets the compiler check the arguments: the
// format is parameter 3 and its values start at 4.
__attribute__((format(printf, 3, 4))) void write_text(const ValueNodeSlots &s, u32 i, const char *format, ...)
{
    u8 *out = s.at(i, sizeof(FlowString));
    if (!out)
        return;
    FlowString value{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(value.text, sizeof value.text, format, args);
    va_end(args);
    std::memcpy(out, &value, sizeof value);
}

void integer_to_float(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    // The input counts as unsigned, so the bits 0xffffffff give 4294967296, not -1. Above 16777216
    // an f32 cannot hold every integer: 16777217 becomes 16777216.
    s.write(1, f32(s.read<u32>(0)));
}

void float_to_bool(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    const f32 v = s.read<f32>(0);
    // NaN compares unequal to 0 and would pass as true without the second test. Negative zero
    // equals 0 and gives false.
    s.write_bool(1, v != 0.0f && !std::isnan(v));
}

void bool_to_string(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    write_text(s, 1, "%s", s.read_bool(0) ? "true" : "false");
}

void float_to_string(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    // %g keeps six significant digits and drops trailing zeros: 0.5 prints as 0.5, 1234567 as
    // 1.23457e+06.
    write_text(s, 1, "%g", f64(s.read<f32>(0)));
}

void float_to_vector3(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    const f32 v = s.read<f32>(0);
    s.write(1, Vector3{v, v, v});
}

void vector3_to_string(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    const Vector3 v = s.read<Vector3>(0);
    write_text(s, 1, "X=%g Y=%g Z=%g", f64(v.x), f64(v.y), f64(v.z));
}

// The Euler angles of this node sum the terms of the z denominator in their own order; the numerators are written
// so that the identity prints X=0, not X=-0.
void quaternion_to_string(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    const Quaternion q = s.read_rotation(0);
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    // The formulas presume a unit quaternion. For a quarter turn about z, z and w are both about
    // 0.7071: the x numerator and the asin argument are 0, and the z angle is atan2(1, 0), so the
    // text is X=0 Y=0 Z=90.
    const f32 ax = std::atan2(2.0f * (w * x - y * z), w * w - x * x - y * y + z * z) * FLOW_DEGREES_PER_RADIAN;
    const f32 ay = std::asin(2.0f * x * z + 2.0f * w * y) * FLOW_DEGREES_PER_RADIAN;
    const f32 az = std::atan2(2.0f * (w * z - x * y), x * x + w * w - y * y - z * z) * FLOW_DEGREES_PER_RADIAN;
    write_text(s, 1, "X=%g Y=%g Z=%g", f64(ax), f64(ay), f64(az));
}

void string_to_resource_name(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    // The leading 1 is the flag that resource_name_to_string tests; it marks the value as an id.
    // Without an input text the id stays 0.
    FlowId64 value{1, 0, 0};
    if (const u8 *text = s.at(0, sizeof(FlowString))) {
        char copy[FLOW_STRING_CAPACITY];
        // The characters start four bytes into the record. Copying one byte less than the capacity
        // and ending the copy by hand keeps the hash within the buffer even when the text has no
        // terminator.
        std::memcpy(copy, text + 4, FLOW_STRING_CAPACITY - 1);
        copy[FLOW_STRING_CAPACITY - 1] = 0;
        value.id = IdString64(copy).id;
    }
    s.write(1, value);
}

// A value whose flag is 0 holds a text, which is hashed, so it must hold the whole string record.
void resource_name_to_string(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    u64 id = 0;
    // The flag decides how the rest is read, so it is looked at first. When no whole record is
    // there to hash, the id stays 0.
    if (s.read<u32>(0) != 0)
        id = s.read<FlowId64>(0).id;
    else if (const u8 *text = s.at(0, sizeof(FlowString)))
        id = flow_id64_of(text);
    // Padded to 16 digits, so ids have one length: 0x2a prints as #ID[000000000000002a].
    write_text(s, 1, "#ID[%016llx]", static_cast<unsigned long long>(id));
}

// Evaluating the node has already pulled its inputs; there is nothing else to do.
void nothing(FlowInstance *, const FlowNodeContext *, void **, u32) {}

} // namespace conversion_nodes_detail

void register_conversion_nodes()
{
    namespace d = conversion_nodes_detail;
    namespace t = conversion_node_types;
    set_flow_node_trigger(t::INTEGER_TO_FLOAT, d::integer_to_float);
    set_flow_node_trigger(t::FLOAT_TO_BOOL, d::float_to_bool);
    set_flow_node_trigger(t::BOOL_TO_STRING, d::bool_to_string);
    set_flow_node_trigger(t::FLOAT_TO_STRING, d::float_to_string);
    set_flow_node_trigger(t::FLOAT_TO_VECTOR3, d::float_to_vector3);
    set_flow_node_trigger(t::VECTOR3_TO_STRING, d::vector3_to_string);
    set_flow_node_trigger(t::QUATERNION_TO_STRING, d::quaternion_to_string);
    set_flow_node_trigger(t::STRING_TO_RESOURCE_NAME, d::string_to_resource_name);
    set_flow_node_trigger(t::RESOURCE_NAME_TO_STRING, d::resource_name_to_string);
}

// The triggers are plain functions without state, so there is nothing to release.
void unregister_conversion_nodes() {}

void register_no_op_nodes()
{
    namespace t = conversion_node_types;
    for (u32 type : {t::NO_OP_C, t::NO_OP_D, t::NO_OP_E})
        set_flow_node_trigger(type, conversion_nodes_detail::nothing);
}

void unregister_no_op_nodes() {}

} // namespace ironfern
