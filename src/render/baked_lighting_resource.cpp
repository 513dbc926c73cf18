/*
 * Loads a baked-lighting file into one block, refuses it unless a walk over all of it stays inside
 * its bytes, and hands out its size and bytes. baked_lighting_mesh_at alone works out where a
 * record's parts lie; the check chains it, each record starting from the end of the one before.
 * The load puts the size ahead of the bytes and the two accessors rely on that layout, so they
 * take only a pointer that the load returned.
 */
#include "render/baked_lighting_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace baked_lighting_resource_detail {

// The loaded block: the byte size, then the file's bytes at an 8-byte boundary.
constexpr u64 HEADER = 8;

// Copies rather than casts, so the address needs no alignment for T. Nothing is checked here: the
// caller must know that the bytes exist.
template <class T> T read_at(const u8 *bytes, u64 offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

} // namespace baked_lighting_resource_detail

bool baked_lighting_mesh_at(const u8 *bytes, u64 size, u64 offset, BakedLightingMeshView &out)
{
    namespace d = baked_lighting_resource_detail;
    // For a record at 20 with one texture and one vector, the header ends at 36, the texture
    // starts at 40, the vector at 56, and end is 68.
    offset = baked_lighting_align(offset, 4);
    // The offset is compared first because size - offset is unsigned and would wrap for an offset
    // past the end.
    if (offset > size || size - offset < sizeof(BakedLightingMesh))
        return false;
    out.header = d::read_at<BakedLightingMesh>(bytes, offset);
    // 64-bit sums of 32-bit counts: nothing wraps.
    out.textures = baked_lighting_align(offset + sizeof(BakedLightingMesh), 8);
    const u64 textures_end = out.textures + u64(out.header.texture_count) * sizeof(BakedLightingTexture);
    out.vectors = baked_lighting_align(textures_end, 4);
    out.end = out.vectors + u64(out.header.vector_count) * sizeof(BakedLightingVector);
    return out.end <= size && textures_end <= size;
}

bool baked_lighting_check(const u8 *bytes, u64 size, const char *&out_why)
{
    namespace d = baked_lighting_resource_detail;
    if (size < 4) {
        out_why = "is shorter than its unit count";
        return false;
    }
    const u32 units = d::read_at<u32>(bytes, 0);
    u64 offset = 4;
    for (u32 u = 0; u < units; ++u) {
        // The first unit therefore starts at 8, not right after the 4-byte count.
        offset = baked_lighting_align(offset, 8);
        if (offset > size || size - offset < 16) {
            out_why = "has fewer units than it counts";
            return false;
        }
        const u32 meshes = d::read_at<u32>(bytes, offset + 8);
        offset += 16;
        // A wild mesh count cannot keep this running: each record takes at least 16 bytes, so the
        // walk fails once the bytes run out.
        for (u32 m = 0; m < meshes; ++m) {
            BakedLightingMeshView view;
            if (!baked_lighting_mesh_at(bytes, size, offset, view)) {
                out_why = "has a mesh record that runs past its end";
                return false;
            }
            offset = view.end;
        }
    }
    return true;
}

void *baked_lighting_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    namespace d = baked_lighting_resource_detail;
    const u64 size = reader.size();
    // The read below takes a 32-bit size, so a larger file is refused before anything is
    // allocated.
    const char *why = size > 0xffffffffull ? "is larger than 4 GiB" : nullptr;
    u8 *block = nullptr;
    if (!why) {
        block = static_cast<u8 *>(allocator.allocate(d::HEADER + size, 8).pointer);
        if (!block)
            return nullptr;
        std::memcpy(block, &size, 8);
        reader.read_bytes(block + d::HEADER, u32(size));
        if (reader.failed())
            why = "cannot be read whole";
        else
            baked_lighting_check(block + d::HEADER, size, why);
    }
    if (why) {
        log_error("BakedLighting", format_message("baked lighting `%s` %s; it is not loaded",
                                                  format_id64(IdString64::from_id(name)), why));
        allocator.deallocate(block);
        return nullptr;
    }
    return block;
}

void baked_lighting_resource_unload(void *, void *resource, Allocator &allocator, void *)
{
    // The resource pointer is the start of the block, so this frees the size and the file's bytes
    // together.
    allocator.deallocate(resource);
}

u64 baked_lighting_resource_size(const void *resource)
{
    u64 size;
    std::memcpy(&size, resource, 8);
    return size;
}

const u8 *baked_lighting_resource_bytes(const void *resource)
{
    return static_cast<const u8 *>(resource) + baked_lighting_resource_detail::HEADER;
}

} // namespace ironfern
