// For each u32 key (a tag's IdString32), the {entity, value} pairs filed under it: pairs live in chunks of 128
// inside 64 KiB pages, several chunks may carry one key, and nothing goes back to the allocator before the whole
// object is destroyed. Pairs of dead entities stay until a random sweep (collect_dead) or a reader drops them.
// The owner gives the allocator for the arrays and pages. Main thread only; an allocation the allocator refuses
// ends the process, as every Array does.
#pragma once

#include "entity/entity.h"
#include "foundation/array.h"

namespace ironfern {

class EntityManager;

struct EntityValuePair {
    Entity entity = NO_ENTITY;
    u32 value = 0;
    bool operator==(const EntityValuePair &) const = default;
};

class KeyedEntityLists {
public:
    static constexpr u32 PAIRS_PER_CHUNK = 128;
    static constexpr u32 CHUNK_BYTES = PAIRS_PER_CHUNK * 8;
    static constexpr u32 PAGE_BYTES = 65536;

    explicit KeyedEntityLists(Allocator &allocator);
    ~KeyedEntityLists();
    KeyedEntityLists(const KeyedEntityLists &) = delete;
    KeyedEntityLists &operator=(const KeyedEntityLists &) = delete;

    // Files the pair under every given key it is not yet filed under: a key repeated in keys, or one the pair
    // already has, adds nothing. Costs a scan of the key's pairs per key.
    void add(Entity entity, u32 value, const u32 *keys, u32 key_count);
    // The same for a pair filed under no key yet (a new instance): only repeats within keys are skipped, which
    // costs a sort of a copy of keys rather than a scan of the lists.
    void add_new(Entity entity, u32 value, const u32 *keys, u32 key_count);
    // Removes the pair from every chunk that holds it, whatever the key.
    void remove(Entity entity, u32 value);
    // Appends the key's pairs, chunk by chunk in chunk order, behind what out holds.
    void gather(u32 key, Array<EntityValuePair> &out) const;
    // From random chunks, removes pairs of dead entities until it meets a live one or an empty chunk; answers the
    // removals. It steps a private copy of the shared random state, which it leaves unchanged.
    u32 collect_dead(const EntityManager &entities);

    u32 chunk_count() const { return m_keys.size(); }
    u32 page_count() const { return m_pages.size(); }
    u32 chunk_key(u32 chunk) const { return m_keys[chunk]; }
    u32 chunk_size(u32 chunk) const { return m_lists[chunk].count; }

private:
    struct Chunk {
        EntityValuePair *pairs;
        u32 count;
    };
    struct Page {
        u8 *memory;
        u32 handed_out;
    };
    u32 new_chunk(u32 key);
    bool filed(Entity entity, u32 value, u32 key) const;
    void append(Entity entity, u32 value, u32 key);

    Allocator &m_allocator;
    Array<u32> m_keys;
    Array<Chunk> m_lists;
    Array<Page> m_pages;
};

} // namespace ironfern
