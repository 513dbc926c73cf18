// The source form of the script nodes in a flow, which name Lua functions and texts that the compiled node finds
// inside the resource:
//   { name = "greet", type = "LuaFunction", function = "crate_spawned",   // a global, or "Table.function"
//     inputs = { unit = "on_spawn.unit" },                                 // any names, any value types
//     outputs = { count = "integer" },                                     // unit vector3 float bool string id64
//                                                                          // quaternion integer id32 entity
//     output_events = ["done", "out"] }                                    // "out" and "Out" fire unless the
//                                                                          // function's result says false
//   { type = "LuaFunction", chunk = "return function(inputs) ... end" }    // Lua text returning the function
//   { type = "LuaCallFunction", function = "T.f", inputs = { a1 = "x.y" } } // arguments a1 .. a5, event "done"
//   { type = "LuaChunk", chunk = "print(...)", inputs = { a1 = "x.y" } }
//   { type = "WorldCallback", method = "on_unit", inputs = { unit = "on_spawn.unit" } }
// A LuaFunction has one input event, "in", and the ports its source gives. The compiler declares the nodes like any
// other (ports of value type 0 take any value type), then finishes them here once their inputs are connected.
// Plain functions, one thread.
#pragma once

#include "source_values.h"
#include "writers/flow_node_types.h"
#include "writers/flow_writer.h"

#include <deque>
#include <functional>
#include <string>

namespace ironfern::data_tool {

// Keys a node entry may hold for the script nodes; reported when given to a node of another type.
extern const char *const SCRIPT_NODE_KEYS[];

// For a LuaFunction: its own node type with the ports its source gives, kept in own_types; other types are
// answered as they are. A key that the node's type does not take is reported.
const test::FlowNodeType *script_node_type(SourceText &source, const ConfigValue &entry, const std::string &at,
                                           const test::FlowNodeType *type, std::deque<test::FlowNodeType> &own_types);

// The compiled node of a script type, from the declared one whose slots hold its inputs and then its outputs:
// names, texts and descriptors appended to the resource, caches and the private area added to the template.
// value_type(offset) answers the value type of the output placed at that data offset.
void finish_script_node(SourceText &source, const ConfigValue &entry, const std::string &at,
                        const test::FlowNodeType &type, test::FlowNodeDesc &node, std::vector<u8> &instance_template,
                        const std::function<u32(u32)> &value_type);

} // namespace ironfern::data_tool
