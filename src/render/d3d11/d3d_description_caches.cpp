/*
 * Tears down the description caches: each state object loses the cache's one reference, then each
 * shader entry gives up its holder and its copy of the bytecode.
 */
#include "render/d3d11/d3d_description_caches.h"

namespace ironfern {

namespace description_caches_detail {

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
        // Frees the cache's own copy of the key, so the map must not be searched afterwards.
        allocator.deallocate(const_cast<u8 *>(entry.key.bytes));
    }
}

} // namespace description_caches_detail

namespace caches_cd = description_caches_detail;

D3DDescriptionCaches::~D3DDescriptionCaches()
{
    // The maps are members, destroyed only after this body, so they can still be walked here.
    caches_cd::release_states(rasterizer_states);
    caches_cd::release_states(depth_stencil_states);
    caches_cd::release_states(blend_states);
    caches_cd::release_states(sampler_states);
    caches_cd::free_shaders(vertex_shaders);
    caches_cd::free_shaders(hull_shaders);
    caches_cd::free_shaders(domain_shaders);
    caches_cd::free_shaders(geometry_shaders);
    caches_cd::free_shaders(pixel_shaders);
    caches_cd::free_shaders(compute_shaders);
}

} // namespace ironfern
