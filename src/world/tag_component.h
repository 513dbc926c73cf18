// The "tag" component manager of a world: any number of 32-bit tags (as a rule the IdString32 of a word) per entity,
// answered in both directions. Each side keeps one list per key (an i32 count, then u32 values) in a buddy-allocated
// arena of its own; an arena that cannot serve an append grows (doubling while small, by an eighth once large) and
// compacts every list into the new one. The world owns the store (its allocator holds the object, the store's "tag"
// proxy holds the arenas and maps). Main thread only. Nothing is reported: absent entities and tags answer false, 0
// or nothing, and dead entities are pruned lazily by the entity queries and by gc_step; a tag's list that has been
// checked since the last entity died is reported without testing each entity again. Spawn data too short for its
// records is refused whole with an error naming the component.
#pragma once

#include "entity/component_manager.h"
#include "foundation/array.h"
#include "foundation/buddy_allocator.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

// What plug-ins and scripts hold: the component-manager operations followed by the store's own.
class TagComponentInterface : public ComponentManager {
public:
    virtual void add_tag(Entity entity, u32 tag) = 0;
    virtual void remove_tag(Entity entity, u32 tag) = 0;
    virtual void remove_all_tags(Entity entity) = 0;
    virtual bool has_tag(Entity entity, u32 tag) const = 0;
    // Writes at most capacity live entities carrying the tag and answers how many live ones carry it.
    virtual u32 entities_with_tag(u32 tag, u32 *out_entities, u32 capacity) = 0;
    virtual void get_entities(u32 tag, Array<u32> &out_entities) = 0;
    virtual void tags_of_entity(Entity entity, Array<u32> &out_tags) const = 0;
    virtual bool has_tags(Entity entity) const = 0;
    virtual void gc_step() = 0;
};

class TagComponent final : public TagComponentInterface {
public:
    static constexpr u32 INITIAL_ARENA_SIZE = 8192;
    static constexpr u32 TAG_LIST_UNIT = 128;
    static constexpr u32 ENTITY_LIST_UNIT = 64;

    // arena_size: both arenas' first size, raised to two tag-list units (256) when smaller; tests pass small ones.
    explicit TagComponent(u32 arena_size = INITIAL_ARENA_SIZE);
    ~TagComponent() override;
    TagComponent(const TagComponent &) = delete;
    TagComponent &operator=(const TagComponent &) = delete;

    u32 component_type() const override { return m_type; }
    u32 create(Entity entity, u32) override { return entity; }
    void destroy_all(Entity entity) override { remove_all_tags(entity); }
    void destroy(u32 instance) override { remove_all_tags(instance); }
    // A boolean adds (true) or removes (false) the tag key; anything else, or instance 0, is ignored.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    InstanceOwner instance_owner(u32 instance) const override { return {instance, instance}; }
    u32 lookup(Entity entity, u32) const override { return entity; }
    u32 first_instance(Entity entity) const override { return entity; }
    u32 next_instance(u32) const override { return 0; }
    // data: per instance an i32 n, then n u32 tag ids.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;
    void on_entities_spawned(const Entity *, u32, const u32 *) override {}
    void on_spawn_complete(const Entity *, u32) override {}

    void add_tag(Entity entity, u32 tag) override;
    void remove_tag(Entity entity, u32 tag) override;
    void remove_all_tags(Entity entity) override;
    bool has_tag(Entity entity, u32 tag) const override;
    u32 entities_with_tag(u32 tag, u32 *out_entities, u32 capacity) override;
    void get_entities(u32 tag, Array<u32> &out_entities) override;
    void tags_of_entity(Entity entity, Array<u32> &out_tags) const override;
    bool has_tags(Entity entity) const override;
    void gc_step() override;

    // For tests and tools: the arenas' sizes, a list's block size (0 when the key has no list), the map sizes.
    u32 tag_arena_size() const { return m_tags.arena_size; }
    u32 entity_arena_size() const { return m_entities.arena_size; }
    u32 tag_list_block_size(u32 tag) const { return m_tags.block_size(tag); }
    u32 entity_list_block_size(Entity entity) const { return m_entities.block_size(entity); }
    u32 tag_count() const { return m_tags.map.size(); }
    u32 entity_count() const { return m_entities.map.size(); }
    ProxyAllocator &allocator() { return m_allocator; }

    // Arenas double until they reach this size and grow by an eighth from there: doubling a large arena would leave
    // up to half of it idle, while growing a small one by eighths would copy its lists too often.
    static constexpr u32 ARENA_DOUBLING_LIMIT = 4u << 20;

    // What an entity's map entry holds: where its list starts in the entity arena. An offset rather than a pointer
    // halves the entries, and there is one entry per tagged entity.
    struct EntityListRef {
        u32 offset;
    };
    // A tag's entry also keeps the entity manager's death count at which every entity in the list was last seen
    // alive (0: not known), so that queries between two deaths copy the list instead of testing each entity.
    struct TagListRef {
        u32 offset;
        u64 checked_at;
    };

    // One side: a map from key to list and the arena the lists live in.
    template <class Policy, class Ref> struct Side {
        Side(ProxyAllocator &allocator, u32 unit, u32 arena_size);
        ~Side();
        i32 *at(u32 offset) const { return reinterpret_cast<i32 *>(arena + offset); }
        i32 *list(u32 key) const;
        u32 block_size(u32 key) const;
        // Appends without testing for duplicates, growing the arena as often as it takes.
        void append(u32 key, u32 value);
        // Removes one occurrence; false when the list lacks it.
        bool remove_value(u32 key, u32 value);
        void free_list(u32 key);
        void grow();
        // Tries to compact every list into an arena of the given size; false (nothing changed) when one cannot fit.
        bool compact_into(u32 size);
        // Shrinks the map when fewer than an eighth of its slots are used; then a used slot drawn at random.
        u32 draw_used_slot();

        ProxyAllocator *allocator;
        HashMap<u32, Ref, Policy> map;
        char *arena = nullptr;
        u32 arena_size = 0;
        u32 unit;
        BuddyAllocator lists;
    };

private:
    // The tag's list with its dead entities removed, or null when the tag has none.
    i32 *live_entities(u32 tag);

    u32 m_type;
    ProxyAllocator m_allocator;
    Side<U32KeyHash, TagListRef> m_tags;
    Side<U32PlainKeyHash, EntityListRef> m_entities;
};

// The world's store, from and back to the world's allocator.
TagComponent *create_tag_component(Allocator &allocator);
void destroy_tag_component(Allocator &allocator, TagComponent *component);

} // namespace ironfern
