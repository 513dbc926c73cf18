/*
 * Keeps the objects in a dense slot array with two hash indices beside it, one keyed by address
 * and one by serial id. Lookups go through index_of_object or index_of_id and come back as a slot
 * number or kNoSlot. Adding an object or giving it a first id patches the indices in place, while
 * growth, removal and a changed id refill both from the slots. The two indices share one
 * allocation, so freeing, clearing and resizing treat them as a single block. releaseObjects works
 * on the slots directly, in passes, and ends with clear.
 */
#include "platform/physx/px_collection.h"

#include "platform/physx/px_actor.h"
#include "platform/physx/px_joint.h"
#include "platform/physx/px_report_internal.h"

#include <cstdint>

#include <cstring>
#include <new>

namespace ironfern {

namespace {

constexpr PxU32 kNoSlot = 0xffffffffu;

// MurmurHash3's 64-bit finaliser: addresses and ids both differ mostly in a few middle bits.
PxU64 mix_key(PxU64 k)
{
    // The indices use just the low bits of the result, so the shifts fold the high bits down.
    // Unmixed, aligned addresses would share their low zero bits and crowd into a few cells.
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    return k ^ (k >> 33);
}

PxU64 object_key(const PxBase &object)
{
    return PxU64(reinterpret_cast<std::uintptr_t>(&object));
}

} // namespace

PxCollection *PxCreateCollection()
{
    void *block = px_detail::allocate(sizeof(PxCollection), "PxCollection");
    if (!block) {
        PX_REPORT(PxErrorCode::eOUT_OF_MEMORY, "PxCreateCollection: no memory for the collection");
        return nullptr;
    }
    return new (block) PxCollection();
}

void PxCollection::release()
{
    // m_by_id points into the block of m_by_object, so it must not be freed on its own. The
    // collection was built by placement new, hence the destructor call by hand before its memory
    // goes back.
    px_detail::deallocate(m_slots);
    px_detail::deallocate(m_by_object);
    this->~PxCollection();
    px_detail::deallocate(this);
}

PxU32 PxCollection::index_of_object(const PxBase &object) const
{
    if (m_index_size == 0)
        return kNoSlot;
    const PxU64 key = object_key(object);
    // Linear probing from the hashed cell; the mask wraps, so in a 64-cell index cell 63 is
    // followed by cell 0. The loop ends because at least half the cells are empty.
    for (PxU32 cell = PxU32(mix_key(key)) & (m_index_size - 1);; cell = (cell + 1) & (m_index_size - 1)) {
        const PxU32 entry = m_by_object[cell];
        if (entry == 0)
            return kNoSlot;
        if (m_slots[entry - 1].object == &object)
            return entry - 1;
    }
}

PxU32 PxCollection::index_of_id(PxSerialObjectId id) const
{
    // Id 0 marks a slot without an id and is not entered in the index, so it is turned away before
    // probing.
    if (m_index_size == 0 || id == PX_SERIAL_OBJECT_ID_INVALID)
        return kNoSlot;
    for (PxU32 cell = PxU32(mix_key(id)) & (m_index_size - 1);; cell = (cell + 1) & (m_index_size - 1)) {
        const PxU32 entry = m_by_id[cell];
        if (entry == 0)
            return kNoSlot;
        if (m_slots[entry - 1].id == id)
            return entry - 1;
    }
}

void PxCollection::rebuild_indices()
{
    // One memset clears both indices, which lie back to back. Starting from empty matters: zeroing
    // a single cell could cut the probe run of another key that had collided with it.
    std::memset(m_by_object, 0, sizeof(PxU32) * 2 * m_index_size);
    const PxU32 mask = m_index_size - 1;
    for (PxU32 i = 0; i < m_count; ++i) {
        PxU32 cell = PxU32(mix_key(object_key(*m_slots[i].object))) & mask;
        while (m_by_object[cell])
            cell = (cell + 1) & mask;
        m_by_object[cell] = i + 1;
        if (m_slots[i].id == PX_SERIAL_OBJECT_ID_INVALID)
            continue;
        cell = PxU32(mix_key(m_slots[i].id)) & mask;
        while (m_by_id[cell])
            cell = (cell + 1) & mask;
        m_by_id[cell] = i + 1;
    }
}

bool PxCollection::reserve(PxU32 count)
{
    if (count <= m_capacity)
        return true;
    // Twice the objects rounded up to a power of two keeps both indices at most half full.
    PxU64 capacity = m_capacity ? PxU64(m_capacity) * 2 : 16;
    // The 17th object raises the capacity from 16 to 32 and each index to 64 cells. The doubling
    // is done in 64 bits, so it cannot wrap before the limit below is checked.
    while (capacity < count)
        capacity *= 2;
    if (capacity > (1u << 28))
        return false;
    const PxU32 index_size = PxU32(capacity * 2);
    Slot *slots = static_cast<Slot *>(px_detail::allocate(sizeof(Slot) * capacity, "PxCollection slots"));
    PxU32 *indices = static_cast<PxU32 *>(px_detail::allocate(sizeof(PxU32) * 2 * index_size, "PxCollection indices"));
    // The old arrays are still in place here, so a failed growth leaves the collection working
    // with what it already holds.
    if (!slots || !indices) {
        px_detail::deallocate(slots);
        px_detail::deallocate(indices);
        return false;
    }
    if (m_count)
        std::memcpy(slots, m_slots, sizeof(Slot) * m_count);
    px_detail::deallocate(m_slots);
    px_detail::deallocate(m_by_object);
    m_slots = slots;
    m_capacity = PxU32(capacity);
    m_by_object = indices;
    m_by_id = indices + index_size;
    m_index_size = index_size;
    // A key's cell depends on the index size, so the old cells cannot simply be copied over.
    rebuild_indices();
    return true;
}

void PxCollection::add(PxBase &object, PxSerialObjectId id)
{
    // An object already present goes straight to its id. If addId then refuses the id, a newly
    // added object still stays in the collection, without one.
    if (index_of_object(object) == kNoSlot) {
        if (!reserve(m_count + 1)) {
            PX_REPORT(PxErrorCode::eOUT_OF_MEMORY, "PxCollection::add: no memory for another object");
            return;
        }
        m_slots[m_count] = {&object, PX_SERIAL_OBJECT_ID_INVALID};
        // Hashed after reserve, which may have changed m_index_size. The ++m_count below yields
        // the stored value as well: the first object sits in slot 0 and writes 1.
        PxU32 cell = PxU32(mix_key(object_key(object))) & (m_index_size - 1);
        while (m_by_object[cell])
            cell = (cell + 1) & (m_index_size - 1);
        m_by_object[cell] = ++m_count;
    }
    if (id != PX_SERIAL_OBJECT_ID_INVALID)
        addId(object, id);
}

void PxCollection::remove(PxBase &object)
{
    const PxU32 slot = index_of_object(object);
    if (slot == kNoSlot)
        return;
    if (m_slots[slot].id != PX_SERIAL_OBJECT_ID_INVALID)
        --m_id_count;
    // The last object fills the gap, so its index cells name the wrong slot until the rebuild.
    // When the removed object is itself the last, it is copied onto itself and drops out with the
    // count.
    m_slots[slot] = m_slots[--m_count];
    rebuild_indices();
}

bool PxCollection::contains(const PxBase &object) const
{
    return index_of_object(object) != kNoSlot;
}

void PxCollection::addId(PxBase &object, PxSerialObjectId id)
{
    const PxU32 slot = index_of_object(object);
    if (slot == kNoSlot || id == PX_SERIAL_OBJECT_ID_INVALID) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxCollection::addId: the object is not in the collection or the "
                                                   "id is 0");
        return;
    }
    const PxU32 owner = index_of_id(id);
    if (owner == slot)
        return;
    if (owner != kNoSlot) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxCollection::addId: another object has this id");
        return;
    }
    // A first id needs one new cell. Replacing an id must also get rid of the old id's cell, so
    // that case rebuilds below and leaves m_id_count alone.
    if (m_slots[slot].id == PX_SERIAL_OBJECT_ID_INVALID) {
        ++m_id_count;
        m_slots[slot].id = id;
        PxU32 cell = PxU32(mix_key(id)) & (m_index_size - 1);
        while (m_by_id[cell])
            cell = (cell + 1) & (m_index_size - 1);
        m_by_id[cell] = slot + 1;
        return;
    }
    m_slots[slot].id = id;
    rebuild_indices();
}

void PxCollection::removeId(PxSerialObjectId id)
{
    const PxU32 slot = index_of_id(id);
    if (slot == kNoSlot)
        return;
    m_slots[slot].id = PX_SERIAL_OBJECT_ID_INVALID;
    --m_id_count;
    rebuild_indices();
}

PxBase *PxCollection::find(PxSerialObjectId id) const
{
    const PxU32 slot = index_of_id(id);
    return slot == kNoSlot ? nullptr : m_slots[slot].object;
}

PxSerialObjectId PxCollection::getId(const PxBase &object) const
{
    const PxU32 slot = index_of_object(object);
    // The invalid id answers both for an absent object and for one without an id; contains tells
    // them apart.
    return slot == kNoSlot ? PX_SERIAL_OBJECT_ID_INVALID : m_slots[slot].id;
}

void PxCollection::clear()
{
    m_count = 0;
    m_id_count = 0;
    // The arrays are kept for later adds; before the first add there is no block to clear.
    if (m_index_size)
        std::memset(m_by_object, 0, sizeof(PxU32) * 2 * m_index_size);
}

void PxCollectionExt::releaseObjects(PxCollection &collection, bool release_exclusive_shapes)
{
    // Released objects leave a null slot behind, so no later pass reads a freed object; removing them one by one
    // would rebuild the indices each time. Every shape is settled before any actor goes, since an actor releases
    // its own shapes.
    PxCollection::Slot *slots = collection.m_slots;
    const PxU32 count = collection.m_count;
    for (PxU32 i = 0; i < count; ++i) {
        const PxConcreteType::Enum type = slots[i].object->getConcreteType();
        if (type == PxConcreteType::eCONSTRAINT || px_detail::is_joint_type(type)) {
            slots[i].object->release();
            slots[i].object = nullptr;
        }
    }
    for (PxU32 i = 0; i < count; ++i) {
        PxShape *shape = slots[i].object ? slots[i].object->is<PxShape>() : nullptr;
        if (!shape)
            continue;
        PxRigidActor *actor = shape->getActor();
        slots[i].object = nullptr;
        // contains still works among null slots: the index cells are untouched and a null never
        // equals the address sought. Actors are still in their slots, since their pass comes next.
        if (release_exclusive_shapes && actor && !collection.contains(*actor))
            actor->detachShape(*shape);
    }
    for (PxU32 i = 0; i < count; ++i) {
        if (slots[i].object && slots[i].object->is<PxRigidActor>()) {
            slots[i].object->release();
            slots[i].object = nullptr;
        }
    }
    for (PxU32 i = 0; i < count; ++i)
        if (slots[i].object)
            slots[i].object->release();
    collection.clear();
}

} // namespace ironfern
