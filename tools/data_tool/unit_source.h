// The source form of a "unit" resource, config text compiled into the engine's binary unit stream by the unit
// writer: a list of scene-graph nodes, each with a name, an optional parent named earlier in the list and a local
// pose (see source_values.h), and optional script data (booleans, numbers, texts and objects of them).
//   nodes = [
//       { name = "root" }
//       { name = "lid", parent = "root", position = [0, 1, 0] }
//   ]
//   script_data = { hit_points = 10 }
//   bones = ["root", "lid"]
//   meshes = [
//       { name = "body", node = "root", obj = "units/crate.obj", materials = ["materials/crate"] }
//       { name = "tag", node = "lid", positions = [0, 0, 0, 1, 0, 0, 0, 1, 0], normals = [...], uvs = [...],
//         indices = [0, 1, 2], materials = ["materials/crate"] }
//   ]
// A unit with bones can be animated: each bone names one of its nodes, the first being the root bone, and the unit
// gets a "bones" resource of the same name, which the unit resource names (packages list it as "<unit>.bones").
// A mesh hangs on a node (the root when none is named) and is drawn in viewports and casts shadows; its geometry
// comes from a Wavefront OBJ file of the source tree or from inline arrays (see mesh_source.h), and each of its
// batches draws with the material resource named at its index in materials (OBJ batches: one per usemtl name, in
// the order first used). The unit maps a material slot per material name to that resource.
//   simple_animation = "units/crate_bob"
// A unit with bones may carry one clip made for it as its simple animation, which flows play by the clip's name
// (PlaySimpleAnimation) without a blender: the unit keeps the compiled clip, and maps each of its bones to its node.
// A refused source names the file, the line and the key on stderr and answers false. Plain function, one thread.
#pragma once

#include "foundation/math_types.h"

#include <functional>
#include <string>
#include <vector>

namespace ironfern {
class ConfigValue;
}

namespace ironfern::data_tool {

class SourceText;
struct MeshSource;

// A bone of a unit, with the local pose of the node it is named after: what a clip leaves a channel it keys not at.
struct UnitBone {
    std::string name;
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
};

// The text of a file of the source tree by its path from the tree's root; false when there is none.
using ReadSourceFile = std::function<bool(const std::string &path, std::string &out_text)>;
// The compiled "animation" resource of that name, or null when the tree has none.
using FindClip = std::function<const std::vector<u8> *(const std::string &animation)>;

// The text of a ".unit" source -> the "unit" resource's bytes, in place; out_bones (when given) gets its bones and
// out_simple_animation the name of the clip it wants as its simple animation (empty for none). read_file may be
// empty (no OBJ files). Without find_clip the unit is compiled without that clip (its clips are compiled against its
// bones, after it); with it, a clip it cannot find is refused.
bool compile_unit_source(const std::string &relative, std::vector<u8> &in_out_bytes,
                         std::vector<UnitBone> *out_bones = nullptr, const ReadSourceFile &read_file = {},
                         std::string *out_simple_animation = nullptr, const FindClip *find_clip = nullptr);

// The "bones" resource of a unit's bones: their names in order and one LOD of all of them.
std::vector<u8> write_bones_resource(const std::vector<UnitBone> &bones);

// What unit and scene sources share of a mesh entry at path: its "materials", one non-empty text per batch (what
// names them in errors: "material resource", "material slot"), and the Wavefront OBJ file its "obj" names, read
// through read_file into out (false, with the error reported, when it is missing or not a mesh).
std::vector<std::string> mesh_material_names(SourceText &source, const ConfigValue &entry, const std::string &path,
                                             const char *what);
bool mesh_from_obj_entry(SourceText &source, const ConfigValue &entry, const std::string &path,
                         const ReadSourceFile &read_file, MeshSource &out);

} // namespace ironfern::data_tool
