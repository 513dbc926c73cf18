/*
 * Holds a flat list of material pointers it does not own and answers name queries by scanning it
 * from the front, so a material must be removed before its memory goes.
 */
#include "render/render_material_lookup.h"

#include "render/render_material.h"

namespace ironfern {

void RenderMaterialLookup::add(RenderMaterial *material)
{
    m_materials.push_back(material);
}

void RenderMaterialLookup::remove(const RenderMaterial *material)
{
    // Order is kept, so the first added of a name stays the one found.
    u32 out = 0;
    for (u32 i = 0; i < m_materials.size(); ++i)
        if (m_materials[i] != material)
            m_materials[out++] = m_materials[i];
    // Every entry of that pointer is dropped, so a material added twice goes entirely, and one
    // never added changes nothing.
    m_materials.resize(out);
}

const RenderMaterial *RenderMaterialLookup::find(u32 name_id) const
{
    for (const RenderMaterial *material : m_materials)
        if (u32(material->name >> 32) == name_id)
            return material;
    return nullptr;
}

const ShaderInstance *find_render_material(const RenderMaterialLookup *lookup, u32 name_id)
{
    const RenderMaterial *material = lookup ? lookup->find(name_id) : nullptr;
    return material ? &material->instance : nullptr;
}

} // namespace ironfern
