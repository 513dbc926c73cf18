/*
 * Reads and writes shader values by name in the data blocks an instance holds for its render
 * layers. Each method goes through each_bound_layer, which pairs a template's mapping, which knows
 * where a name lives, with the block's image, which holds the bytes, and skips layers where the
 * two do not fit. The setters pass both to the free function of the same name, so one call reaches
 * each fitting layer. They return nothing, so a caller is not told whether a layer took the value.
 */
#include "render/shader_instance.h"

#include "render/shader_template.h"
#include "render/variable_mapping.h"

#include <cstring>

namespace ironfern {

namespace shader_instance_detail {

// Every layer whose template has a mapping that fits the layer's image.
template <class F> void each_bound_layer(const Array<ShaderInstanceLayer> &layers, F &&write)
{
    // Layers are visited by rising index and the callback cannot stop the walk. A mapping of 256
    // bytes over a block of 192 is skipped without a report.
    for (const ShaderInstanceLayer &l : layers) {
        const ShaderTemplate *t = l.shader_template;
        // A template reloaded with a larger image since the bind must not be written through its new mapping.
        if (t && t->mapping && l.block && l.block->data && t->mapping->data_size() <= l.block->data_size())
            write(*t->mapping, l.block->data);
    }
}

} // namespace shader_instance_detail

// When no layer declares the name, value is left untouched.
bool ShaderInstance::get_vector3(u32 name, Vector3 &value) const
{
    bool found = false;
    shader_instance_detail::each_bound_layer(layers, [&](const VariableMapping &mapping, void *image) {
        // Once found, later layers skip the search, so the lowest layer index wins.
        const i32 at = found ? -1 : mapping.find(SHADER_VARIABLE_VECTOR3, name);
        if (at < 0)
            return;
        // The index found counts within the vector3 range, while declarations are listed for all
        // types: with the range starting at 6, index 2 is declaration 8.
        const ShaderVariableDecl &d =
            mapping.declarations()[mapping.type_range(SHADER_VARIABLE_VECTOR3).first + u32(at)];
        std::memcpy(&value, static_cast<const u8 *>(image) + d.offset, sizeof value);
        found = true;
    });
    return found;
}

// The ironfern:: prefix is needed here and in the setters below: inside the class the plain name
// means the member, which hides the free function.
void ShaderInstance::set_scalar(u32 name, f32 value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_scalar(m, image, name, value); });
}

// Taking a reference to an array of two makes the compiler refuse any other length.
void ShaderInstance::set_vector2(u32 name, const f32 (&value)[2])
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_vector2(m, image, name, value); });
}

void ShaderInstance::set_vector3(u32 name, const Vector3 &value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_vector3(m, image, name, value); });
}

void ShaderInstance::set_vector4(u32 name, const Vector4 &value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_vector4(m, image, name, value); });
}

void ShaderInstance::set_matrix4x4(u32 name, const Matrix4x4 &value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_matrix4x4(m, image, name, value); });
}

// The same values and count go to each layer, whatever length its template declares.
void ShaderInstance::set_matrix4x4_array(u32 name, const Matrix4x4 *values, u32 count)
{
    shader_instance_detail::each_bound_layer(layers, [&](const VariableMapping &m, void *image) {
        ironfern::set_matrix4x4_array(m, image, name, values, count);
    });
}

void ShaderInstance::set_integer(u32 name, i32 value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_integer(m, image, name, value); });
}

void ShaderInstance::set_word(u32 name, u32 value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_word(m, image, name, value); });
}

void ShaderInstance::set_boolean(u32 name, bool value)
{
    shader_instance_detail::each_bound_layer(
        layers, [&](const VariableMapping &m, void *image) { ironfern::set_boolean(m, image, name, value); });
}

void ShaderInstance::set_scalar_element(u32 name, u32 index, f32 value)
{
    shader_instance_detail::each_bound_layer(layers, [&](const VariableMapping &m, void *image) {
        ironfern::set_scalar_element(m, image, name, index, value);
    });
}

void ShaderInstance::set_array(u32 name, u32 element_size, u32 byte_count, const void *data)
{
    shader_instance_detail::each_bound_layer(layers, [&](const VariableMapping &m, void *image) {
        ironfern::set_array(m, image, name, element_size, byte_count, data);
    });
}

} // namespace ironfern
