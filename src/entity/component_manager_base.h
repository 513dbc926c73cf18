// What the two storage bases (single- and multi-instance) share: the component's locked proxy allocator (named
// after the component, over the default allocator), the map from entity to its (newest) instance, and one block of
// per-instance arrays that starts with the entity array (0 marks a free instance) and ends with the derived
// component's own arrays. Instance 0 is reserved once a block exists; destroying an instance only frees its slot,
// and gc_step later fills holes by moving the last instance down. Main thread only; nothing is reported.
//
// The random clean-up steps draw their start from the process-wide random state: collect_dead_instances destroys
// a run of instances whose entities the EntityManager reports dead, gc_step compacts a run of free instances.
#pragma once

#include "entity/component_manager.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class ComponentManagerBase : public ComponentManager {
public:
    static constexpr u32 INITIAL_CAPACITY = 256;

    u32 first_instance(Entity entity) const override { return instance_of(entity); }
    bool counts_layout_changes() const override { return true; }
    // first_instance without the virtual call, for passes that look up one entity after another.
    u32 instance_of(Entity entity) const
    {
        const u32 slot = m_map.find(entity);
        return slot == m_map.END ? 0 : m_map.value(slot);
    }
    void on_entities_spawned(const Entity *, u32, const u32 *) override {}
    void on_spawn_complete(const Entity *, u32) override {}

    // Destroys, from a random instance on, the instances in use whose entity is no longer alive, up to the first
    // free or live one. Without an EntityManager every entity counts as alive.
    void collect_dead_instances();
    // Fills, from a random instance on, a run of free instances with the last instances.
    virtual void gc_step() = 0;

    // True for an instance that was handed out and not destroyed since: 0 < instance < size, entity slot set.
    bool instance_in_use(u32 instance) const
    {
        return instance != 0 && instance < m_size && m_entity[instance] != NO_ENTITY;
    }
    // Instance slots in use, free holes and the reserved instance 0 included.
    u32 size() const { return m_size; }
    u32 capacity() const { return m_capacity; }
    const Entity *instance_entities() const { return m_entity; }
    u32 script_tag() const { return m_tag; }
    ProxyAllocator &allocator() { return m_allocator; }

protected:
    ComponentManagerBase(const char *name, Allocator &backing);
    ~ComponentManagerBase() override;

    // A random start index in [0, size); 0 ends a step at once.
    u32 random_instance() const;
    // A zero-filled block for n instances of bytes_per_instance each (the base arrays and the derived data).
    void *allocate_block(u32 n, u32 bytes_per_instance);
    // The capacity to grow to when the block is full.
    u32 grown_capacity() const;

    u32 m_tag = COMPONENT_SCRIPT_TAG;
    ProxyAllocator m_allocator;
    // Entity -> its instance (the newest one for multi-instance managers). Entity handles are spread enough to be
    // used as their own hash.
    HashMap<u32, u32, U32PlainKeyHash> m_map;
    u32 m_size = 0;
    u32 m_capacity = 0;
    void *m_block = nullptr;
    Entity *m_entity = nullptr;
};

} // namespace ironfern
