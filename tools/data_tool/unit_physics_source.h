// The physics actors of a unit source, compiled into the unit resource's actor records (the unit writer's actors,
// their meshes cooked by the physics layer's cooked-mesh writer). Names of templates and materials are those of the
// game's physics properties source (physics_properties_source.h), looked up when the unit spawns.
//   actors = [
//       { name = "body", node = "root", template = "crate", mass = 20, spawn = true,
//         events = { contact_begin = "hit", contact_persist = "...", contact_end = "...", trigger_enter = "...",
//                    trigger_leave = "..." },
//         shapes = [
//             { type = "box", size = [0.5, 0.5, 0.5], material = "wood", template = "solid", position = [0, 0, 1] }
//             { type = "sphere", size = [0.5] }                     (radius)
//             { type = "capsule", size = [0.5, 1] }                 (radius, length of the cylinder; along local x)
//             { type = "convex", obj = "units/rock.obj" }           (the hull of the file's vertices, 4 to 255)
//             { type = "mesh", obj = "units/rock.obj" }             (the file's faces, fanned into triangles)
//             { type = "height_field", png = "units/hill.png", row_scale = 1, column_scale = 1,
//               height_scale = 0.01 }
//         ] }
//   ]
// An actor hangs on a node (the root when none is named), takes its actor template (the default one when none is
// named), a mass that overrides the template's (0: the template's) and is made when the unit spawns unless spawn is
// false (scripts make it with Unit.create_actor). Events name external events of the unit's flow. A shape is placed
// by position and rotation relative to its node. OBJ files are read by their path in the source tree: v and f lines,
// vertex numbers from 1 or negative from the end, faces of 3 to 6 vertices, at most 65535 vertices, coordinates
// within 1e6. A height field is a 16-bit greyscale PNG of at least 2 x 2 pixels: the pixel at row r and column c
// stands at x = c * column_scale, y = r * row_scale from the shape's origin, at height (grey value / 2) *
// height_scale. Plain function, one thread.
#pragma once

#include "source_values.h"
#include "unit_source.h"
#include "writers/unit_resource_writer.h"

#include <map>
#include <string>
#include <vector>

namespace ironfern::data_tool {

// The root's "actors" list into out; every refusal goes through source (file, line and key). node_index maps the
// unit's node names to their indices.
void compile_unit_actors(SourceText &source, const ConfigValue &root, const std::map<std::string, u32> &node_index,
                         const ReadSourceFile &read_file, std::vector<test::UnitActorDesc> &out);

} // namespace ironfern::data_tool
