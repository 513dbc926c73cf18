// The source forms of "shading_environment" and "shading_environment_mapping" resources: config text compiled
// through the writers' library.
//
// *.shading_environment:
//   material = "environments/materials"        the material resource whose named materials environments copy
//   variables = {
//     fog = { type = "scalar" default = 0.5 shader = "fog_density" materials = { sky_dome = "fog" } }
//     sun = { type = "vector3" default = [1, 0.9, 0.8] }
//     sky = { type = "texture" default = "textures/sky" shader = "sky_map" }
//     splits = { type = "vector2_array" count = 2 default = [0, 1, 1, 4] }
//   }
//   settings = { night = { fog = 0.9 sky = "textures/night" } }
// Types: scalar, vector2, vector3, vector4, matrix4x4 (16 numbers), their arrays (scalar_array ... matrix4x4_array,
// with count, the numbers of every element in one list) and texture (a texture's resource name, "" for none).
// "shader" binds the variable to a shader variable (or, for a texture, a shader resource) of that name;
// "materials" binds it to a variable of each named material (scalar and vector types only). The "default" set holds
// every default; each named set starts from the defaults and blends in, with weight 1, the variables it names (the
// others have weight 0). Values lie in variable-name order.
//
// *.shading_environment_mapping:
//   variables = { sun_color = { type = "vector3" } splits = { type = "vector2_array" count = 4 } }
//   textures = ["sky_map"]
//   rows = [ { kind = "scaled_color" target = "sun_color" properties = ["color", "intensity"] }
//            { kind = "texture" target = "sky_map" properties = ["sky"] } ]
// Variable types are the shader variable block's (scalar ... boolean_array); kinds: "value" 0, "components" 1,
// "scaled_color" 2, "texture" 3 (its target is one of "textures"), "cascade_splits" 4, "pairs" 5; properties are
// up to four names of the entity's render-data properties.
//
// A refused source names the file, the line and the key on stderr and answers false; the compiled resource is read
// back through the engine's reader. Plain functions, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

bool compile_shading_environment_source(const std::string &relative, std::vector<u8> &in_out_bytes);
bool compile_shading_environment_mapping_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
