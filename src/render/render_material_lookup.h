// The materials a run of resource generators may name, by the IdString32 of the material's name; each material's
// shader instance gives its layer bindings. As the engine has it before materials are built for the renderer: no
// lookup exists and every name misses. The material system that replaces this keeps these names. Renderer thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderMaterialLookup;
struct ShaderInstance;

// The shader instance of the material of that name id; null when lookup is null or lacks the name.
const ShaderInstance *find_render_material(const RenderMaterialLookup *lookup, u32 name_id);

} // namespace ironfern
