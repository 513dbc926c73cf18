// A shader bound for one user (a material, a modifier, GUI, lines, particles): per render layer index, the template
// that draws it in that layer and the user's own data block of values and resource handles for it. The owner keeps
// the instance and writes its blocks without a lock; render contexts read the layer the context's render layer
// index names. The shader manager binds it (state bound, one entry per layer the manager knew then); a failed bind
// leaves it as it was. The owner calls release before destroying it or before the manager goes away.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/shader_template_desc.h"

namespace ironfern {

class ShaderManager;
struct ShaderTemplate;

// One layer's values: a data image laid out by the template (its data size bytes, 16-byte aligned).
struct ShaderDataBlock {
    const ShaderTemplateLayout *layout; // the template desc's bindings and data size
    void *data;
    u32 constant_buffer_count;
    const ConstantBufferLayout *constant_buffer_layouts;

    u32 data_size() const { return layout ? layout->data_size : 0; }
};

// A layer binding: both null when the shader draws nothing in that layer.
struct ShaderInstanceLayer {
    ShaderTemplate *shader_template;
    ShaderDataBlock *block;
};

enum ShaderInstanceState : u32 { SHADER_INSTANCE_UNBOUND = 0, SHADER_INSTANCE_BOUND = 2 };

struct ShaderInstance {
    explicit ShaderInstance(Allocator &allocator) : layers(allocator) {}
    ShaderInstance(const ShaderInstance &) = delete;
    ShaderInstance &operator=(const ShaderInstance &) = delete;

    // Hands every layer's block back to the manager of the last bind and returns to unbound.
    void release();

    // The value of the vector3 variable of that name in the first bound layer (by index) whose template's own
    // constant buffers declare one; false when none does.
    bool get_vector3(u32 name, Vector3 &value) const;

    // Setters by name: each writes every declaration of the name with the setter's type in every bound layer.
    void set_scalar(u32 name, f32 value);
    void set_vector2(u32 name, const f32 (&value)[2]);
    void set_vector3(u32 name, const Vector3 &value);
    void set_vector4(u32 name, const Vector4 &value);
    void set_matrix4x4(u32 name, const Matrix4x4 &value); // stored transposed
    void set_matrix4x4_array(u32 name, const Matrix4x4 *values, u32 count);
    void set_integer(u32 name, i32 value);
    void set_word(u32 name, u32 value);
    void set_boolean(u32 name, bool value);
    // Any type, per layer the first run of declarations with the name; an index past the storage writes nothing.
    void set_scalar_element(u32 name, u32 index, f32 value);
    // Any type, per layer the first run of declarations with the name (see the per-image set_array).
    void set_array(u32 name, u32 element_size, u32 byte_count, const void *data);

    // The binding of a render layer index, null when the instance has no such layer.
    const ShaderInstanceLayer *layer(u32 index) const { return index < layers.size() ? &layers[index] : nullptr; }

    u32 state = SHADER_INSTANCE_UNBOUND;
    ShaderManager *manager = nullptr;
    Array<ShaderInstanceLayer> layers; // indexed by render layer index
};

} // namespace ironfern
