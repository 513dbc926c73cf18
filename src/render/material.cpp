/*
 * Keeps the game-side state of a material and forwards changes to the render side through post,
 * which returns null when there is no record to write to. Overrides, shader and pass flags are
 * stored here too, so clones carry them; scalars, vectors, matrices and arrays exist only in their
 * message, and setting one on an unregistered material loses it. Each setter fills the whole size
 * it asks for, since post does not clear the area.
 */
#include "render/material.h"

#include "foundation/allocator.h"
#include "render/render_config_conditions.h"
#include "render/render_globals.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"

#include <cstring>

namespace ironfern {

u32 material_override_handle(const void *resource)
{
    u32 handle = Material::NO_RESOURCE_HANDLE;
    // The handle is the first four bytes of the resource, copied out without needing the
    // resource's type.
    if (resource)
        std::memcpy(&handle, resource, sizeof(handle));
    return handle;
}

Material::Material(Allocator &allocator, u32 deferred) : overrides(allocator), deferred_binding(deferred) {}

void Material::clone(Material &destination, Allocator &allocator, const Material &source, u32 deferred)
{
    // The copy starts unregistered even when source is registered, so its setters post nothing
    // until it gets a handle and link of its own.
    destination.handle = -1;
    destination.stream_link = nullptr;
    destination.data = source.data;
    Array<MaterialOverride> copied(allocator);
    // Three overrides in source reserve 10 entries and fourteen reserve 14, so the loop below
    // never has to grow the array.
    copied.set_capacity(source.overrides.size() > 10 ? source.overrides.size() : 10);
    for (const MaterialOverride &o : source.overrides)
        copied.push_back(o);
    destination.overrides.swap(copied);
    destination.shader = source.shader;
    destination.deferred_binding = deferred;
    destination.name = source.name;
    destination.shader_pass_flags = source.shader_pass_flags;
    // Written last, so a half-made copy is never taken for a material.
    destination.tag = TAG;
}

Material *Material::make_clone(Allocator &allocator, const Material &source, u32 deferred)
{
    Material *material = allocator.make_new<Material>(allocator);
    clone(*material, allocator, source, deferred);
    return material;
}

Material *Material::make_fallback(Allocator &allocator)
{
    Material *material = allocator.make_new<Material>(allocator);
    // Until the render globals are initialised there is no fallback to look up, and the material
    // keeps shader 0.
    if (render_globals_initialized())
        material->shader = render_globals_fallback_resource(MISSING_SHADER_KEY);
    return material;
}

void Material::destroy(Allocator &allocator, Material *material)
{
    if (material)
        allocator.make_delete(material);
}

char *Material::post(u32 operation, u32 data_size, bool create_list)
{
    // The slot behind stream_link can be empty, so both the link and the stream it points to are
    // tested before use.
    if (!is_registered() || !*stream_link)
        return nullptr;
    StateReflectionStream &stream = **stream_link;
    MessageList &list = create_list ? stream.create_list : stream.update_lists[0];
    if (!list.allocator)
        return nullptr;
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_MATERIAL, u32(handle), operation, data_size);
    return message_payload(message) + MESSAGE_PAYLOAD_HEADER;
}

// A matching override is changed in place, so a variable set again does not gain a second entry.
// The override is stored whether or not the material is registered; the message carries the
// resource's handle instead of its pointer.
void Material::set_resource(u32 variable, const void *resource)
{
    bool found = false;
    for (MaterialOverride &o : overrides)
        if (o.variable == variable) {
            o.resource = resource;
            found = true;
            break;
        }
    if (!found)
        overrides.push_back({variable, resource});
    if (char *out = post(MATERIAL_SET_RESOURCE, 8)) {
        const u32 words[2] = {variable, material_override_handle(resource)};
        std::memcpy(out, words, sizeof(words));
    }
}

void Material::set_shader(u32 shader_name)
{
    shader = shader_name;
    if (char *out = post(MATERIAL_SET_SHADER, 4))
        std::memcpy(out, &shader_name, 4);
}

void Material::set_shader_pass_flags(u64 flags)
{
    // Without a link the mask is not stored either, unlike the name in set_shader.
    if (!stream_link || flags == shader_pass_flags)
        return;
    shader_pass_flags = flags;
    if (char *out = post(MATERIAL_SET_SHADER_PASS_FLAGS, 8))
        std::memcpy(out, &flags, 8);
}

void Material::set_scalar(u32 variable, f32 value)
{
    if (char *out = post(MATERIAL_SET_SCALAR, 8)) {
        std::memcpy(out, &variable, 4);
        std::memcpy(out + 4, &value, 4);
    }
}

void Material::set_scalar_element(u32 variable, i32 element, f32 value)
{
    if (char *out = post(MATERIAL_SET_SCALAR_ELEMENT, 12)) {
        std::memcpy(out, &variable, 4);
        std::memcpy(out + 4, &element, 4);
        std::memcpy(out + 8, &value, 4);
    }
}

void Material::set_vector2(u32 variable, f32 x, f32 y)
{
    if (char *out = post(MATERIAL_SET_VECTOR2, 12)) {
        const f32 v[2] = {x, y};
        std::memcpy(out, &variable, 4);
        std::memcpy(out + 4, v, 8);
    }
}

void Material::set_vector3(u32 variable, const Vector3 &value)
{
    if (char *out = post(MATERIAL_SET_VECTOR3, 16)) {
        const f32 v[3] = {value.x, value.y, value.z};
        std::memcpy(out, &variable, 4);
        std::memcpy(out + 4, v, 12);
    }
}

void Material::set_vector4(u32 variable, const Vector4 &value)
{
    if (char *out = post(MATERIAL_SET_VECTOR4, 20)) {
        const f32 v[4] = {value.x, value.y, value.z, value.w};
        std::memcpy(out, &variable, 4);
        std::memcpy(out + 4, v, 16);
    }
}

void Material::set_matrix4x4(u32 variable, const Matrix4x4 &value)
{
    if (char *out = post(MATERIAL_SET_MATRIX4X4, 68)) {
        std::memcpy(out, &variable, 4);
        std::memcpy(out + 4, value.m, 64);
    }
}

// The 48 in the size test is the 24-byte message header, 8 bytes of type id and handle and 16 of
// the four words; the sum is 64-bit so that a huge byte_count cannot wrap past the test. bytes may
// be null when byte_count is 0.
void Material::set_array(u32 variable, u32 element_size, u32 byte_count, const void *bytes)
{
    // The data follows the four words; a message of more than 4 GiB cannot be described.
    if (u64(byte_count) + 48 > 0xffffffffull)
        return;
    if (char *out = post(MATERIAL_SET_ARRAY, 16 + byte_count, true)) {
        const u32 words[4] = {variable, element_size, byte_count, MATERIAL_ARRAY_DATA_OFFSET};
        std::memcpy(out, words, sizeof(words));
        if (byte_count)
            std::memcpy(out + 16, bytes, byte_count);
    }
}

void Material::update_shader_context(const RenderIntrinsicNode &node)
{
    static_assert(sizeof(RenderIntrinsicNode) == 24, "the node travels by value");
    // The 40 bytes are two words, the 24-byte node at 8 and the pointer at 32. The pointer
    // travels, not what it points to, so the MaterialData must stay valid until the message has
    // been applied.
    if (char *out = post(MATERIAL_UPDATE_SHADER_CONTEXT, 40)) {
        const u32 words[2] = {0, 0};
        std::memcpy(out, words, 8);
        std::memcpy(out + 8, &node, sizeof(node));
        const MaterialData *material_data = data;
        std::memcpy(out + 32, &material_data, sizeof(material_data));
    }
}

} // namespace ironfern
