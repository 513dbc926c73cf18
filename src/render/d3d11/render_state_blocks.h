// The render-state blocks of a compiled shader pass: rasterizer, depth-stencil and blend (one each per pass, fed
// from the pass's settings list) and sampler (one per sampler, fed from its own list). A block keeps its Direct3D
// description, the state object the manager's creators made for it (owned by the manager's caches; null when the
// device refused), the values bound beside the object and the engine's selectors. Plain copyable records with no
// lock: the pass builds its blocks on the renderer thread; a render job re-applies variable-bound settings to its
// own copy of a pass's block, so the pass keeps its build-time values and jobs never share a block they write.
// Settings are game data: unknown ids are skipped, and values the device refuses leave a null state object.
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/state_setting.h"

namespace ironfern {

class D3DResourceManager;

// A copy of the kind, value and extra of the setting that last wrote a bound value.
struct BoundValue {
    u8 kind;
    u32 value;
    u32 extra;
};

// The start-up descriptions every new block copies (zero-filled, so equal states share one object).
const D3D11_RASTERIZER_DESC &initial_rasterizer_description();
const D3D11_DEPTH_STENCIL_DESC &initial_depth_stencil_description();
const D3D11_BLEND_DESC &initial_blend_description();
const D3D11_SAMPLER_DESC &initial_sampler_description();

// Pass-list ids 0-9.
struct RasterizerStateBlock {
    RasterizerStateBlock();
    // Answers variant 1.
    ID3D11RasterizerState *apply(const Array<StateSetting> &settings, D3DResourceManager &manager);

    // Variant 0 is made with FrontCounterClockwise FALSE (jobs that flip the winding), variant 1 as stored.
    ID3D11RasterizerState *states[2];
    D3D11_RASTERIZER_DESC description;
    u8 variable_bound;
};

// Pass-list ids 10-27.
struct DepthStencilStateBlock {
    DepthStencilStateBlock();
    ID3D11DepthStencilState *apply(const Array<StateSetting> &settings, D3DResourceManager &manager);

    ID3D11DepthStencilState *state;
    D3D11_DEPTH_STENCIL_DESC description;
    BoundValue stencil_reference;
    // Kept for the program (ids 25, 26, 27); this device reads none of them.
    u8 kept_flag;
    BoundValue kept_first;
    BoundValue kept_second;
    u8 variable_bound;
};

// Pass-list ids 28-114.
struct BlendStateBlock {
    BlendStateBlock();
    ID3D11BlendState *apply(const Array<StateSetting> &settings, D3DResourceManager &manager);

    BoundValue sample_mask;
    ID3D11BlendState *state;
    D3D11_BLEND_DESC description;
    // Non-zero: the render target of that slot is written through its sRGB view.
    u8 srgb_write[8];
    f32 blend_factor[4];
    u8 variable_bound;
};

// Sampler-list ids 0-15.
struct SamplerStateBlock {
    SamplerStateBlock();
    ID3D11SamplerState *apply(const Array<StateSetting> &settings, D3DResourceManager &manager);

    ID3D11SamplerState *state;
    D3D11_SAMPLER_DESC description;
    // Selectors of the view a texture or render target is sampled through.
    u8 srgb_view;
    u32 array_slice;
    u32 mip_level;
    u8 variable_bound;
};

} // namespace ironfern
