// A shader template as a shader library describes it: its bindings and data-image layout, its constant-buffer
// layouts and its passes, each pass with its sort key, shader-pass mask and layer value per layer config. The
// records stay in the loaded library and are used in place; the library loader fills the per-layer-config slots of
// the passes, the shader manager the constant-buffer references, and render contexts read the pass slots. Only the
// layout is here so far (reading libraries and computing pass keys come with the shader system). Plain data, filled
// on the main thread while the renderer is idle, then read by any recording thread.
#pragma once

#include "foundation/array.h"

namespace ironfern {

// A render configuration has at most eight layer configs of its own; the render interface adds its two (the debug
// and the present configs). Per layer config index, a pass keeps one slot.
inline constexpr u32 MAX_GAME_LAYER_CONFIGS = 8;
inline constexpr u32 MAX_LAYER_CONFIGS = MAX_GAME_LAYER_CONFIGS + 2;

enum ShaderBindingKind : u32 {
    BINDING_CONSTANT_BUFFER = 0,
    BINDING_SHARED_CONSTANT_BUFFER = 1,
    BINDING_CONSTANT_BUFFER_2 = 2,
    // 3 to 6: a render resource handle (u32 slot; 0xffffff means none).
};

struct ShaderBinding {
    u32 name;
    u32 kind;
    u32 slot_offset; // of the binding's slot in the data image
};

struct ShaderVariableDesc {
    u32 type;
    u32 element_count;
    u32 name;
    u32 offset; // from the layout's base offset
    u32 stride;
};

struct ConstantBufferLayout {
    explicit ConstantBufferLayout(Allocator &allocator) : variables(allocator) {}
    void assign(const ConstantBufferLayout &other)
    {
        variables.assign(other.variables);
        size = other.size;
        base_offset = other.base_offset;
    }

    Array<ShaderVariableDesc> variables;
    u32 size = 0;
    u32 base_offset = 0; // where the buffer's values lie in the data image
};

struct InstanceVariableMap {
    u32 source_offset;
    u32 destination_offset;
    u32 size; // 64: a 4 x 4 matrix, transposed while copied
};

// What a pass is in one layer config.
struct ShaderPassSlot {
    u64 pass_mask = 0; // shader-pass flag bits; 0: drawn whatever the caller's mask
    u32 layer_value = 0; // the layer's sort mode: 0 front to back, 1 back to front, 2 explicit (no depth bits)
    u64 sort_key = 0; // 0: the pass is not drawn in this layer config
};

struct ShaderPassDesc {
    explicit ShaderPassDesc(Allocator &allocator) : instance_variables(allocator) {}
    void assign(const ShaderPassDesc &other)
    {
        layer_name = other.layer_name;
        merge = other.merge;
        pass_flag_name = other.pass_flag_name;
        pass_word = other.pass_word;
        instance_variables.assign(other.instance_variables);
        instance_stride = other.instance_stride;
        buffer_handle_offset = other.buffer_handle_offset;
        for (u32 i = 0; i < 8; ++i)
            first_element_offsets[i] = other.first_element_offsets[i];
        for (u32 i = 0; i < MAX_LAYER_CONFIGS; ++i)
            slots[i] = other.slots[i];
    }

    u32 layer_name = 0; // 0: the pass has no layer
    u8 merge = 0;
    u32 pass_flag_name = 0;
    u32 pass_word = 0;
    Array<InstanceVariableMap> instance_variables;
    u32 instance_stride = 0;
    u32 buffer_handle_offset = 0;
    u32 first_element_offsets[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    ShaderPassSlot slots[MAX_LAYER_CONFIGS];
};

// The bindings followed by the data-image size: a shader data block points here to learn both.
struct ShaderTemplateLayout {
    explicit ShaderTemplateLayout(Allocator &allocator) : bindings(allocator) {}

    Array<ShaderBinding> bindings;
    u32 data_size = 0;
};

// 24 bytes inside a data image or the desc's run-time list.
struct ConstantBufferReference {
    u32 handle;
    u32 zero;
    u64 values; // base offset in the same data (own buffers) or the shared buffer's CPU data address
    u32 size;
    u32 zero2;
};
static_assert(sizeof(ConstantBufferReference) == 24);

struct ShaderProgramDesc;

struct ShaderTemplateDesc {
    explicit ShaderTemplateDesc(Allocator &allocator)
        : layout(allocator), constant_buffer_layouts(allocator), passes(allocator), constant_buffers(allocator)
    {}
    void assign(const ShaderTemplateDesc &other)
    {
        name = other.name;
        layout.bindings.assign(other.layout.bindings);
        layout.data_size = other.layout.data_size;
        constant_buffer_layouts.assign(other.constant_buffer_layouts);
        passes.assign(other.passes);
        pass_key_mode = other.pass_key_mode;
        programs = other.programs;
        constant_buffers.assign(other.constant_buffers);
    }

    u32 name = 0; // the template id
    ShaderTemplateLayout layout;
    Array<ConstantBufferLayout> constant_buffer_layouts; // one per binding of kind 0, 1 or 2, in binding order
    Array<ShaderPassDesc> passes; // at most 7
    u32 pass_key_mode = 0; // 1: the pass number sits in bits 52 to 54 of the keys, else in bits 0 to 2
    // Run-time members.
    Array<ShaderProgramDesc> *programs = nullptr; // one per pass, linked by the loader
    Array<ConstantBufferReference> constant_buffers; // one per layout; the manager fills those of shared buffers
};

} // namespace ironfern
