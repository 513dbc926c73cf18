// The registry of shader pass flags: the render configuration's "shader_pass_flags" names (the main configuration's
// list, then each extension's), in order. A flag's position is its bit in a 64-bit pass mask, taken modulo 64, and
// bit 63 also stands for every name the registry lacks, so a pass or material naming an unknown flag still gets a
// bit. Names are IdString32 values; look-ups are linear and the first equal entry wins.
// One instance lives with the render globals; render-config loading fills it on the main thread while the renderer
// idles, and every thread may read it between loads.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"

namespace ironfern {

constexpr u64 SHADER_PASS_FLAG_UNKNOWN = 0x8000000000000000ull;

class ShaderPassFlags {
public:
    explicit ShaderPassFlags(Allocator &allocator) : m_names(allocator) {}

    void clear() { m_names.clear(); }
    // Appends the IdString32 of each string element in order; a value that is not an array of strings (a list of
    // numbers, an object) adds nothing for its other elements and is reported as a warning.
    void append_names(ConstConfigValue names);
    bool contains(u32 name) const { return position(name) >= 0; }
    // 1 << (position & 63) for the first position holding the name; SHADER_PASS_FLAG_UNKNOWN when it is absent.
    u64 mask_of(u32 name) const;
    // mask with the name's bit (position & 63, or 63 when absent) set or cleared.
    u64 set_shader_pass_flag(u64 mask, u32 name, bool on) const;

    const Array<u32> &names() const { return m_names; }

private:
    i32 position(u32 name) const;

    Array<u32> m_names;
};

} // namespace ironfern
