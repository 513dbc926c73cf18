// Writes "baked_lighting" resources: a u32 unit count, then per unit at the next multiple of 8 {u64 unit id, u32 mesh
// count, u32 reserved 0}, per mesh at the next multiple of 4 {u32 mesh name, u32 mesh value, u32 texture count, u32
// vector count}, its textures at the next multiple of 8 {u32 variable, u32 flags, u64 texture resource name} and its
// vectors at the next multiple of 4 {u32 variable, f32 x, f32 y}; padding bytes are zero. Plain functions, any
// thread.
//   write_baked_lighting({{id, {{IdString32("body").id, 7, {{IdString32("light_map").id, 0, texture}}, {}}}}});
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

struct BakedTextureDesc {
    u32 variable;
    u32 flags;
    u64 texture;
};

struct BakedVectorDesc {
    u32 variable;
    f32 x, y;
};

struct BakedMeshDesc {
    u32 name;
    u32 value;
    std::vector<BakedTextureDesc> textures;
    std::vector<BakedVectorDesc> vectors;
};

struct BakedUnitDesc {
    u64 id;
    std::vector<BakedMeshDesc> meshes;
};

std::vector<u8> write_baked_lighting(const std::vector<BakedUnitDesc> &units);

} // namespace ironfern::test
