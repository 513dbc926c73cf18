// The engine's associative container: a coalesced hash table whose first `buckets` slots are the buckets and whose
// other slots (about 37% more) are a cellar for collisions, linked to the end of their bucket's chain; chains never
// merge. One block from the map's allocator holds the chain links and the entries. Entries move between blocks by
// byte copy; owning keys/values (DynamicString, ConfigValue, Array) follow Array's convention: built from the map's
// Allocator&, copied with assign(const T&), destroyed by their destructor.
// Slot numbers and references into entries stay valid until an insertion that may rehash (get_or_insert, grow,
// rehash). Iteration is in slot order, bucket slots first. One thread at a time; an allocation the allocator
// refuses ends the process through allocation_failed.
#pragma once

#include "foundation/allocator.h"
#include "foundation/dynamic_string.h"
#include "foundation/id_string.h"
#include "foundation/murmur_hash.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace ironfern {

// ---------------------------------------------------------------------------------------------------------------
// Key treatments. Each policy turns a key into the 32-bit hash whose remainder by the bucket count is its bucket.
// ---------------------------------------------------------------------------------------------------------------

struct KeyEquality {
    template <class A, class B> static bool equal(const A &stored, const B &key) { return stored == key; }
};

// Identifiers (IdString64, resource types and names) are already hashes: their upper half is used unmixed, which is
// also the IdString32 of the name. Keys that share their upper half all land in one chain.
struct IdKeyHash : KeyEquality {
    static u32 hash(u64 key) { return u32(key >> 32); }
    static u32 hash(IdString64 key) { return u32(key.id >> 32); }
};

// DynamicString keys, looked up with a NUL-terminated text (null reads as the empty text).
struct TextKeyHash {
    static u32 hash(const char *text)
    {
        return text ? murmur_hash_32(text, i32(std::strlen(text)), 0) : murmur_hash_32("", 0, 0);
    }
    static u32 hash(const DynamicString &key) { return murmur_hash_32(key.c_str(), i32(key.length()), 0); }
    static bool equal(const DynamicString &stored, const char *text)
    {
        return std::strcmp(stored.c_str(), text ? text : "") == 0;
    }
};

// u32 keys that are not hashes themselves: one round of MurmurHash2's mix.
struct U32KeyHash : KeyEquality {
    static u32 hash(u32 key)
    {
        u32 k = key * MURMUR_M_32;
        return (k ^ (k >> 24)) * MURMUR_M_32;
    }
};

// u32 keys used as they are (type ids and entity numbers already spread over the range).
struct U32PlainKeyHash : KeyEquality {
    static u32 hash(u32 key) { return key; }
};

// Opaque u64 values such as addresses: MurmurHash64A's block mix, then MurmurHash2's multiplier on the low half.
struct U64KeyHash : KeyEquality {
    static u32 hash(u64 key)
    {
        u64 k = key * MURMUR_M_64;
        return u32(k ^ (k >> 47)) * MURMUR_M_32;
    }
};

// The default of HashSet<u64>: MurmurHash2 over the key's 8 bytes.
struct U64MurmurKeyHash : KeyEquality {
    static u32 hash(u64 key) { return murmur_hash_32(&key, 8, 0); }
};

// u64 keys whose low half is already spread (the settings code's sets).
struct U64LowKeyHash : KeyEquality {
    static u32 hash(u64 key) { return u32(key); }
};

template <class K> struct DefaultKeyHash;
template <> struct DefaultKeyHash<u64> {
    using type = IdKeyHash;
};
template <> struct DefaultKeyHash<IdString64> {
    using type = IdKeyHash;
};
template <> struct DefaultKeyHash<u32> {
    using type = U32KeyHash;
};
template <> struct DefaultKeyHash<DynamicString> {
    using type = TextKeyHash;
};

// What lookups take: the key itself, except that text keys are looked up with a NUL-terminated text.
template <class K> struct HashKeyArg {
    using type = K;
};
template <> struct HashKeyArg<DynamicString> {
    using type = const char *;
};

// ---------------------------------------------------------------------------------------------------------------
// Non-template helpers (hash_map.cpp).
// ---------------------------------------------------------------------------------------------------------------

// Cellar slots that go with a bucket count: (int)(buckets x 0.37 + 1) in single precision, so 19 -> 8, 39 -> 15.
u32 hash_map_cellar_size(u32 buckets);

namespace hash_map_detail {

inline constexpr i32 EMPTY = -2;
inline constexpr i32 END = 0x7fffffff;
inline constexpr i32 FREE_BIT = i32(0x80000000u);
// Slot numbers must stay below END and keep bit 31 free for the free list.
inline constexpr u64 MAX_SLOTS = 0x7ffffff0u;

// One block: `slots` chain links (all set to EMPTY), padded to the entries' alignment (at least 8), then the
// entries. Ends the process through allocation_failed when the allocator refuses or the count is too large.
struct SlotBlock {
    i32 *next = nullptr;
    void *entries = nullptr;
};
SlotBlock allocate_slots(Allocator &allocator, u64 slots, u64 entry_size, u32 entry_alignment);
void free_slots(Allocator &allocator, const SlotBlock &block);
// Next bucket count when growing: max(19, 2 x buckets + 1), saturating below MAX_SLOTS.
u32 grown_bucket_count(u64 buckets);

// hash % buckets without a division (Lemire's method, exact for every 32-bit hash and bucket count): lookups and
// insertions are dominated by it otherwise. Every table that places keys as this map does uses these two.
inline u64 remainder_magic(u32 divisor) { return divisor ? ~u64(0) / divisor + 1 : 0; }
inline u32 fast_remainder(u32 value, u64 magic, u32 divisor)
{
    return u32((static_cast<unsigned __int128>(magic * value) * divisor) >> 64);
}

} // namespace hash_map_detail

template <class K, class V> struct HashMapEntry {
    K key;
    [[no_unique_address]] V value;
};

// ---------------------------------------------------------------------------------------------------------------
// HashMap
// ---------------------------------------------------------------------------------------------------------------

template <class K, class V, class Policy = typename DefaultKeyHash<K>::type> class HashMap {
public:
    using Entry = HashMapEntry<K, V>;
    using KeyArg = typename HashKeyArg<K>::type;
    // find() answers this when the key is absent.
    static constexpr u32 END = u32(hash_map_detail::END);

    explicit HashMap(Allocator &allocator) : m_allocator(&allocator) {}
    // b buckets and s cellar slots up front; hash_map_cellar_size(b) is the usual s.
    HashMap(u32 buckets, u32 spare, Allocator &allocator) : m_allocator(&allocator)
    {
        if (u64(buckets) + spare == 0)
            return;
        install(hash_map_detail::allocate_slots(allocator, u64(buckets) + spare, sizeof(Entry), alignof(Entry)),
                buckets + spare);
        set_buckets(buckets);
        m_spare = spare;
    }
    ~HashMap()
    {
        destroy_entries();
        hash_map_detail::free_slots(*m_allocator, {m_next, m_entries});
    }
    HashMap(const HashMap &) = delete;
    HashMap &operator=(const HashMap &other)
    {
        assign(other);
        return *this;
    }

    // Deep copy that keeps every slot where it is (same buckets, spare, free list), so iteration order is kept.
    // The target keeps its own allocator.
    void assign(const HashMap &other)
    {
        if (&other == this)
            return;
        destroy_entries();
        hash_map_detail::free_slots(*m_allocator, {m_next, m_entries});
        m_next = nullptr;
        m_entries = nullptr;
        m_slot_count = m_used = m_spare = 0;
        set_buckets(0);
        m_free_head = -1;
        if (other.m_slot_count) {
            install(hash_map_detail::allocate_slots(*m_allocator, other.m_slot_count, sizeof(Entry), alignof(Entry)),
                    other.m_slot_count);
            std::memcpy(m_next, other.m_next, u64(m_slot_count) * sizeof(i32));
            for (u32 i = 0; i < m_slot_count; ++i)
                if (m_next[i] >= 0)
                    copy_entry(m_entries[i], other.m_entries[i]);
        }
        m_used = other.m_used;
        set_buckets(other.m_buckets);
        m_spare = other.m_spare;
        m_free_head = other.m_free_head;
    }

    // Exchanges contents, allocators included: a block always goes back to the allocator it came from.
    void swap(HashMap &other)
    {
        std::swap(m_slot_count, other.m_slot_count);
        std::swap(m_next, other.m_next);
        std::swap(m_entries, other.m_entries);
        std::swap(m_used, other.m_used);
        std::swap(m_buckets, other.m_buckets);
        std::swap(m_bucket_magic, other.m_bucket_magic);
        std::swap(m_spare, other.m_spare);
        std::swap(m_free_head, other.m_free_head);
        std::swap(m_allocator, other.m_allocator);
    }

    u32 find(KeyArg key) const
    {
        if (m_used == 0)
            return END;
        u32 i = bucket_of(Policy::hash(key));
        if (m_next[i] == hash_map_detail::EMPTY)
            return END;
        for (;;) {
            if (Policy::equal(m_entries[i].key, key))
                return i;
            i32 n = m_next[i];
            if (n == hash_map_detail::END)
                return END;
            i = u32(n);
        }
    }

    bool has(KeyArg key) const { return find(key) != END; }

    // The next new key may need a rehash. A map without buckets is always full.
    bool is_full() const { return m_buckets == 0 || (m_spare == 0 && m_free_head == -1); }

    // The key's slot, inserting an entry with a default value when absent. Meant for maps that are not full, where
    // it never moves entries; on a full map it grows first rather than write past the block.
    u32 find_or_insert(KeyArg key)
    {
        if (m_buckets == 0)
            grow();
        u32 b = bucket_of(Policy::hash(key));
        if (m_next[b] == hash_map_detail::EMPTY) {
            construct_entry(m_entries[b], key);
            m_next[b] = hash_map_detail::END;
            ++m_used;
            return b;
        }
        u32 last = b;
        for (;;) {
            if (Policy::equal(m_entries[last].key, key))
                return last;
            i32 n = m_next[last];
            if (n == hash_map_detail::END)
                break;
            last = u32(n);
        }
        if (is_full()) {
            grow();
            return find_or_insert(key);
        }
        const u32 t = take_free_slot();
        m_next[last] = i32(t);
        construct_entry(m_entries[t], key);
        m_next[t] = hash_map_detail::END;
        ++m_used;
        return t;
    }

    // The key's value, inserted with a default value when absent; grows the map when it is full.
    V &get_or_insert(KeyArg key)
    {
        if (is_full()) {
            u32 slot = find(key);
            if (slot != END)
                return m_entries[slot].value;
            grow();
        }
        return m_entries[find_or_insert(key)].value;
    }

    // get_or_insert for a caller that has hashed the key already and compares and builds it itself (a text that is
    // not NUL-terminated, hashed once): the same growth and the same slot as get_or_insert of a key with that hash.
    // matches(stored key) tells an equal key; a new entry gets a default value, and build(place) constructs its key
    // at place. out_inserted tells which of the two happened.
    template <class Matches, class Build>
    u32 find_or_insert_hashed(u32 hash, const Matches &matches, const Build &build, bool &out_inserted)
    {
        if (is_full()) {
            if (m_used) {
                u32 i = bucket_of(hash);
                if (m_next[i] != hash_map_detail::EMPTY) {
                    for (;;) {
                        if (matches(m_entries[i].key)) {
                            out_inserted = false;
                            return i;
                        }
                        i32 n = m_next[i];
                        if (n == hash_map_detail::END)
                            break;
                        i = u32(n);
                    }
                }
            }
            grow();
        }
        out_inserted = true;
        u32 b = bucket_of(hash);
        if (m_next[b] == hash_map_detail::EMPTY) {
            construct_built_entry(m_entries[b], build);
            m_next[b] = hash_map_detail::END;
            ++m_used;
            return b;
        }
        u32 last = b;
        for (;;) {
            if (matches(m_entries[last].key)) {
                out_inserted = false;
                return last;
            }
            i32 n = m_next[last];
            if (n == hash_map_detail::END)
                break;
            last = u32(n);
        }
        // Not full (tested above), so a cellar slot or a released one is at hand.
        const u32 t = take_free_slot();
        m_next[last] = i32(t);
        construct_built_entry(m_entries[t], build);
        m_next[t] = hash_map_detail::END;
        ++m_used;
        return t;
    }

    void grow()
    {
        do
            rehash(hash_map_detail::grown_bucket_count(m_buckets));
        while (is_full());
    }

    // Rebuilds the map with n buckets and hash_map_cellar_size(n) cellar slots, placing entries in slot order.
    // When the entries would need more cellar slots than that (many keys in one bucket), the bucket count is raised
    // to 2n + 1 until they fit, so the cellar grows with it.
    void rehash(u32 n)
    {
        u64 buckets = n;
        for (;;) {
            u32 spare = hash_map_cellar_size(u32(buckets));
            u64 total = buckets + spare;
            hash_map_detail::SlotBlock block =
                hash_map_detail::allocate_slots(*m_allocator, total, sizeof(Entry), alignof(Entry));
            if (place_entries(block, u32(buckets), u32(total), spare)) {
                // Entries were moved by byte copy: the old block is returned without destroying them.
                hash_map_detail::free_slots(*m_allocator, {m_next, m_entries});
                install(block, u32(total));
                set_buckets(u32(buckets));
                m_spare = spare;
                m_free_head = -1;
                return;
            }
            hash_map_detail::free_slots(*m_allocator, block);
            buckets = 2 * buckets + 1;
        }
    }

    void remove(KeyArg key)
    {
        if (m_used == 0)
            return;
        u32 b = bucket_of(Policy::hash(key));
        if (m_next[b] == hash_map_detail::EMPTY)
            return;
        if (Policy::equal(m_entries[b].key, key)) {
            i32 d = m_next[b];
            destroy_entry(m_entries[b]);
            if (d == hash_map_detail::END) {
                m_next[b] = hash_map_detail::EMPTY;
            } else {
                // The chain's second entry moves into the bucket slot; its cellar slot is released.
                std::memcpy(static_cast<void *>(&m_entries[b]), &m_entries[d], sizeof(Entry));
                m_next[b] = m_next[d];
                release_slot(u32(d));
            }
            --m_used;
            return;
        }
        u32 previous = b;
        for (i32 c = m_next[b]; c != hash_map_detail::END; previous = u32(c), c = m_next[c]) {
            if (Policy::equal(m_entries[c].key, key)) {
                m_next[previous] = m_next[c];
                destroy_entry(m_entries[c]);
                release_slot(u32(c));
                --m_used;
                return;
            }
        }
    }

    // Destroys every entry and empties every slot; the block stays.
    void clear()
    {
        destroy_entries();
        for (u32 i = 0; i < m_slot_count; ++i)
            m_next[i] = hash_map_detail::EMPTY;
        m_used = 0;
        m_free_head = -1;
        m_spare = m_slot_count - m_buckets;
    }

    // Released cellar slots become empty and leave the free list; they are handed out again only after a rehash.
    void drain_free_list()
    {
        while (m_free_head != -1) {
            u32 s = u32(m_free_head) & 0x7fffffffu;
            m_free_head = m_next[s];
            m_next[s] = hash_map_detail::EMPTY;
        }
    }

    u32 size() const { return m_used; }
    bool empty() const { return m_used == 0; }
    u32 slot_count() const { return m_slot_count; }
    u32 bucket_count() const { return m_buckets; }
    // Cellar slots never handed out since the last rehash; released slots on the free list are not counted.
    u32 spare() const { return m_spare; }
    bool slot_in_use(u32 slot) const { return m_next[slot] >= 0; }
    Allocator &allocator() const { return *m_allocator; }

    Entry &entry(u32 slot) { return m_entries[slot]; }
    const Entry &entry(u32 slot) const { return m_entries[slot]; }
    V &value(u32 slot) { return m_entries[slot].value; }
    const V &value(u32 slot) const { return m_entries[slot].value; }

    // Visits the slots in use in index order.
    template <bool IS_CONST> class SlotIterator {
    public:
        using MapPointer = std::conditional_t<IS_CONST, const HashMap *, HashMap *>;
        using Reference = std::conditional_t<IS_CONST, const Entry &, Entry &>;

        SlotIterator(MapPointer map, u32 slot) : m_map(map), m_slot(slot) { skip_unused(); }
        Reference operator*() const { return m_map->m_entries[m_slot]; }
        auto *operator->() const { return &m_map->m_entries[m_slot]; }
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
            while (m_slot < m_map->m_slot_count && m_map->m_next[m_slot] < 0)
                ++m_slot;
        }
        MapPointer m_map;
        u32 m_slot;
    };

    SlotIterator<false> begin() { return {this, 0}; }
    SlotIterator<false> end() { return {this, m_slot_count}; }
    SlotIterator<true> begin() const { return {this, 0}; }
    SlotIterator<true> end() const { return {this, m_slot_count}; }

private:
    static u64 remainder_magic(u32 divisor) { return hash_map_detail::remainder_magic(divisor); }
    static u32 fast_remainder(u32 value, u64 magic, u32 divisor)
    {
        return hash_map_detail::fast_remainder(value, magic, divisor);
    }
    u32 bucket_of(u32 hash) const { return fast_remainder(hash, m_bucket_magic, m_buckets); }
    void set_buckets(u32 buckets)
    {
        m_buckets = buckets;
        m_bucket_magic = remainder_magic(buckets);
    }

    // A slot for a chain's new last entry: the next unused cellar slot, else the most recently released one. Only
    // when the map is not full.
    u32 take_free_slot()
    {
        if (m_free_head == -1)
            return m_slot_count - m_spare--;
        const u32 t = u32(m_free_head) & 0x7fffffffu;
        m_free_head = m_next[t];
        return t;
    }

    static constexpr bool OWNS_KEYS = !std::is_trivially_destructible_v<K>;
    static constexpr bool OWNS_VALUES = !std::is_trivially_destructible_v<V>;

    void install(const hash_map_detail::SlotBlock &block, u32 slot_count)
    {
        m_next = block.next;
        m_entries = static_cast<Entry *>(block.entries);
        m_slot_count = slot_count;
    }

    // The value is built before the key is stored.
    void construct_entry(Entry &e, const KeyArg &key)
    {
        if constexpr (OWNS_VALUES)
            new (&e.value) V(*m_allocator);
        else if constexpr (!std::is_empty_v<V>)
            new (&e.value) V();
        if constexpr (OWNS_KEYS) {
            new (&e.key) K(*m_allocator);
            e.key.assign(key);
        } else {
            new (&e.key) K(key);
        }
    }

    template <class Build> void construct_built_entry(Entry &e, const Build &build)
    {
        if constexpr (OWNS_VALUES)
            new (&e.value) V(*m_allocator);
        else if constexpr (!std::is_empty_v<V>)
            new (&e.value) V();
        build(static_cast<void *>(&e.key));
    }

    void copy_entry(Entry &e, const Entry &source)
    {
        if constexpr (OWNS_VALUES) {
            new (&e.value) V(*m_allocator);
            e.value.assign(source.value);
        } else if constexpr (!std::is_empty_v<V>) {
            new (&e.value) V(source.value);
        }
        if constexpr (OWNS_KEYS) {
            new (&e.key) K(*m_allocator);
            e.key.assign(source.key);
        } else {
            new (&e.key) K(source.key);
        }
    }

    static void destroy_entry(Entry &e)
    {
        if constexpr (OWNS_KEYS)
            e.key.~K();
        if constexpr (OWNS_VALUES)
            e.value.~V();
    }

    void destroy_entries()
    {
        if constexpr (OWNS_KEYS || OWNS_VALUES)
            for (u32 i = 0; i < m_slot_count; ++i)
                if (m_next[i] >= 0)
                    destroy_entry(m_entries[i]);
    }

    void release_slot(u32 slot)
    {
        m_next[slot] = m_free_head;
        m_free_head = i32(slot | 0x80000000u);
    }

    // Byte-copies every entry into `block` (n buckets, `total` slots), in old slot order. Answers false, leaving
    // the old block untouched and owning its entries, when the cellar runs out.
    bool place_entries(const hash_map_detail::SlotBlock &block, u32 n, u32 total, u32 &spare) const
    {
        if (m_used && n == 0)
            return false;
        i32 *next = block.next;
        Entry *entries = static_cast<Entry *>(block.entries);
        const u64 magic = remainder_magic(n);
        for (u32 i = 0; i < m_slot_count; ++i) {
            if (m_next[i] < 0)
                continue;
            u32 h = fast_remainder(Policy::hash(m_entries[i].key), magic, n);
            u32 target = h;
            if (next[h] != hash_map_detail::EMPTY) {
                if (spare == 0)
                    return false;
                u32 last = h;
                while (next[last] != hash_map_detail::END)
                    last = u32(next[last]);
                target = total - spare;
                --spare;
                next[last] = i32(target);
            }
            next[target] = hash_map_detail::END;
            std::memcpy(static_cast<void *>(&entries[target]), &m_entries[i], sizeof(Entry));
        }
        return true;
    }

    u32 m_slot_count = 0;
    i32 *m_next = nullptr;
    Entry *m_entries = nullptr;
    u32 m_used = 0;
    u32 m_buckets = 0;
    u32 m_spare = 0;
    u64 m_bucket_magic = 0;
    i32 m_free_head = -1;
    Allocator *m_allocator;
};

// A HashMap without values. HashSet<u64> hashes the key's 8 bytes with MurmurHash2; pass U64LowKeyHash or another
// policy for other treatments.
struct HashSetNoValue {};

template <class K> struct DefaultSetKeyHash : DefaultKeyHash<K> {};
template <> struct DefaultSetKeyHash<u64> {
    using type = U64MurmurKeyHash;
};

template <class K, class Policy = typename DefaultSetKeyHash<K>::type>
class HashSet : public HashMap<K, HashSetNoValue, Policy> {
public:
    using Base = HashMap<K, HashSetNoValue, Policy>;
    using Base::Base;
    void insert(typename Base::KeyArg key) { this->get_or_insert(key); }
};

} // namespace ironfern
