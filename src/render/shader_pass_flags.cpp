/*
 * Turns a configuration list of flag names into bits of a 64-bit mask: append_names stores each
 * name's hash in order, position finds the first index holding a hash, and the mask functions
 * derive the bit from that index, so the order of appends decides which bit a name gets.
 */
#include "render/shader_pass_flags.h"

#include "foundation/id_string.h"
#include "foundation/log.h"

namespace ironfern {

void ShaderPassFlags::append_names(ConstConfigValue names)
{
    if (names.is_nil())
        return;
    if (!names.is_array()) {
        log_warning("RenderInterface", "\"shader_pass_flags\" is not a list of flag names; it adds no flag");
        return;
    }
    const u32 count = names.array_size();
    u32 skipped = 0;
    for (u32 i = 0; i < count; ++i) {
        ConstConfigValue element = names.element(i);
        if (element.blob_type() != ConfigBlobType::String) {
            ++skipped;
            continue;
        }
        m_names.push_back(IdString32(element.string_value()).id);
    }
    if (skipped)
        log_warning("RenderInterface",
                    format_message("\"shader_pass_flags\" holds %u elements that are not flag names; they are skipped",
                                   skipped));
}

i32 ShaderPassFlags::position(u32 name) const
{
    for (u32 i = 0; i < m_names.size(); ++i)
        if (m_names[i] == name)
            return i32(i);
    return -1;
}

u64 ShaderPassFlags::mask_of(u32 name) const
{
    const i32 at = position(name);
    // Position 63 shares its bit with unknown names, and position 64 wraps round to bit 0, the bit
    // of the first name.
    return at < 0 ? SHADER_PASS_FLAG_UNKNOWN : 1ull << (u32(at) & 63);
}

u64 ShaderPassFlags::set_shader_pass_flag(u64 mask, u32 name, bool on) const
{
    const u64 bit = mask_of(name);
    return on ? mask | bit : mask & ~bit;
}

} // namespace ironfern
