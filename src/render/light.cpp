/*
 * Keeps a light's description on the game side and copies it into messages for the render side.
 * Each setter writes its field first and then calls post_update, which asks post for room in the
 * stream and fills it with the whole struct. When post gives null the message is dropped but the
 * stored value stays, so the next successful post carries it. The material handle travels
 * separately, through set_material alone.
 */
#include "render/light.h"

#include "render/material.h"
#include "render/message_list.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"
#include "render/unit_templates.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

Light::Light(const LightTemplate &light, Material *material_in)
    : node(light.node), name(light.name), material(material_in)
{
    // The template's eleven floats are the description's first eleven, in the same order.
    std::memcpy(description.color, light.values, sizeof light.values);
    // Guards the copy above: eleven floats are 44 bytes, so a field added between color and flags
    // stops the build.
    static_assert(sizeof light.values == offsetof(LightDescription, flags) - offsetof(LightDescription, color));
    description.flags = light.flags;
    description.type = light.type;
    description.material = light.material;
}

char *Light::post(u32 sub_operation, u32 data_size)
{
    // The order matters: stream_link is tested before it is dereferenced. The stream is looked up
    // afresh on each post, so no pointer to it is kept here.
    if (handle == -1 || !stream_link || !*stream_link)
        return nullptr;
    MessageList &list = (*stream_link)->update_lists[0];
    if (!list.allocator)
        return nullptr;
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_LIGHT, u32(handle), sub_operation, data_size);
    return message_payload(message) + MESSAGE_PAYLOAD_HEADER;
}

void Light::post_update()
{
    if (char *out = post(LIGHT_SET_DATA, sizeof description))
        std::memcpy(out, &description, sizeof description);
}

void Light::set_enabled(bool enabled)
{
    // The bit is stored inverted: flags 0x3 become 0x1 when enabling, and shadow casting is
    // untouched.
    description.flags = enabled ? description.flags & ~LIGHT_DISABLED : description.flags | LIGHT_DISABLED;
    post_update();
}

void Light::set_baked(bool baked)
{
    description.flags = baked ? description.flags | LIGHT_BAKED : description.flags & ~LIGHT_BAKED;
    post_update();
}

i32 Light::set_material(Material *material_in)
{
    material = material_in;
    const u32 material_handle = material && material->handle != -1 ? u32(material->handle) : LIGHT_NO_MATERIAL_HANDLE;
    if (char *out = post(LIGHT_SET_MATERIAL, 4))
        std::memcpy(out, &material_handle, 4);
    // May differ from the posted value: a material whose handle is -1 posts 0xffffff but returns
    // -1.
    return material ? material->handle : 0;
}

void Light::set_data(const LightDescription &data)
{
    // Replaces type and flags too, so the guarded setters follow the new type from here on.
    description = data;
    post_update();
}

void Light::set_color(const Vector3 &color)
{
    description.color[0] = color.x;
    description.color[1] = color.y;
    description.color[2] = color.z;
    post_update();
}

void Light::set_intensity(f32 value)
{
    description.intensity = value;
    post_update();
}

void Light::set_shadow_depth_bias(f32 value)
{
    description.shadow_depth_bias = value;
    post_update();
}

void Light::set_falloff_start(f32 value)
{
    // A box light holds its minimum x in this field, so an unguarded write would move the box.
    if (description.type != LIGHT_TYPE_OMNI && description.type != LIGHT_TYPE_SPOT)
        return;
    description.falloff_start = value;
    post_update();
}

void Light::set_falloff_end(f32 value)
{
    if (description.type != LIGHT_TYPE_OMNI && description.type != LIGHT_TYPE_SPOT)
        return;
    description.falloff_end = value;
    post_update();
}

void Light::set_spot_angle_start(f32 value)
{
    if (description.type != LIGHT_TYPE_SPOT)
        return;
    description.spot_angle_start = value;
    post_update();
}

void Light::set_spot_angle_end(f32 value)
{
    if (description.type != LIGHT_TYPE_SPOT)
        return;
    description.spot_angle_end = value;
    post_update();
}

void Light::set_box_min(const Vector3 &min)
{
    if (description.type != LIGHT_TYPE_BOX)
        return;
    description.falloff_start = min.x;
    description.box_min_y = min.y;
    description.spot_angle_start = min.z;
    post_update();
}

void Light::set_box_max(const Vector3 &max)
{
    // Minimum and maximum are posted separately; set_data changes both in one message.
    if (description.type != LIGHT_TYPE_BOX)
        return;
    description.falloff_end = max.x;
    description.spot_angle_end = max.y;
    description.box_max_z = max.z;
    post_update();
}

} // namespace ironfern
