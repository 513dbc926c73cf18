// The materials of a list-form material resource, by name: records sorted by the unsigned u32 name, each with the
// resource's Material. Owned by its material resource and read-only for its users, who clone what they take; main
// thread. Reading and resolving the records come with the material resource loader.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class Material;

struct MaterialRecord {
    u32 name;
    Material *material;
};

class MaterialManager {
public:
    explicit MaterialManager(Allocator &allocator) : records(allocator) {}

    // Binary searches of the records; find answers null for an absent name.
    bool contains(u32 name) const { return index_of(name) >= 0; }
    const Material *find(u32 name) const;
    i32 index_of(u32 name) const;

    Array<MaterialRecord> records;
};

} // namespace ironfern
