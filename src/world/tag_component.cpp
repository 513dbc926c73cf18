#include "world/tag_component.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern {

namespace {

const char CATEGORY[] = "TagComponent";
// Arenas double; one that would pass this cannot be addressed by the u32 size.
constexpr u64 LARGEST_ARENA = u64(1) << 31;

// Without an entity manager nothing can be told dead, so nothing is pruned.
bool live(const EntityManager *entities, Entity entity)
{
    return !entities || entities->alive(entity);
}

u32 list_bytes(const i32 *list)
{
    return 4 + 4 * u32(list[0]);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// One side
// ---------------------------------------------------------------------------------------------------------------

template <class Policy>
TagComponent::Side<Policy>::Side(ProxyAllocator &proxy, u32 list_unit, u32 size)
    : allocator(&proxy), map(proxy), unit(list_unit)
{
    MemoryBlock block = proxy.allocate(size, 4);
    if (!block.pointer)
        allocation_failed(proxy, size, 4);
    arena = static_cast<char *>(block.pointer);
    arena_size = size;
    BuddyAllocator fresh(unit, arena, size);
    lists.take_over(fresh);
}

template <class Policy> TagComponent::Side<Policy>::~Side()
{
    allocator->deallocate(arena);
}

template <class Policy> i32 *TagComponent::Side<Policy>::list(u32 key) const
{
    const u32 slot = map.find(key);
    return slot == map.END ? nullptr : map.value(slot);
}

template <class Policy> u32 TagComponent::Side<Policy>::block_size(u32 key) const
{
    i32 *l = list(key);
    return l ? u32(const_cast<BuddyAllocator &>(lists).allocated_size(l)) : 0;
}

template <class Policy> void TagComponent::Side<Policy>::append(u32 key, u32 value)
{
    for (;;) {
        const u32 slot = map.find(key);
        i32 *l;
        if (slot == map.END) {
            MemoryBlock block = lists.allocate(8, 4);
            if (!block.pointer) {
                grow();
                continue;
            }
            l = static_cast<i32 *>(block.pointer);
            l[0] = 0;
            map.get_or_insert(key) = l;
        } else {
            l = map.value(slot);
        }
        const u64 size = lists.allocated_size(l);
        if (u64(l[0]) == size / 4 - 1) {
            MemoryBlock block = lists.allocate(size * 2, 4);
            if (!block.pointer) {
                grow();
                continue;
            }
            std::memcpy(block.pointer, l, size);
            lists.deallocate(l);
            l = static_cast<i32 *>(block.pointer);
            map.get_or_insert(key) = l;
        }
        reinterpret_cast<u32 *>(l)[1 + l[0]] = value;
        ++l[0];
        return;
    }
}

template <class Policy> bool TagComponent::Side<Policy>::remove_value(u32 key, u32 value)
{
    i32 *l = list(key);
    if (!l)
        return false;
    u32 *values = reinterpret_cast<u32 *>(l + 1);
    for (i32 i = 0; i < l[0]; ++i) {
        if (values[i] == value) {
            values[i] = values[l[0] - 1];
            --l[0];
            return true;
        }
    }
    return false;
}

template <class Policy> void TagComponent::Side<Policy>::free_list(u32 key)
{
    i32 *l = list(key);
    if (!l)
        return;
    lists.deallocate(l);
    map.remove(key);
}

template <class Policy> void TagComponent::Side<Policy>::grow()
{
    // The buddy allocator's node table and the rounding of lists to powers of two can keep every list from fitting
    // the doubled arena: double again until they do rather than lose one.
    u64 size = u64(arena_size) * 2;
    while (!(size <= LARGEST_ARENA && compact_into(u32(size)))) {
        if (size >= LARGEST_ARENA)
            allocation_failed(*allocator, size, 4);
        size *= 2;
    }
}

template <class Policy> bool TagComponent::Side<Policy>::compact_into(u32 size)
{
    MemoryBlock block = allocator->allocate(size, 4);
    if (!block.pointer)
        allocation_failed(*allocator, size, 4);
    // A trial run first: a buddy allocator built over the same region serves the same requests at the same
    // places, so when the trial fits every list the real run does too, and a failure leaves the old lists in place.
    {
        BuddyAllocator trial(unit, block.pointer, size);
        for (auto &entry : map) {
            if (!trial.allocate(list_bytes(entry.value), 4).pointer) {
                allocator->deallocate(block.pointer);
                return false;
            }
        }
    }
    BuddyAllocator fresh(unit, block.pointer, size);
    for (auto &entry : map) {
        const u32 bytes = list_bytes(entry.value);
        void *target = fresh.allocate(bytes, 4).pointer;
        std::memcpy(target, entry.value, bytes);
        entry.value = static_cast<i32 *>(target);
    }
    allocator->deallocate(arena);
    arena = static_cast<char *>(block.pointer);
    arena_size = size;
    lists.take_over(fresh);
    return true;
}

template <class Policy> u32 TagComponent::Side<Policy>::draw_used_slot()
{
    if (u64(map.size()) * 8 < map.slot_count())
        map.rehash(map.size());
    const u32 slots = map.slot_count();
    for (;;) {
        const u32 slot = random_index(advance_global_random_state(), slots);
        if (map.slot_in_use(slot))
            return slot;
    }
}

template struct TagComponent::Side<U32KeyHash>;
template struct TagComponent::Side<U32PlainKeyHash>;

// ---------------------------------------------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------------------------------------------

TagComponent::TagComponent(u32 arena_size)
    : m_type(IdString32("tag").id), m_allocator("tag", *default_allocator(), 1),
      m_tags(m_allocator, TAG_LIST_UNIT, arena_size < 2 * TAG_LIST_UNIT ? 2 * TAG_LIST_UNIT : arena_size),
      m_entities(m_allocator, ENTITY_LIST_UNIT, arena_size < 2 * TAG_LIST_UNIT ? 2 * TAG_LIST_UNIT : arena_size)
{
}

TagComponent::~TagComponent() = default;

void TagComponent::set_property(u32 instance, u32 key, const PropertyValue &value)
{
    if (instance == 0 || value.type != PropertyType::Bool)
        return;
    if (value.bits)
        add_tag(instance, key);
    else
        remove_tag(instance, key);
}

PropertyValue TagComponent::get_property(u32 instance, u32 key, Allocator &)
{
    if (instance == 0)
        return PropertyValue::none();
    return PropertyValue::boolean(has_tag(instance, key));
}

void TagComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                         const void *data, u32 data_size)
{
    const char *bytes = static_cast<const char *>(data);
    // Every record is checked before any tag is added, so bad data adds nothing.
    u64 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        i32 n = -1;
        if (data_size - offset >= 4)
            std::memcpy(&n, bytes + offset, 4);
        if (n < 0 || (data_size - offset - 4) / 4 < u64(n)) {
            log_error(CATEGORY, format_message("Spawn data of \"tag\" holds %u bytes, too few for the tags of "
                                               "instance %u of %u",
                                               unsigned(data_size), unsigned(i), unsigned(count)));
            return;
        }
        offset += 4 + 4 * u64(n);
    }
    offset = 0;
    for (u32 i = 0; i < count; ++i) {
        i32 n;
        std::memcpy(&n, bytes + offset, 4);
        offset += 4;
        const Entity entity = entities[entity_indices[i]];
        for (i32 t = 0; t < n; ++t, offset += 4) {
            u32 tag;
            std::memcpy(&tag, bytes + offset, 4);
            add_tag(entity, tag);
        }
    }
}

void TagComponent::add_tag(Entity entity, u32 tag)
{
    if (has_tag(entity, tag))
        return;
    m_entities.append(entity, tag);
    m_tags.append(tag, entity);
}

void TagComponent::remove_tag(Entity entity, u32 tag)
{
    if (!m_entities.remove_value(entity, tag))
        return;
    m_tags.remove_value(tag, entity);
}

void TagComponent::remove_all_tags(Entity entity)
{
    const i32 *l = m_entities.list(entity);
    if (!l)
        return;
    const u32 *tags = reinterpret_cast<const u32 *>(l + 1);
    for (i32 i = 0; i < l[0]; ++i)
        m_tags.remove_value(tags[i], entity);
    m_entities.free_list(entity);
}

bool TagComponent::has_tag(Entity entity, u32 tag) const
{
    const i32 *l = m_entities.list(entity);
    if (!l)
        return false;
    const u32 *tags = reinterpret_cast<const u32 *>(l + 1);
    for (i32 i = 0; i < l[0]; ++i)
        if (tags[i] == tag)
            return true;
    return false;
}

u32 TagComponent::entities_with_tag(u32 tag, u32 *out_entities, u32 capacity)
{
    i32 *l = m_tags.list(tag);
    if (!l)
        return 0;
    const EntityManager *manager = entity_manager();
    u32 *values = reinterpret_cast<u32 *>(l + 1);
    u32 found = 0;
    for (i32 i = 0; i < l[0];) {
        if (live(manager, values[i])) {
            if (found < capacity)
                out_entities[found] = values[i];
            ++found;
            ++i;
        } else {
            values[i] = values[--l[0]];
        }
    }
    return found;
}

void TagComponent::get_entities(u32 tag, Array<u32> &out_entities)
{
    i32 *l = m_tags.list(tag);
    if (!l)
        return;
    const EntityManager *manager = entity_manager();
    u32 *values = reinterpret_cast<u32 *>(l + 1);
    for (i32 i = 0; i < l[0];) {
        if (live(manager, values[i])) {
            out_entities.push_back(values[i]);
            ++i;
        } else {
            values[i] = values[--l[0]];
        }
    }
}

void TagComponent::tags_of_entity(Entity entity, Array<u32> &out_tags) const
{
    const i32 *l = m_entities.list(entity);
    if (!l)
        return;
    const u32 *tags = reinterpret_cast<const u32 *>(l + 1);
    for (i32 i = 0; i < l[0]; ++i)
        out_tags.push_back(tags[i]);
}

bool TagComponent::has_tags(Entity entity) const
{
    const i32 *l = m_entities.list(entity);
    return l && l[0] > 0;
}

void TagComponent::gc_step()
{
    const EntityManager *manager = entity_manager();
    if (!manager)
        return;
    while (!m_entities.map.empty()) {
        const u32 slot = m_entities.draw_used_slot();
        const Entity entity = m_entities.map.entry(slot).key;
        if (manager->alive(entity))
            break;
        m_entities.free_list(entity);
    }
    if (m_tags.map.empty())
        return;
    const u32 slot = m_tags.draw_used_slot();
    const u32 tag = m_tags.map.entry(slot).key;
    i32 *l = m_tags.map.value(slot);
    u32 *values = reinterpret_cast<u32 *>(l + 1);
    while (l[0] > 0) {
        const u32 position = random_index(advance_global_random_state(), u32(l[0]));
        if (manager->alive(values[position]))
            break;
        values[position] = values[--l[0]];
    }
    if (l[0] == 0)
        m_tags.free_list(tag);
}

TagComponent *create_tag_component(Allocator &allocator)
{
    return allocator.make_new<TagComponent>();
}

void destroy_tag_component(Allocator &allocator, TagComponent *component)
{
    allocator.make_delete(component);
}

} // namespace ironfern
