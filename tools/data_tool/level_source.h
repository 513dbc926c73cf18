// The source form of a "level" resource, config text compiled into the engine's level layout by the level writer:
// units placed by the name of their unit resource and a pose (see source_values.h), with an optional name (also
// their id), object sets and script data; the level's object-set names; the level's script data; and the unit
// resource embedded as the level unit. Script data of a level is flat: booleans, numbers and texts.
//   object_sets = ["lights"]
//   units = [
//       { unit = "units/crate", name = "crate", position = [0, 0, 2], object_sets = ["lights"] }
//   ]
//   level_unit = "units/ground"
//   script_data = { title = "The yard" }
//   navigation = { vertices = [[0, 0, 0], [4, 0, 0], [4, 4, 0]], polygons = [[0, 1, 2]] }
//   sound_scape = [
//       { event = "ambience", shape = "sphere", radius = 2, position = [0, 0, 1], range = 10,
//         placement = "CLOSEST_TO_LISTENER", min_distance = 0, max_distance = 10, min_wait = 0, max_wait = 0,
//         object_sets = ["lights"] }
//   ]
// The navigation mesh (optional) is vertices and convex polygons of 3 to 6 vertex numbers (from 0), counter-clockwise
// seen from above; or navigation = { obj = "navigation/yard.obj" }, the v and f lines of a Wavefront OBJ file of the
// source tree (its faces count vertices from 1). Neighbours are the polygons sharing an edge.
// A sound-scape item plays its event (by name; the sound master is not consulted here) from a sphere (radius, 0 by
// default) or a box (shape = "box", half_extents), placed by a pose; placement is one of CLOSEST_TO_LISTENER (the
// default), RANDOM_IN_SHAPE, RANDOM_AROUND_LISTENER and NOT_POSITIONED; range 10, distances 0 to 10 and waits 0 by
// default, a maximum below its minimum raised to it.
// Every unit named must be a "unit" resource of the same source tree, compiled first (the caller's lookup). A
// refused source names the file, the line and the key on stderr and answers false. Plain function, one thread.
#pragma once

#include "foundation/types.h"
#include "unit_source.h"

#include <functional>
#include <string>
#include <vector>

namespace ironfern::data_tool {

// The compiled bytes of the "unit" resource of that name, or null when the tree has none.
using FindUnit = std::function<const std::vector<u8> *(const std::string &name)>;

// The text of a ".level" source -> the "level" resource's bytes, in place. read_file may be empty (no OBJ files).
bool compile_level_source(const std::string &relative, const FindUnit &find_unit, std::vector<u8> &in_out_bytes,
                          const ReadSourceFile &read_file = {});

} // namespace ironfern::data_tool

namespace ironfern::test {
struct NavigationMeshSource;
}

namespace ironfern::data_tool {

// The v and f lines of a Wavefront OBJ file as vertices and polygons of 3 to 6 vertices, at most 65535 of each (the
// reader of navigation meshes, which units' physics meshes share). False with why ("line N: ...") for a vertex that
// is not three finite numbers, a face naming vertex 0 or one the file has not given, or a face of another size.
bool polygons_from_obj(const std::string &text, test::NavigationMeshSource &out, std::string &why);

} // namespace ironfern::data_tool
