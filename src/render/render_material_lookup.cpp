#include "render/render_material_lookup.h"

namespace ironfern {

const ShaderInstance *find_render_material(const RenderMaterialLookup *, u32)
{
    return nullptr;
}

} // namespace ironfern
