// The render materials of one render world by name, for the render configuration's passes and generator runs that
// name a material: keyed by the IdString32 of the material's name (the upper half of its 64-bit name id, which for
// a resource's single material is the resource name and for a listed one its own name). The render world adds each
// render material it creates and removes it when it destroys it; a name held by several answers the first added.
// Renderer thread only.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class RenderMaterial;
struct ShaderInstance;

class RenderMaterialLookup {
public:
    explicit RenderMaterialLookup(Allocator &allocator) : m_materials(allocator) {}

    void add(RenderMaterial *material);
    void remove(const RenderMaterial *material);
    const RenderMaterial *find(u32 name_id) const;
    u32 size() const { return m_materials.size(); }
    // Forgets every material and frees the table.
    void clear() { m_materials.set_capacity(0); }

private:
    Array<RenderMaterial *> m_materials;
};

// The shader instance of the material of that name id; null when lookup is null or lacks the name.
const ShaderInstance *find_render_material(const RenderMaterialLookup *lookup, u32 name_id);

} // namespace ironfern
