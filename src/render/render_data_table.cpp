/*
 * Keeps the data block, type and render handle of each renderable in three parallel arrays indexed
 * directly by id. Creating grows the arrays to reach the id, and destroying empties the entry but
 * keeps its place. The table owns the data blocks, while types and handles are only stored.
 */
#include "render/render_data_table.h"

#include <cstring>

namespace ironfern {

RenderDataTable::RenderDataTable(Allocator &allocator)
    : m_allocator(allocator), m_blocks(allocator), m_types(allocator), m_handles(allocator)
{
    // Id 0 means none: its entry is there from the start and never used.
    grow(0);
}

RenderDataTable::~RenderDataTable()
{
    clear();
}

void RenderDataTable::grow(u32 id)
{
    const u32 old = m_blocks.size();
    if (id < old)
        return;
    if (m_blocks.capacity() == 0) {
        m_blocks.set_capacity(128);
        m_types.set_capacity(128);
        m_handles.set_capacity(128);
    }
    m_blocks.resize(id + 1);
    m_types.resize(id + 1);
    m_handles.resize(id + 1);
    // Only the new entries are set: growing from size 1 to id 5 fills 1 to 5.
    for (u32 i = old; i <= id; ++i) {
        m_blocks[i] = nullptr;
        m_types[i] = nullptr;
        m_handles[i] = NO_HANDLE;
    }
}

u8 *RenderDataTable::create(u32 id, const void *type, u32 data_size, u32 render_handle)
{
    grow(id);
    // Creating over a live id frees its block and overwrites its handle, so a caller who needs the
    // old handle must call destroy first.
    if (m_blocks[id])
        m_allocator.deallocate(m_blocks[id]);
    // Empty data still gets 4 bytes, so a live entry has a block of its own.
    MemoryBlock block = m_allocator.allocate(data_size ? data_size : 4, 4);
    if (!block.pointer)
        allocation_failed(m_allocator, data_size, 4);
    std::memset(block.pointer, 0, data_size);
    m_blocks[id] = static_cast<u8 *>(block.pointer);
    m_types[id] = type;
    m_handles[id] = render_handle;
    return m_blocks[id];
}

u32 RenderDataTable::destroy(u32 id)
{
    if (id >= m_blocks.size())
        return NO_HANDLE;
    if (m_blocks[id])
        m_allocator.deallocate(m_blocks[id]);
    m_blocks[id] = nullptr;
    m_types[id] = nullptr;
    // Read before the reset and handed to the caller; an unknown or already destroyed id gives
    // NO_HANDLE.
    const u32 handle = m_handles[id];
    m_handles[id] = NO_HANDLE;
    return handle;
}

void RenderDataTable::clear()
{
    for (u8 *block : m_blocks)
        if (block)
            m_allocator.deallocate(block);
    m_blocks.set_capacity(0);
    m_types.set_capacity(0);
    m_handles.set_capacity(0);
}

} // namespace ironfern
