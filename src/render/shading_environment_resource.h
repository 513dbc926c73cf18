// The loaded "shading_environment" resource: typed variables, named settings sets (each a value block holding every
// variable's value at its offset, and one weight per variable), the material resource whose named materials an
// environment instantiates, and the bindings of variables to material variables and to shader variables.
// Stream format (little-endian, counts before their records): u32 version (not compared), u64 material resource
// name, u32 variable count + {u32 type, u32 element count, u32 name, u32 offset (0xffffffff: no value)} each,
// u32 set count + {u32 name, u32 n + n value bytes, u32 m + m u32 weights} each (names ascending), u32 material
// binding count + {u32 material, u32 material variable, u32 variable index} each, u32 shader binding count +
// {u32 variable index, u32 resource slot, u32 reserved, u32 shader variable or resource name} each.
//
// Resources come from bundles and mods: every count is bounded by the bytes left before anything is allocated, every
// variable's value must lie 4-byte aligned inside every set's block, each set carries one weight per variable,
// binding indices name variables and texture slots name texture bindings. A resource that fails is refused with an error naming it
// (category "ShadingEnvironment") and leaves nothing behind.
// Threads: load on the loader thread; resolve, readers and unload on the main thread.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class ResourceManager;
class StreamReader;

inline constexpr u64 SHADING_ENVIRONMENT_RESOURCE_TYPE = 0xfe73c7dcff8a7ca5ull;
inline constexpr u32 SHADING_VARIABLE_NO_OFFSET = 0xffffffffu;
// The set every environment starts from.
inline constexpr u32 SHADING_DEFAULT_SET = 0xf2760503u;
inline constexpr u32 SHADING_TEXTURE_NONE = 0xffffffu;

enum ShadingVariableType : u32 {
    SHADING_SCALAR = 0,
    SHADING_VECTOR2 = 1,
    SHADING_VECTOR3 = 2,
    SHADING_VECTOR4 = 3,
    SHADING_MATRIX4X4 = 4,
    SHADING_SCALAR_ARRAY = 5,
    SHADING_VECTOR2_ARRAY = 6,
    SHADING_VECTOR3_ARRAY = 7,
    SHADING_VECTOR4_ARRAY = 8,
    SHADING_MATRIX4X4_ARRAY = 9,
    SHADING_TEXTURE = 10, // {u64 texture name (0: none), u32 render handle, u32 reserved} per element
};

// Bytes per element of a variable type; 0 outside the eleven types.
u32 shading_variable_element_size(u32 type);
// The ShaderVariableBlock type a variable type maps to; SHADER_VARIABLE_NONE for textures and unknown types.
u32 shading_variable_block_type(u32 type);

struct ShadingVariable {
    u32 type;
    u32 element_count;
    u32 name;
    u32 offset;
};

// A set's value bytes and weights live in the resource's pools.
struct ShadingSettingsSet {
    u32 name;
    u32 values_offset;
    u32 values_size;
    u32 weights_offset; // one weight per variable
};

struct MaterialValueBinding {
    u32 material;
    u32 material_variable;
    u32 variable;
};

struct ShaderValueBinding {
    u32 variable;
    u32 resource_slot;
    u32 reserved;
    u32 name;
};

class ShadingEnvironmentResource {
public:
    explicit ShadingEnvironmentResource(Allocator &allocator)
        : variables(allocator), sets(allocator), values(allocator), weights(allocator), material_bindings(allocator),
          shader_bindings(allocator)
    {}

    // Binary search by name; null when absent.
    const ShadingSettingsSet *find_set(u32 name) const;
    char *set_values(const ShadingSettingsSet &set) { return values.data() + set.values_offset; }
    const char *set_values(const ShadingSettingsSet &set) const { return values.data() + set.values_offset; }
    f32 set_weight(const ShadingSettingsSet &set, u32 variable) const;
    // Bytes of a variable's value: element size x element count.
    u64 value_size(const ShadingVariable &variable) const;

    u64 material = 0;
    Array<ShadingVariable> variables;
    Array<ShadingSettingsSet> sets;
    Array<char> values;
    Array<u32> weights;
    Array<MaterialValueBinding> material_bindings;
    Array<ShaderValueBinding> shader_bindings;
};

// Reads and checks a resource from reader; null with out_why set when it is refused. Shared by the load callback and
// the tools that read these back.
ShadingEnvironmentResource *read_shading_environment(StreamReader &reader, Allocator &allocator, const char *&out_why);
void destroy_shading_environment_resource(Allocator &allocator, ShadingEnvironmentResource *resource);

void *shading_environment_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                        void *render_context);
void shading_environment_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
// Stores each texture value's render handle (first element, every set): the texture's, or 0xffffff for name 0.
void shading_environment_resource_resolve(void *user_data, void *resource, ResourceManager &resources);

} // namespace ironfern
