/*
 * Keeps bits in 32-bit words with a bit count that is a multiple of 32, which lets the bulk
 * operations work on whole words. An empty set has no block, hence the null checks. A change of
 * size goes through resize(), which replaces the block, so pointers from words() do not outlive
 * it.
 */
#include "scene/bit_array.h"

#include "foundation/assert.h"

#include <cstring>

namespace ironfern {

BitArray::~BitArray()
{
    if (m_words)
        m_allocator->deallocate(m_words);
}

BitArray::BitArray(BitArray &&other) noexcept
    : m_words(other.m_words), m_bit_count(other.m_bit_count), m_allocator(other.m_allocator)
{
    // The source gives up the block, or both destructors would free it; it keeps its allocator and
    // can be resized again.
    other.m_words = nullptr;
    other.m_bit_count = 0;
}

bool BitArray::out_of_range(u32 bit) const
{
    IRONFERN_ASSERT(bit < m_bit_count, "BitArray", "bit index past the end");
    return false;
}

void BitArray::set_all()
{
    if (m_words)
        std::memset(m_words, 0xff, u64(word_count()) * 4);
}

void BitArray::clear_all()
{
    if (m_words)
        std::memset(m_words, 0, u64(word_count()) * 4);
}

bool BitArray::any() const
{
    for (u32 w = 0; w < word_count(); ++w)
        if (m_words[w])
            return true;
    return false;
}

void BitArray::resize(u32 bit_count)
{
    // Rounded in 64 bits so a count near 2^32 cannot wrap to nothing; the top word is dropped instead, since the
    // bit count must stay a u32.
    u64 words = (u64(bit_count) + 31) >> 5;
    // 0x7ffffff words make 0xffffffe0 bits, the largest multiple of 32 that a u32 holds.
    if (words > 0x7ffffff)
        words = 0x7ffffff;
    if (words == word_count())
        return;
    u32 *fresh = nullptr;
    if (words) {
        MemoryBlock block = m_allocator->allocate(words * 4, 4);
        if (!block.pointer)
            allocation_failed(*m_allocator, words * 4, 4);
        fresh = static_cast<u32 *>(block.pointer);
        const u64 kept = words < word_count() ? words : word_count();
        if (kept)
            std::memcpy(fresh, m_words, kept * 4);
        std::memset(fresh + kept, 0, (words - kept) * 4);
    }
    if (m_words)
        m_allocator->deallocate(m_words);
    m_words = fresh;
    m_bit_count = u32(words << 5);
}

void BitArray::merge(const BitArray &other, u32 bit_count)
{
    // Whole words are merged: with bit_count 33, bits 33 to 63 of other come along too.
    u32 words = u32((u64(bit_count) + 31) >> 5);
    if (words > other.word_count())
        words = other.word_count();
    if (words > word_count())
        resize(words << 5);
    for (u32 w = 0; w < words; ++w)
        m_words[w] |= other.m_words[w];
}

void BitArray::assign(const BitArray &other)
{
    if (this == &other)
        return;
    // Emptied first so that the next resize has no old words to copy.
    resize(0);
    resize(other.m_bit_count);
    if (m_words)
        std::memcpy(m_words, other.m_words, u64(word_count()) * 4);
}

} // namespace ironfern
