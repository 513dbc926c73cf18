/*
 * Turns a byte stream into a checked shading environment in one forward pass, and later patches
 * texture handles into its values. Variables are read first, then sets, then bindings, because
 * each step checks its records against what the earlier ones stored. A step reports failure as a
 * string literal and success as null, and the first failure discards the half-filled object. The
 * sets share one pool of value bytes and one of weights, addressed by offsets because a pool may
 * move as it grows. The lookup helpers and the resolve step rely on the checks made while reading.
 */
#include "render/shading_environment_resource.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/shader_variable_block.h"
#include "render/texture_resource.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace shading_environment_resource_detail {

// Indexed by ShadingVariableType, so the order must follow the enum. Array types repeat the size
// of their single counterpart because the element count is multiplied in separately.
constexpr u32 ELEMENT_SIZES[11] = {4, 8, 12, 16, 64, 4, 8, 12, 16, 64, 16};
// Also in enum order, but one entry shorter: textures have no block type, which is why its lookup
// tests with < and the size lookup with <=.
constexpr u32 BLOCK_TYPES[10] = {SHADER_VARIABLE_SCALAR,        SHADER_VARIABLE_VECTOR2,
                                 SHADER_VARIABLE_VECTOR3,       SHADER_VARIABLE_VECTOR4,
                                 SHADER_VARIABLE_MATRIX4X4,     SHADER_VARIABLE_SCALAR_ARRAY,
                                 SHADER_VARIABLE_VECTOR2_ARRAY, SHADER_VARIABLE_VECTOR3_ARRAY,
                                 SHADER_VARIABLE_VECTOR4_ARRAY, SHADER_VARIABLE_MATRIX4X4_ARRAY};

// Refuses a count whose records cannot all be in the bytes left: nothing is sized from it otherwise.
bool fits(StreamReader &reader, u32 count, u64 record_size)
{
    // The product is taken in 64 bits: 0x10000000 records of 16 bytes would wrap to 0 in 32 bits
    // and pass.
    return u64(count) * record_size <= reader.remaining();
}

const char *read_variables(StreamReader &reader, ShadingEnvironmentResource &r)
{
    const u32 count = reader.read_u32();
    if (reader.failed() || !fits(reader, count, sizeof(ShadingVariable)))
        return "has more variables than bytes";
    r.variables.resize(count);
    // The no-offset marker 0xffffffff is itself off the 4-byte grid, so it has to be exempted from
    // the alignment test.
    for (ShadingVariable &v : r.variables) {
        v.type = reader.read_u32();
        v.element_count = reader.read_u32();
        v.name = reader.read_u32();
        v.offset = reader.read_u32();
        // Values are read in place as f32: an offset off the 4-byte grid would be read misaligned.
        if (v.offset != SHADING_VARIABLE_NO_OFFSET && v.offset % 4 != 0)
            return "has a variable whose value is not 4-byte aligned";
        // Every set holds a copy of the value, and the render side declares its storage: never more than the bytes.
        if (r.value_size(v) > reader.size())
            return "has a variable larger than the resource";
    }
    return reader.failed() ? "has a truncated variable" : nullptr;
}

const char *read_sets(StreamReader &reader, ShadingEnvironmentResource &r)
{
    const u32 count = reader.read_u32();
    // 12 bytes is the smallest possible set: a name and two counts, with no values and no weights.
    if (reader.failed() || !fits(reader, count, 12))
        return "has more settings sets than bytes";
    r.sets.resize(count);
    for (u32 i = 0; i < count; ++i) {
        ShadingSettingsSet &set = r.sets[i];
        set.name = reader.read_u32();
        const u32 n = reader.read_u32();
        if (reader.failed() || !fits(reader, n, 1))
            return "has a settings set whose value block runs past its end";
        // Offsets into the pool are stored as u32, so the end of the pool is computed in 64 bits
        // and refused before it could wrap.
        const u64 values_at = r.values.size();
        if (values_at + n > 0xffffffffull)
            return "has settings sets larger than 4 GiB";
        r.values.resize(u32(values_at + n));
        reader.read_bytes(r.values.data() + values_at, n);
        set.values_offset = u32(values_at);
        set.values_size = n;
        const u32 m = reader.read_u32();
        if (reader.failed() || !fits(reader, m, 4))
            return "has a settings set whose weights run past its end";
        // Weights are looked up by variable index, so a shorter list would make set_weight read
        // into the next set's weights or past the pool.
        if (m != r.variables.size())
            return "has a settings set without one weight per variable";
        set.weights_offset = r.weights.size();
        r.weights.resize(r.weights.size() + m);
        reader.read_bytes(r.weights.data() + set.weights_offset, m * 4);
        if (reader.failed())
            return "has a truncated settings set";
        // Strictly ascending names are what find_set's binary search depends on; equal neighbours
        // are refused too, so a name identifies one set.
        if (i > 0 && r.sets[i - 1].name >= set.name)
            return "has settings sets not sorted by name";
        // Each set's block has its own size, so every variable is checked against every set. With
        // n = 32, a vector4 at offset 16 ends at 32 and passes, while one at offset 20 ends at 36
        // and is refused.
        for (const ShadingVariable &v : r.variables)
            if (v.offset != SHADING_VARIABLE_NO_OFFSET && u64(v.offset) + r.value_size(v) > n)
                return "has a variable whose value lies outside a settings set's block";
    }
    return nullptr;
}

const char *read_bindings(StreamReader &reader, ShadingEnvironmentResource &r)
{
    const u32 variables = r.variables.size();
    u32 count = reader.read_u32();
    if (reader.failed() || !fits(reader, count, sizeof(MaterialValueBinding)))
        return "has more material bindings than bytes";
    r.material_bindings.resize(count);
    for (MaterialValueBinding &b : r.material_bindings) {
        b.material = reader.read_u32();
        b.material_variable = reader.read_u32();
        b.variable = reader.read_u32();
        if (b.variable >= variables)
            return "has a material binding to a variable it does not have";
    }
    count = reader.read_u32();
    if (reader.failed() || !fits(reader, count, sizeof(ShaderValueBinding)))
        return "has more shader bindings than bytes";
    r.shader_bindings.resize(count);
    u32 textures = 0;
    for (ShaderValueBinding &b : r.shader_bindings) {
        b.variable = reader.read_u32();
        b.resource_slot = reader.read_u32();
        b.reserved = reader.read_u32();
        b.name = reader.read_u32();
        if (b.variable >= variables)
            return "has a shader binding to a variable it does not have";
        if (r.variables[b.variable].type == SHADING_TEXTURE)
            ++textures;
    }
    // A second loop is needed because the number of texture bindings is known only after all have
    // been read. With five bindings of which two are textures, only slots 0 and 1 are accepted for
    // those two.
    for (const ShaderValueBinding &b : r.shader_bindings)
        if (r.variables[b.variable].type == SHADING_TEXTURE && b.resource_slot >= textures)
            return "has a texture binding whose resource slot is not one of its texture bindings";
    return reader.failed() ? "has a truncated binding" : nullptr;
}

} // namespace shading_environment_resource_detail

namespace sdr = shading_environment_resource_detail;

u32 shading_variable_element_size(u32 type)
{
    return type <= SHADING_TEXTURE ? sdr::ELEMENT_SIZES[type] : 0;
}

u32 shading_variable_block_type(u32 type)
{
    return type < SHADING_TEXTURE ? sdr::BLOCK_TYPES[type] : SHADER_VARIABLE_NONE;
}

const ShadingSettingsSet *ShadingEnvironmentResource::find_set(u32 name) const
{
    // Finds the first set whose name is not below the wanted one. For names 10, 20, 30 and a
    // search for 20, the range goes from [0, 3) to [0, 1) to [1, 1), and index 1 matches. A search
    // for 40 ends at index 3, which the size test must reject before sets[low] is read.
    u32 low = 0, high = sets.size();
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (sets[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    return low < sets.size() && sets[low].name == name ? &sets[low] : nullptr;
}

f32 ShadingEnvironmentResource::set_weight(const ShadingSettingsSet &set, u32 variable) const
{
    // The pool keeps weights as raw u32 words, so the bits are copied into a float instead of
    // being converted as an integer.
    f32 w;
    std::memcpy(&w, &weights[set.weights_offset + variable], 4);
    return w;
}

u64 ShadingEnvironmentResource::value_size(const ShadingVariable &variable) const
{
    // Widened before multiplying: 0x4000000 matrices of 64 bytes would give 0 in 32 bits and slip
    // past the size checks. An unknown type gives 0.
    return u64(shading_variable_element_size(variable.type)) * variable.element_count;
}

ShadingEnvironmentResource *read_shading_environment(StreamReader &reader, Allocator &allocator, const char *&out_why)
{
    auto *r = allocator.make_new<ShadingEnvironmentResource>(allocator);
    reader.read_u32(); // version
    r->material = reader.read_u64();
    out_why = reader.failed() ? "is shorter than its header" : nullptr;
    if (!out_why)
        out_why = sdr::read_variables(reader, *r);
    if (!out_why)
        out_why = sdr::read_sets(reader, *r);
    if (!out_why)
        out_why = sdr::read_bindings(reader, *r);
    if (out_why) {
        // The pools belong to the object, so deleting it drops whatever the steps had already
        // read.
        allocator.make_delete(r);
        return nullptr;
    }
    return r;
}

void destroy_shading_environment_resource(Allocator &allocator, ShadingEnvironmentResource *resource)
{
    allocator.make_delete(resource);
}

void *shading_environment_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const char *why = nullptr;
    ShadingEnvironmentResource *r = read_shading_environment(reader, allocator, why);
    // The reason is a string literal, so it is still valid although the resource has been deleted.
    // The caller receives null.
    if (!r)
        log_error("ShadingEnvironment", format_message("shading environment `%s` %s; it is not loaded",
                                                       format_id64(IdString64::from_id(name)), why));
    return r;
}

void shading_environment_resource_unload(void *, void *resource, Allocator &allocator, void *)
{
    destroy_shading_environment_resource(allocator, static_cast<ShadingEnvironmentResource *>(resource));
}

void shading_environment_resource_resolve(void *, void *resource, ResourceManager &resources)
{
    auto *r = static_cast<ShadingEnvironmentResource *>(resource);
    if (!r)
        return;
    for (const ShadingVariable &v : r->variables) {
        // A texture variable with no elements or no offset has no bytes in the sets to patch.
        if (v.type != SHADING_TEXTURE || v.element_count == 0 || v.offset == SHADING_VARIABLE_NO_OFFSET)
            continue;
        for (const ShadingSettingsSet &set : r->sets) {
            char *value = r->set_values(set) + v.offset;
            u64 texture;
            // Offsets are only guaranteed to be multiples of 4, so the 8-byte name is copied out
            // rather than read through a u64 pointer.
            std::memcpy(&texture, value, 8);
            // This default also remains when the name is set but the lookup returns null.
            u32 handle = SHADING_TEXTURE_NONE;
            if (texture != 0)
                if (const TextureDescription *t = get_texture_resource(texture, resources))
                    std::memcpy(&handle, t, 4);
            // The handle follows the 8-byte name within the 16-byte element; the name stays
            // untouched, so resolving again starts from the same input.
            std::memcpy(value + 8, &handle, 4);
        }
    }
}

} // namespace ironfern
