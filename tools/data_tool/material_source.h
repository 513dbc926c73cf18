// The source form of "material" resources: config text compiled through the writers' library. A source holds one
// material, or a list under "materials" keyed by material name:
//   shader = "lit"                                     (the shader name the material binds)
//   variables = { tint = { type = "vector4" value = [1, 0.5, 0.5, 1] }
//                 weights = { type = "scalar_array" value = [0.25, 0.75] }
//                 lit_flag = { type = "boolean" value = true } }
//   textures = { diffuse = "textures/rock" }           (variable = texture resource name)
//   materials = { rock = { shader = ... variables = ... textures = ... } moss = { ... } }
// Variable types are the shader variable type names ("scalar" .. "boolean", each with an "_array" form); a value
// holds the type's number of components (an array a whole number of elements, at least one); integer and word
// values are whole numbers, booleans true or false. Values are packed in variable-name order, 4-byte aligned, and
// listed materials in ascending order of their names' ids, as the engine reads them. The compiled resource is read
// back through the engine's material loader, so what the engine would refuse fails the build.
// A refused source names the file, the line and the key on stderr and answers false. Plain functions, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

// The text of a ".material" source -> the resource's bytes, in place.
bool compile_material_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
