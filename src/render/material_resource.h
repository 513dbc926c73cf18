// The loaded object of a "material" resource: its bytes, beginning with six u32 header words (0 not read, 1 zero for
// a list of materials and otherwise a single material, 2-3 offset and size of the material data, 4-5 offset and
// size of the shader blob, 0xffffffff when there is none), kept whole in one block, and behind them (at the end of
// the last region rounded up to 8) the pointer to the stored object: a MaterialManager for a list, else the
// resource's single Material, followed by the single material's ShaderResource (null without a blob).
//
// A single material's data (material_data.h) is read from its region; its Material carries the resource's name and
// deferred binding 0. With a blob, the data's 64-bit shader name becomes the resource's name (the blob's shader is
// named after the resource) and the blob is added to the shader manager when it applies (shader_resource.h).
// The resolve callback fills the materials' shaders and texture overrides through the resource manager.
//
// Resources come from bundles and mods: the header's regions must lie inside the resource and its size must be the
// end the header gives; the material data and the blob are checked whole while they are read. A resource that fails
// is refused with an error naming it (category "Material") and leaves nothing behind.
// Threads: the load callback reads and checks on the loader thread; bringing in (which adds the blob), resolving and
// unloading on the main thread; users read it there and clone what they take.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class Material;
class MaterialManager;
class ResourceManager;
class StreamReader;
struct ShaderResource;

class MaterialResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0xeac0b497876adedfull;
    static constexpr u32 NO_SHADER_BLOB = 0xffffffffu;

    bool is_set() const { return header[1] == 0; }
    // The stored object: the MaterialManager of a set or the single Material.
    const void *material() const;
    const MaterialManager *set() const;
    const Material *single() const;
    // The single material's blob, null for a set or without one.
    ShaderResource *shader_resource() const;
    // A new unregistered copy of a single material (deferred binding 1); null for a set.
    Material *create_material(Allocator &allocator) const;
    // The name under which slot takes its material from this resource: the slot itself, unless the resource is a
    // set that holds materials but not that name, then the set's first name.
    u32 material_name_for_slot(u32 slot) const;

    u32 header[6];
};

// The type's callbacks; user data: the address of the render interface pointer (null: none, so no blob applies).
void *material_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                             void *render_context);
void material_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
void material_resource_bring_in(void *user_data, void *resource);
void material_resource_resolve(void *user_data, void *resource, ResourceManager &resources);
// Null when the header's regions lie inside a resource of size bytes that ends where its last region ends (and the
// block stays under 4 GiB); else why not.
const char *check_material_resource_header(const u32 header[6], u64 size);

} // namespace ironfern
