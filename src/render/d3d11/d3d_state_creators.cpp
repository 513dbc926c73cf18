// The resource manager's four state creators: one state object per distinct description.
#include "foundation/log.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"

namespace ironfern {

namespace state_creators_detail {

// Under the lock for the whole miss too: two jobs missing on one description at once make one object, not two.
template <class Desc, class State, class Create>
State *find_or_create_state(StateCache<Desc, State> &cache, CriticalSection &lock, const Desc &desc, Create create,
                            const char *message)
{
    const DescriptionLookup<Desc> key = description_lookup(desc); // outside the lock: hashing is most of a hit
    ScopedCriticalSection hold(lock);
    const u32 slot = cache.find(key);
    if (slot != cache.END)
        return cache.value(slot);
    State *state = nullptr;
    // A missing device arrives here as E_FAIL from the callers' lambdas. Success without an object
    // counts as a failure too, and an object that came with a failure code is released because
    // nothing else would hold it.
    if (FAILED(create(&desc, &state)) || !state) {
        if (state)
            state->Release();
        log_warning("D3DResourceManager", message);
        // Nothing is stored for a failed description, so the next request for it asks the device
        // again.
        return nullptr;
    }
    // The lock has been held since the lookup missed, so the key is still absent and this adds a
    // new entry. The cache keeps the reference that creation returned; callers get the bare
    // pointer without a reference of their own and must not release it.
    cache.get_or_insert(key) = state;
    return state;
}

} // namespace state_creators_detail

namespace state_cd = state_creators_detail;

// The lambda runs on a miss, so a cached description is answered even without a device. All four
// creators take m_input_layout_lock, so a slow creation in one holds up lookups in the others.
ID3D11RasterizerState *D3DResourceManager::create_rasterizer_state(const D3D11_RASTERIZER_DESC &desc)
{
    ID3D11Device *device = m_device->device();
    return state_cd::find_or_create_state(
        m_description_caches.rasterizer_states, m_input_layout_lock, desc,
        [device](const D3D11_RASTERIZER_DESC *d, ID3D11RasterizerState **out) {
            return device ? device->CreateRasterizerState(d, out) : E_FAIL;
        },
        "Failed creating rasterizer state! ");
}

ID3D11DepthStencilState *D3DResourceManager::create_depth_stencil_state(const D3D11_DEPTH_STENCIL_DESC &desc)
{
    ID3D11Device *device = m_device->device();
    return state_cd::find_or_create_state(
        m_description_caches.depth_stencil_states, m_input_layout_lock, desc,
        [device](const D3D11_DEPTH_STENCIL_DESC *d, ID3D11DepthStencilState **out) {
            return device ? device->CreateDepthStencilState(d, out) : E_FAIL;
        },
        "Failed creating depth stencil state!");
}

ID3D11BlendState *D3DResourceManager::create_blend_state(const D3D11_BLEND_DESC &desc)
{
    ID3D11Device *device = m_device->device();
    return state_cd::find_or_create_state(
        m_description_caches.blend_states, m_input_layout_lock, desc,
        [device](const D3D11_BLEND_DESC *d, ID3D11BlendState **out) {
            return device ? device->CreateBlendState(d, out) : E_FAIL;
        },
        "Failed creating blend state!");
}

// As with the other creators, null means that the device is absent or refused the description, and
// the caller has to cope with it.
ID3D11SamplerState *D3DResourceManager::create_sampler_state(const D3D11_SAMPLER_DESC &desc)
{
    ID3D11Device *device = m_device->device();
    return state_cd::find_or_create_state(
        m_description_caches.sampler_states, m_input_layout_lock, desc,
        [device](const D3D11_SAMPLER_DESC *d, ID3D11SamplerState **out) {
            return device ? device->CreateSamplerState(d, out) : E_FAIL;
        },
        "Failed creating sampler state!");
}

} // namespace ironfern
