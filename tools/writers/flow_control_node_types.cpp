/*
 * Appends rows to the node-type table that the caller owns; neither function reads or clears what
 * is already there. Each row is a positional initialiser: name, id, input ports, output ports,
 * input events, output events, static block size and flags, so a value put in the wrong place can
 * still compile. The ids are literals and are not computed from the names, so renaming a row
 * leaves its id as it was.
 */
#include "writers/flow_control_node_types.h"

namespace ironfern::test {

namespace {

// These numbers have to agree with the case labels in flow_value_type_size(), which gives, for
// example, 132 bytes for STRING and 16 for ID64 and QUATERNION.
constexpr u32 VECTOR3 = 4, FLOAT = 5, BOOL = 6, STRING = 7, ID64 = 8, QUATERNION = 9, INTEGER = 10;

// Shared by Sequence and RandomEvent, so a change in the names or their number alters both rows.
// The vector is filled during static initialisation; code that runs in another file's static
// initialisers must not ask for the table before that.
const std::vector<std::string> FAN_OUT = {"out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"};

} // namespace

void add_flow_variable_types(std::vector<FlowNodeType> &types)
{
    // Eight kinds give sixteen rows, a getter and a setter each.
    const struct {
        const char *kind;
        u32 value_type;
        u32 get, set;
    } kinds[] = {
        {"Bool", BOOL, 0x0cbc5ccdu, 0xbf3ac7b4u},          {"Float", FLOAT, 0x62b62e7du, 0xbd83a1f4u},
        {"Vector3", VECTOR3, 0xb2af0acbu, 0x9999a402u},    {"Quaternion", QUATERNION, 0xd037d723u, 0x905c766du},
        {"String", STRING, 0x34551d95u, 0x2547de9cu},      {"IntA", INTEGER, 0xdaff6f8au, 0xf47f1256u},
        {"Id", ID64, 0x512573f2u, 0xe556f898u},            {"IntB", INTEGER, 0x36c974d7u, 0x881c958eu},
    };
    for (const auto &k : kinds) {
        // The two integer kinds carry their letter at the end: "IntA" gives GetIntVariableA and
        // SetIntVariableA, while "Bool" gives GetBoolVariable. Both integer kinds share one value
        // type and differ only in name and ids.
        const std::string suffix = std::string(k.kind) == "IntA"   ? "IntVariableA"
                                   : std::string(k.kind) == "IntB" ? "IntVariableB"
                                                                   : std::string(k.kind) + "Variable";
        // A getter declares no events at all, only its value output.
        types.push_back({"Get" + suffix, k.get, {{"name", STRING}, {"scope", INTEGER}}, {{"value", k.value_type}}, {},
                         {}, 0, false, false});
        // Here the value comes first, so name and scope are the second and third inputs, not the
        // first and second as in the getter.
        types.push_back({"Set" + suffix, k.set, {{"value", k.value_type}, {"name", STRING}, {"scope", INTEGER}}, {},
                         {"set"}, {"done"}, 0, false, false});
    }
}

void add_flow_control_types(std::vector<FlowNodeType> &types)
{
    types.push_back({"Branch", 0xebba5371u, {{"condition", BOOL}}, {}, {"in"}, {"true", "false"}, 0, false, false});
    types.push_back({"CompareFloats", 0x09adf004u, {{"a", FLOAT}, {"b", FLOAT}}, {}, {"in"},
                     {"less", "less_or_equal", "equal", "greater_or_equal", "greater"}, 0, false, false});
    // Its static block names the two values compared by type and data offset.
    types.push_back({"CompareValues", 0x5430ebb9u, {}, {}, {"in"}, {"equal", "different"}, 16, false, false});
    types.push_back(
        {"StringConcat", 0xd032c65eu, {{"a", STRING}, {"b", STRING}}, {{"result", STRING}}, {}, {}, 0, false, false});
    // Three input events share the single "done" output, and "set_value" and "amount" are separate
    // slots.
    types.push_back({"FloatAccumulator", 0x8b479e77u, {{"set_value", FLOAT}, {"amount", FLOAT}}, {{"value", FLOAT}},
                     {"add", "subtract", "set"}, {"done"}, 0, false, false});
    types.push_back({"Print", 0xae840f23u, {{"first", STRING}, {"second", STRING}}, {}, {"in"}, {"done"}, 0, false,
                     false});
    types.push_back({"Delay", 0x6d78e5dbu, {{"delay", FLOAT}}, {}, {"in"}, {"elapsed"}, 0, false, false});
    types.push_back({"ForLoop", 0x521907a3u, {{"start", FLOAT}, {"end", FLOAT}, {"step", FLOAT}}, {{"index", FLOAT}},
                     {"in"}, {"body", "completed"}, 0, false, false});
    types.push_back({"WhileLoop", 0x41504a39u, {{"condition", BOOL}}, {{"iterations", FLOAT}}, {"in"},
                     {"body", "completed"}, 0, false, false});
    // "tick" stands in both event lists; the lists are separate, so an input and an output event
    // may share a name.
    types.push_back({"Timer", 0xb3fe33c6u, {{"period", FLOAT}, {"repeat", BOOL}}, {{"running", BOOL}, {"ticks", FLOAT}},
                     {"tick", "start", "stop"}, {"tick"}, 0, false, false});
    types.push_back({"Once", 0xb56750fbu, {}, {{"fired", INTEGER}}, {"in"}, {"out"}, 0, false, false});
    types.push_back({"FlipFlop", 0xd255501eu, {}, {{"state", INTEGER}}, {"in"}, {"first", "second"}, 0, false, false});
    types.push_back({"Sequence", 0x5b2a1db5u, {}, {}, {"in"}, FAN_OUT, 0, false, false});
    // No choice yet: -1.
    types.push_back({"RandomEvent", 0x0edd0297u, {}, {{"last", INTEGER, 0xffffffffu}}, {"in"}, FAN_OUT, 0, false,
                     false});
    types.push_back({"DeltaTime", 0x6f06703eu, {}, {{"delta_time", FLOAT}}, {}, {}, 0, false, false});
    types.push_back(
        {"StringEquals", 0xa6213f2bu, {{"a", STRING}, {"b", STRING}}, {{"result", BOOL}}, {}, {}, 0, false, false});
    types.push_back({"StringNotEquals", 0xcf4ef4e3u, {{"a", STRING}, {"b", STRING}}, {{"result", BOOL}}, {}, {}, 0,
                     false, false});
    types.push_back({"StringLength", 0x04dae591u, {{"text", STRING}}, {{"length", FLOAT}}, {}, {}, 0, false, false});
    const u32 copies[] = {0xfa0953c9u, 0xfa515a9eu, 0xb9c1cd5eu, 0x1c9e7b03u, 0x50a05d29u};
    // The first copy has no number and the rest count from 2: i = 0 gives StringCopy, i = 1
    // StringCopy2 and i = 4 StringCopy5. The bound 5 must match the length of copies.
    for (u32 i = 0; i < 5; ++i)
        types.push_back({i == 0 ? std::string("StringCopy") : "StringCopy" + std::to_string(i + 1), copies[i],
                         {{"source", STRING}}, {{"copy", STRING}}, {}, {}, 0, false, false});
    // Neither NoOp row has an output event, so no other node can be chained after one.
    types.push_back({"NoOpA", 0x600d33a1u, {}, {}, {"in"}, {}, 0, false, false});
    types.push_back({"NoOpB", 0x5a7864a0u, {}, {}, {"in"}, {}, 0, false, false});
    // The interface to its embedded flow (enabled flag, event ids, ports, push and pull entries) is not described by
    // sources: compiled from one, the node is left inert.
    types.push_back({"SubFlow", 0xed646d20u, {}, {}, {}, {}, 56, true, false});
}

} // namespace ironfern::test
