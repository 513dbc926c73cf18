// The materials of a list-form material resource, by name: records sorted by the unsigned u32 name, each with its
// MaterialData and, once resolved, its Material. Everything it owns comes from its own locked "MaterialManager"
// proxy allocator. Made on the loader thread, resolved and read on the main thread; users clone what they take.
// The list is read through a StreamReader over the resource's data region: a u32 count, then per material a u32
// name and the MaterialData encoding (material_data.h); names must ascend, as the binary searches need.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/material_data.h"

namespace ironfern {

class Material;
class ResourceManager;

struct MaterialRecord {
    explicit MaterialRecord(Allocator &allocator) : data(allocator) {}
    void assign(const MaterialRecord &other)
    {
        name = other.name;
        data.assign(other.data);
        material = other.material;
    }
    u32 name = 0;
    MaterialData data;
    Material *material = nullptr; // null until resolved
};

class MaterialManager {
public:
    // Empty, over a "MaterialManager" proxy of allocator.
    explicit MaterialManager(Allocator &allocator);
    // Frees the materials and the records.
    ~MaterialManager();
    MaterialManager(const MaterialManager &) = delete;
    MaterialManager &operator=(const MaterialManager &) = delete;

    // A manager read from the list region; null (out_error set) when it does not read whole or its names do not
    // ascend.
    static MaterialManager *create(Allocator &allocator, const void *region, u32 size, const char *&out_error);
    static void destroy(Allocator &allocator, MaterialManager *manager);

    // Makes (first time) or refills each record's Material: name id (the record's name in the upper half), data,
    // shader, and the overrides rebuilt from the textures through the resource manager (null: no textures found).
    void resolve(ResourceManager *resources);
    bool resolved() const { return m_resolved; }

    // Binary searches of the records; find answers null for an absent name.
    bool contains(u32 name) const { return index_of(name) >= 0; }
    const Material *find(u32 name) const;
    i32 index_of(u32 name) const;

    ProxyAllocator allocator;
    Array<MaterialRecord> records;

private:
    bool m_resolved = false;
};

// Fills material from data as a resolve does: data pointer, shader, overrides from the textures (a texture name the
// resource manager cannot give, or 0, gives a null override).
void fill_material(Material &material, const MaterialData &data, ResourceManager *resources);

} // namespace ironfern
