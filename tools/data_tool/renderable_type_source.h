// The source form of renderable types ("<name>.renderable_type", config text), compiled through the writers'
// library into the resource the render configuration's "renderable_types" names:
//   data_size = 64                       (bytes of a renderable's data block; absent: what the entries reach)
//   variables = [                        (in order; a name may appear more than once)
//     { name = "intensity", kind = "copy", words = 1, destination = 4, default = 1 }
//     { name = "temperature", kind = "colour_temperature", destination = 8, default = 6500 }
//   ]
//   properties = [ { id = "abd4d74b", offset = 16 }, { name = "glow", offset = 20 }, { id = "ad3d0d7e" } ]
// Kinds: "copy" (words 32-bit words, 1 when absent), "colour_temperature" (one temperature in kelvin written as the
// three floats of its colour), "none". A destination is a word offset (0 to 16383). A default is a number, true or
// false, a text (its 64-bit id, two words) or an array of those, and gives exactly the words its variable reads (a
// copy's words, a temperature's one). A property is named by its name or by its 32-bit id in eight hex digits; one
// without an offset has no storage. The tool checks what the engine's load checks and names the file, the line and
// the key of what it refuses on stderr. Plain function, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

inline constexpr const char *RENDERABLE_TYPE_SOURCE = "renderable_type";

// The text of a ".renderable_type" source -> the resource's bytes, in place.
bool compile_renderable_type_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
