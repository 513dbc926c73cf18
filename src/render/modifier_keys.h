// Readers of the keys several modifier types share: name lists, clear flags, single names, GPU masks and the shader.
// They read a ConstConfigValue view and report nothing: a member of another kind gives the empty result. Any thread.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"

namespace ironfern {

class ShaderManager;
struct ShaderInstance;

// An array gives one name id per element; a string is split at every separator and every piece counts (an empty
// piece gives 0, an empty string nothing); other kinds give nothing. Appends to out.
void parse_name_list(ConstConfigValue value, char separator, Array<u32> &out);
// OR of "SURFACE" 1, "DEPTH" 2, "STENCIL" 4 from an array of names or one string of names joined by '|'; other
// names add nothing.
u32 parse_modifier_clear_flags(ConstConfigValue value);
// The IdString32 of a string, 0 for any other kind.
u32 name_id_of(ConstConfigValue value);
// Warns (category "ResourceGenerator") that a modifier of the type in generator is left out, and why.
void log_modifier_left_out(const char *type, const char *generator, const char *reason);
// GPU masks use the top byte, the bits of a sort entry's GPU mask: "gpu_0" to "gpu_7" are 0x01000000 << n and, where
// accepted, "all" is 0xff000000. Any other text, and any other kind, is 0 (no GPU in particular).
inline constexpr u32 ALL_GPUS_MASK = 0xff000000u;
u32 gpu_mask_of(ConstConfigValue name, bool accept_all);
// Binds shader from the entry's "shader" when it names one (a shader the manager lacks is its warning); without a
// manager, or without a name, the instance stays unbound.
void bind_modifier_shader(ConstConfigValue entry, ShaderInstance &shader, ShaderManager *manager);

} // namespace ironfern
