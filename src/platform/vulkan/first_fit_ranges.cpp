/*
 * Hands out offsets from a list of free ranges and takes them back. allocate() cuts the request
 * out of the first range that can hold it at the wanted alignment, and free() puts the bytes back,
 * joining them to a neighbour they touch. Both keep the list sorted by offset, which the merge
 * test depends on, and count used bytes without alignment padding.
 */
#include "platform/vulkan/first_fit_ranges.h"

#include <cstring>

namespace ironfern {

FirstFitRanges::FirstFitRanges(Allocator &allocator, std::uint64_t size) : m_free(allocator), m_size(size)
{
    if (size)
        m_free.push_back({0, size});
}

// The push only makes room for one more element; the tail then moves up one place and the range is
// written into the gap. With three ranges and index 1 the new size is 4, so 4 - 1 - 1 = 2 elements
// move.
void FirstFitRanges::insert_at(std::uint32_t index, Range range)
{
    m_free.push_back(range);
    Range *r = m_free.data();
    std::memmove(r + index + 1, r + index, (m_free.size() - 1 - index) * sizeof(Range));
    r[index] = range;
}

void FirstFitRanges::erase_at(std::uint32_t index)
{
    Range *r = m_free.data();
    std::memmove(r + index, r + index + 1, (m_free.size() - 1 - index) * sizeof(Range));
    m_free.pop_back();
}

bool FirstFitRanges::allocate(std::uint64_t size, std::uint64_t alignment, std::uint64_t *out_offset)
{
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)))
        return false;
    for (std::uint32_t i = 0; i < m_free.size(); ++i) {
        const Range range = m_free[i];
        // Rounds up to the next multiple of the alignment, which works because it is a power of
        // two: offset 10 at alignment 16 gives 25 & ~15 = 16, a pad of 6.
        const std::uint64_t start = (range.offset + alignment - 1) & ~(alignment - 1);
        const std::uint64_t pad = start - range.offset;
        // The pad is compared first because range.size - pad would wrap around if the pad were the
        // larger.
        if (pad > range.size || range.size - pad < size)
            continue;
        const std::uint64_t tail = range.size - pad - size;
        // The padding before an aligned start stays free as a range of its own.
        if (pad && tail) {
            m_free[i] = {range.offset, pad};
            insert_at(i + 1, {start + size, tail});
        } else if (pad) {
            m_free[i] = {range.offset, pad};
        } else if (tail) {
            m_free[i] = {start + size, tail};
        } else {
            erase_at(i);
        }
        m_used += size;
        *out_offset = start;
        return true;
    }
    return false;
}

void FirstFitRanges::free(std::uint64_t offset, std::uint64_t size)
{
    if (size == 0)
        return;
    std::uint32_t at = 0;
    // Stops at the first free range not below the offset, so at - 1 is the only candidate before
    // the freed bytes and at the only one after them.
    while (at < m_free.size() && m_free[at].offset < offset)
        ++at;
    m_used -= size;
    const bool joins_previous = at > 0 && m_free[at - 1].offset + m_free[at - 1].size == offset;
    const bool joins_next = at < m_free.size() && offset + size == m_free[at].offset;
    if (joins_previous && joins_next) {
        m_free[at - 1].size += size + m_free[at].size;
        erase_at(at);
    } else if (joins_previous) {
        m_free[at - 1].size += size;
    } else if (joins_next) {
        m_free[at].offset = offset;
        m_free[at].size += size;
    } else {
        insert_at(at, {offset, size});
    }
}

} // namespace ironfern
