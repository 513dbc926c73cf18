// The render side of a registered Material: its shader bound into a ShaderInstance under the caller's conditions
// and the material's two condition functions, its texture overrides as parallel name and handle arrays, its name,
// shader and pass flags, and the MaterialData it reads (owned by the material resource). Built on the main thread
// by the world's RenderWorldProxy from the record's render allocator and handed over in a create message; from
// then on touched only by the renderer thread (and the render jobs that read its instance), where the material's
// messages reach it through apply (material.h lists them). A shader name the manager lacks keeps the previous
// binding (the manager warns).
#pragma once

#include "foundation/array.h"
#include "render/render_config_conditions.h"
#include "render/render_object.h"
#include "render/shader_instance.h"

namespace ironfern {

class Material;
class ShaderManager;
struct MaterialData;

// The ids of the two material condition functions: true when the material's data sets one of the named variables
// to a value with a non-zero 32-bit word.
inline constexpr u32 MATERIAL_CONDITION_FUNCTION_A = 0x43680d68u;
inline constexpr u32 MATERIAL_CONDITION_FUNCTION_B = 0x79f10b91u;

class RenderMaterial : public RenderObject {
public:
    // From a material: shader, name, pass flags and data copied; bound at once unless the material defers binding
    // (manager null: never bound); its overrides become the name and handle arrays.
    RenderMaterial(Allocator &allocator, const Material &material, ShaderManager *manager);
    // Everything empty or 0, for code that builds render-side materials directly.
    explicit RenderMaterial(Allocator &allocator);
    ~RenderMaterial() override;

    // A message of the material's kind, with the manager it was built with (none: nothing is bound).
    void apply(u32 sub_operation, const void *payload) override;
    // payload: the message payload from its type id on.
    void apply_message(u32 sub_operation, const void *payload, ShaderManager &manager);
    // keep 0 replaces the stored conditions with the chain from node (null: none); then binds the stored shader
    // under them and the material functions over data, and applies data's scalar and vector values.
    void bind_shader(ShaderManager &manager, const MaterialData *data, const RenderIntrinsicNode *node, u32 keep);
    // Binds again under the stored conditions (after shaders were reloaded); values are not applied again.
    void rebind(ShaderManager &manager);
    void set_resource_override(u32 variable, u32 handle);

    void set_scalar(u32 variable, f32 value) { instance.set_scalar(variable, value); }
    void set_vector3(u32 variable, const Vector3 &value) { instance.set_vector3(variable, value); }
    void set_matrix4x4(u32 variable, const Matrix4x4 &value) { instance.set_matrix4x4(variable, value); }
    bool get_vector3(u32 variable, Vector3 &value) const { return instance.get_vector3(variable, value); }

    Array<RenderIntrinsic> conditions;
    Array<u32> override_names;
    Array<u32> override_handles;
    u32 shader = 0;
    u64 name = 0;
    ShaderInstance instance;
    u64 shader_pass_flags = 0;
    const MaterialData *data = nullptr;
    ShaderManager *manager = nullptr;

private:
    // Without a manager only the stored fields change.
    void apply_with(u32 sub_operation, const void *payload, ShaderManager *manager);
    void bind(ShaderManager &manager, const MaterialData *data);
};

} // namespace ironfern
