// Readers of the keys several modifier types share: name lists, clear flags, single names and the shader. They read a
// ConstConfigValue view and report nothing: a member of another kind gives the empty result. Any thread.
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
// Binds shader from the entry's "shader" when it names one (a shader the manager lacks is its warning); without a
// manager, or without a name, the instance stays unbound.
void bind_modifier_shader(ConstConfigValue entry, ShaderInstance &shader, ShaderManager *manager);

} // namespace ironfern
