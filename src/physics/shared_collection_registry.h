// The part of units' physics data that every instance of a unit resource shares (materials, meshes, height fields):
// one deserialized collection per blob and world, made when the first instance needs it and released with the last.
// Keyed by the address of the blob's shared bytes, which the unit resource keeps in place while instances live.
// Material overrides are applied once, when the collection is made, so every instance sees the same materials.
// One per physics world, owned by it; main thread. A collection whose bytes are refused is not made: acquire answers
// null (the reader has logged why) and nothing is counted.
//   PxCollection *shared = registry.acquire(bytes, size, overrides, count, properties, "units/crate");
//   ... registry.release(bytes);
#pragma once

#include "foundation/hash_map.h"

namespace ironfern {

class PhysicsProperties;
class PxCollection;
class PxPhysics;

// A material of the shared collection (by serial id) that takes a named material's values.
struct SceneMaterialOverride {
    u32 material_id;
    u32 material_name;
};

// A copy of size bytes aligned to 128 from allocator (ends the process through allocation_failed when refused).
void *copy_collection_bytes(Allocator &allocator, const u8 *data, u32 size);
// The collection of size bytes read through a serialization registry of physics, or null (the reader has reported
// why, naming resource).
PxCollection *read_collection(PxPhysics &physics, const void *bytes, u32 size, const PxCollection *external,
                              const char *resource);

class SharedCollectionRegistry {
public:
    SharedCollectionRegistry(Allocator &allocator, PxPhysics &physics);
    // Releases whatever instances still hold, so a world torn down with units alive leaks nothing.
    ~SharedCollectionRegistry();
    SharedCollectionRegistry(const SharedCollectionRegistry &) = delete;
    SharedCollectionRegistry &operator=(const SharedCollectionRegistry &) = delete;

    // The shared collection of the blob whose shared bytes start at data, one more reference to it. properties
    // names the materials of the overrides (null: every name answers the default material); resource names the
    // unit resource in messages.
    PxCollection *acquire(const u8 *data, u32 size, const SceneMaterialOverride *overrides, u32 override_count,
                          const PhysicsProperties *properties, const char *resource);
    // One reference less; the last one releases the collection's objects, the collection and its buffer.
    void release(const u8 *data);

    u32 reference_count(const u8 *data) const;
    // Collections alive.
    u32 size() const { return m_collections.size(); }

private:
    struct Shared {
        PxCollection *collection = nullptr;
        void *buffer = nullptr;
    };
    void free_shared(const Shared &shared);

    Allocator *m_allocator;
    PxPhysics *m_physics;
    // Addresses are opaque u64 keys, hashed as every pointer-keyed map of physics is.
    HashMap<u64, Shared, U64KeyHash> m_collections;
    HashMap<u64, u32, U64KeyHash> m_counts;
};

} // namespace ironfern
