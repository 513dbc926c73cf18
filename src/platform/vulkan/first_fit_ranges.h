// Offsets inside one block of device memory: first fit over a free list kept sorted by offset, a freed range merged
// with the free neighbours it touches. Pure bookkeeping (no Vulkan call), so it is tested on its own. One thread.
#pragma once

#include "foundation/array.h"

#include <cstdint>

namespace ironfern {

class FirstFitRanges {
public:
    FirstFitRanges(Allocator &allocator, std::uint64_t size);

    // False when no free range holds `size` bytes at `alignment` (a power of two).
    bool allocate(std::uint64_t size, std::uint64_t alignment, std::uint64_t *out_offset);
    // Gives back a range that allocate() answered.
    void free(std::uint64_t offset, std::uint64_t size);

    std::uint64_t size() const { return m_size; }
    std::uint64_t used() const { return m_used; }
    bool empty() const { return m_used == 0; }
    std::uint32_t free_range_count() const { return m_free.size(); }

private:
    struct Range {
        std::uint64_t offset, size;
    };
    void insert_at(std::uint32_t index, Range range);
    void erase_at(std::uint32_t index);

    Array<Range> m_free;
    std::uint64_t m_size;
    std::uint64_t m_used = 0;
};

} // namespace ironfern
