// The node types a flow source may name, as the data tool compiles them and the tests describe them: for each type
// its name, its 32-bit id, its data inputs and outputs with their value types (its slots, inputs first), its input
// and output events, the size of its static block, and whether it drives a sub-flow (its static block then starts
// with the sub-flow prefix, and a source names the sub-flow's resource). Each node library group adds its types
// to flow_node_types(). Plain values, any thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

struct FlowPortType {
    std::string name;
    u32 value_type; // a flow value type code
    // The bits an output of 4 bytes starts with in the instance data (the data tool's template).
    u32 initial = 0;
};

struct FlowNodeType {
    std::string name;
    u32 id = 0;
    std::vector<FlowPortType> inputs, outputs;
    std::vector<std::string> input_events, output_events;
    u32 static_size = 0;
    bool subflow = false;
    // Reached by the engine through an external id equal to the type id.
    bool engine_event = false;
    // The input-listener list (0 buttons, 1 axes, 2 touches, 3 level update, 4 level loaded, 5 level shutdown)
    // its nodes are filed in, -1 for none.
    i32 listener = -1;
    // Names Lua functions or texts (the script nodes): the data tool compiles its static block from its source's
    // keys, and its input ports of value type 0 take any value type.
    bool script_node = false;
    // A math-expression node: its static block and its state block in the instance data are compiled from the
    // node's variables and programs (the data tool's flow source says how).
    bool expression = false;
    // The first words of the static block as compiled (the rest is zeros).
    std::vector<u32> static_words = {};
    // A node that spawns a unit and drives its flow: the offset in its static block of its sub-flow interface, which
    // a compiler points at two output ports kept behind it (the spawned and unspawned events, raised by no unit
    // flow); -1 for every other type.
    i32 spawn_interface = -1;
};

// The node library's types.
const std::vector<FlowNodeType> &flow_node_types();

// The type of that name in the table, or null.
const FlowNodeType *find_flow_node_type(const std::vector<FlowNodeType> &types, const std::string &name);

// No flow value type holds a matrix, so a `Matrix4x4` input (a pose) can only be given a literal: 16 numbers, the
// rows in order. This code marks such a port in the table; no value in a flow carries it.
inline constexpr u32 FLOW_MATRIX4X4_LITERAL = 0x7fd2e074u;

// Bytes of a value of a flow value type, 64 for a matrix literal (0 for none and unknown codes).
u32 flow_value_type_size(u32 value_type);

} // namespace ironfern::test
