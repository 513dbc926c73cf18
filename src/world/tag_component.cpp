#include "world/tag_component.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ironfern {

namespace {

const char CATEGORY[] = "TagComponent";
// An arena that would grow past this could not be addressed by the u32 size and offsets.
constexpr u64 LARGEST_ARENA = u64(1) << 31;

u32 list_bytes(const i32 *list)
{
    return 4 + 4 * u32(list[0]);
}

// Below the doubling limit the arena doubles (the sizes small worlds have always seen); above, it grows by an eighth,
// in whole list units.
u64 next_arena_size(u64 size, u32 unit)
{
    if (size < TagComponent::ARENA_DOUBLING_LIMIT)
        return size * 2;
    return (size + size / 8 + unit - 1) / unit * unit;
}

// alive() without branches on the answer: lists of thousands of entities are tested in one pass.
struct LivenessTest {
    explicit LivenessTest(const EntityManager &manager)
        : generations(manager.generations()), known(manager.index_count())
    {}
    bool operator()(Entity entity) const
    {
        const u32 index = entity_index(entity);
        const bool known_index = index < known;
        const u8 generation = generations[known_index ? index : 0];
        return known_index & ((entity >> 30) == 0) & (generation == entity_generation(entity));
    }
    const u8 *generations;
    u32 known;
};

// Removes the dead entities of a list as a reading walk does: a dead one gives way to the last value and its position
// is looked at again, so the survivors stand in the order such a walk reports them. Most lists hold no dead entity:
// runs of them are tested whole and the walk starts at the first run with a dead one.
void prune_dead(i32 *list, const EntityManager &manager)
{
    const LivenessTest alive(manager);
    u32 *values = reinterpret_cast<u32 *>(list + 1);
    u32 count = u32(list[0]);
    constexpr u32 RUN = 64;
    u32 i = 0;
    for (; i < count; i += RUN) {
        const u32 end = count - i < RUN ? count : i + RUN;
        bool all_alive = true;
        for (u32 j = i; j < end; ++j)
            all_alive &= alive(values[j]);
        if (!all_alive)
            break;
    }
    while (i < count) {
        if (alive(values[i]))
            ++i;
        else
            values[i] = values[--count];
    }
    list[0] = i32(count);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// One side
// ---------------------------------------------------------------------------------------------------------------

template <class Policy, class Ref>
TagComponent::Side<Policy, Ref>::Side(ProxyAllocator &proxy, u32 list_unit, u32 size)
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

template <class Policy, class Ref> TagComponent::Side<Policy, Ref>::~Side()
{
    lists.release_region();
    allocator->deallocate(arena);
}

template <class Policy, class Ref> i32 *TagComponent::Side<Policy, Ref>::list(u32 key) const
{
    const u32 slot = map.find(key);
    return slot == map.END ? nullptr : at(map.value(slot).offset);
}

template <class Policy, class Ref> u32 TagComponent::Side<Policy, Ref>::block_size(u32 key) const
{
    i32 *l = list(key);
    return l ? u32(const_cast<BuddyAllocator &>(lists).allocated_size(l)) : 0;
}

template <class Policy, class Ref> void TagComponent::Side<Policy, Ref>::append(u32 key, u32 value)
{
    for (;;) {
        const u32 slot = map.find(key);
        i32 *l;
        if (slot == map.END) {
            // A whole unit, the smallest block: the list grows into it without asking its size.
            MemoryBlock block = lists.allocate(unit, 4);
            if (!block.pointer) {
                grow();
                continue;
            }
            l = static_cast<i32 *>(block.pointer);
            l[0] = 0;
            Ref &ref = map.get_or_insert(key);
            ref = Ref{};
            ref.offset = u32(reinterpret_cast<char *>(l) - arena);
        } else {
            l = at(map.value(slot).offset);
        }
        // A list that leaves room even in the smallest block cannot be full: its block need not be looked up.
        const u64 size = 4 * (u64(l[0]) + 2) <= unit ? unit : lists.allocated_size(l);
        if (u64(l[0]) == size / 4 - 1) {
            MemoryBlock block = lists.allocate(size * 2, 4);
            if (!block.pointer) {
                grow();
                continue;
            }
            std::memcpy(block.pointer, l, size);
            lists.deallocate(l);
            l = static_cast<i32 *>(block.pointer);
            map.get_or_insert(key).offset = u32(reinterpret_cast<char *>(l) - arena);
        }
        reinterpret_cast<u32 *>(l)[1 + l[0]] = value;
        ++l[0];
        return;
    }
}

template <class Policy, class Ref> bool TagComponent::Side<Policy, Ref>::remove_value(u32 key, u32 value)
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

template <class Policy, class Ref> void TagComponent::Side<Policy, Ref>::free_list(u32 key)
{
    i32 *l = list(key);
    if (!l)
        return;
    lists.deallocate(l);
    map.remove(key);
}

template <class Policy, class Ref> void TagComponent::Side<Policy, Ref>::grow()
{
    // The buddy allocator's node table and the rounding of lists to powers of two can keep every list from fitting
    // the grown arena: grow again until they do rather than lose one.
    u64 size = next_arena_size(arena_size, unit);
    while (!(size <= LARGEST_ARENA && compact_into(u32(size)))) {
        if (size >= LARGEST_ARENA)
            allocation_failed(*allocator, size, 4);
        size = next_arena_size(size, unit);
    }
}

template <class Policy, class Ref> bool TagComponent::Side<Policy, Ref>::compact_into(u32 size)
{
    MemoryBlock block = allocator->allocate(size, 4);
    if (!block.pointer)
        allocation_failed(*allocator, size, 4);
    // The new offsets wait in a table of their own until every list has found room, so that a list that does not
    // fit leaves the map and the old arena as they were.
    const u64 table_bytes = u64(map.size()) * 4 + 4;
    MemoryBlock table = allocator->allocate(table_bytes, 4);
    if (!table.pointer)
        allocation_failed(*allocator, table_bytes, 4);
    u32 *offsets = static_cast<u32 *>(table.pointer);
    char *fresh_arena = static_cast<char *>(block.pointer);
    BuddyAllocator fresh(unit, fresh_arena, size);
    u32 n = 0;
    for (auto &entry : map) {
        const i32 *l = at(entry.value.offset);
        const u32 bytes = list_bytes(l);
        // At least a unit, which a list fills without asking its block's size (see append).
        char *target = static_cast<char *>(fresh.allocate(bytes < unit ? unit : bytes, 4).pointer);
        if (!target) {
            fresh.release_region();
            allocator->deallocate(table.pointer);
            allocator->deallocate(block.pointer);
            return false;
        }
        std::memcpy(target, l, bytes);
        offsets[n++] = u32(target - fresh_arena);
    }
    n = 0;
    for (auto &entry : map)
        entry.value.offset = offsets[n++];
    allocator->deallocate(table.pointer);
    // The old arena is let go by its allocator before it is freed.
    lists.take_over(fresh);
    allocator->deallocate(arena);
    arena = fresh_arena;
    arena_size = size;
    return true;
}

template <class Policy, class Ref> u32 TagComponent::Side<Policy, Ref>::draw_used_slot()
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

template struct TagComponent::Side<U32KeyHash, TagComponent::TagListRef>;
template struct TagComponent::Side<U32PlainKeyHash, TagComponent::EntityListRef>;

// ---------------------------------------------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------------------------------------------

TagComponent::TagComponent(u32 arena_size)
    : m_type(IdString32("tag").id), m_allocator("tag", *default_allocator(), 1),
      m_tags(m_allocator, TAG_LIST_UNIT, arena_size < 2 * TAG_LIST_UNIT ? 2 * TAG_LIST_UNIT : arena_size),
      m_entities(m_allocator, ENTITY_LIST_UNIT, arena_size < 2 * TAG_LIST_UNIT ? 2 * TAG_LIST_UNIT : arena_size)
{}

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

void TagComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *, const void *data,
                         u32 data_size)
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
    // Handles are not tested when added, so a dead one may join a list known to hold only live entities.
    const EntityManager *manager = entity_manager();
    if (manager && !manager->alive(entity))
        m_tags.map.value(m_tags.map.find(tag)).checked_at = 0;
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
#if defined(__SSE2__)
    // A list of up to 15 tags and its count fill at most one smallest block, which is all readable: every word is
    // compared at once and the count's word and those past the tags are masked off, so no branch depends on where
    // the tag stands (a scan that stops at it mispredicts its exit about once a query).
    static_assert(ENTITY_LIST_UNIT == 64);
    if (u32(l[0]) <= 15) {
        const __m128i wanted = _mm_set1_epi32(i32(tag));
        const auto match = [l, wanted](u32 i) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(l + 4 * i)), wanted);
        };
        const __m128i low = _mm_packs_epi32(match(0), match(1));
        const __m128i high = _mm_packs_epi32(match(2), match(3));
        const u32 mask = u32(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        return ((mask >> 1) & ((u32(1) << l[0]) - 1)) != 0;
    }
#endif
    const u32 *tags = reinterpret_cast<const u32 *>(l + 1);
    for (i32 i = 0; i < l[0]; ++i)
        if (tags[i] == tag)
            return true;
    return false;
}

// Without an entity manager nothing can be told dead, so nothing is pruned.
i32 *TagComponent::live_entities(u32 tag)
{
    const u32 slot = m_tags.map.find(tag);
    if (slot == m_tags.map.END)
        return nullptr;
    TagListRef &ref = m_tags.map.value(slot);
    i32 *l = m_tags.at(ref.offset);
    const EntityManager *manager = entity_manager();
    if (manager && ref.checked_at != manager->death_count()) {
        prune_dead(l, *manager);
        ref.checked_at = manager->death_count();
    }
    return l;
}

u32 TagComponent::entities_with_tag(u32 tag, u32 *out_entities, u32 capacity)
{
    const i32 *l = live_entities(tag);
    if (!l)
        return 0;
    const u32 count = u32(l[0]);
    if (capacity && count)
        std::memcpy(out_entities, l + 1, u64(count < capacity ? count : capacity) * 4);
    return count;
}

void TagComponent::get_entities(u32 tag, Array<u32> &out_entities)
{
    const i32 *l = live_entities(tag);
    if (!l)
        return;
    const u32 *values = reinterpret_cast<const u32 *>(l + 1);
    const u32 count = u32(l[0]);
    const u32 first = out_entities.size();
    out_entities.resize(first + count);
    if (count)
        std::memcpy(out_entities.data() + first, values, u64(count) * 4);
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
    i32 *l = m_tags.at(m_tags.map.value(slot).offset);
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
