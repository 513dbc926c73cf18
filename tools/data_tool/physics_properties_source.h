// The source form of the "physics_properties" resource (the game's shared physics vocabulary, "global" unless the
// settings name another): config text compiled through the writers' library.
//   collision_types = ["world", "props"]                      (bit 0, 1, ... of the filters; at most 62)
//   collision_filters = { props = { is = ["props"], collides_with = ["world", "props"] } }
//   materials = { wood = { dynamic_friction = 0.4, static_friction = 0.5, restitution = 0.1, density = 600,
//                          friction_combine = "average", restitution_combine = "min" } }
//   shape_templates = { solid = { collision_filter = "props", flags = ["ccd"] } }
//   actor_templates = { crate = { dynamic = true, mass = 20, linear_damping = 0.1 } }
//   surfaces = ["asphalt", "grass"]                          (material names; the position is the surface index)
//   tire_types = [ { name = "road", friction = { asphalt = 1.0, grass = 0.6 } } ]
// Every key is optional; what a record leaves out takes the engine's default (friction 0.1, restitution 0.2,
// density 1000; a shape template's filter is = bit 0, collides with every type; a static actor template with
// minimum inertia ratio 0.1, damping 0.01 and 0.05). Combine modes are "average", "min", "multiply" and "max".
// Shape template flags: "no_simulation", "no_contact_response", "no_scene_query", "ccd", "trigger". Actor template
// switches: dynamic, kinematic, disable_collision, disable_contact_response, disable_gravity; mass 0 derives the
// mass from the shapes' densities, inertia [x, y, z] of zeros derives it too. A tire type gives a friction for every
// surface. Named tables are written in ascending order of their names' ids, as the engine searches them.
// A refused source names the file, the line and the key on stderr and answers false. Plain function, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

// The text of a ".physics_properties" source -> the resource's bytes, in place.
bool compile_physics_properties_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
