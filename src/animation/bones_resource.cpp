/*
 * Tests a bones blob's declared counts against its byte size, then each LOD's count against the
 * bone total; the load callback passes this test to the shared in-place loader.
 */
#include "animation/bones_resource.h"
#include "resource/checked_resource_load.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

bool check_bones_resource(const void *data, u64 size, const char *name)
{
    const char *reason = nullptr;
    u32 bones = 0;
    u32 lods = 0;
    if (!data || size < 8) {
        reason = "shorter than its counts";
    } else {
        std::memcpy(&bones, data, 4);
        std::memcpy(&lods, static_cast<const u8 *>(data) + 4, 4);
        // Summed in 64 bits so huge counts cannot wrap below `size`: 3 bones and 2 LODs need 8 + 4
        // * 5 = 28 bytes. Surplus bytes pass.
        if (8 + 4 * (u64(bones) + u64(lods)) > size)
            reason = "shorter than its bone names and LOD table";
    }
    // Must follow the size test, since lod_bone_count() finds its word from the stored bone count
    // with no bounds check.
    if (!reason) {
        const BonesResource &resource = *static_cast<const BonesResource *>(data);
        // Blenders size their poses by the bone count and sample a LOD's count of bones.
        for (u32 lod = 0; lod < lods && !reason; ++lod)
            if (resource.lod_bone_count(lod) > bones)
                reason = "a LOD has more bones than the resource";
    }
    if (reason) {
        log_error("Animation", format_message("Bones resource `%s` refused: %s", name ? name : "?", reason));
        return false;
    }
    return true;
}

void *load_bones_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    return load_checked_in_place("Animation", "Bones resource", name, reader, allocator, check_bones_resource);
}

} // namespace ironfern
