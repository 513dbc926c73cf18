// The source form of a "scene" resource, config text compiled into the engine's scene stream by the scene writer:
// a list of scene-graph nodes as a unit source gives them (a name, an optional parent named earlier, a local pose),
// and named meshes whose geometry comes from a Wavefront OBJ file of the source tree (see mesh_source.h), each batch
// drawing with the material slot named at its index in materials.
//   nodes = [{ name = "root" }, { name = "rock", parent = "root", position = [0, 0, 1] }]
//   meshes = [{ name = "rock", obj = "scenes/rock.obj", materials = ["stone"] }]
// A refused source names the file, the line and the key on stderr and answers false. Plain function, one thread.
#pragma once

#include "unit_source.h"

namespace ironfern::data_tool {

// The text of a ".scene" source -> the "scene" resource's bytes, in place. read_file may be empty (no OBJ files).
bool compile_scene_source(const std::string &relative, std::vector<u8> &in_out_bytes, const ReadSourceFile &read_file);

} // namespace ironfern::data_tool
