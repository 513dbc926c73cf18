// The geometry of a unit's mesh as a source gives it, made into the unit writer's geometry: the v, vt, vn, f and
// usemtl lines of a Wavefront OBJ file (faces of three or more corners fanned into triangles, vertex numbers from 1
// or negative from the end; one batch per material name in the order first used, or one batch when the file names
// none), or inline arrays of positions, normals and texture coordinates with triangle indices (one batch). Corners
// that repeat a position, texture and normal number share a vertex; vertices are positions (three floats), then
// normals (three floats) and texture coordinates (two floats) when the source gives them; indices are 16-bit up to
// 65535 vertices, else 32-bit. Plain functions on the tool's only thread.
#pragma once

#include "foundation/types.h"
#include "writers/unit_resource_writer.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

// Corners of one batch's triangles, as indices into the source's lists (-1: not given).
struct MeshCorner {
    i64 position = -1, uv = -1, normal = -1;
};

struct MeshSource {
    std::vector<f32> positions, normals, uvs; // 3, 3 and 2 numbers each
    // Per batch, three corners per triangle.
    std::vector<std::vector<MeshCorner>> batches;
};

// False with why ("line N: ...") for a line that cannot be read or a face naming a vertex, texture coordinate or
// normal the file has not given, or one that mixes corners with and without them.
bool mesh_from_obj(const std::string &text, MeshSource &out, std::string &why);

// The geometry of the source: batch i draws with material slot i; slot names are filled by the caller. False with
// why when a corner names nothing or mixes channels with the others, or a batch has no whole triangles.
bool geometry_from_mesh(const MeshSource &mesh, test::UnitGeometryDesc &out, std::string &why);

} // namespace ironfern::data_tool
