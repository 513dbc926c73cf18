// Writes "scene" resources from a plain description: the 80 free header bytes, the four counts, then the geometry,
// triangle-mesh, convex-mesh, scene-graph and skin chunks, each record written as the unit writer writes it. Every
// count and chunk size is recorded by name ("triangle_mesh_count", "geometry[0].chunk_size",
// "geometry[0].channels", "graph.nodes") so hostile fixtures change one u32 of a good stream. Also builds the
// triangle tree block of a geometry. Plain functions and value types, any thread.
//   UnitWritten written = write_scene_resource(scene);  corrupt_u32(written, "skin_count", 0xffffffff);
#pragma once

#include "writers/unit_resource_writer.h"

namespace ironfern::test {

struct SceneMeshDesc {
    u32 name = 0, skin_name = 0;
    UnitGeometryDesc geometry;
    u32 padding = 0; // bytes of zeros after the record, inside the chunk
};
struct SceneCookedMeshDesc {
    u32 name = 0;
    std::vector<u8> cooked;
};
struct SceneSkinDesc {
    u32 name = 0;
    UnitSkinDesc skin;
};
struct SceneResourceDesc {
    std::array<u8, 80> header = {};
    std::vector<SceneMeshDesc> meshes;
    std::vector<SceneCookedMeshDesc> triangle_meshes, convex_meshes;
    u32 graph_chunk_name = 0;
    std::vector<UnitNodeDesc> nodes;
    std::vector<SceneSkinDesc> skins;
};

UnitWritten write_scene_resource(const SceneResourceDesc &scene);

// A triangle tree block (header, nodes, items) over the geometry's triangles, built by splitting the triangles'
// centres at the middle of the longest axis until a leaf holds at most leaf_size; items are triangle indices.
// Reads the POSITION channel (three floats) and 16- or 32-bit indices as the description holds them.
std::vector<u8> write_triangle_tree(const UnitGeometryDesc &geometry, u32 leaf_size = 4);

} // namespace ironfern::test
