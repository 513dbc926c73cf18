/*
 * Keeps a material's shader binding and its variable values on the render side. bind passes the
 * shader manager a chain of condition functions together with the shader name; bind_shader does
 * the same and then writes the material data's values into the instance. Messages come in through
 * apply, with the stored manager, or apply_message, with the caller's, and both end in apply_with.
 * The material data is held as a plain pointer and read again by later binds, so it must outlive
 * its use here.
 */
#include "render/render_material.h"

#include "render/material.h"
#include "render/material_data.h"
#include "render/message_list.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"

#include <cstring>

namespace ironfern {

namespace render_material_detail {

// The condition callback: data is the pointer stored beside the function in bind, and the answer
// has to be a number, 1 or 0.
u32 material_sets(const u32 *arguments, u32 count, void *data)
{
    return material_sets_variable(static_cast<const MaterialData *>(data), arguments, count) ? 1u : 0u;
}

u32 word(const void *payload, u32 offset)
{
    u32 value;
    std::memcpy(&value, static_cast<const char *>(payload) + offset, 4);
    return value;
}

f32 real(const void *payload, u32 offset)
{
    f32 value;
    std::memcpy(&value, static_cast<const char *>(payload) + offset, 4);
    return value;
}

} // namespace render_material_detail

namespace rmd = render_material_detail;

RenderMaterial::RenderMaterial(Allocator &allocator)
    : RenderObject(RENDER_OBJECT_TYPE_MATERIAL), conditions(allocator), override_names(allocator),
      override_handles(allocator), instance(allocator)
{}

RenderMaterial::RenderMaterial(Allocator &allocator, const Material &material, ShaderManager *shader_manager)
    : RenderMaterial(allocator)
{
    shader = material.shader;
    name = material.name;
    shader_pass_flags = material.shader_pass_flags;
    data = material.data;
    manager = shader_manager;
    // A deferred material stays unbound here until a rebind or a message binds it. The 1 means
    // keep: the condition list is still empty, so there is nothing to replace.
    if (material.deferred_binding == 0 && manager)
        bind_shader(*manager, data, nullptr, 1);
    for (const MaterialOverride &o : material.overrides) {
        override_names.push_back(o.variable);
        override_handles.push_back(material_override_handle(o.resource));
    }
}

RenderMaterial::~RenderMaterial()
{
    instance.release();
}

void RenderMaterial::apply(u32 sub_operation, const void *payload)
{
    apply_with(sub_operation, payload, manager);
}

void RenderMaterial::bind(ShaderManager &shader_manager, const MaterialData *material_data)
{
    const RenderIntrinsic functions[2] = {
        {MATERIAL_CONDITION_FUNCTION_A, rmd::material_sets, const_cast<MaterialData *>(material_data)},
        {MATERIAL_CONDITION_FUNCTION_B, rmd::material_sets, const_cast<MaterialData *>(material_data)},
    };
    const RenderIntrinsicNode material_node = {functions, 2, nullptr};
    // The kept conditions come ahead of the material's two functions. Both nodes live on this
    // stack frame, so the chain is valid only during the call below.
    const RenderIntrinsicNode chain = {conditions.data(), conditions.size(), &material_node};
    shader_manager.bind_shader_with_context(shader, instance, &chain);
}

void RenderMaterial::bind_shader(ShaderManager &shader_manager, const MaterialData *material_data,
                                 const RenderIntrinsicNode *node, u32 keep)
{
    // Copies the entries of all nodes into one list, so later binds do not need the sender's
    // nodes: nodes of 2 and 3 entries leave 5 conditions. With any other keep value, node is
    // ignored and the old conditions stay.
    if (keep == 0) {
        conditions.resize(0);
        for (const RenderIntrinsicNode *n = node; n; n = n->next)
            for (u32 i = 0; i < n->count; ++i)
                conditions.push_back(n->entries[i]);
    }
    // Binds first, so that the values below go into the instance of the new shader.
    bind(shader_manager, material_data);
    if (!material_data)
        return;
    for (const ShaderVariableDesc &v : material_data->variables) {
        // The reader keeps every variable's value inside the values.
        const u8 *value = material_data->values.data() + v.offset;
        f32 f[4] = {};
        switch (v.type) {
        case SHADER_VARIABLE_SCALAR:
            std::memcpy(f, value, 4);
            instance.set_scalar(v.name, f[0]);
            break;
        case SHADER_VARIABLE_VECTOR2: {
            f32 pair[2];
            std::memcpy(pair, value, 8);
            instance.set_vector2(v.name, pair);
            break;
        }
        case SHADER_VARIABLE_VECTOR3:
            std::memcpy(f, value, 12);
            instance.set_vector3(v.name, Vector3{f[0], f[1], f[2]});
            break;
        case SHADER_VARIABLE_VECTOR4:
            std::memcpy(f, value, 16);
            instance.set_vector4(v.name, Vector4{f[0], f[1], f[2], f[3]});
            break;
        default:
            break;
        }
    }
}

void RenderMaterial::rebind(ShaderManager &shader_manager)
{
    // Unlike bind_shader, this does not write the material data's values again.
    bind(shader_manager, data);
}

void RenderMaterial::set_resource_override(u32 variable, u32 handle)
{
    // The two arrays run in parallel, so name i belongs to handle i and both must grow together.
    for (u32 i = 0; i < override_names.size(); ++i)
        if (override_names[i] == variable) {
            override_handles[i] = handle;
            return;
        }
    override_names.push_back(variable);
    override_handles.push_back(handle);
}

void RenderMaterial::apply_message(u32 sub_operation, const void *payload, ShaderManager &shader_manager)
{
    apply_with(sub_operation, payload, &shader_manager);
}

void RenderMaterial::apply_with(u32 sub_operation, const void *payload, ShaderManager *shader_manager)
{
    constexpr u32 AT = MESSAGE_PAYLOAD_HEADER;
    // Read before the switch for every sub-operation, so a payload needs at least four bytes after
    // its header. In MATERIAL_SET_SHADER this word is the new shader's name, not a variable.
    const u32 variable = rmd::word(payload, AT);
    switch (sub_operation) {
    case MATERIAL_SET_RESOURCE:
        set_resource_override(variable, rmd::word(payload, AT + 4));
        break;
    case MATERIAL_SET_SHADER:
        shader = variable;
        if (shader_manager)
            bind(*shader_manager, data);
        break;
    case MATERIAL_SET_SHADER_PASS_FLAGS:
        std::memcpy(&shader_pass_flags, static_cast<const char *>(payload) + AT, 8);
        break;
    case MATERIAL_SET_SCALAR:
        instance.set_scalar(variable, rmd::real(payload, AT + 4));
        break;
    case MATERIAL_SET_SCALAR_ELEMENT:
        instance.set_scalar_element(variable, rmd::word(payload, AT + 4), rmd::real(payload, AT + 8));
        break;
    case MATERIAL_SET_VECTOR2: {
        const f32 v[2] = {rmd::real(payload, AT + 4), rmd::real(payload, AT + 8)};
        instance.set_vector2(variable, v);
        break;
    }
    case MATERIAL_SET_VECTOR3:
        instance.set_vector3(variable,
                             Vector3{rmd::real(payload, AT + 4), rmd::real(payload, AT + 8), rmd::real(payload, AT + 12)});
        break;
    case MATERIAL_SET_VECTOR4:
        instance.set_vector4(variable, Vector4{rmd::real(payload, AT + 4), rmd::real(payload, AT + 8),
                                               rmd::real(payload, AT + 12), rmd::real(payload, AT + 16)});
        break;
    case MATERIAL_SET_MATRIX4X4: {
        Matrix4x4 m;
        std::memcpy(m.m, static_cast<const char *>(payload) + AT + 4, 64);
        instance.set_matrix4x4(variable, m);
        break;
    }
    case MATERIAL_SET_ARRAY: {
        // Counted from the start of the payload, whereas the other fields are counted from AT.
        const u32 data_offset = rmd::word(payload, AT + 12);
        instance.set_array(variable, rmd::word(payload, AT + 4), rmd::word(payload, AT + 8),
                           static_cast<const char *>(payload) + data_offset);
        break;
    }
    case MATERIAL_UPDATE_SHADER_CONTEXT: {
        RenderIntrinsicNode node;
        const MaterialData *material_data;
        // The copy still points to the sender's entries, which must stay alive until bind_shader
        // has copied them.
        std::memcpy(&node, static_cast<const char *>(payload) + AT + 8, sizeof(node));
        std::memcpy(&material_data, static_cast<const char *>(payload) + AT + 32, sizeof(material_data));
        data = material_data;
        // Null data leaves the earlier shader name in place, and bind_shader then binds it without
        // writing values.
        if (data)
            shader = data->shader();
        if (shader_manager)
            bind_shader(*shader_manager, data, &node, rmd::word(payload, AT));
        break;
    }
    default:
        break;
    }
}

} // namespace ironfern
