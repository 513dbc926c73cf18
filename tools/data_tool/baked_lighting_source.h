// The source form of "baked_lighting" resources: config text compiled through the writers' library.
//   units = [
//     { unit = "yard_crate"                    the name the level gives the unit: its id is the name's IdString64,
//                                              as the level loader gives it in a level loaded with id 0; or
//       id = "00000000000004d2"                the unit's 64-bit level id as 16 hexadecimal digits
//       meshes = {
//         body = { value = 7                                  exposed to the mesh's shaders (0 to 4294967295)
//                  textures = { light_map = "textures/yard" }  material variable = texture resource name
//                  vectors = { light_map_scale = [0.5, 2] } }  material variable = two numbers
//       } }
//   ]
// Units are written in the listed order, meshes and their entries in the order of their names; a unit listed twice
// is an error. A refused source names the file, the line and the key on stderr and answers false. The compiled
// resource is read back through the engine's check. Plain functions, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

// The text of a ".baked_lighting" source -> the resource's bytes, in place.
bool compile_baked_lighting_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
