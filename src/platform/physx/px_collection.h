// A collection of layer objects, each with an optional serial id (non-zero, unique within the collection), as the
// serialized-collection reader makes them and the engine looks them up: find(id) by the ids the data names. A
// collection does not own its objects: releasing it leaves them alive (PxCollectionExt::releaseObjects releases
// them). Its memory comes from the foundation's allocator (the heap without a foundation), so the foundation that
// lives at PxCreateCollection must live until release. Main thread.
//   PxCollection *c = PxCreateCollection();
//   c->add(*material, 7);
//   PxMaterial *m = c->find(7)->is<PxMaterial>();
//   PxCollectionExt::releaseObjects(*c);
//   c->release();
#pragma once

#include "platform/physx/px_base.h"

namespace ironfern {

using PxSerialObjectId = PxU64;
constexpr PxSerialObjectId PX_SERIAL_OBJECT_ID_INVALID = 0;

class PxCollection {
public:
    // Adds object (nothing when it is already in); a non-zero id is given to it as by addId.
    void add(PxBase &object, PxSerialObjectId id = PX_SERIAL_OBJECT_ID_INVALID);
    void remove(PxBase &object);
    bool contains(const PxBase &object) const;
    // Names an object of the collection. Refused with eINVALID_PARAMETER when the object is not in the collection,
    // the id is 0 or another object has it; an object's earlier id is replaced.
    void addId(PxBase &object, PxSerialObjectId id);
    void removeId(PxSerialObjectId id);

    PxU32 getNbObjects() const { return m_count; }
    // Objects in the order they were added (a removal moves the last one into the gap).
    PxBase &getObject(PxU32 index) const { return *m_slots[index].object; }
    // The object with that id, or null.
    PxBase *find(PxSerialObjectId id) const;
    // The object's id, or PX_SERIAL_OBJECT_ID_INVALID.
    PxSerialObjectId getId(const PxBase &object) const;
    PxU32 getNbIds() const { return m_id_count; }

    // Frees the collection, not its objects.
    void release();

private:
    friend PxCollection *PxCreateCollection();
    friend class PxCollectionExt;
    PxCollection() = default;
    ~PxCollection() = default;
    PxCollection(const PxCollection &) = delete;
    PxCollection &operator=(const PxCollection &) = delete;

    struct Slot {
        PxBase *object;
        PxSerialObjectId id;
    };
    // Open-addressed indices (linear probing, power-of-two sizes, at most half full) holding slot number + 1, 0 for
    // an empty cell: one by object address, one by id. Rebuilt on growth and removal.
    PxU32 index_of_object(const PxBase &object) const;
    PxU32 index_of_id(PxSerialObjectId id) const;
    bool reserve(PxU32 count);
    void rebuild_indices();
    // Forgets every object.
    void clear();

    Slot *m_slots = nullptr;
    PxU32 m_count = 0;
    PxU32 m_capacity = 0;
    PxU32 m_id_count = 0;
    PxU32 *m_by_object = nullptr;
    PxU32 *m_by_id = nullptr;
    PxU32 m_index_size = 0;
};

// An empty collection, or null (reported) without memory.
PxCollection *PxCreateCollection();

class PxCollectionExt {
public:
    // Releases every object of the collection, leaving it empty: constraints first, then actors (with their shapes),
    // then materials and meshes, so nothing is released while an object released later still refers to it. A shape
    // whose actor is not in the collection is detached from its actor when release_exclusive_shapes, else kept.
    static void releaseObjects(PxCollection &collection, bool release_exclusive_shapes = true);
};

} // namespace ironfern
