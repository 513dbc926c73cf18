/*
 * Reads configuration values into name ids and bit masks that modifier parsing stores. Zero is the
 * shared answer for nothing usable, so callers test for it instead of handling errors. Strings
 * holding several names are split in place by pointer and length, without copying the pieces.
 */
#include "render/modifier_keys.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/shader_manager.h"

#include <cstring>

namespace ironfern {

namespace modifier_keys_detail {

u32 clear_flag(const char *name, u32 length)
{
    struct Flag {
        const char *text;
        u32 bit;
    };
    static constexpr Flag FLAGS[] = {{"SURFACE", 1}, {"DEPTH", 2}, {"STENCIL", 4}};
    // The length is compared first because a piece of a joined string ends at a bar, not at a
    // terminator; it also keeps a prefix such as "DEP" from matching.
    for (const Flag &f : FLAGS)
        if (std::strlen(f.text) == length && std::memcmp(f.text, name, length) == 0)
            return f.bit;
    return 0;
}

} // namespace modifier_keys_detail

using namespace modifier_keys_detail;

void parse_name_list(ConstConfigValue value, char separator, Array<u32> &out)
{
    if (value.is_array()) {
        for (u32 i = 0; i < value.array_size(); ++i)
            out.push_back(name_id_of(value.element(i)));
        return;
    }
    if (value.blob_type() != ConfigBlobType::String)
        return;
    const char *s = value.string_value();
    // Without this return the loop would append a 0 for the empty string.
    if (!*s)
        return;
    for (const char *piece = s;;) {
        const char *end = std::strchr(piece, separator);
        const u32 length = end ? u32(end - piece) : u32(std::strlen(piece));
        // Empty pieces are kept so later names hold their position; with a space separator, "a b "
        // gives the ids of a and b, then 0.
        out.push_back(length ? IdString32::from_data(length, piece).id : 0);
        if (!end)
            return;
        piece = end + 1;
    }
}

u32 parse_modifier_clear_flags(ConstConfigValue value)
{
    u32 flags = 0;
    if (value.is_array()) {
        for (u32 i = 0; i < value.array_size(); ++i) {
            const char *s = value.element(i).string_value();
            flags |= clear_flag(s, u32(std::strlen(s)));
        }
        return flags;
    }
    if (value.blob_type() != ConfigBlobType::String)
        return 0;
    // "SURFACE|DEPTH" gives 1 | 2 = 3. Pieces are not trimmed, so "SURFACE |DEPTH" gives only 2.
    for (const char *piece = value.string_value();;) {
        const char *bar = std::strchr(piece, '|');
        const u32 length = bar ? u32(bar - piece) : u32(std::strlen(piece));
        flags |= clear_flag(piece, length);
        if (!bar)
            return flags;
        piece = bar + 1;
    }
}

u32 name_id_of(ConstConfigValue value)
{
    return value.blob_type() == ConfigBlobType::String ? IdString32(value.string_value()).id : 0;
}

// The reason lands in mid-sentence, so it should be a verb phrase such as "has no shader".
void log_modifier_left_out(const char *type, const char *generator, const char *reason)
{
    log_warning("ResourceGenerator",
                format_message("A \"%s\" modifier of generator \"%s\" %s; it is left out", type, generator, reason));
}

u32 gpu_mask_of(ConstConfigValue name, bool accept_all)
{
    const char *s = name.string_value();
    if (accept_all && std::strcmp(s, "all") == 0)
        return ALL_GPUS_MASK;
    // The tests run left to right, so s[5] is read only once s[4] is a digit, and the terminator
    // check rejects "gpu_10". "gpu_3" gives 0x01000000 << 3 = 0x08000000.
    if (std::strncmp(s, "gpu_", 4) == 0 && s[4] >= '0' && s[4] <= '7' && s[5] == '\0')
        return 0x01000000u << (s[4] - '0');
    return 0;
}

void bind_modifier_shader(ConstConfigValue entry, ShaderInstance &shader, ShaderManager *manager)
{
    const u32 name = name_id_of(entry.member("shader"));
    if (name != 0 && manager)
        manager->bind_shader(name, shader);
}

} // namespace ironfern
