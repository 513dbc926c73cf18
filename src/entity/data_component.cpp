/*
 * Stores one property block per instance and files instances under tags. A slot of m_blocks either
 * owns a block from m_allocator or is null, and destroying, moving or respawning an instance keeps
 * that single ownership. set_property makes the block on first use and replaces it with a larger
 * one when it is full, while spawn copies ready blocks out of resource data. Tags are keyed by
 * entity and id, not by instance number, so compaction need not touch them. Tag lists can still
 * name dead entities between updates, which is why instances_with_tag tests them.
 */
#include "entity/data_component.h"

#include "entity/entity_manager.h"
#include "entity/property_block.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern {

DataComponent::DataComponent(Allocator &backing, Allocator &tag_allocator)
    : MultiInstanceComponentManager("data", backing), m_tags(tag_allocator)
{
    set_capacity(INITIAL_CAPACITY);
}

DataComponent::~DataComponent()
{
    // Free slots are walked too; they hold null because release_instance_data cleared them. The
    // array itself goes later, in the base destructor.
    for (u32 i = 0; i < m_size; ++i)
        m_allocator.deallocate(m_blocks[i]);
}

// Needs m_entity and m_id still set, as the tags are found by that pair. Nulling the slot lets
// spawn refill the instance and keeps the destructor from freeing the block twice.
void DataComponent::release_instance_data(u32 instance)
{
    m_tags.remove(m_entity[instance], m_id[instance]);
    m_allocator.deallocate(m_blocks[instance]);
    m_blocks[instance] = nullptr;
}

void DataComponent::on_destroy(u32 instance)
{
    release_instance_data(instance);
}

void DataComponent::move_instance_data(u32 to, u32 from)
{
    m_blocks[to] = m_blocks[from];
    // Only one slot may own the block; when to equals from, clearing would lose it.
    if (to != from)
        m_blocks[from] = nullptr;
}

void DataComponent::relocate_instance_data(void *area, u32, u32 count)
{
    void **blocks = static_cast<void **>(area);
    // Only pointers are copied, so the property blocks keep their addresses. m_blocks starts out
    // null, which memcpy must not be given even for zero bytes.
    if (count)
        std::memcpy(blocks, m_blocks, u64(count) * sizeof(void *));
    m_blocks = blocks;
}

void DataComponent::set_property(u32 instance, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(instance))
        return;
    void *block = m_blocks[instance];
    if (!block) {
        // Deleting a key from an instance without a block changes nothing, so no block is made.
        if (value.type == PropertyType::None)
            return;
        MemoryBlock fresh = m_allocator.allocate(FIRST_BLOCK_SIZE, 4);
        if (!fresh.pointer)
            allocation_failed(m_allocator, FIRST_BLOCK_SIZE, 4);
        init_property_block(fresh.pointer, FIRST_BLOCK_SIZE);
        block = m_blocks[instance] = fresh.pointer;
    }
    for (;;) {
        const PropertySetResult result = set_property_value(block, key, value);
        if (result == PropertySetResult::Stored)
            return;
        const u32 size = property_block_size(block);
        if (result == PropertySetResult::TooLarge || size >= MAX_PROPERTY_BLOCK_SIZE) {
            log_error("DataComponent",
                      format_message("Property %08x of instance %u does not fit in %u bytes: dropped", unsigned(key),
                                     unsigned(instance), unsigned(MAX_PROPERTY_BLOCK_SIZE)));
            return;
        }
        // Twice the size, but never past the largest block 16-bit offsets can address.
        const u32 grown = size * 2 < MAX_PROPERTY_BLOCK_SIZE ? size * 2 : MAX_PROPERTY_BLOCK_SIZE;
        MemoryBlock bigger = m_allocator.allocate(grown, 4);
        if (!bigger.pointer)
            allocation_failed(m_allocator, grown, 4);
        // The value may point into the old block: it is set into the new one before the old one goes.
        rebuild_property_block(bigger.pointer, grown, block);
        const PropertySetResult retried = set_property_value(bigger.pointer, key, value);
        m_allocator.deallocate(block);
        block = m_blocks[instance] = bigger.pointer;
        if (retried == PropertySetResult::Stored)
            return;
    }
}

PropertyValue DataComponent::get_property(u32 instance, u32 key, Allocator &)
{
    if (!instance_in_use(instance) || !m_blocks[instance])
        return PropertyValue::none();
    return get_property_value(m_blocks[instance], key);
}

void DataComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids,
                          const void *data, u32 data_size)
{
    const u8 *at = static_cast<const u8 *>(data);
    u32 left = data_size;
    for (u32 i = 0; i < count; ++i) {
        u32 tag_count = 0;
        if (left >= 4)
            std::memcpy(&tag_count, at, 4);
        // Computed in 64 bits because a damaged count could wrap: 0xFFFFFFFF tags give 0x400000000
        // bytes, whose low 32 bits are 0 and would pass the size test. With two tags it is 12, so
        // the block starts 12 bytes in.
        const u64 tag_bytes = 4 + u64(tag_count) * 4;
        if (left < 4 || tag_bytes > left || !validate_property_block(at + tag_bytes, u32(left - tag_bytes))) {
            log_error("DataComponent", format_message("Spawn data of \"data\" is damaged at instance %u of %u",
                                                      unsigned(i), unsigned(count)));
            // Entries before the damaged one stay spawned. Later ones cannot be located, as each
            // record's length comes from its own contents.
            return;
        }
        const u8 *block = at + tag_bytes;
        u32 size;
        std::memcpy(&size, block, 4);
        const Entity e = entities[entity_indices[i]];
        // A second spawn of the same (entity, id) replaces its data rather than leaking it.
        const u32 existing = lookup(e, ids[i]);
        if (existing)
            release_instance_data(existing);
        const u32 instance = MultiInstanceComponentManager::create(e, ids[i]);
        if (tag_count) {
            // The tags may sit unaligned in the resource, and may repeat: the pair is filed once per tag.
            Array<u32> tags(m_allocator);
            tags.resize(tag_count);
            std::memcpy(tags.data(), at + 4, u64(tag_count) * 4);
            m_tags.add_new(e, ids[i], tags.data(), tag_count);
        }
        MemoryBlock copy = m_allocator.allocate(size, 4);
        if (!copy.pointer)
            allocation_failed(m_allocator, size, 4);
        std::memcpy(copy.pointer, block, size);
        m_blocks[instance] = copy.pointer;
        at += tag_bytes + size;
        left -= u32(tag_bytes + size);
    }
}

void DataComponent::update()
{
    // Dead entities' instances go whole, so no slot lingers for a reborn handle to find.
    collect_dead_instances();
    gc_step();
    if (const EntityManager *entities = entity_manager())
        m_tags.collect_dead(*entities);
}

void DataComponent::instances_with_tag(u32 tag, Array<EntityValuePair> &out) const
{
    out.clear();
    m_tags.gather(tag, out);
    const EntityManager *entities = entity_manager();
    Entity previous = NO_ENTITY;
    bool previous_alive = false;
    for (u32 i = 0; i < out.size();) {
        const Entity e = out[i].entity;
        // Neighbouring pairs of one entity share a single alive query. Without an EntityManager no
        // entity counts as alive here and the result is empty.
        if (e != previous || i == 0) {
            previous = e;
            previous_alive = entities && entities->alive(e);
        }
        if (previous_alive) {
            ++i;
            continue;
        }
        // The last pair fills the gap and i stays, so that pair is tested next: A, dead B, C
        // becomes A, C with C checked at index 1.
        out[i] = out.back();
        out.pop_back();
    }
}

void DataComponent::add_instance_to_tags(u32 instance, const u32 *tags, u32 count)
{
    if (instance_in_use(instance))
        m_tags.add(m_entity[instance], m_id[instance], tags, count);
}

DataComponent *create_data_component(Allocator &allocator)
{
    MemoryBlock block = allocator.allocate(sizeof(DataComponent), alignof(DataComponent));
    if (!block.pointer)
        return nullptr;
    Allocator &backing = *default_allocator();
    // Only the object itself comes from allocator, so destroy_data_component must be given the
    // same one.
    return new (block.pointer) DataComponent(backing, backing);
}

void destroy_data_component(Allocator &allocator, DataComponent *component)
{
    allocator.make_delete(component);
}

} // namespace ironfern
