/*
 * Writes shading environments and their mappings by appending each field to a byte vector. The
 * environment is a sequence of counted lists with no offsets, so its parts must be read in order;
 * the mapping works out its three offsets up front and then has to lay out its records exactly as
 * computed. Both rely on put, whose output width follows the argument's type.
 */
#include "writers/shading_environment_writer.h"

#include <cstring>

namespace ironfern::test {

namespace shading_environment_writer_detail {

// Copies sizeof(T) bytes in host order, so the type passed fixes the layout: a size_t count
// without its u32 cast would take 8 bytes on a 64-bit build.
template <class T> void put(std::vector<u8> &out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

} // namespace shading_environment_writer_detail

std::vector<u8> write_shading_environment(const ShadingEnvironmentDesc &desc)
{
    using namespace shading_environment_writer_detail;
    std::vector<u8> out;
    put(out, u32(10));
    put(out, desc.material);
    put(out, u32(desc.variables.size()));
    for (const ShadingVariableDesc &v : desc.variables) {
        put(out, v.type);
        put(out, v.element_count);
        put(out, v.name);
        put(out, v.offset);
    }
    put(out, u32(desc.sets.size()));
    for (const ShadingSetDesc &set : desc.sets) {
        put(out, set.name);
        put(out, u32(set.values.size()));
        out.insert(out.end(), set.values.begin(), set.values.end());
        put(out, u32(set.weights.size()));
        for (f32 w : set.weights)
            put(out, w);
    }
    put(out, u32(desc.material_bindings.size()));
    for (const ShadingMaterialBindingDesc &b : desc.material_bindings) {
        put(out, b.material);
        put(out, b.material_variable);
        put(out, b.variable);
    }
    put(out, u32(desc.shader_bindings.size()));
    for (const ShadingShaderBindingDesc &b : desc.shader_bindings) {
        put(out, b.variable);
        put(out, b.resource_slot);
        put(out, u32(0));
        put(out, b.name);
    }
    return out;
}

std::vector<u8> write_shading_environment_mapping(const ShadingMappingDesc &desc)
{
    using namespace shading_environment_writer_detail;
    std::vector<u8> out;
    const u32 variables_at = 24;
    // Two variables and three resources put the resources at 24 + 40 = 64 and the entries at 64 +
    // 12 = 76.
    const u32 resources_at = variables_at + 20 * u32(desc.variables.size());
    const u32 entries_at = resources_at + 4 * u32(desc.resources.size());
    // Counts are 16-bit here, so each list must stay within 65535 records.
    put(out, u16(desc.variables.size()));
    put(out, u16(0));
    put(out, variables_at);
    put(out, u16(desc.resources.size()));
    put(out, u16(0));
    put(out, resources_at);
    put(out, u16(desc.entries.size()));
    put(out, u16(0));
    put(out, entries_at);
    for (const MappingVariableDesc &v : desc.variables) {
        put(out, v.type);
        put(out, v.array_count);
        put(out, v.name);
        // These two zeros complete the 20 bytes per variable that resources_at counts on.
        put(out, u32(0));
        put(out, u32(0));
    }
    for (u32 r : desc.resources)
        put(out, r);
    for (const MappingEntryDesc &e : desc.entries) {
        put(out, e.kind);
        put(out, e.target);
        for (u32 k : e.keys)
            put(out, k);
    }
    return out;
}

} // namespace ironfern::test
