#include "render/material.h"

#include "foundation/allocator.h"
#include "render/render_globals.h"

namespace ironfern {

void Material::clone(Material &destination, Allocator &, const Material &source, u32 deferred)
{
    destination.handle = -1;
    destination.stream_link = nullptr;
    destination.data = source.data;
    destination.shader = source.shader;
    destination.deferred_binding = deferred;
    destination.name = source.name;
    destination.shader_pass_flags = source.shader_pass_flags;
    // Written last, so a half-made copy is never taken for a material.
    destination.tag = TAG;
}

Material *Material::make_clone(Allocator &allocator, const Material &source, u32 deferred)
{
    Material *material = allocator.make_new<Material>();
    clone(*material, allocator, source, deferred);
    return material;
}

Material *Material::make_fallback(Allocator &allocator)
{
    Material *material = allocator.make_new<Material>();
    if (render_globals_initialized())
        material->shader = render_globals_fallback_resource(MISSING_SHADER_KEY);
    return material;
}

void Material::destroy(Allocator &allocator, Material *material)
{
    if (material)
        allocator.make_delete(material);
}

} // namespace ironfern
