// Mesh geometries built by hand for query tests: positions only (one type-2 POSITION channel, stride 12) and a
// triangle list in 16- or 32-bit indices, or a closed box. Test code only; any thread.
#pragma once

#include "render/mesh_geometry.h"

#include <cstring>
#include <vector>

namespace ironfern::test {

inline void fill_geometry(MeshGeometry &geometry, const std::vector<f32> &positions, const std::vector<u32> &indices,
                          bool wide_indices)
{
    geometry.declaration.channel_count = 1;
    geometry.declaration.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
    geometry.vertex_buffer.vertex_count = u32(positions.size() / 3);
    geometry.vertex_buffer.stride = 12;
    geometry.vertex_data.resize(u32(positions.size() * 4));
    std::memcpy(geometry.vertex_data.data(), positions.data(), positions.size() * 4);
    geometry.index_buffer.index_count = u32(indices.size());
    geometry.index_buffer.index_format = wide_indices ? 1 : 0;
    const u32 size = wide_indices ? 4 : 2;
    geometry.index_data.resize(u32(indices.size()) * size);
    for (size_t i = 0; i < indices.size(); ++i) {
        const u16 narrow = u16(indices[i]);
        std::memcpy(geometry.index_data.data() + i * size, wide_indices ? static_cast<const void *>(&indices[i])
                                                                         : static_cast<const void *>(&narrow),
                    size);
    }
}

// The box from -h to h on each axis, its twelve faces wound outwards.
inline void fill_box(MeshGeometry &geometry, f32 h, bool wide_indices)
{
    std::vector<f32> p;
    for (int i = 0; i < 8; ++i) {
        p.push_back(i & 1 ? h : -h);
        p.push_back(i & 2 ? h : -h);
        p.push_back(i & 4 ? h : -h);
    }
    const std::vector<u32> indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                      2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    fill_geometry(geometry, p, indices, wide_indices);
}

} // namespace ironfern::test
