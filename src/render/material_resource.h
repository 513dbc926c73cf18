// The loaded object of a "material" resource: its bytes, beginning with six u32 header words, and behind them (at
// the end of the last region rounded up to 8) the pointer to the stored object: a MaterialManager when header word 1
// is 0 (a set of named materials), else the resource's single Material, and the pointer to its shader blob. The load
// callback checks the header's regions against the resource's size and refuses (error, category "Material", null)
// what does not fit. Reading the material data comes with shaders and materials: until then the stored object is
// null, so a resource holds no material and every user falls back. Users read it on the main thread and clone what
// they take.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class Material;
class MaterialManager;
class StreamReader;

class MaterialResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0xeac0b497876adedfull;
    static constexpr u32 NO_SHADER_BLOB = 0xffffffffu;

    bool is_set() const { return header[1] == 0; }
    // The stored object: the MaterialManager of a set or the single Material; null while none is read.
    const void *material() const;
    const MaterialManager *set() const;
    const Material *single() const;
    // A new unregistered copy of a single material (deferred binding 1); null for a set.
    Material *create_material(Allocator &allocator) const;
    // The name under which slot takes its material from this resource: the slot itself, unless the resource is a
    // set that holds materials but not that name, then the set's first name.
    u32 material_name_for_slot(u32 slot) const;

    u32 header[6];
};

// The type's callbacks: the header, the bytes up to the end of its last region, and the two pointer slots.
void *material_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                             void *render_context);
void material_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
// Null when the header's regions do not fit in size bytes (or the block needs more than 4 GiB); else why not.
const char *check_material_resource_header(const u32 header[6], u64 size);

} // namespace ironfern
