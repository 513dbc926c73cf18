// The creation rules of the CPU render device for shaders, state objects and input layouts: each check answers the
// API's code and the rule that failed (see creation_rules.h). Enumerations are checked against the ranges the API
// defines, since their values come from game data unchanged. Pure checks, any thread; element and declaration
// arrays are read only up to the count given.
#pragma once

#include "platform/d3d11/creation_rules.h"
#include "platform/d3d11/shader_bytecode.h"

namespace ironfern {

// Bytecode for a shader of `stage`: non-empty; test bytecode must be well formed, of that stage and unmarked.
CreationVerdict check_shader(const void *bytecode, std::size_t size, ShaderStage stage, ShaderBytecodeInfo *out_info);
// Stream output of a geometry (or vertex/domain) shader: Stream and OutputSlot each below 4, 1 to 4 components.
CreationVerdict check_stream_output(const D3D11_SO_DECLARATION_ENTRY *entries, UINT count, const UINT *strides,
                                    UINT stride_count, UINT rasterized_stream);

CreationVerdict check_rasterizer_state(const D3D11_RASTERIZER_DESC *desc);
CreationVerdict check_depth_stencil_state(const D3D11_DEPTH_STENCIL_DESC *desc);
CreationVerdict check_blend_state(const D3D11_BLEND_DESC *desc);
CreationVerdict check_sampler_state(const D3D11_SAMPLER_DESC *desc);

// Elements: known formats, slots below 16, no two elements of one slot sharing bytes. With test bytecode that
// declares inputs, each declared input (semantic compared without case, and its index) must be fed by an element.
CreationVerdict check_input_layout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                                   const ShaderBytecodeInfo &vertex_shader);
// The byte offset of each element after resolving D3D11_APPEND_ALIGNED_ELEMENT (false when it cannot be resolved).
bool resolve_input_offsets(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count, std::uint32_t *out_offsets);

} // namespace ironfern
