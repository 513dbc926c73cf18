// Writes navigation mesh blobs from a polygon list: the header, the polygons with the adjacency found from shared
// edges (an edge a->b of one polygon meets the edge b->a of another), the vertices, and a bounding-box tree over the
// polygons' x/y extents (halved at the median along the longer side, stored in pre-order with escape links). The
// tests, the fuzz corpus and the data tool's level sources share it. Plain functions, any thread.
//   write_navigation_mesh(navigation_grid(3, 2));
#pragma once

#include "foundation/math_types.h"
#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

struct NavigationMeshSource {
    std::vector<Vector3> vertices;
    // 3 to 6 vertex indices each, counter-clockwise seen from +z (the side their normal points to).
    std::vector<std::vector<u16>> polygons;
};

// Empty when the source is fine; otherwise what is wrong, naming the polygon (0-based) and what it names.
std::string navigation_mesh_source_error(const NavigationMeshSource &source);
// The blob; a source with an error gives an empty vector. No polygons gives the 12-byte empty blob.
std::vector<u8> write_navigation_mesh(const NavigationMeshSource &source);

// columns x rows unit squares of side cell at z, polygon (row * columns + column) over [column, column + 1] x
// [row, row + 1] (times cell).
NavigationMeshSource navigation_grid(u32 columns, u32 rows, f32 cell = 1.0f, f32 z = 0.0f);
// A row of count regular hexagons of circumradius 1 along x, each sharing an edge with the next (via a quad
// between them), which exercises the slots 3-5.
NavigationMeshSource navigation_hexagon_corridor(u32 count);

} // namespace ironfern::test
