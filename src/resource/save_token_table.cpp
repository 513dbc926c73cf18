/*
 * Hands out rising ids and finds their states by binary search, which relies on appending and
 * order-keeping removal to leave the entries sorted.
 */
#include "resource/save_token_table.h"

#include "foundation/allocator.h"

#include <cstring>

namespace ironfern {

LoadState::~LoadState()
{
    if (data)
        allocator->deallocate(data);
}

u32 SaveTokenTable::add(TokenState *state)
{
    ++m_last_id;
    m_entries.push_back({m_last_id, state});
    return m_last_id;
}

// Searches the half-open range [low, high): with ids {2, 5, 9}, looking for 9 tries index 1, then
// 2.
i32 SaveTokenTable::index_of(u32 id) const
{
    u32 low = 0;
    u32 high = m_entries.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        u32 found = m_entries[middle].id;
        if (found == id)
            return i32(middle);
        if (found < id)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

TokenState *SaveTokenTable::find(u32 id) const
{
    i32 index = index_of(id);
    return index < 0 ? nullptr : m_entries[u32(index)].state;
}

bool SaveTokenTable::remove(u32 id)
{
    i32 index = index_of(id);
    if (index < 0)
        return false;
    // Moves the later entries down one place; swapping in the last one would break the order.
    u32 later = m_entries.size() - u32(index) - 1;
    if (later)
        std::memmove(static_cast<void *>(&m_entries[u32(index)]), &m_entries[u32(index) + 1], later * sizeof(Entry));
    m_entries.pop_back();
    return true;
}

} // namespace ironfern
