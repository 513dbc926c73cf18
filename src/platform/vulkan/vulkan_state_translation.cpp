/*
 * Translates D3D11 state descriptions into the Vulkan structures that pipelines and samplers are
 * created from, and supplies the D3D11 default descriptions. The translators start from a zeroed
 * structure and map enumerators through the small helpers above them. Where both APIs number an
 * enumeration in the same order, a helper checks the range and casts; where the numbering differs,
 * it switches. Values outside the range get a fallback, except in vulkan_topology(), which reports
 * them to the caller. Nothing here keeps state or creates a Vulkan object, so the functions can be
 * called in any order.
 */
#include "platform/vulkan/vulkan_state_translation.h"

namespace ironfern {

namespace {

// The API's comparison functions run NEVER (1) to ALWAYS (8) in Vulkan's order, one above it.
VkCompareOp compare_op(D3D11_COMPARISON_FUNC f)
{
    // LESS (2) becomes 1, VK_COMPARE_OP_LESS. The range check catches the 0 of a zeroed
    // description, which would otherwise land below NEVER.
    return f >= 1 && f <= 8 ? VkCompareOp(f - 1) : VK_COMPARE_OP_ALWAYS;
}

// KEEP (1) to DECR (8), in Vulkan's order one above it.
VkStencilOp stencil_op(D3D11_STENCIL_OP op)
{
    // INCR_SAT (4) becomes 3, VK_STENCIL_OP_INCREMENT_AND_CLAMP.
    return op >= 1 && op <= 8 ? VkStencilOp(op - 1) : VK_STENCIL_OP_KEEP;
}

// D3D11 has one pair of masks for both faces and Vulkan a pair per face, so the caller passes the
// same pair twice.
VkStencilOpState stencil_face(const D3D11_DEPTH_STENCILOP_DESC &face, std::uint8_t read, std::uint8_t write)
{
    // The order is Vulkan's: fail, pass, depth fail. D3D11 declares depth fail before pass, and as
    // the three share a type, a swap would compile unnoticed. The last 0 is the stencil reference,
    // which D3D11 sets along with the state object, not in its description.
    return {stencil_op(face.StencilFailOp),
            stencil_op(face.StencilPassOp),
            stencil_op(face.StencilDepthFailOp),
            compare_op(face.StencilFunc),
            read,
            write,
            0};
}

VkBlendFactor blend_factor(D3D11_BLEND b, bool alpha)
{
    // A switch rather than an offset, because the two APIs order their factors differently and
    // D3D11 leaves 12 and 13 unused; those and 0 end up as ONE.
    switch (UINT(b)) {
    case 1: return VK_BLEND_FACTOR_ZERO;
    case 2: return VK_BLEND_FACTOR_ONE;
    case 3: return VK_BLEND_FACTOR_SRC_COLOR;
    case 4: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 5: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 6: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 7: return VK_BLEND_FACTOR_DST_ALPHA;
    case 8: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 9: return VK_BLEND_FACTOR_DST_COLOR;
    case 10: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 11: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    // D3D11 has a single BLEND_FACTOR value for both equations, so the flag picks the alpha or the
    // colour form.
    case 14: return alpha ? VK_BLEND_FACTOR_CONSTANT_ALPHA : VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 15: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 16: return VK_BLEND_FACTOR_SRC1_COLOR;
    case 17: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case 18: return VK_BLEND_FACTOR_SRC1_ALPHA;
    case 19: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    default: return VK_BLEND_FACTOR_ONE;
    }
}

VkBlendOp blend_op(D3D11_BLEND_OP op)
{
    // ADD (1), SUBTRACT, REV_SUBTRACT, MIN, MAX: Vulkan's order one above it.
    return op >= 1 && op <= 5 ? VkBlendOp(op - 1) : VK_BLEND_OP_ADD;
}

VkSamplerAddressMode address_mode(D3D11_TEXTURE_ADDRESS_MODE m)
{
    // WRAP (1) takes the default branch together with values outside the enumeration.
    switch (UINT(m)) {
    case 2: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 3: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 4: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 5: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

} // namespace

bool vulkan_topology(D3D11_PRIMITIVE_TOPOLOGY t, VkPrimitiveTopology *out)
{
    // False leaves *out untouched. That covers the undefined topology (0) and the patch lists,
    // which start at 33.
    switch (UINT(t)) {
    case 1: *out = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; return true;
    case 2: *out = VK_PRIMITIVE_TOPOLOGY_LINE_LIST; return true;
    case 3: *out = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP; return true;
    case 4: *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; return true;
    case 5: *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; return true;
    case 10: *out = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY; return true;
    case 11: *out = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY; return true;
    case 12: *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY; return true;
    case 13: *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY; return true;
    default: return false;
    }
}

VkPipelineRasterizationStateCreateInfo vulkan_rasterization(const D3D11_RASTERIZER_DESC &d)
{
    VkPipelineRasterizationStateCreateInfo r{};
    r.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    r.polygonMode = d.FillMode == D3D11_FILL_WIREFRAME ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    r.cullMode = d.CullMode == D3D11_CULL_FRONT  ? VK_CULL_MODE_FRONT_BIT
                 : d.CullMode == D3D11_CULL_BACK ? VK_CULL_MODE_BACK_BIT
                                                 : VK_CULL_MODE_NONE;
    // The viewport is flipped (negative height) so that framebuffer y runs down as the API's does: windings keep
    // their sense.
    r.frontFace = d.FrontCounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // D3D11 has no enable flag for the bias, so it is derived: either term turns it on, while a
    // clamp alone has nothing to limit.
    r.depthBiasEnable = d.DepthBias != 0 || d.SlopeScaledDepthBias != 0.0f;
    r.depthBiasConstantFactor = float(d.DepthBias);
    r.depthBiasClamp = d.DepthBiasClamp;
    r.depthBiasSlopeFactor = d.SlopeScaledDepthBias;
    // Vulkan accepts no other width unless the wideLines feature is enabled, so the zero from the
    // initializer would be invalid.
    r.lineWidth = 1.0f;
    return r;
}

VkPipelineDepthStencilStateCreateInfo vulkan_depth_stencil(const D3D11_DEPTH_STENCIL_DESC &d)
{
    VkPipelineDepthStencilStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    s.depthTestEnable = d.DepthEnable ? VK_TRUE : VK_FALSE;
    // Depth writes need the depth test in both APIs, so a write mask of ALL with depth disabled
    // still gives no writes.
    s.depthWriteEnable = d.DepthEnable && d.DepthWriteMask == D3D11_DEPTH_WRITE_MASK_ALL ? VK_TRUE : VK_FALSE;
    s.depthCompareOp = compare_op(d.DepthFunc);
    s.stencilTestEnable = d.StencilEnable ? VK_TRUE : VK_FALSE;
    s.front = stencil_face(d.FrontFace, d.StencilReadMask, d.StencilWriteMask);
    s.back = stencil_face(d.BackFace, d.StencilReadMask, d.StencilWriteMask);
    s.maxDepthBounds = 1.0f;
    return s;
}

VkPipelineColorBlendAttachmentState vulkan_blend_attachment(const D3D11_BLEND_DESC &d, std::uint32_t index)
{
    // Without independent blending, target 0 describes every attachment, whatever the index. With
    // it, the index must stay below the array's eight targets.
    const D3D11_RENDER_TARGET_BLEND_DESC &t = d.RenderTarget[d.IndependentBlendEnable ? index : 0];
    VkPipelineColorBlendAttachmentState a{};
    a.blendEnable = t.BlendEnable ? VK_TRUE : VK_FALSE;
    a.srcColorBlendFactor = blend_factor(t.SrcBlend, false);
    a.dstColorBlendFactor = blend_factor(t.DestBlend, false);
    a.colorBlendOp = blend_op(t.BlendOp);
    a.srcAlphaBlendFactor = blend_factor(t.SrcBlendAlpha, true);
    a.dstAlphaBlendFactor = blend_factor(t.DestBlendAlpha, true);
    a.alphaBlendOp = blend_op(t.BlendOpAlpha);
    a.colorWriteMask = t.RenderTargetWriteMask & 0xF; // R, G, B, A in the same bits
    return a;
}

VkSamplerCreateInfo vulkan_sampler(const D3D11_SAMPLER_DESC &d)
{
    VkSamplerCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // The filter's bits: mip linear 0x1, mag linear 0x4, min linear 0x10, anisotropic 0x40, comparison 0x80.
    const UINT f = UINT(d.Filter);
    const bool anisotropic = (f & 0x40) != 0;
    // Filter 0x14 has the mag and min bits but not the mip bit: linear within a level, nearest
    // between levels.
    s.magFilter = anisotropic || (f & 0x4) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    s.minFilter = anisotropic || (f & 0x10) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    s.mipmapMode = anisotropic || (f & 0x1) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    s.addressModeU = address_mode(d.AddressU);
    s.addressModeV = address_mode(d.AddressV);
    s.addressModeW = address_mode(d.AddressW);
    s.mipLodBias = d.MipLODBias;
    s.compareEnable = (f & 0x80) ? VK_TRUE : VK_FALSE;
    // Set even when comparison is off, as Vulkan then ignores it.
    s.compareOp = compare_op(d.ComparisonFunc);
    s.minLod = d.MinLOD;
    // Vulkan requires maxLod to be no less than minLod, so a reversed range collapses to MinLOD: 4
    // to 2 becomes 4 to 4.
    s.maxLod = d.MaxLOD < d.MinLOD ? d.MinLOD : d.MaxLOD;
    // Vulkan 1.1 has three border colours: the nearest is taken.
    const float *c = d.BorderColor;
    // The colour sum decides first, and alpha only splits the dark case: (1, 1, 1, 0) gives opaque
    // white, (0.2, 0.2, 0.2, 1) sums to 0.6 and gives opaque black.
    if (c[0] + c[1] + c[2] >= 1.5f)
        s.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    else
        s.borderColor = c[3] >= 0.5f ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return s;
}

D3D11_RASTERIZER_DESC default_rasterizer_desc()
{
    // Positional, so the order of the fields matters: the lone 1 is DepthClipEnable, after the
    // three bias values.
    return {D3D11_FILL_SOLID, D3D11_CULL_BACK, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0};
}

D3D11_DEPTH_STENCIL_DESC default_depth_stencil_desc()
{
    const D3D11_DEPTH_STENCILOP_DESC keep{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                          D3D11_COMPARISON_ALWAYS};
    // Stencil is off, but its faces are filled so that turning on StencilEnable alone passes every
    // pixel and keeps the stored values.
    return {1, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, 0, 0xFF, 0xFF, keep, keep};
}

D3D11_BLEND_DESC default_blend_desc()
{
    D3D11_BLEND_DESC d{};
    // Fills every target although independent blending is off, so a caller who turns it on starts
    // from usable targets; a zeroed one would have write mask 0 and write no colour.
    for (D3D11_RENDER_TARGET_BLEND_DESC &t : d.RenderTarget)
        t = {0,
             D3D11_BLEND_ONE,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             D3D11_BLEND_ONE,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             0xF};
    return d;
}

} // namespace ironfern
