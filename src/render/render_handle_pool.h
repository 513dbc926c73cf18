// The device-wide pool of render resource handle indices: one 24-bit index space shared by every handle type.
// Owned by the render device; any thread may take or return an index (every call takes the pool's lock).
// Index 0xffffff means "no GPU object" and is never handed out: once the fresh indices are used up and no index was
// returned, allocate_index logs an error and answers a handle with index 0xffffff.
#pragma once

#include "foundation/array.h"
#include "os/critical_section.h"

namespace ironfern {

class RenderHandlePool {
public:
    static constexpr u32 NO_INDEX = 0xffffff;

    explicit RenderHandlePool(Allocator &allocator);

    // type << 24 | index: the last returned index, else the next fresh one.
    u32 allocate_index(u32 type);
    // Makes an index available again; NO_INDEX is ignored.
    void free_index(u32 index);

    u32 free_count();
    u32 next_fresh();

private:
    CriticalSection m_lock;
    Array<u32> m_free;
    u32 m_next = 0;
};

} // namespace ironfern
