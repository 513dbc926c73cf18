/*
 * Turns lists of numbered state settings into D3D11 state objects. Each block starts from an
 * initial description, and each apply copies the stored description, writes the listed settings
 * over it, stores the result and asks the resource manager for the matching object. Settings
 * therefore accumulate from one apply to the next, and within a list the later of two settings
 * with the same id wins. Rasterizer, depth-stencil and blend settings share one id range split as
 * 0-9, 10-27 and 28-114, so one list can be passed to all three; sampler ids are numbered
 * separately from 0.
 */
#include "render/d3d11/render_state_blocks.h"

#include "render/d3d11/d3d_resource_manager.h"

#include <cfloat>
#include <cstddef>
#include <cstring>

namespace ironfern {

namespace render_state_blocks_detail {

// Reinterprets the bits instead of converting the number: 0x3f800000 gives 1.0f. memcpy avoids the
// undefined behaviour of reading the integer through a float pointer.
f32 float_bits(u32 value)
{
    f32 f;
    std::memcpy(&f, &value, 4);
    return f;
}

// Folds every nonzero value to 1, so that 1 and 0xffffffff, which mean the same, also give the
// same description bytes and the same lookup.
u32 boolean(u32 value)
{
    return value != 0 ? 1u : 0u;
}

BoundValue bound(const StateSetting &s)
{
    return {s.kind, s.value, s.extra};
}

// Descriptions are looked up by their bytes, padding included. A block copied by assignment need not carry zero
// padding along, so the bytes between fields are cleared again before every lookup.
void clear_padding(D3D11_DEPTH_STENCIL_DESC &d)
{
    // The two one-byte masks sit at offsets 16 and 17 and FrontFace is aligned to 20, so this
    // clears bytes 18 and 19.
    constexpr std::size_t from = offsetof(D3D11_DEPTH_STENCIL_DESC, StencilWriteMask) + 1;
    std::memset(reinterpret_cast<u8 *>(&d) + from, 0, offsetof(D3D11_DEPTH_STENCIL_DESC, FrontFace) - from);
}

void clear_padding(D3D11_BLEND_DESC &d)
{
    // The write mask is a single byte at offset 28 of a 32-byte element, which leaves three bytes
    // to clear in each of the eight targets.
    constexpr std::size_t from = offsetof(D3D11_RENDER_TARGET_BLEND_DESC, RenderTargetWriteMask) + 1;
    for (D3D11_RENDER_TARGET_BLEND_DESC &t : d.RenderTarget)
        std::memset(reinterpret_cast<u8 *>(&t) + from, 0, sizeof t - from);
}

template <class Desc> Desc zero_filled()
{
    Desc d;
    // memset also reaches the padding, which initialising the fields one by one would not have to
    // do.
    std::memset(&d, 0, sizeof d);
    return d;
}

// The colour factors that stand for an alpha value themselves; any other colour factor leaves the alpha one.
D3D11_BLEND derive(D3D11_BLEND colour, D3D11_BLEND alpha)
{
    // For example, SRC_ALPHA (5) is passed on to the alpha slot, while DEST_COLOR (9), which D3D11
    // does not accept as an alpha factor, keeps the alpha factor already there.
    switch (u32(colour)) {
    case 2:  // ONE
    case 5:  // SRC_ALPHA
    case 6:  // INV_SRC_ALPHA
    case 7:  // DEST_ALPHA
    case 8:  // INV_DEST_ALPHA
    case 11: // SRC_ALPHA_SAT
    case 18: // SRC1_ALPHA
    case 19: // INV_SRC1_ALPHA
        return colour;
    default: return alpha;
    }
}

} // namespace render_state_blocks_detail

namespace blocks_cd = render_state_blocks_detail;

const D3D11_RASTERIZER_DESC &initial_rasterizer_description()
{
    // Built on the first call and shared from then on; initialisation of a local static is
    // thread-safe, and the returned reference stays valid until program exit.
    static const D3D11_RASTERIZER_DESC d = [] {
        auto r = blocks_cd::zero_filled<D3D11_RASTERIZER_DESC>();
        r.FillMode = D3D11_FILL_SOLID;
        r.CullMode = D3D11_CULL_BACK;
        // Matches the counter-clockwise variant that apply stores in states[1].
        r.FrontCounterClockwise = 1;
        r.DepthClipEnable = 1;
        r.ScissorEnable = 1;
        return r;
    }();
    return d;
}

const D3D11_DEPTH_STENCIL_DESC &initial_depth_stencil_description()
{
    static const D3D11_DEPTH_STENCIL_DESC d = [] {
        auto r = blocks_cd::zero_filled<D3D11_DEPTH_STENCIL_DESC>();
        r.DepthEnable = 1;
        r.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
        r.DepthFunc = D3D11_COMPARISON_LESS;
        r.StencilReadMask = 0xff;
        r.StencilWriteMask = 0xff;
        for (D3D11_DEPTH_STENCILOP_DESC *face : {&r.FrontFace, &r.BackFace})
            *face = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS};
        return r;
    }();
    return d;
}

const D3D11_BLEND_DESC &initial_blend_description()
{
    static const D3D11_BLEND_DESC d = [] {
        auto r = blocks_cd::zero_filled<D3D11_BLEND_DESC>();
        for (D3D11_RENDER_TARGET_BLEND_DESC &t : r.RenderTarget) {
            t.SrcBlend = D3D11_BLEND_ONE;
            t.DestBlend = D3D11_BLEND_ZERO;
            t.BlendOp = D3D11_BLEND_OP_ADD;
            t.SrcBlendAlpha = D3D11_BLEND_ONE;
            t.DestBlendAlpha = D3D11_BLEND_ZERO;
            t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
            t.RenderTargetWriteMask = 0xf;
        }
        return r;
    }();
    return d;
}

const D3D11_SAMPLER_DESC &initial_sampler_description()
{
    static const D3D11_SAMPLER_DESC d = [] {
        auto r = blocks_cd::zero_filled<D3D11_SAMPLER_DESC>();
        r.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
        r.AddressU = r.AddressV = r.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
        r.MaxAnisotropy = 16;
        r.ComparisonFunc = D3D11_COMPARISON_NEVER;
        r.MinLOD = -FLT_MAX;
        r.MaxLOD = FLT_MAX;
        return r;
    }();
    return d;
}

RasterizerStateBlock::RasterizerStateBlock() : states{nullptr, nullptr}, variable_bound(0)
{
    std::memcpy(&description, &initial_rasterizer_description(), sizeof description);
}

// Makes two objects that differ only in winding, states[0] clockwise and states[1]
// counter-clockwise, and returns the second. Both stay null until the first apply.
ID3D11RasterizerState *RasterizerStateBlock::apply(const Array<StateSetting> &settings, D3DResourceManager &manager)
{
    D3D11_RASTERIZER_DESC work;
    std::memcpy(&work, &description, sizeof work);
    for (const StateSetting &s : settings) {
        if (s.id > 9)
            continue;
        // Nothing in apply clears the flag, so it stays set even if a later list holds only
        // constants. The setting's value is still written to the description below.
        if (s.kind == STATE_VARIABLE_BOUND)
            variable_bound = 1;
        switch (s.id) {
        case 0: work.FillMode = D3D11_FILL_MODE(s.value); break;
        case 1: work.CullMode = D3D11_CULL_MODE(s.value); break;
        case 3: work.DepthBias = INT(s.value); break;
        case 4: work.DepthBiasClamp = blocks_cd::float_bits(s.value); break;
        case 5: work.SlopeScaledDepthBias = blocks_cd::float_bits(s.value); break;
        case 6: work.DepthClipEnable = BOOL(blocks_cd::boolean(s.value)); break;
        case 7: work.ScissorEnable = BOOL(blocks_cd::boolean(s.value)); break;
        case 8: work.MultisampleEnable = BOOL(blocks_cd::boolean(s.value)); break;
        case 9: work.AntialiasedLineEnable = BOOL(blocks_cd::boolean(s.value)); break;
        default: break; // 2: the winding comes from the two variants
        }
    }
    // Must come before the winding is switched: the stored description keeps FrontCounterClockwise
    // at 1, and the next apply relies on that to build states[1]. This structure has only
    // four-byte fields, so there is no padding to clear.
    std::memcpy(&description, &work, sizeof work);
    states[1] = manager.create_rasterizer_state(work);
    work.FrontCounterClockwise = 0;
    states[0] = manager.create_rasterizer_state(work);
    return states[1];
}

DepthStencilStateBlock::DepthStencilStateBlock()
    : state(nullptr), stencil_reference{STATE_NOT_SET, 0, 0},
      kept_flag(0), kept_first{STATE_CONSTANT, 0, 0}, kept_second{STATE_CONSTANT, 0x3f800000u, 0}, variable_bound(0)
{
    std::memcpy(&description, &initial_depth_stencil_description(), sizeof description);
}

ID3D11DepthStencilState *DepthStencilStateBlock::apply(const Array<StateSetting> &settings, D3DResourceManager &manager)
{
    D3D11_DEPTH_STENCIL_DESC work;
    std::memcpy(&work, &description, sizeof work);
    for (const StateSetting &s : settings) {
        if (s.id < 10 || s.id > 27)
            continue;
        if (s.kind == STATE_VARIABLE_BOUND)
            variable_bound = 1;
        // Ids 16-19 address the front face and 20-23 the back face in the same field order, so id
        // 21 sets BackFace.StencilDepthFailOp. For the other ids the reference is not used.
        D3D11_DEPTH_STENCILOP_DESC &face = s.id < 20 ? work.FrontFace : work.BackFace;
        switch (s.id) {
        case 10: work.DepthEnable = BOOL(blocks_cd::boolean(s.value)); break;
        case 11: work.DepthWriteMask = s.value ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO; break;
        case 12: work.DepthFunc = D3D11_COMPARISON_FUNC(s.value); break;
        case 13: work.StencilEnable = BOOL(blocks_cd::boolean(s.value)); break;
        case 14: work.StencilReadMask = UINT8(s.value); break;
        case 15: work.StencilWriteMask = UINT8(s.value); break;
        case 16:
        case 20: face.StencilFailOp = D3D11_STENCIL_OP(s.value); break;
        case 17:
        case 21: face.StencilDepthFailOp = D3D11_STENCIL_OP(s.value); break;
        case 18:
        case 22: face.StencilPassOp = D3D11_STENCIL_OP(s.value); break;
        case 19:
        case 23: face.StencilFunc = D3D11_COMPARISON_FUNC(s.value); break;
        // D3D11 takes the stencil reference when the state is bound, not in the description, so it
        // is kept beside it with its kind and extra. Ids 25-27 likewise stay in the block and do
        // not affect which state object is looked up.
        case 24: stencil_reference = blocks_cd::bound(s); break;
        case 25: kept_flag = u8(blocks_cd::boolean(s.value)); break;
        case 26: kept_first = blocks_cd::bound(s); break;
        case 27: kept_second = blocks_cd::bound(s); break;
        default: break;
        }
    }
    // Has to follow the last field write and precede both the copy and the lookup, so that the
    // stored and the looked-up bytes agree.
    blocks_cd::clear_padding(work);
    std::memcpy(&description, &work, sizeof work);
    state = manager.create_depth_stencil_state(work);
    return state;
}

BlendStateBlock::BlendStateBlock()
    : sample_mask{STATE_NOT_SET, 0xffffffffu, 0}, state(nullptr), srgb_write{}, blend_factor{0, 0, 0, 0},
      variable_bound(0)
{
    std::memcpy(&description, &initial_blend_description(), sizeof description);
}

ID3D11BlendState *BlendStateBlock::apply(const Array<StateSetting> &settings, D3DResourceManager &manager)
{
    D3D11_BLEND_DESC work;
    std::memcpy(&work, &description, sizeof work);
    // Kept for this application only: a re-application without ids 62-69 derives the alpha factors again.
    bool separate_alpha[8] = {};
    for (const StateSetting &s : settings) {
        if (s.id < 28 || s.id > 114)
            continue;
        if (s.kind == STATE_VARIABLE_BOUND)
            variable_bound = 1;
        if (s.id == 28) {
            work.AlphaToCoverageEnable = BOOL(blocks_cd::boolean(s.value));
        } else if (s.id == 29) {
            work.IndependentBlendEnable = BOOL(blocks_cd::boolean(s.value));
        } else if (s.id < 102) {
            // Ids 30-101 form nine groups of eight, one id per render target in each group. Id 47
            // is 17 past the start: 17 % 8 selects target 1 and 17 / 8 selects group 2, its
            // DestBlend.
            D3D11_RENDER_TARGET_BLEND_DESC &t = work.RenderTarget[(s.id - 30) % 8];
            switch ((s.id - 30) / 8) {
            case 0: t.BlendEnable = BOOL(blocks_cd::boolean(s.value)); break;
            case 1: t.SrcBlend = D3D11_BLEND(s.value); break;
            case 2: t.DestBlend = D3D11_BLEND(s.value); break;
            case 3: t.BlendOp = D3D11_BLEND_OP(s.value); break;
            case 4: separate_alpha[(s.id - 30) % 8] = s.value != 0; break;
            case 5: t.SrcBlendAlpha = D3D11_BLEND(s.value); break;
            case 6: t.DestBlendAlpha = D3D11_BLEND(s.value); break;
            case 7: t.BlendOpAlpha = D3D11_BLEND_OP(s.value); break;
            default: t.RenderTargetWriteMask = UINT8(s.value); break;
            }
        } else if (s.id == 102) {
            sample_mask = blocks_cd::bound(s);
        } else if (s.id < 107) {
            // Ids 103-106 fill the four components in order. Like the sample mask, the blend
            // factor is an argument of binding the state and not part of the description.
            blend_factor[s.id - 103] = blocks_cd::float_bits(s.value);
        } else {
            srgb_write[s.id - 107] = u8(blocks_cd::boolean(s.value));
        }
    }
    // Runs after the whole list has been read, so the result does not depend on whether the colour
    // factors or the separate-alpha switches came first.
    if (work.IndependentBlendEnable) {
        for (u32 i = 0; i < 8; ++i) {
            D3D11_RENDER_TARGET_BLEND_DESC &t = work.RenderTarget[i];
            if (separate_alpha[i])
                continue;
            // Without the separate-alpha switch, an alpha factor set through ids 70-85 survives
            // only where derive does not pass on the colour factor; the alpha operation is always
            // replaced by the colour one.
            t.SrcBlendAlpha = blocks_cd::derive(t.SrcBlend, t.SrcBlendAlpha);
            t.DestBlendAlpha = blocks_cd::derive(t.DestBlend, t.DestBlendAlpha);
            t.BlendOpAlpha = t.BlendOp;
        }
    } else if (!separate_alpha[0]) {
        // Without independent blending D3D11 uses target 0 for all targets, so only its switch
        // counts and its alpha settings are spread over all eight. The copy keeps the source
        // values fixed while the loop writes target 0 as well.
        const D3D11_RENDER_TARGET_BLEND_DESC first = work.RenderTarget[0];
        for (D3D11_RENDER_TARGET_BLEND_DESC &t : work.RenderTarget) {
            t.SrcBlendAlpha = blocks_cd::derive(first.SrcBlend, first.SrcBlendAlpha);
            t.DestBlendAlpha = blocks_cd::derive(first.DestBlend, first.DestBlendAlpha);
            t.BlendOpAlpha = first.BlendOp;
        }
    }
    blocks_cd::clear_padding(work);
    std::memcpy(&description, &work, sizeof work);
    state = manager.create_blend_state(work);
    return state;
}

SamplerStateBlock::SamplerStateBlock() : state(nullptr), srgb_view(0), array_slice(0), mip_level(0), variable_bound(0)
{
    std::memcpy(&description, &initial_sampler_description(), sizeof description);
}

// Works like the other blocks but on the sampler's own ids 0-15, which overlap the rasterizer and
// depth-stencil ids, so a sampler list must not be mixed with theirs.
ID3D11SamplerState *SamplerStateBlock::apply(const Array<StateSetting> &settings, D3DResourceManager &manager)
{
    D3D11_SAMPLER_DESC work;
    std::memcpy(&work, &description, sizeof work);
    for (const StateSetting &s : settings) {
        if (s.id > 15)
            continue;
        if (s.kind == STATE_VARIABLE_BOUND)
            variable_bound = 1;
        switch (s.id) {
        case 0: work.Filter = D3D11_FILTER(s.value); break;
        case 1: work.AddressU = D3D11_TEXTURE_ADDRESS_MODE(s.value); break;
        case 2: work.AddressV = D3D11_TEXTURE_ADDRESS_MODE(s.value); break;
        case 3: work.AddressW = D3D11_TEXTURE_ADDRESS_MODE(s.value); break;
        case 4: work.MipLODBias = blocks_cd::float_bits(s.value); break;
        case 5: work.MaxAnisotropy = s.value; break;
        case 6: work.ComparisonFunc = D3D11_COMPARISON_FUNC(s.value); break;
        case 7:
        case 8:
        case 9:
        // Ids 7-10 map to border colour components 0-3.
        case 10: work.BorderColor[s.id - 7] = blocks_cd::float_bits(s.value); break;
        case 11: work.MinLOD = blocks_cd::float_bits(s.value); break;
        case 12: work.MaxLOD = blocks_cd::float_bits(s.value); break;
        // The values of ids 13-15 are kept in the block only; changing them leaves the
        // description, and so the sampler looked up, the same.
        case 13: srgb_view = u8(blocks_cd::boolean(s.value)); break;
        case 14: array_slice = s.value; break;
        default: mip_level = s.value; break;
        }
    }
    // As with the rasterizer, every field is four bytes wide, so the bytes can be compared without
    // clearing padding.
    std::memcpy(&description, &work, sizeof work);
    state = manager.create_sampler_state(work);
    return state;
}

} // namespace ironfern
