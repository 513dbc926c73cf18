// The source form of a "flow" resource, config text compiled into the compiled flow by the flow writer:
//   nodes = [
//       { name = "door", type = "<type>" }
//       { name = "sum", type = "<type>", inputs = { a = "door.value" } }   // an input port fed by an output port
//       { name = "inner", type = "<sub-flow type>", flow = "flows/inner" } // a sub-flow by resource name
//       { name = "move", type = "<type>", values = { offset = [0, 0, 1] } } // constant inputs: a number, true or
//                                               // false, a text (strings, ids hashed), three or four numbers
//   ]
//   events = [ { from = "door.opened", to = "sum.run" } ]                 // an output event to an input event
//   externals = [ { event = "open", to = "door.open" } ]                  // an external event to an input event
//   outputs = [ { name = "total", from = "sum.sum" } ]                    // a named output, computed when read
//   outputs = [ { name = "speed", type = "float" } ]   // a stored value that scripts set; inputs read it by name
//   { name = "f", type = "MathExpression", variables = 1, // a math expression's programs (math_expression_writer.h)
//     initialize = [ { to = "v0", code = "0" } ], function = [ { to = "out1", code = "a v0 +" } ] }
// Node types and their ports come from a node-type table (flow_node_types.h); a node of an engine-event type is
// registered as an external under its type id with input event 0, since the engine raises those ids itself. Every
// output port gets its place in the instance data after the 40-byte header (holding the port's initial value; a math
// expression's state block follows its outputs, 8-byte aligned), then every value given to an input port, and stored
// outputs follow all the nodes; an input reads the place of the output that feeds it, whose node is pulled before the
// reader runs when it is a value node (one without input events) or a sub-flow node, or of the stored output it
// names; an action node's outputs are read as it left them, and so are named outputs of them. A value is a number
// (floats, integers), a boolean (bools), a text (strings, hashed for identifiers) or an array of 3 or 4 numbers
// (vectors, quaternions). Unit and level sources embed the same form under their "flow" key. A refused source names
// the file, the line and the key on stderr and answers false. Plain functions, one thread.
#pragma once

#include "source_values.h"
#include "writers/flow_node_types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

// The flow in `object` (path names it in messages) -> the compiled flow's bytes; false when refused (reported).
bool compile_flow_object(SourceText &source, const ConfigValue &object, const std::string &path,
                         const std::vector<test::FlowNodeType> &types, std::vector<u8> &out);

// The text of a ".flow" source -> the "flow" resource's bytes, in place.
bool compile_flow_source(const std::string &relative, std::vector<u8> &in_out_bytes,
                         const std::vector<test::FlowNodeType> &types = test::flow_node_types());

// The instance-data template of compiled flow bytes (the defaults a unit or level carries beside its flow).
std::vector<u8> flow_template_of(const std::vector<u8> &flow);

} // namespace ironfern::data_tool
