// The "baked_lighting" resource (game data and mods): loaded through the type's load callback, and what it accepts
// walked the way a world's BakedLighting walks it in place: every unit header, mesh record and entry lies inside the
// bytes (each is read here), and it unloads without leaving memory behind.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/baked_lighting_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(baked_lighting)
{
    using namespace ironfern;
    constexpr const char *NAME = "baked_lighting";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = baked_lighting_resource_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const u8 *bytes = baked_lighting_resource_bytes(loaded);
    FUZZ_CHECK(NAME, baked_lighting_resource_size(loaded) == size);
    u32 units;
    std::memcpy(&units, bytes, 4);
    u64 offset = 4, sum = 0;
    for (u32 u = 0; u < units; ++u) {
        offset = baked_lighting_align(offset, 8);
        FUZZ_CHECK(NAME, offset + 16 <= size);
        u32 meshes;
        std::memcpy(&meshes, bytes + offset + 8, 4);
        offset += 16;
        for (u32 m = 0; m < meshes; ++m) {
            BakedLightingMeshView view;
            FUZZ_CHECK(NAME, baked_lighting_mesh_at(bytes, size, offset, view) && view.end <= size);
            for (u64 i = view.textures; i < view.end; ++i)
                sum += bytes[i];
            offset = view.end;
        }
    }
    FUZZ_CHECK(NAME, sum != ~0ull);
    baked_lighting_resource_unload(nullptr, loaded, allocator, nullptr);
}
