/*
 * Files pairs in fixed-size chunks found by scanning two parallel arrays, where m_keys[c] and
 * m_lists[c] describe the same chunk. add and add_new differ in how they detect repeats, and both
 * end in append, which takes a chunk with room or has new_chunk cut one from the last page.
 * Removals fill the gap with the chunk's last pair, so the order of pairs is not kept. An emptied
 * chunk keeps its key and is refilled for that key alone.
 */
#include "entity/keyed_entity_lists.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

KeyedEntityLists::KeyedEntityLists(Allocator &allocator)
    : m_allocator(allocator), m_keys(allocator), m_lists(allocator), m_pages(allocator)
{}

KeyedEntityLists::~KeyedEntityLists()
{
    for (const Page &page : m_pages)
        m_allocator.deallocate(page.memory);
}

u32 KeyedEntityLists::new_chunk(u32 key)
{
    // A page yields 65536 / 1024 = 64 chunks, and the 65th opens a new page. Chunks are cut from
    // the last page, so looking at that one is enough.
    if (m_pages.empty() || PAGE_BYTES - m_pages.back().handed_out < CHUNK_BYTES) {
        MemoryBlock block = m_allocator.allocate(PAGE_BYTES, 4);
        if (!block.pointer)
            allocation_failed(m_allocator, PAGE_BYTES, 4);
        m_pages.push_back({static_cast<u8 *>(block.pointer), 0});
    }
    Page &page = m_pages.back();
    m_lists.push_back({reinterpret_cast<EntityValuePair *>(page.memory + page.handed_out), 0});
    m_keys.push_back(key);
    page.handed_out += CHUNK_BYTES;
    return m_keys.size() - 1;
}

void KeyedEntityLists::append(Entity entity, u32 value, u32 key)
{
    u32 chunk = m_keys.size();
    // Newest chunk first; c-- > 0 tests before it decrements, so the unsigned index stops after 0.
    // If the key has no chunk with room, chunk stays at m_keys.size() and a new one is made.
    for (u32 c = m_keys.size(); c-- > 0;) {
        if (m_keys[c] == key && m_lists[c].count < PAIRS_PER_CHUNK) {
            chunk = c;
            break;
        }
    }
    if (chunk == m_keys.size())
        chunk = new_chunk(key);
    // Taken after new_chunk, whose push_back may move the elements of m_lists.
    Chunk &list = m_lists[chunk];
    list.pairs[list.count++] = {entity, value};
}

bool KeyedEntityLists::filed(Entity entity, u32 value, u32 key) const
{
    const EntityValuePair wanted{entity, value};
    for (u32 c = 0; c < m_keys.size(); ++c) {
        if (m_keys[c] != key)
            continue;
        const Chunk &list = m_lists[c];
        for (u32 i = 0; i < list.count; ++i)
            if (list.pairs[i] == wanted)
                return true;
    }
    return false;
}

// A pair filed twice under one key would be listed twice, and a remove takes one copy from a chunk.
void KeyedEntityLists::add(Entity entity, u32 value, const u32 *keys, u32 key_count)
{
    for (u32 k = 0; k < key_count; ++k)
        if (!filed(entity, value, keys[k]))
            append(entity, value, keys[k]);
}

void KeyedEntityLists::add_new(Entity entity, u32 value, const u32 *keys, u32 key_count)
{
    if (key_count <= 1) {
        if (key_count)
            append(entity, value, keys[0]);
        return;
    }
    // Keys are filed in the order given; a sorted copy finds the ones already met.
    Array<u32> sorted(m_allocator);
    sorted.resize(key_count);
    std::memcpy(sorted.data(), keys, u64(key_count) * 4);
    std::sort(sorted.begin(), sorted.end());
    Array<u8> met(m_allocator);
    met.resize(key_count);
    std::memset(met.data(), 0, key_count);
    for (u32 k = 0; k < key_count; ++k) {
        // lower_bound gives the first position of equal keys, so repeats share one mark. Keys 9,
        // 4, 9 sort to 4, 9, 9: the first 9 marks position 1, the 4 marks 0, and the last 9 finds
        // 1 marked and is skipped.
        const u32 at = u32(std::lower_bound(sorted.begin(), sorted.end(), keys[k]) - sorted.begin());
        if (met[at])
            continue;
        met[at] = 1;
        append(entity, value, keys[k]);
    }
}

void KeyedEntityLists::remove(Entity entity, u32 value)
{
    const EntityValuePair wanted{entity, value};
    for (Chunk &list : m_lists) {
        for (u32 i = 0; i < list.count;) {
            // The pair moved in from the end is still untested, so i stays where it is.
            if (list.pairs[i] == wanted)
                list.pairs[i] = list.pairs[--list.count];
            else
                ++i;
        }
    }
}

void KeyedEntityLists::gather(u32 key, Array<EntityValuePair> &out) const
{
    for (u32 c = 0; c < m_keys.size(); ++c) {
        if (m_keys[c] != key || m_lists[c].count == 0)
            continue;
        const u32 at = out.size();
        out.resize(at + m_lists[c].count);
        std::memcpy(out.data() + at, m_lists[c].pairs, u64(m_lists[c].count) * sizeof(EntityValuePair));
    }
}

u32 KeyedEntityLists::collect_dead(const EntityManager &entities)
{
    if (m_keys.empty())
        return 0;
    u32 s = global_random_state()->load(std::memory_order_relaxed);
    u32 removed = 0;
    for (;;) {
        // Each round either returns or shortens a chunk, so the loop ends. The more pairs are
        // dead, the longer a sweep tends to run.
        s = random_step(s);
        Chunk &list = m_lists[random_index(s, m_keys.size())];
        if (list.count == 0)
            return removed;
        s = random_step(s);
        const u32 i = random_index(s, list.count);
        if (entities.alive(list.pairs[i].entity))
            return removed;
        list.pairs[i] = list.pairs[--list.count];
        ++removed;
    }
}

} // namespace ironfern
