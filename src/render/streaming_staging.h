// The staging buffer of texture streaming: one fixed block of bytes handed out in ranges of whole 1 KB blocks,
// first fit over a list of free block ranges; a range given back merges with the free ranges it touches on either
// side. The buffer comes from the owner's allocator (alignment 4) and lives as long as the object. Byte offsets
// are 64-bit, block numbers 32-bit. One thread (the renderer's).
#pragma once

#include "foundation/array.h"

namespace ironfern {

class StreamingStaging {
public:
    static constexpr u32 BLOCK_SIZE = 1024;
    static constexpr u32 NONE = 0xffffffffu;

    struct Range {
        u64 offset; // bytes from the buffer's start
        u32 first;  // blocks first .. end - 1; first == NONE: nothing was handed out
        u32 end;
    };
    struct Blocks {
        u32 first;
        u32 end; // exclusive
    };

    // size is rounded down to whole blocks; 0 makes a buffer that fits nothing.
    StreamingStaging(Allocator &allocator, u64 size);
    ~StreamingStaging();
    StreamingStaging(const StreamingStaging &) = delete;
    StreamingStaging &operator=(const StreamingStaging &) = delete;

    // size bytes at an offset aligned to 4; {NONE, NONE, NONE} when no free range holds them.
    Range allocate(u64 size);
    void release(u32 first, u32 end);

    u8 *data() { return m_buffer; }
    u64 size() const { return m_size; }
    u32 free_range_count() const { return m_free.size(); }
    Blocks free_range(u32 i) const { return m_free[i]; }

private:
    Allocator &m_allocator;
    u64 m_size;
    u8 *m_buffer = nullptr;
    Array<Blocks> m_free;
};

} // namespace ironfern
