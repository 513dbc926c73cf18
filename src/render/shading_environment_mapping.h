// The "shading_environment_mapping" resource and the per-frame fill it drives: entities carry render data of type
// "shading_environment" whose properties (colours, intensities, distances, texture names) a mapping turns into the
// shader variables of a world's per-view block. Each instance names its mapping in the string property keyed
// 0x8e63db56; the mapping declares variables and resource names and lists entries {kind, target, four property
// keys}, applied in order (kinds in ShadingMappingKind).
//
// Resource layout (little-endian, offsets from the start): u16 variable count, u16 0, u32 offset of the declarations
// (20 bytes each: block type, array count, name, offset (ignored), element padding); u16 resource count, u16 0,
// u32 offset of the resource names (u32 each); u16 entry count, u16 0, u32 offset of the entries (20 bytes each:
// u16 kind, u16 target, u32 property keys 0-3). Resources come from bundles and mods: every region must lie inside
// the bytes, every declaration must be of a block type with at most SHADING_MAPPING_MAX_ELEMENTS elements and every
// target must name a declaration (kind 3: a resource name); a resource that fails is refused with an error naming
// it (category "ShadingEnvironment") and leaves nothing behind.
// Threads: load on the loader thread; the fill and unload on the main thread.
#pragma once

#include "foundation/types.h"
#include "scene/property_value.h"

namespace ironfern {

class Allocator;
class ResourceManager;
class StreamReader;

inline constexpr u64 SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE = 0x250e0a11ac8e26f8ull;
// The render-data tag of the instances the fill reads ("shading_environment") and the key of their mapping's name.
inline constexpr u32 SHADING_ENVIRONMENT_RENDER_DATA = 0xfe73c7dcu;
inline constexpr u32 SHADING_MAPPING_PROPERTY = 0x8e63db56u;
// A declaration's storage is made every frame: a count beyond this is not a shading value.
inline constexpr u32 SHADING_MAPPING_MAX_ELEMENTS = 4096;

enum ShadingMappingKind : u16 {
    SHADING_MAPPING_VALUE = 0,          // p0: a number or bool into a scalar, a float array into a vector
    SHADING_MAPPING_COMPONENTS = 1,     // p0-p3: numbers into a vector's components
    SHADING_MAPPING_SCALED_COLOR = 2,   // p0 colour (3 floats) x p1 intensity into a vector3
    SHADING_MAPPING_TEXTURE = 3,        // p0 texture name into resource name target (the fallback without one)
    SHADING_MAPPING_CASCADE_SPLITS = 4, // p0 far distance, p1 blend into a vector2_array's [start, end] pairs
    SHADING_MAPPING_PAIRS = 5,          // p0 float array into a vector2_array's pairs
};

struct ShadingMappingDeclaration {
    u32 type;
    u32 array_count;
    u32 name;
    u32 offset;
    u32 element_padding;
};

struct ShadingMappingEntry {
    u16 kind;
    u16 target;
    u32 keys[4];
};

// A checked mapping read in place.
struct ShadingMappingView {
    u32 variable_count;
    u32 resource_count;
    u32 entry_count;
    const u8 *variables;
    const u8 *resources;
    const u8 *entries;

    ShadingMappingDeclaration variable(u32 i) const;
    u32 resource(u32 i) const;
    ShadingMappingEntry entry(u32 i) const;
};

// Null when a mapping of size bytes is whole, else why not; out is set when it is.
const char *check_shading_environment_mapping(const u8 *bytes, u64 size, ShadingMappingView &out);
// The view of a loaded (checked) mapping.
ShadingMappingView shading_environment_mapping_view(const void *resource);

void *shading_environment_mapping_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                       void *render_context);
void shading_environment_mapping_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

// What the fill reads of the render-data instances it is given.
class ShadingPropertySource {
public:
    // The property of the instance, type None when it has none; texts and arrays stay valid for the fill.
    virtual PropertyValue property(u32 instance, u32 key, Allocator &scratch) = 0;

protected:
    ~ShadingPropertySource() = default;
};

} // namespace ironfern
