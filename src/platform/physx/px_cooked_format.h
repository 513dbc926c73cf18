// The cooked mesh format of this layer (ours; foreign cooked data is refused). Little-endian, packed:
//   header: u32 magic 'IFCK' (0x4b434649), u16 version (1), u16 kind (1 convex mesh, 2 triangle mesh, 3 height field)
//   convex mesh:   u32 vertex count (4..255), vertex count x 3 f32
//   triangle mesh: u32 vertex count (>= 3), u32 triangle count (>= 1), u32 flags (bit 0: material indices follow;
//                  bit 1: the mesh keeps 16-bit indices, so at most 65536 vertices),
//                  vertex count x 3 f32, triangle count x 3 u32 indices (each < vertex count),
//                  [triangle count x u16 material index]
//   height field:  u32 rows (>= 2), u32 columns (>= 2), f32 thickness, f32 convex edge threshold, u16 flags,
//                  u16 reserved (0), rows x columns samples {i16 height, u8 material 0, u8 material 1}, row by row
// Every value must be finite, vertex coordinates within 1e6. Readers check the magic, version and kind, and take counts only as far as the bytes
// that actually follow hold them.
#pragma once

#include "platform/physx/px_types.h"

namespace ironfern {

constexpr PxU32 kPxCookedMagic = 0x4b434649u; // "IFCK"
constexpr PxU16 kPxCookedVersion = 1;

enum class PxCookedKind : PxU16 {
    convex_mesh = 1,
    triangle_mesh = 2,
    height_field = 3,
};

constexpr PxU32 kPxCookedHeaderSize = 8;
constexpr PxU32 kPxConvexMaxVertices = 255;
constexpr PxU32 kPxTriangleMeshHasMaterials = 1u;
constexpr PxU32 kPxTriangleMesh16BitIndices = 2u;

} // namespace ironfern
