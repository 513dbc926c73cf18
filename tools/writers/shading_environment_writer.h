// Writes "shading_environment" resources: u32 version 10, u64 material resource name, then counted lists of
// variables {type, element count, name, offset}, settings sets {name, u32 n + value bytes, u32 m + weights}, material
// bindings {material, material variable, variable index} and shader bindings {variable index, resource slot,
// reserved 0, name}, all little-endian and unpadded, in the order given (the reader wants sets sorted by name).
// Plain functions, any thread.
//   write_shading_environment({material, {{0, 1, IdString32("fog").id, 0}}, {{0xf2760503, bytes, {1.0f}}}, {}, {}});
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

struct ShadingVariableDesc {
    u32 type;
    u32 element_count;
    u32 name;
    u32 offset;
};

struct ShadingSetDesc {
    u32 name;
    std::vector<u8> values;
    std::vector<f32> weights;
};

struct ShadingMaterialBindingDesc {
    u32 material;
    u32 material_variable;
    u32 variable;
};

struct ShadingShaderBindingDesc {
    u32 variable;
    u32 resource_slot;
    u32 name;
};

struct ShadingEnvironmentDesc {
    u64 material = 0;
    std::vector<ShadingVariableDesc> variables;
    std::vector<ShadingSetDesc> sets;
    std::vector<ShadingMaterialBindingDesc> material_bindings;
    std::vector<ShadingShaderBindingDesc> shader_bindings;
};

std::vector<u8> write_shading_environment(const ShadingEnvironmentDesc &desc);

// Writes "shading_environment_mapping" resources: a 24-byte header {u16 variable count, u16 0, u32 offset; u16
// resource count, u16 0, u32 offset; u16 entry count, u16 0, u32 offset}, then the variable declarations (20 bytes:
// block type, array count, name, offset 0, padding 0), the resource names (u32 each) and the entries (20 bytes: u16
// kind, u16 target, four u32 property keys), in that order.
struct MappingVariableDesc {
    u32 type;
    u32 array_count;
    u32 name;
};

struct MappingEntryDesc {
    u16 kind;
    u16 target;
    u32 keys[4];
};

struct ShadingMappingDesc {
    std::vector<MappingVariableDesc> variables;
    std::vector<u32> resources;
    std::vector<MappingEntryDesc> entries;
};

std::vector<u8> write_shading_environment_mapping(const ShadingMappingDesc &desc);

} // namespace ironfern::test
