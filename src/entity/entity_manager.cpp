#include "entity/entity_manager.h"

#include "entity/component_manager.h"
#include "foundation/assert.h"
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern {

namespace {
EntityManager *g_entity_manager = nullptr;
constexpr u32 INITIAL_INDEX_CAPACITY = 2048;
constexpr u32 INITIAL_CALLBACK_NODES = 256;
} // namespace

EntityManager::EntityManager(Allocator &backing, u32 max_index)
    : m_allocator("entity_manager", backing, 1), m_generation(m_allocator), m_free(m_allocator), m_owner(m_allocator),
      m_managers(m_allocator), m_callback_heads(m_allocator), m_destroying(m_allocator),
      m_max_index(max_index < MAX_ENTITY_INDEX ? max_index : MAX_ENTITY_INDEX)
{
    m_generation.set_capacity(INITIAL_INDEX_CAPACITY);
    m_owner.set_capacity(INITIAL_INDEX_CAPACITY);
    m_free.reserve_storage(INITIAL_INDEX_CAPACITY);
    // Index 0 carries generation 255 so that handle 0 is never alive.
    m_generation.push_back(255);
    m_owner.push_back(nullptr);
    set_callback_capacity(INITIAL_CALLBACK_NODES);
    m_pool_count = 1;
    // Handles kept from an earlier manager mean nothing to this one.
    ++s_death_count;
    note_component_layout_change();
}

EntityManager::~EntityManager()
{
    m_allocator.deallocate(m_pool_block);
}

Entity EntityManager::create(void *owner)
{
    u32 index;
    const bool fresh_allowed = m_generation.size() <= m_max_index;
    if (m_free.count() <= REUSE_THRESHOLD && fresh_allowed) {
        index = m_generation.size();
        m_generation.push_back(0);
        m_owner.push_back(nullptr);
    } else if (!m_free.empty()) {
        // At the end of the index space a waiting index is better than none, even below the threshold.
        index = m_free.pop();
    } else {
        // One more index would carry into the generation bits and make old handles of other entities alive.
        fatal_error(format_message("EntityManager: out of entity indices, all %u are in use", unsigned(m_max_index)));
    }
    m_owner[index] = owner;
    return make_entity(index, m_generation[index]);
}

bool EntityManager::is_being_destroyed(Entity entity) const
{
    for (Entity e : m_destroying)
        if (e == entity)
            return true;
    return false;
}

void EntityManager::destroy(Entity entity)
{
    if (!alive(entity) || is_being_destroyed(entity))
        return;
    if (m_callback_heads.has(entity))
        run_destroy_callbacks(entity);
    release_index(entity_index(entity));
}

void EntityManager::release_index(u32 index)
{
    m_generation[index] = u8(m_generation[index] + 1);
    ++s_death_count;
    note_component_layout_change();
    m_owner[index] = nullptr;
    m_free.push(index);
}

void EntityManager::run_destroy_callbacks(Entity entity)
{
    m_destroying.push_back(entity);
    // A callback may attach further callbacks to this entity (an instance made while it dies); those run as well,
    // so nothing stays attached to a handle that is about to go stale.
    for (;;) {
        const u32 slot = m_callback_heads.find(entity);
        if (slot == m_callback_heads.END)
            break;
        u32 node = m_callback_heads.value(slot);
        m_callback_heads.remove(entity);
        // Callbacks may create entities, register managers or attach callbacks, which moves the tables and the
        // pool: everything is read again by number after each call.
        while (node != 0) {
            const u32 id = m_pool_ids[node];
            const DestroyCallback callback = m_pool_callbacks[node];
            const u32 manager_slot = m_managers.find(id);
            if (manager_slot != m_managers.END && callback)
                callback(m_managers.value(manager_slot), entity);
            const u32 next = m_pool_next[node];
            m_pool_ids[node] = 0;
            m_pool_callbacks[node] = nullptr;
            m_pool_next[node] = m_pool_free;
            m_pool_free = node;
            node = next;
        }
    }
    m_destroying.pop_back();
}

void EntityManager::destroy_entities_of_owner(void *owner)
{
    if (!owner)
        return;
    // The size is read on every round: callbacks may create entities of the same owner, which go too.
    for (u32 index = 1; index < m_generation.size(); ++index)
        if (m_owner[index] == owner)
            destroy(make_entity(index, m_generation[index]));
}

Entity EntityManager::entity_of_owner(void *owner, u32 n) const
{
    if (!owner)
        return NO_ENTITY;
    for (u32 index = 1; index < m_owner.size(); ++index)
        if (m_owner[index] == owner && n-- == 0)
            return make_entity(index, m_generation[index]);
    return NO_ENTITY;
}

void EntityManager::entities_of_owner(void *owner, Array<u32> &out) const
{
    if (!owner)
        return;
    for (u32 index = 1; index < m_owner.size(); ++index)
        if (m_owner[index] == owner)
            out.push_back(make_entity(index, m_generation[index]));
}

u32 EntityManager::entity_count_of_owner(void *owner) const
{
    if (!owner)
        return 0;
    u32 count = 0;
    for (u32 index = 1; index < m_owner.size(); ++index)
        count += m_owner[index] == owner;
    return count;
}

u32 EntityManager::register_component_manager(ComponentManager *manager)
{
    const u32 id = m_next_manager_id++;
    m_managers.get_or_insert(id) = manager;
    return id;
}

void EntityManager::unregister_component_manager(u32 id)
{
    m_managers.remove(id);
}

void EntityManager::add_destroy_callback(Entity entity, u32 manager_id, DestroyCallback callback)
{
    // A callback on a stale handle would never run and would be found again once the index comes round.
    if (!alive(entity))
        return;
    const u32 node = take_callback_node();
    u32 &head = m_callback_heads.get_or_insert(entity);
    m_pool_ids[node] = manager_id;
    m_pool_callbacks[node] = callback;
    m_pool_next[node] = head;
    head = node;
}

u32 EntityManager::take_callback_node()
{
    if (m_pool_free != 0) {
        const u32 node = m_pool_free;
        m_pool_free = m_pool_next[node];
        return node;
    }
    if (m_pool_count >= m_pool_capacity)
        set_callback_capacity(m_pool_capacity * 2);
    return m_pool_count++;
}

u32 EntityManager::free_callback_node_count() const
{
    u32 count = 0;
    for (u32 node = m_pool_free; node != 0; node = m_pool_next[node])
        ++count;
    return count;
}

void EntityManager::set_callback_capacity(u32 capacity)
{
    // Callback pointers first, for their alignment; then ids, then next links: 16 bytes per node.
    const u64 bytes = u64(capacity) * 16;
    MemoryBlock block = m_allocator.allocate(bytes, 8);
    if (!block.pointer)
        allocation_failed(m_allocator, bytes, 8);
    auto *callbacks = static_cast<DestroyCallback *>(block.pointer);
    auto *ids = reinterpret_cast<u32 *>(callbacks + capacity);
    u32 *next = ids + capacity;
    std::memset(block.pointer, 0, bytes);
    if (m_pool_block) {
        std::memcpy(callbacks, m_pool_callbacks, u64(m_pool_capacity) * sizeof(DestroyCallback));
        std::memcpy(ids, m_pool_ids, u64(m_pool_capacity) * sizeof(u32));
        std::memcpy(next, m_pool_next, u64(m_pool_capacity) * sizeof(u32));
        m_allocator.deallocate(m_pool_block);
    }
    m_pool_block = block.pointer;
    m_pool_callbacks = callbacks;
    m_pool_ids = ids;
    m_pool_next = next;
    m_pool_capacity = capacity;
}

EntityManager *entity_manager()
{
    return g_entity_manager;
}

EntityManager *create_entity_manager()
{
    IRONFERN_ASSERT(!g_entity_manager, "EntityManager", "the entity manager is created twice");
    if (!g_entity_manager) {
        Allocator *allocator = default_allocator();
        g_entity_manager = allocator->make_new<EntityManager>(*allocator);
    }
    return g_entity_manager;
}

void destroy_entity_manager()
{
    if (g_entity_manager)
        default_allocator()->make_delete(g_entity_manager);
    g_entity_manager = nullptr;
}

} // namespace ironfern
