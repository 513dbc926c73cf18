// The members of a config object: a coalesced hash table of text keys (MurmurHash2, seed 0) with the slot numbers,
// chains, cellar and free list of HashMap, whose entries are kept apart from the slots, densely, in one block with
// them: each slot in use names its entry. Slot numbers, iteration order (slot order, bucket slots first) and copies
// are those of HashMap; an object of a few members takes a few entries, not one per slot.
// The slot bookkeeping (ConfigSlotTable) is shared with the config reader, which places members in a table of its
// own while it reads an object and then hands the finished slots and entries over in a block of their size (adopt).
// Entries move by byte copy. Slot numbers stay valid until a rehash; references into entries until the next
// insertion, removal or rehash. One thread at a time; a refused allocation ends the process (allocation_failed).
#pragma once

#include "foundation/config_key.h"
#include "foundation/hash_map.h"

namespace ironfern {

// A slot: its chain link (hash_map_detail's EMPTY, END, the next slot, or a free-list link with bit 31 set) and,
// while in use, the entry it holds.
struct ConfigSlot {
    i32 next;
    u32 entry;
};
static_assert(sizeof(ConfigSlot) == 8);

// The chain bookkeeping of a table whose slots live elsewhere. Placement is HashMap's, slot for slot.
struct ConfigSlotTable {
    ConfigSlot *slots = nullptr;
    u32 slot_count = 0;
    u32 used = 0;
    u32 buckets = 0;
    u32 spare = 0;
    u64 bucket_magic = 0;
    i32 free_head = -1;

    static u64 remainder_magic(u32 divisor) { return hash_map_detail::remainder_magic(divisor); }
    static u32 fast_remainder(u32 value, u64 magic, u32 divisor)
    {
        return hash_map_detail::fast_remainder(value, magic, divisor);
    }
    u32 bucket_of(u32 hash) const { return fast_remainder(hash, bucket_magic, buckets); }
    void set_buckets(u32 n)
    {
        buckets = n;
        bucket_magic = remainder_magic(n);
    }
    bool is_full() const { return buckets == 0 || (spare == 0 && free_head == -1); }
    bool in_use(u32 slot) const { return slots[slot].next >= 0; }

    // The slot whose entry matches (matches(entry index)), or hash_map_detail::END.
    template <class Matches> u32 find(u32 hash, const Matches &matches) const
    {
        if (used == 0)
            return u32(hash_map_detail::END);
        u32 i = bucket_of(hash);
        if (slots[i].next == hash_map_detail::EMPTY)
            return u32(hash_map_detail::END);
        for (;;) {
            if (matches(slots[i].entry))
                return i;
            i32 n = slots[i].next;
            if (n == hash_map_detail::END)
                return u32(hash_map_detail::END);
            i = u32(n);
        }
    }

    // The slot of a matching entry (out_inserted false), or a new slot holding `entry` at the end of the hash's
    // chain (out_inserted true). The table must not be full.
    template <class Matches> u32 find_or_link(u32 hash, const Matches &matches, u32 entry, bool &out_inserted)
    {
        u32 b = bucket_of(hash);
        if (slots[b].next == hash_map_detail::EMPTY) {
            slots[b] = {hash_map_detail::END, entry};
            ++used;
            out_inserted = true;
            return b;
        }
        u32 last = b;
        for (;;) {
            if (matches(slots[last].entry)) {
                out_inserted = false;
                return last;
            }
            i32 n = slots[last].next;
            if (n == hash_map_detail::END)
                break;
            last = u32(n);
        }
        const u32 t = take_free_slot();
        slots[last].next = i32(t);
        slots[t] = {hash_map_detail::END, entry};
        ++used;
        out_inserted = true;
        return t;
    }

    // The next unused cellar slot, else the most recently released one. Only when the table is not full.
    u32 take_free_slot()
    {
        if (free_head == -1)
            return slot_count - spare--;
        const u32 t = u32(free_head) & 0x7fffffffu;
        free_head = slots[t].next;
        return t;
    }
    void release_slot(u32 slot)
    {
        slots[slot].next = free_head;
        free_head = i32(slot | 0x80000000u);
    }

    // Links every slot in use, in slot order, into `to` (n buckets, `total` slots all EMPTY), as HashMap's rehash
    // places entries. Answers false when the cellar runs out; `to` is then to be dropped.
    template <class HashOf> bool place(ConfigSlot *to, u32 n, u32 total, u32 &out_spare, const HashOf &hash_of) const
    {
        if (used && n == 0)
            return false;
        const u64 magic = remainder_magic(n);
        for (u32 i = 0; i < slot_count; ++i) {
            if (slots[i].next < 0)
                continue;
            u32 h = fast_remainder(hash_of(slots[i].entry), magic, n);
            u32 target = h;
            if (to[h].next != hash_map_detail::EMPTY) {
                if (out_spare == 0)
                    return false;
                u32 last = h;
                while (to[last].next != hash_map_detail::END)
                    last = u32(to[last].next);
                target = total - out_spare;
                --out_spare;
                to[last].next = i32(target);
            }
            to[target] = {hash_map_detail::END, slots[i].entry};
        }
        return true;
    }

    // Every slot EMPTY.
    static void clear_slots(ConfigSlot *slots, u64 n)
    {
        // One 8-byte store per slot, which the compiler turns into wide stores; two 4-byte ones it does not.
        const ConfigSlot empty{hash_map_detail::EMPTY, 0};
        u64 word;
        std::memcpy(&word, &empty, sizeof word);
        for (u64 i = 0; i < n; ++i)
            std::memcpy(slots + i, &word, sizeof word);
    }
};

namespace config_object_detail {

// One block: `slots` slots, then room for `entries` entries of entry_size bytes (8-aligned). Ends the process
// through allocation_failed when refused or too large.
struct Block {
    ConfigSlot *slots = nullptr;
    void *entries = nullptr;
};
Block allocate_block(Allocator &allocator, u64 slots, u64 entries, u64 entry_size);
inline u32 key_hash(const ConfigKey &key)
{
    return murmur_hash_32(key.c_str(), i32(key.length()), 0);
}

} // namespace config_object_detail

template <class V> class ConfigMembers {
public:
    using Entry = HashMapEntry<ConfigKey, V>;
    using KeyArg = const char *;
    static constexpr u32 END = u32(hash_map_detail::END);

    explicit ConfigMembers(Allocator &allocator) : m_allocator(&allocator) {}
    // b buckets and s cellar slots up front; hash_map_cellar_size(b) is the usual s.
    ConfigMembers(u32 buckets, u32 spare, Allocator &allocator) : m_allocator(&allocator)
    {
        if (u64(buckets) + spare == 0)
            return;
        install(config_object_detail::allocate_block(allocator, u64(buckets) + spare, u64(buckets) + spare,
                                                     sizeof(Entry)),
                buckets + spare, buckets + spare);
        ConfigSlotTable::clear_slots(m_table.slots, m_table.slot_count);
        m_table.set_buckets(buckets);
        m_table.spare = spare;
    }
    ~ConfigMembers()
    {
        destroy_entries();
        m_allocator->deallocate(m_table.slots);
    }
    ConfigMembers(const ConfigMembers &) = delete;
    ConfigMembers &operator=(const ConfigMembers &other)
    {
        assign(other);
        return *this;
    }

    // Deep copy that keeps every slot where it is (same buckets, spare, free list), so iteration order is kept.
    // The target keeps its own allocator; its entries take just the room they need.
    void assign(const ConfigMembers &other)
    {
        if (&other == this)
            return;
        destroy_entries();
        m_allocator->deallocate(m_table.slots);
        m_table = ConfigSlotTable{};
        m_entries = nullptr;
        m_capacity = 0;
        if (other.m_table.slot_count) {
            install(config_object_detail::allocate_block(*m_allocator, other.m_table.slot_count, other.m_table.used,
                                                         sizeof(Entry)),
                    other.m_table.slot_count, other.m_table.used);
            std::memcpy(m_table.slots, other.m_table.slots, u64(m_table.slot_count) * sizeof(ConfigSlot));
            for (u32 i = 0; i < other.m_table.used; ++i)
                copy_entry(m_entries[i], other.m_entries[i]);
        }
        m_table.used = other.m_table.used;
        m_table.set_buckets(other.m_table.buckets);
        m_table.spare = other.m_table.spare;
        m_table.free_head = other.m_table.free_head;
    }

    // Exchanges contents, allocators included: a block always goes back to the allocator it came from.
    void swap(ConfigMembers &other)
    {
        std::swap(m_table, other.m_table);
        std::swap(m_entries, other.m_entries);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_allocator, other.m_allocator);
    }

    u32 find(KeyArg key) const
    {
        if (m_table.used == 0)
            return END;
        if (!key)
            key = "";
        return m_table.find(ConfigKeyHash::hash(key),
                            [this, key](u32 e) { return ConfigKeyHash::equal(m_entries[e].key, key); });
    }
    bool has(KeyArg key) const { return find(key) != END; }

    // The next new key may need a rehash. A map without buckets is always full.
    bool is_full() const { return m_table.is_full(); }

    // The key's slot, inserting an entry with a default value when absent. Like HashMap's, it grows the table only
    // when the key needs a cellar slot and none is left (or there are no buckets).
    u32 find_or_insert(KeyArg key)
    {
        if (!key)
            key = "";
        const u32 length = u32(std::strlen(key));
        const u32 hash = murmur_hash_32(key, i32(length), 0);
        if (m_table.buckets == 0)
            grow();
        auto matches = [this, key](u32 e) { return m_entries[e].key == key; };
        if (m_table.slots[m_table.bucket_of(hash)].next != hash_map_detail::EMPTY) {
            u32 slot = m_table.find(hash, matches);
            if (slot != END)
                return slot;
            if (m_table.is_full()) {
                grow();
                return find_or_insert(key);
            }
        }
        bool inserted;
        return link_new(
            hash, matches,
            [this, key, length](void *place) {
                new (place) ConfigKey(*m_allocator);
                static_cast<ConfigKey *>(place)->assign(key, length);
            },
            inserted);
    }

    // The key's value, inserted with a default value when absent; grows the table when it is full.
    V &get_or_insert(KeyArg key)
    {
        if (!key)
            key = "";
        const u32 length = u32(std::strlen(key));
        bool inserted;
        return value(find_or_insert_hashed(
            murmur_hash_32(key, i32(length), 0), [key](const ConfigKey &stored) { return stored == key; },
            [this, key, length](void *place) {
                new (place) ConfigKey(*m_allocator);
                static_cast<ConfigKey *>(place)->assign(key, length);
            },
            inserted));
    }

    // get_or_insert for a caller that has hashed the key already and compares and builds it itself: the same
    // growth and the same slot as get_or_insert of a key with that hash. matches(stored key) tells an equal key; a
    // new entry gets a default value, and build(place) constructs its key at place. out_inserted tells which of the
    // two happened.
    template <class Matches, class Build>
    u32 find_or_insert_hashed(u32 hash, const Matches &matches, const Build &build, bool &out_inserted)
    {
        auto matches_entry = [this, &matches](u32 e) { return matches(m_entries[e].key); };
        // A lookup of a present key never moves entries.
        if (m_table.is_full() || m_table.used == m_capacity) {
            u32 slot = m_table.find(hash, matches_entry);
            if (slot != END) {
                out_inserted = false;
                return slot;
            }
            if (m_table.is_full())
                grow();
        }
        return link_new(hash, matches_entry, build, out_inserted);
    }

    void grow()
    {
        do
            rehash(hash_map_detail::grown_bucket_count(m_table.buckets));
        while (m_table.is_full());
    }

    // Rebuilds the table with n buckets and hash_map_cellar_size(n) cellar slots, placing entries in slot order.
    // When the entries would need more cellar slots than that, the bucket count is raised to 2n + 1 until they fit.
    void rehash(u32 n)
    {
        u64 buckets = n;
        auto hash_of = [this](u32 e) { return config_object_detail::key_hash(m_entries[e].key); };
        for (;;) {
            u32 spare = hash_map_cellar_size(u32(buckets));
            u64 total = buckets + spare;
            config_object_detail::Block block =
                config_object_detail::allocate_block(*m_allocator, total, total, sizeof(Entry));
            ConfigSlotTable::clear_slots(block.slots, total);
            if (m_table.place(block.slots, u32(buckets), u32(total), spare, hash_of)) {
                // Entries move by byte copy: the old block is returned without destroying them.
                if (m_table.used)
                    std::memcpy(block.entries, static_cast<void *>(m_entries), u64(m_table.used) * sizeof(Entry));
                m_allocator->deallocate(m_table.slots);
                install(block, u32(total), u32(total));
                m_table.set_buckets(u32(buckets));
                m_table.spare = spare;
                m_table.free_head = -1;
                return;
            }
            m_allocator->deallocate(block.slots);
            buckets = 2 * buckets + 1;
        }
    }

    void remove(KeyArg key)
    {
        if (m_table.used == 0)
            return;
        if (!key)
            key = "";
        ConfigSlot *slots = m_table.slots;
        u32 b = m_table.bucket_of(ConfigKeyHash::hash(key));
        if (slots[b].next == hash_map_detail::EMPTY)
            return;
        if (ConfigKeyHash::equal(m_entries[slots[b].entry].key, key)) {
            i32 d = slots[b].next;
            const u32 gone = slots[b].entry;
            if (d == hash_map_detail::END) {
                slots[b].next = hash_map_detail::EMPTY;
            } else {
                // The chain's second entry moves into the bucket slot; its cellar slot is released.
                slots[b] = {slots[d].next, slots[d].entry};
                m_table.release_slot(u32(d));
            }
            drop_entry(gone);
            return;
        }
        u32 previous = b;
        for (i32 c = slots[b].next; c != hash_map_detail::END; previous = u32(c), c = slots[c].next) {
            if (ConfigKeyHash::equal(m_entries[slots[c].entry].key, key)) {
                const u32 gone = slots[c].entry;
                slots[previous].next = slots[c].next;
                m_table.release_slot(u32(c));
                drop_entry(gone);
                return;
            }
        }
    }

    // Destroys every entry and empties every slot; the block stays.
    void clear()
    {
        destroy_entries();
        ConfigSlotTable::clear_slots(m_table.slots, m_table.slot_count);
        m_table.used = 0;
        m_table.free_head = -1;
        m_table.spare = m_table.slot_count - m_table.buckets;
    }

    // Released cellar slots become empty and leave the free list; they are handed out again only after a rehash.
    void drain_free_list()
    {
        while (m_table.free_head != -1) {
            u32 s = u32(m_table.free_head) & 0x7fffffffu;
            m_table.free_head = m_table.slots[s].next;
            m_table.slots[s].next = hash_map_detail::EMPTY;
        }
    }

    // Takes a finished table from the config reader: `table` describes slots that name entries 0 to used - 1, which
    // lie in order at `entries` and move here by byte copy, in a block of just their size. This object must hold no
    // slots yet.
    void adopt(const ConfigSlotTable &table, const void *entries)
    {
        if (table.slot_count == 0)
            return;
        install(config_object_detail::allocate_block(*m_allocator, table.slot_count, table.used, sizeof(Entry)),
                table.slot_count, table.used);
        std::memcpy(m_table.slots, table.slots, u64(table.slot_count) * sizeof(ConfigSlot));
        if (table.used)
            std::memcpy(static_cast<void *>(m_entries), entries, u64(table.used) * sizeof(Entry));
        m_table.used = table.used;
        m_table.set_buckets(table.buckets);
        m_table.spare = table.spare;
        m_table.free_head = table.free_head;
    }

    u32 size() const { return m_table.used; }
    bool empty() const { return m_table.used == 0; }
    u32 slot_count() const { return m_table.slot_count; }
    u32 bucket_count() const { return m_table.buckets; }
    // Cellar slots never handed out since the last rehash; released slots on the free list are not counted.
    u32 spare() const { return m_table.spare; }
    bool slot_in_use(u32 slot) const { return m_table.in_use(slot); }
    Allocator &allocator() const { return *m_allocator; }

    Entry &entry(u32 slot) { return m_entries[m_table.slots[slot].entry]; }
    const Entry &entry(u32 slot) const { return m_entries[m_table.slots[slot].entry]; }
    V &value(u32 slot) { return entry(slot).value; }
    const V &value(u32 slot) const { return entry(slot).value; }

    // Visits the slots in use in index order.
    template <bool IS_CONST> class SlotIterator {
    public:
        using MapPointer = std::conditional_t<IS_CONST, const ConfigMembers *, ConfigMembers *>;
        using Reference = std::conditional_t<IS_CONST, const Entry &, Entry &>;

        SlotIterator(MapPointer map, u32 slot) : m_map(map), m_slot(slot) { skip_unused(); }
        Reference operator*() const { return m_map->entry(m_slot); }
        auto *operator->() const { return &m_map->entry(m_slot); }
        SlotIterator &operator++()
        {
            ++m_slot;
            skip_unused();
            return *this;
        }
        bool operator==(const SlotIterator &other) const { return m_slot == other.m_slot; }
        u32 slot() const { return m_slot; }

    private:
        void skip_unused()
        {
            while (m_slot < m_map->m_table.slot_count && m_map->m_table.slots[m_slot].next < 0)
                ++m_slot;
        }
        MapPointer m_map;
        u32 m_slot;
    };

    SlotIterator<false> begin() { return {this, 0}; }
    SlotIterator<false> end() { return {this, m_table.slot_count}; }
    SlotIterator<true> begin() const { return {this, 0}; }
    SlotIterator<true> end() const { return {this, m_table.slot_count}; }

private:
    void install(const config_object_detail::Block &block, u32 slot_count, u32 capacity)
    {
        m_table.slots = block.slots;
        m_entries = static_cast<Entry *>(block.entries);
        m_table.slot_count = slot_count;
        m_capacity = capacity;
    }

    // A new slot and entry for a key that is absent (or found by the chain walk, answering its slot), in a table
    // that has a slot for it.
    template <class Matches, class Build>
    u32 link_new(u32 hash, const Matches &matches_entry, const Build &build, bool &out_inserted)
    {
        if (m_table.used == m_capacity)
            reserve_entries(m_table.slot_count);
        u32 slot = m_table.find_or_link(hash, matches_entry, m_table.used, out_inserted);
        if (out_inserted)
            construct_built_entry(m_entries[m_table.used - 1], build);
        return slot;
    }

    // Room for n entries (n >= used), in a new block with the same slots.
    void reserve_entries(u32 n)
    {
        config_object_detail::Block block =
            config_object_detail::allocate_block(*m_allocator, m_table.slot_count, n, sizeof(Entry));
        std::memcpy(block.slots, m_table.slots, u64(m_table.slot_count) * sizeof(ConfigSlot));
        if (m_table.used)
            std::memcpy(block.entries, static_cast<void *>(m_entries), u64(m_table.used) * sizeof(Entry));
        m_allocator->deallocate(m_table.slots);
        install(block, m_table.slot_count, n);
    }

    template <class Build> void construct_built_entry(Entry &e, const Build &build)
    {
        new (&e.value) V(*m_allocator);
        build(static_cast<void *>(&e.key));
    }

    void copy_entry(Entry &e, const Entry &source)
    {
        new (&e.value) V(*m_allocator);
        e.value.assign(source.value);
        new (&e.key) ConfigKey(*m_allocator);
        e.key.assign(source.key);
    }

    static void destroy_entry(Entry &e)
    {
        e.key.~ConfigKey();
        e.value.~V();
    }

    void destroy_entries()
    {
        for (u32 i = 0; i < m_table.used; ++i)
            destroy_entry(m_entries[i]);
    }

    // Destroys entry `gone`, whose slot is already unlinked; the last entry moves into its place so entries stay
    // dense, and the slot that names it follows.
    void drop_entry(u32 gone)
    {
        destroy_entry(m_entries[gone]);
        const u32 last = m_table.used - 1;
        if (gone != last) {
            auto names_last = [last](u32 e) { return e == last; };
            u32 slot = m_table.find(config_object_detail::key_hash(m_entries[last].key), names_last);
            m_table.slots[slot].entry = gone;
            std::memcpy(static_cast<void *>(&m_entries[gone]), &m_entries[last], sizeof(Entry));
        }
        --m_table.used;
    }

    ConfigSlotTable m_table;
    Entry *m_entries = nullptr;
    u32 m_capacity = 0;
    Allocator *m_allocator;
};

} // namespace ironfern
