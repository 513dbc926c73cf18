/*
 * Resolves names to places in a shader data block's image by walking the bindings of the block's
 * layout. find_variable_locations goes from constant-buffer bindings to the variables of their
 * layouts and yields byte positions; find_block yields a pointer to a binding's slot. Both only
 * read the block, and report nothing found when it lacks a layout or data.
 */
#include "render/shader_template.h"

#include "render/shader_instance.h"
#include "render/shader_template_desc.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

namespace shader_template_detail {

bool is_constant_buffer_binding(u32 kind)
{
    return kind <= BINDING_CONSTANT_BUFFER_2;
}
bool is_own_constant_buffer_binding(u32 kind)
{
    return kind == BINDING_CONSTANT_BUFFER || kind == BINDING_CONSTANT_BUFFER_2;
}

} // namespace shader_template_detail

VariableLocations find_variable_locations(const ShaderDataBlock &block, u32 name)
{
    VariableLocations found;
    for (u32 &position : found.positions)
        position = VariableLocations::NONE;
    found.type = VariableLocations::NO_TYPE;
    found.count = 1;
    found.extra = 0;
    if (!block.layout || !block.data)
        return found;
    const u8 *image = static_cast<const u8 *>(block.data);
    const u32 size = block.data_size();
    u32 n = 0, k = 0;
    for (const ShaderBinding &b : block.layout->bindings) {
        if (!shader_template_detail::is_constant_buffer_binding(b.kind))
            continue;
        // Kinds 0, 1 and 2 each have a layout, so k must advance for shared buffers too, before
        // they are skipped: with bindings of kinds 0, 1, 0 the last one uses layout 2.
        const u32 layout = k++;
        // The location word is read from the image: a slot that does not lie in it has none.
        if (!shader_template_detail::is_own_constant_buffer_binding(b.kind) || layout >= block.constant_buffer_count ||
            u64(b.slot_offset) + sizeof(ConstantBufferReference) > size)
            continue;
        u64 location;
        std::memcpy(&location, image + b.slot_offset + offsetof(ConstantBufferReference, values), 8);
        for (const ShaderVariableDesc &v : block.constant_buffer_layouts[layout].variables) {
            if (v.name != name)
                continue;
            if (n == 8)
                return found;
            // The slot's values word is the buffer's base in the image: base 256 and variable
            // offset 16 give position 272.
            found.positions[n++] = u32(location) + v.offset;
            found.type = u16(v.type);
            found.count = u16(v.element_count);
            found.extra = i16(v.stride);
        }
    }
    return found;
}

void *find_block(const ShaderDataBlock &block, u32 name)
{
    if (!block.layout || !block.data)
        return nullptr;
    for (const ShaderBinding &b : block.layout->bindings) {
        if (b.name != name)
            continue;
        // A constant-buffer slot holds the whole 24-byte reference, a handle slot 4 bytes.
        const u64 bytes =
            shader_template_detail::is_constant_buffer_binding(b.kind) ? sizeof(ConstantBufferReference) : 4;
        if (u64(b.slot_offset) + bytes > block.data_size())
            return nullptr;
        return static_cast<u8 *>(block.data) + b.slot_offset;
    }
    return nullptr;
}

} // namespace ironfern
