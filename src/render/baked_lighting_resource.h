// The "baked_lighting" resource: lighting computed offline for a level's units, per unit (by its 64-bit level id)
// and per mesh: light-map textures and two-component values for the mesh's materials, and a value the mesh exposes
// to its shaders. The loaded object is the file's bytes in one 8-aligned block, checked whole as it loads, so that
// BakedLighting walks it in place without bounds. File layout (little-endian; alignments count from the file start):
//   u32 unit count
//   per unit, at the next multiple of 8: u64 unit id, u32 mesh count, u32 reserved
//     per mesh, at the next multiple of 4: u32 mesh name (IdString32), u32 mesh value, u32 texture count,
//                                          u32 vector count
//       textures at the next multiple of 8: {u32 variable, u32 flags, u64 texture resource name} each
//       vectors at the next multiple of 4: {u32 variable, f32 x, f32 y} each
// Threads: load on the resource loader's thread, unload on the main thread; the walk on any thread. A file whose
// counts run past its bytes is refused with an error naming it (the load gives no data).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

inline constexpr u64 BAKED_LIGHTING_RESOURCE_TYPE = 0x7ffdb779b04e4ed1ull;

struct BakedLightingTexture {
    u32 variable;
    u32 flags;
    u64 texture;
};
static_assert(sizeof(BakedLightingTexture) == 16);

struct BakedLightingVector {
    u32 variable;
    f32 x, y;
};
static_assert(sizeof(BakedLightingVector) == 12);

struct BakedLightingMesh {
    u32 name;
    u32 value;
    u32 texture_count;
    u32 vector_count;
};

// Where the parts of one record lie, as byte offsets into the resource (or into a converted block).
struct BakedLightingMeshView {
    BakedLightingMesh header;
    u64 textures; // offset of the first texture entry
    u64 vectors;  // offset of the first vector entry
    u64 end;      // offset just past the last vector entry
};

inline u64 baked_lighting_align(u64 offset, u64 alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

// The record at offset of a file (or converted block) of size bytes, checked against them; false when it runs past.
bool baked_lighting_mesh_at(const u8 *bytes, u64 size, u64 offset, BakedLightingMeshView &out);
// The whole file checked: every unit, record and entry inside size bytes. out_why names the first fault.
bool baked_lighting_check(const u8 *bytes, u64 size, const char *&out_why);

void *baked_lighting_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                   void *render_context);
void baked_lighting_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
// The byte size of a loaded resource (the block starts with it, ahead of the file's bytes).
u64 baked_lighting_resource_size(const void *resource);
const u8 *baked_lighting_resource_bytes(const void *resource);

} // namespace ironfern
