/*
 * Checks pipeline descriptions rule by rule: the first broken rule returns its reason, and
 * acceptance comes only after the last one. Small range predicates take enumeration values as
 * UINT, so a negative value from raw data becomes a huge one and falls outside the range. Pointers
 * and counts are tested before the arrays they describe are walked. The input layout check builds
 * on the rest: it takes a bytecode record of the kind check_shader fills and resolves element
 * offsets before comparing them. Nothing is kept between calls.
 */
#include "platform/d3d11/pipeline_rules.h"

#include "platform/d3d11/dxgi_format_table.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr CreationVerdict accepted{S_OK, nullptr};

CreationVerdict refused(const char *reason)
{
    return {E_INVALIDARG, reason};
}

// Both ends are inclusive, so callers pass the first and last valid value of an enumeration.
bool within(UINT value, UINT low, UINT high)
{
    return value >= low && value <= high;
}

bool comparison(UINT f)
{
    return within(f, D3D11_COMPARISON_NEVER, D3D11_COMPARISON_ALWAYS);
}

bool stencil_op(UINT op)
{
    return within(op, 1, 8); // KEEP .. DECR
}

bool blend(UINT b)
{
    // ZERO .. SRC_ALPHA_SAT, BLEND_FACTOR .. INV_SRC1_ALPHA; 12 and 13 are not values of the API.
    return within(b, 1, 11) || within(b, 14, 19);
}

bool blend_op(UINT op)
{
    return within(op, 1, 5); // ADD .. MAX
}

// Bit 0x80 marks a comparison filter and is stripped first. What is left must be 0x55
// (anisotropic) or use only the bits 0x10, 0x04 and 0x01, which choose linear for min, mag and
// mip. For example 0x95 strips to 0x15 and passes, while 0x40 leaves a stray bit and is refused.
bool filter(UINT f)
{
    // The point/linear combinations, anisotropic, and their comparison forms.
    const UINT base = f & ~0x80u;
    if (base == 0x55)
        return true;
    return (base & ~0x15u) == 0;
}

bool address_mode(UINT m)
{
    return within(m, 1, 5); // WRAP .. MIRROR_ONCE
}

// Compares `a`, which has a length and no terminator, with the terminated string `b`, folding
// ASCII letters only. The arguments cannot be swapped: only `b` is tested for its end.
bool semantic_equal(const char *a, const char *b, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const char x = (a[i] >= 'a' && a[i] <= 'z') ? char(a[i] - 32) : a[i];
        const char y = (b[i] >= 'a' && b[i] <= 'z') ? char(b[i] - 32) : b[i];
        // A zero in `b` ends the comparison even if `a` holds a zero there too, so `b` is not read
        // past its terminator.
        if (x != y || y == 0)
            return false;
    }
    // Without this a prefix would match: "POS" against "POSITION" gets through the loop, but b[3]
    // is 'I'.
    return b[length] == 0;
}

} // namespace

// Fills `out_info` on refusal as well as on success; a null `out_info` is allowed and the record
// is then dropped. Opaque bytes are accepted for whatever stage is asked, since nothing in them
// tells their stage.
CreationVerdict check_shader(const void *bytecode, std::size_t size, ShaderStage stage, ShaderBytecodeInfo *out_info)
{
    ShaderBytecodeInfo local;
    ShaderBytecodeInfo &info = out_info ? *out_info : local;
    if (!read_shader_bytecode(bytecode, size, &info))
        return refused("empty bytecode");
    // This comes before the stage test because a malformed record has no parsed stage to compare.
    if (info.kind == BytecodeKind::malformed)
        return refused("bytecode opens with SBC1 but is malformed");
    if (info.kind == BytecodeKind::sbc1) {
        if (info.stage != stage)
            return refused("bytecode is of another stage");
        if (info.fail_marker)
            return refused("bytecode carries the fail marker");
    }
    return accepted;
}

CreationVerdict check_stream_output(const D3D11_SO_DECLARATION_ENTRY *entries, UINT count, const UINT *strides,
                                    UINT stride_count, UINT rasterized_stream)
{
    if (!entries || count == 0)
        return refused("no stream-output entries");
    // The limit is 64 entries for each of the 4 streams, 256 in all.
    if (count > 64 * D3D11_SO_STREAM_COUNT)
        return refused("too many stream-output entries");
    if (stride_count > D3D11_SO_BUFFER_SLOT_COUNT || (stride_count && !strides))
        return refused("more than 4 stream-output strides");
    // 0xffffffff is the API's value for rasterizing no stream, so it passes beside 0 to 3.
    if (rasterized_stream >= D3D11_SO_STREAM_COUNT && rasterized_stream != 0xffffffffu)
        return refused("rasterized stream outside 0-3");
    for (UINT i = 0; i < count; ++i) {
        const D3D11_SO_DECLARATION_ENTRY &e = entries[i];
        if (e.Stream >= D3D11_SO_STREAM_COUNT)
            return refused("stream-output entry's Stream outside 0-3");
        if (e.OutputSlot >= D3D11_SO_BUFFER_SLOT_COUNT)
            return refused("stream-output entry's OutputSlot outside 0-3");
        // An entry with a null semantic describes a gap in the output, so its components are not
        // checked. For a named one, start 2 with count 2 ends at 4 and passes; start 2 with count
        // 3 ends at 5 and is refused.
        if (e.SemanticName && (e.ComponentCount < 1 || e.StartComponent + e.ComponentCount > 4))
            return refused("stream-output entry's components outside 0-3");
    }
    return accepted;
}

CreationVerdict check_rasterizer_state(const D3D11_RASTERIZER_DESC *d)
{
    if (!d)
        return refused("null description");
    if (!within(d->FillMode, D3D11_FILL_WIREFRAME, D3D11_FILL_SOLID))
        return refused("FillMode outside the API's values");
    if (!within(d->CullMode, D3D11_CULL_NONE, D3D11_CULL_BACK))
        return refused("CullMode outside the API's values");
    // Only NaN differs from itself, so this refuses NaN and lets infinities through.
    if (d->DepthBiasClamp != d->DepthBiasClamp || d->SlopeScaledDepthBias != d->SlopeScaledDepthBias)
        return refused("depth bias is not a number");
    return accepted;
}

// The values are checked whether or not depth or stencil testing is enabled, so a disabled part
// must still hold valid ones.
CreationVerdict check_depth_stencil_state(const D3D11_DEPTH_STENCIL_DESC *d)
{
    if (!d)
        return refused("null description");
    if (!within(d->DepthWriteMask, D3D11_DEPTH_WRITE_MASK_ZERO, D3D11_DEPTH_WRITE_MASK_ALL))
        return refused("DepthWriteMask outside the API's values");
    if (!comparison(d->DepthFunc))
        return refused("DepthFunc outside the API's values");
    for (const D3D11_DEPTH_STENCILOP_DESC *face : {&d->FrontFace, &d->BackFace}) {
        if (!stencil_op(face->StencilFailOp) || !stencil_op(face->StencilDepthFailOp) ||
            !stencil_op(face->StencilPassOp))
            return refused("stencil operation outside the API's values");
        if (!comparison(face->StencilFunc))
            return refused("StencilFunc outside the API's values");
    }
    return accepted;
}

CreationVerdict check_blend_state(const D3D11_BLEND_DESC *d)
{
    if (!d)
        return refused("null description");
    // Without independent blending the API applies target 0 to every target, so the contents of
    // the other seven are not looked at.
    const int targets = d->IndependentBlendEnable ? 8 : 1;
    for (int i = 0; i < targets; ++i) {
        const D3D11_RENDER_TARGET_BLEND_DESC &t = d->RenderTarget[i];
        // A target that does not blend may hold arbitrary factors and operations.
        if (!t.BlendEnable)
            continue;
        if (!blend(t.SrcBlend) || !blend(t.DestBlend) || !blend(t.SrcBlendAlpha) || !blend(t.DestBlendAlpha))
            return refused("blend factor outside the API's values");
        // Colour factors may not stand for the alpha channel's.
        for (UINT f : {UINT(t.SrcBlendAlpha), UINT(t.DestBlendAlpha)})
            if (f == 3 || f == 4 || f == 9 || f == 10 || f == 16 || f == 17)
                return refused("colour blend factor used for alpha");
        if (!blend_op(t.BlendOp) || !blend_op(t.BlendOpAlpha))
            return refused("blend operation outside the API's values");
    }
    return accepted;
}

CreationVerdict check_sampler_state(const D3D11_SAMPLER_DESC *d)
{
    if (!d)
        return refused("null description");
    if (!filter(d->Filter))
        return refused("Filter outside the API's values");
    if (!address_mode(d->AddressU) || !address_mode(d->AddressV) || !address_mode(d->AddressW))
        return refused("address mode outside the API's values");
    if (d->MaxAnisotropy > 16)
        return refused("MaxAnisotropy above 16");
    // ComparisonFunc matters only to comparison filters, so other samplers may leave it unset.
    if ((d->Filter & 0x80u) && !comparison(d->ComparisonFunc))
        return refused("ComparisonFunc outside the API's values");
    // NaN is tested by itself because MinLOD > MaxLOD is false when either is NaN. Equal limits
    // are accepted.
    if (d->MinLOD != d->MinLOD || d->MaxLOD != d->MaxLOD || d->MinLOD > d->MaxLOD)
        return refused("MinLOD above MaxLOD");
    return accepted;
}

// Walks the elements in order, keeping for each slot the byte where its last element ended. An
// appended element starts there, even after an explicit offset: 12 bytes at 0, then an appended
// 8-byte element, gives offsets 0 and 12 and leaves the slot at 20. `out_offsets` needs room for
// `count` values, and on failure those before the bad element are already written.
bool resolve_input_offsets(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count, std::uint32_t *out_offsets)
{
    std::uint32_t next[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
    for (UINT i = 0; i < count; ++i) {
        const D3D11_INPUT_ELEMENT_DESC &e = elements[i];
        if (e.InputSlot >= D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT)
            return false;
        // The sum is made in 64 bits: an explicit offset near 2^32 would wrap in 32 bits and pass
        // the stride limit.
        const std::uint64_t offset =
            e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? next[e.InputSlot] : e.AlignedByteOffset;
        const std::uint64_t end = offset + dxgi_format_info(e.Format).element_bytes;
        if (end > 2048) // the API's largest vertex stride
            return false;
        out_offsets[i] = std::uint32_t(offset);
        next[e.InputSlot] = std::uint32_t(end);
    }
    return true;
}

// Works in three passes: each element alone, then pairs within a slot, then the shader's declared
// inputs. The first pass guarantees the non-null semantics and known formats that the later ones
// use.
CreationVerdict check_input_layout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count, const ShaderBytecodeInfo &vs)
{
    if (!elements && count)
        return refused("null elements");
    // This also bounds the fixed `offsets` array below.
    if (count > D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT)
        return refused("more than 32 elements");
    for (UINT i = 0; i < count; ++i) {
        const D3D11_INPUT_ELEMENT_DESC &e = elements[i];
        if (!e.SemanticName || !e.SemanticName[0])
            return refused("element without a semantic");
        const DxgiFormatInfo &info = dxgi_format_info(e.Format);
        if (e.Format == DXGI_FORMAT_UNKNOWN || !info.known || info.block_compressed || info.typeless)
            return refused("element format UNKNOWN or not a vertex format");
        if (e.InputSlot >= D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT)
            return refused("element slot 16 or above");
        if (e.InputSlotClass > D3D11_INPUT_PER_INSTANCE_DATA)
            return refused("InputSlotClass outside the API's values");
        if (e.InputSlotClass == D3D11_INPUT_PER_VERTEX_DATA && e.InstanceDataStepRate != 0)
            return refused("per-vertex element with an instance step rate");
    }
    std::uint32_t offsets[D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT];
    if (!resolve_input_offsets(elements, count, offsets))
        return refused("element offset beyond the largest vertex");
    for (UINT i = 0; i < count; ++i) {
        const std::uint32_t a_end = offsets[i] + dxgi_format_info(elements[i].Format).element_bytes;
        for (UINT j = i + 1; j < count; ++j) {
            if (elements[i].InputSlot != elements[j].InputSlot)
                continue;
            const std::uint32_t b_end = offsets[j] + dxgi_format_info(elements[j].Format).element_bytes;
            // Ranges are half-open, so 0-12 and 12-20 touch without overlapping, while 0-12 and
            // 8-16 share bytes 8 to 11. Offsets are compared rather than neighbours because
            // elements may be listed out of order.
            if (offsets[i] < b_end && offsets[j] < a_end)
                return refused("overlapping elements in one slot");
        }
    }
    // Only test bytecode lists its inputs; for other bytes there is nothing to match.
    if (vs.kind != BytecodeKind::sbc1)
        return accepted;
    // The match runs one way: each declared input needs an element, but elements the shader does
    // not declare are accepted.
    for (std::uint32_t k = 0; k < vs.input_count; ++k) {
        const ShaderInputDeclaration &input = vs.inputs[k];
        bool fed = false;
        for (UINT i = 0; i < count && !fed; ++i)
            fed = elements[i].SemanticIndex == input.semantic_index &&
                  semantic_equal(input.semantic, elements[i].SemanticName, input.semantic_length);
        if (!fed)
            return refused("a declared shader input is not fed by any element");
    }
    return accepted;
}

} // namespace ironfern
