#include "render/d3d11/d3d_description_caches.h"

namespace ironfern {

namespace {

template <class Desc, class State> void release_states(StateCache<Desc, State> &cache)
{
    for (auto &entry : cache)
        if (entry.value)
            entry.value->Release();
}

// Shaders still referenced when the manager goes are released too: their holders and keys are the manager's memory.
template <class Shader> void free_shaders(ShaderCache<Shader> &cache)
{
    Allocator &allocator = cache.allocator();
    for (auto &entry : cache) {
        allocator.make_delete(entry.value.shader);
        allocator.deallocate(const_cast<u8 *>(entry.key.bytes));
    }
}

} // namespace

D3DDescriptionCaches::~D3DDescriptionCaches()
{
    release_states(rasterizer_states);
    release_states(depth_stencil_states);
    release_states(blend_states);
    release_states(sampler_states);
    free_shaders(vertex_shaders);
    free_shaders(hull_shaders);
    free_shaders(domain_shaders);
    free_shaders(geometry_shaders);
    free_shaders(pixel_shaders);
    free_shaders(compute_shaders);
}

} // namespace ironfern
