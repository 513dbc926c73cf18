// The process-wide EntityManager: hands out entity handles, answers whether a handle still names a live entity,
// records each entity's owner (a world, or null) and runs destroy callbacks that component managers attach to an
// entity. It owns its tables, on its locked "entity_manager" proxy; it owns neither owners nor managers.
// Main thread only: scripts, the spawner, worlds and the component managers' per-frame clean-up.
//
// Nothing is reported: handle 0, a stale handle, an index never handed out or a handle with bits 30-31 set is not
// alive and destroy ignores it. A freed index is reused only once more than 1,024 freed indices wait, so an old
// handle comes alive again only after 256 x 1,025 destroys. Running out of indices (4,194,303) is a fatal error.
//
//     create_entity_manager();  Entity e = entity_manager()->create(world);  ...  destroy_entity_manager();
#pragma once

#include "entity/entity.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"
#include "scene/index_ring.h"

namespace ironfern {

class ComponentManager;

// Called when an entity that a manager attached it to is destroyed, before the entity's handle goes stale.
using DestroyCallback = void (*)(ComponentManager *manager, Entity entity);

class EntityManager {
public:
    // A freed index is handed out again only when more than this many freed indices wait.
    static constexpr u32 REUSE_THRESHOLD = 1024;

    // max_index: the largest index handed out; smaller only in tests that reach the end of the index space.
    explicit EntityManager(Allocator &backing, u32 max_index = MAX_ENTITY_INDEX);
    ~EntityManager();
    EntityManager(const EntityManager &) = delete;
    EntityManager &operator=(const EntityManager &) = delete;

    // A new entity owned by owner (may be null).
    Entity create(void *owner);
    // Runs the entity's destroy callbacks (newest first), then makes every copy of the handle stale. A handle that
    // is not alive, or one whose destroy is already running further up the stack, is ignored.
    void destroy(Entity entity);

    bool alive(Entity entity) const
    {
        const u32 index = entity_index(entity);
        return (entity >> 30) == 0 && index < m_generation.size() && m_generation[index] == entity_generation(entity);
    }

    // Changes whenever a handle that was alive may have stopped being alive: at every destroy and when a manager is
    // made; never 0. An answer of alive() kept elsewhere stays true while this is unchanged.
    u64 death_count() const { return s_death_count; }

    // Owner queries scan every index, in ascending order. A null owner names no entity.
    void destroy_entities_of_owner(void *owner);
    // The n-th (from 0) entity of owner, or 0 when it has n or fewer.
    Entity entity_of_owner(void *owner, u32 n) const;
    // Appends the owner's entities to out (out is not cleared).
    void entities_of_owner(void *owner, Array<u32> &out) const;
    u32 entity_count_of_owner(void *owner) const;
    // The owner of a live entity; null for any other handle.
    void *owner(Entity entity) const { return alive(entity) ? m_owner[entity_index(entity)] : nullptr; }

    // Managers that attach destroy callbacks register for an id (1, 2, 3, ...; never reused) and unregister it when
    // they go; a callback whose manager has unregistered is skipped.
    u32 register_component_manager(ComponentManager *manager);
    void unregister_component_manager(u32 id);
    // Attaches callback(manager of id, entity) to a live entity; ignored for any other handle.
    void add_destroy_callback(Entity entity, u32 manager_id, DestroyCallback callback);

    // Indices ever created, the reserved index 0 included.
    u32 index_count() const { return m_generation.size(); }
    // The generation byte of an index below index_count(); what alive() compares against.
    const u8 *generations() const { return m_generation.data(); }
    u32 free_index_count() const { return m_free.count(); }
    // How many more entities create() can make before it runs out: fresh indices and freed ones together.
    u32 available_index_count() const
    {
        const u32 fresh = m_generation.size() <= m_max_index ? m_max_index + 1 - m_generation.size() : 0;
        return fresh + m_free.count();
    }
    // Callback nodes ever handed out (node 0 included), and those waiting on the pool's free list.
    u32 callback_node_count() const { return m_pool_count; }
    u32 free_callback_node_count() const;
    ProxyAllocator &allocator() { return m_allocator; }

private:
    void release_index(u32 index);
    void run_destroy_callbacks(Entity entity);
    bool is_being_destroyed(Entity entity) const;
    u32 take_callback_node();
    void set_callback_capacity(u32 capacity);

    ProxyAllocator m_allocator;
    Array<u8> m_generation;
    IndexRing m_free;
    Array<void *> m_owner;
    u32 m_next_manager_id = 1;
    HashMap<u32, ComponentManager *, U32PlainKeyHash> m_managers;
    HashMap<u32, u32, U32PlainKeyHash> m_callback_heads;
    // The destroy-callback pool: three parallel arrays in one block, node 0 reserved, 0 ends a list.
    u32 m_pool_count = 0;
    u32 m_pool_capacity = 0;
    u32 m_pool_free = 0;
    void *m_pool_block = nullptr;
    DestroyCallback *m_pool_callbacks = nullptr;
    u32 *m_pool_ids = nullptr;
    u32 *m_pool_next = nullptr;
    // Handles whose callbacks are running, innermost last.
    Array<Entity> m_destroying;
    u32 m_max_index;
    // Shared by every manager the process makes, so that a count seen under one manager never recurs under the next.
    static inline u64 s_death_count = 1;
};

// The one instance, null before create_entity_manager and after destroy_entity_manager; both run on the main
// thread during application start-up and shutdown. The manager comes from the default allocator.
EntityManager *entity_manager();
EntityManager *create_entity_manager();
void destroy_entity_manager();

} // namespace ironfern
