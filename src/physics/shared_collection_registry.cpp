/*
 * Keeps one deserialized collection per blob address and counts its users. The first acquire
 * copies the bytes, reads the collection and applies the material overrides; later ones only raise
 * the count, until the matching last release frees everything. Two maps under the same key hold
 * the collection and its count, and they must gain and lose entries together, since acquire looks
 * up the collection without a check once it has seen a positive count.
 */
#include "physics/shared_collection_registry.h"

#include "physics/physics_properties.h"
#include "platform/physx/px_material.h"
#include "platform/physx/px_serialization.h"

#include <cstdint>
#include <cstring>

namespace ironfern {

// acquire casts combine_mode's result straight to the library's enum, which is right only while
// both number the modes alike.
static_assert(u32(PxCombineMode::eAVERAGE) == COMBINE_AVERAGE && u32(PxCombineMode::eMIN) == COMBINE_MIN &&
              u32(PxCombineMode::eMULTIPLY) == COMBINE_MULTIPLY && u32(PxCombineMode::eMAX) == COMBINE_MAX);

namespace {

// Collections are read from copies aligned as the serialized streams of the data compiler expect.
constexpr u32 COLLECTION_ALIGNMENT = 128;

u64 address_key(const u8 *data)
{
    return u64(reinterpret_cast<std::uintptr_t>(data));
}

} // namespace

void *copy_collection_bytes(Allocator &allocator, const u8 *data, u32 size)
{
    // An empty blob still gets one byte, so a null pointer can only mean a refused allocation.
    const u64 bytes = size ? size : 1;
    MemoryBlock block = allocator.allocate(bytes, COLLECTION_ALIGNMENT);
    if (!block.pointer)
        allocation_failed(allocator, bytes, COLLECTION_ALIGNMENT);
    if (size)
        std::memcpy(block.pointer, data, size);
    return block.pointer;
}

PxCollection *read_collection(PxPhysics &physics, const void *bytes, u32 size, const PxCollection *external,
                              const char *resource)
{
    PxSerializationRegistry *registry = PxSerialization::createSerializationRegistry(physics);
    if (!registry)
        return nullptr;
    PxCollection *collection = PxSerialization::createCollectionFromBinary(bytes, size, *registry, external, resource);
    // The serialization registry is needed only while reading, so it goes whether or not a
    // collection came out.
    registry->release();
    return collection;
}

SharedCollectionRegistry::SharedCollectionRegistry(Allocator &allocator, PxPhysics &physics)
    : m_allocator(&allocator), m_physics(&physics), m_collections(allocator), m_counts(allocator)
{}

SharedCollectionRegistry::~SharedCollectionRegistry()
{
    // Counts are ignored here: each collection is freed once, however many references remain.
    for (const auto &entry : m_collections)
        free_shared(entry.value);
}

void SharedCollectionRegistry::free_shared(const Shared &shared)
{
    // The order matters: the collection is what lists the objects, so they are released through it
    // first, and the buffer they were read from goes last.
    PxCollectionExt::releaseObjects(*shared.collection);
    shared.collection->release();
    m_allocator->deallocate(shared.buffer);
}

PxCollection *SharedCollectionRegistry::acquire(const u8 *data, u32 size, const SceneMaterialOverride *overrides,
                                                u32 override_count, const PhysicsProperties *properties,
                                                const char *resource)
{
    const u64 key = address_key(data);
    const u32 counted = m_counts.find(key);
    // On this path size, overrides and properties are not looked at; the first caller's values
    // stand.
    if (counted != m_counts.END && m_counts.entry(counted).value > 0) {
        ++m_counts.entry(counted).value;
        return m_collections.entry(m_collections.find(key)).value.collection;
    }
    void *buffer = copy_collection_bytes(*m_allocator, data, size);
    PxCollection *collection = read_collection(*m_physics, buffer, size, nullptr, resource);
    if (!collection) {
        m_allocator->deallocate(buffer);
        return nullptr;
    }
    for (u32 i = 0; i < override_count; ++i) {
        PxBase *found = collection->find(overrides[i].material_id);
        PxMaterial *material = found ? found->is<PxMaterial>() : nullptr;
        // An id that is missing or belongs to something other than a material is skipped, and the
        // remaining overrides still apply.
        if (!material)
            continue;
        const PhysicsMaterial &named =
            properties ? properties->material_template(overrides[i].material_name) : default_physics_material();
        material->setStaticFriction(named.static_friction);
        material->setDynamicFriction(named.dynamic_friction);
        material->setRestitution(named.restitution);
        material->setFrictionCombineMode(PxCombineMode::Enum(combine_mode(named.friction_combine_mode)));
        material->setRestitutionCombineMode(PxCombineMode::Enum(combine_mode(named.restitution_combine_mode)));
    }
    // Both maps are written only after the read has succeeded, so a refused blob leaves no entry
    // and the next acquire tries again.
    m_collections.get_or_insert(key) = {collection, buffer};
    m_counts.get_or_insert(key) = 1;
    return collection;
}

void SharedCollectionRegistry::release(const u8 *data)
{
    const u64 key = address_key(data);
    const u32 counted = m_counts.find(key);
    // Releasing an address that was never acquired, or is already fully released, does nothing.
    if (counted == m_counts.END || m_counts.entry(counted).value == 0)
        return;
    // After two acquires the count is 2: the first release lowers it to 1 and returns here, the
    // second reaches 0 and frees.
    if (--m_counts.entry(counted).value > 0)
        return;
    const u32 slot = m_collections.find(key);
    free_shared(m_collections.entry(slot).value);
    m_collections.remove(key);
    m_counts.remove(key);
}

u32 SharedCollectionRegistry::reference_count(const u8 *data) const
{
    const u32 counted = m_counts.find(address_key(data));
    return counted == m_counts.END ? 0 : m_counts.entry(counted).value;
}

} // namespace ironfern
