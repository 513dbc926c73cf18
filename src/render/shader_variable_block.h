// A block of named shader variables (scalars, vectors, matrices, resource handles) that a run of resource generators
// or a shading environment hands to the shaders it draws with. As the engine has it before the shader system is
// built: a block declares nothing, so every look-up misses, declarations and copies change nothing and every setter
// by name finds no variable and writes nothing (what the real block does for a name it lacks). The shader system
// that replaces this keeps these names. One thread at a time.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Allocator;

enum ShaderVariableType : u32 {
    SHADER_VARIABLE_SCALAR = 0,
    SHADER_VARIABLE_VECTOR4 = 3,
    SHADER_VARIABLE_U32 = 5,
};

struct ShaderVariableDeclaration {
    u32 type;
    u32 array_count;
    u32 name_id;
};

class ShaderVariableBlock {
public:
    explicit ShaderVariableBlock(Allocator &allocator) : m_allocator(&allocator) {}

    // Index of the variable of that type and name, -1 when the block has none.
    i32 find(u32, u32) const { return -1; }
    void add_variable(const ShaderVariableDeclaration &) {}
    void finalize_layout() {}
    void merge_declarations(const ShaderVariableBlock &) {}
    void copy_matching_values(const ShaderVariableBlock &) {}
    // Null for an index the block lacks.
    const void *value_pointer(u32, i32) const { return nullptr; }
    void set_vector4(i32, Vector4) {}
    void set_scalar_by_name(u32, f32) {}
    void set_vector3_by_name(u32, Vector3) {}
    void set_u32_by_name(u32, u32) {}

    Allocator &allocator() const { return *m_allocator; }

private:
    Allocator *m_allocator;
};

} // namespace ironfern
