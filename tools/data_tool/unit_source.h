// The source form of a "unit" resource, config text compiled into the engine's binary unit stream by the unit
// writer: a list of scene-graph nodes, each with a name, an optional parent named earlier in the list and a local
// pose (see source_values.h), and optional script data (booleans, numbers, texts and objects of them).
//   nodes = [
//       { name = "root" }
//       { name = "lid", parent = "root", position = [0, 1, 0] }
//   ]
//   script_data = { hit_points = 10 }
// A refused source names the file, the line and the key on stderr and answers false. Plain function, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

// The text of a ".unit" source -> the "unit" resource's bytes, in place.
bool compile_unit_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
