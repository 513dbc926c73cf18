/*
 * Reads a skin record in stream order, offsets, nodes, then bone sets, and stops at the first
 * check that fails, which can leave the skin partly filled.
 */
#include "render/skin_data.h"

#include "foundation/log.h"
#include "render/record_reading.h"

namespace ironfern {

bool read_skin(StreamReader &reader, SkinData &skin, const char *&out_error)
{
    const u32 bone_count = reader.read_u32();
    // Checked before the resize, so a corrupt count cannot trigger a huge allocation or a read
    // past the data.
    if (!record_count_fits(reader, bone_count, sizeof(Matrix4x4), "skin offsets", out_error))
        return false;
    skin.offsets.resize(bone_count);
    if (bone_count)
        reader.read_bytes(skin.offsets.data(), bone_count * u32(sizeof(Matrix4x4)));
    if (!read_checked_u32_list(reader, skin.nodes, "skin nodes", out_error))
        return false;
    if (skin.nodes.size() != bone_count) {
        out_error = format_message("a skin of %u offsets has %u nodes", bone_count, skin.nodes.size());
        return false;
    }
    const u32 set_count = reader.read_u32();
    if (!record_count_fits(reader, set_count, 4, "bone sets", out_error))
        return false;
    skin.bone_sets.resize(set_count);
    for (u32 i = 0; i < set_count; ++i) {
        if (!read_checked_u32_list(reader, skin.bone_sets[i], "a bone set", out_error))
            return false;
        // With 3 bones the indices 0 to 2 pass and 3 is refused; with no bones only empty sets
        // pass.
        for (u32 bone : skin.bone_sets[i])
            if (bone >= bone_count) {
                out_error = format_message("bone set %u names bone %u of %u", i, bone, bone_count);
                return false;
            }
    }
    return true;
}

} // namespace ironfern
