// The shader manager as the engine has it before shaders are built: it knows no shader, so every bind answers
// "missing" with the manager's warning and leaves the instance without layer bindings. The render interface owns it;
// any thread may bind (nothing is shared). The shader system that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct ShaderInstance;

class ShaderManager {
public:
    // Fills the instance with the shader's per-layer bindings and answers true; a shader it does not know is
    // reported ("Can't find shader: ..." under "Shaders"), the instance is marked missing and the answer is false.
    bool bind_shader(u32 shader_name_id, ShaderInstance &instance);
    // The index of the render layer of that name id; -1 when the manager has no such layer (it knows none yet).
    i32 layer_index(u32) const { return -1; }
    // Hands the instance's blocks back and returns it to unbound.
    void release(ShaderInstance &instance);
};

} // namespace ironfern
