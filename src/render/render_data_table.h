// The render side's record of a world's data-defined renderables, by render-data id: each one's data block (what
// its variables and property sets wrote), its renderable type and the render handle of its render-side object.
// Entries grow on create (to id + 1); lookups past the end answer none, so commands for ids never created touch
// nothing. Blocks come from the table's allocator, 4-byte aligned, zeroed; the table frees those it still holds
// when it is cleared or destroyed. Renderer thread only.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class RenderDataTable {
public:
    static constexpr u32 NO_HANDLE = 0xffffffffu;

    explicit RenderDataTable(Allocator &allocator);
    ~RenderDataTable();
    RenderDataTable(const RenderDataTable &) = delete;
    RenderDataTable &operator=(const RenderDataTable &) = delete;

    // A zeroed block of the type's size under id, replacing (and freeing) any block the id still held.
    u8 *create(u32 id, const void *type, u32 data_size, u32 render_handle);
    // Frees the id's block and forgets its type; answers the render handle it had (NO_HANDLE for none).
    u32 destroy(u32 id);
    // Every block freed, every entry forgotten.
    void clear();

    u8 *block(u32 id) const { return id < m_blocks.size() ? m_blocks[id] : nullptr; }
    const void *type(u32 id) const { return id < m_types.size() ? m_types[id] : nullptr; }
    u32 handle(u32 id) const { return id < m_handles.size() ? m_handles[id] : NO_HANDLE; }
    u32 size() const { return m_blocks.size(); }

private:
    void grow(u32 id);

    Allocator &m_allocator;
    Array<u8 *> m_blocks;
    Array<const void *> m_types;
    Array<u32> m_handles;
};

} // namespace ironfern
