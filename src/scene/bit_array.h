// A growable set of bits in whole 32-bit words: the dirty bits of a scene graph and the changed-node sets of its
// update passes (bit 0: "some node", bit i + 1: node i). Layout {words, bit count (a multiple of 32), allocator}.
// Owns its words on the allocator it was built with (4-byte aligned blocks); one thread at a time. An allocation the
// allocator refuses ends the process through allocation_failed, as every Array does. Bit indices past the bit count
// are a programmer error: test() answers false and set()/clear() do nothing after the assert.
//
//     BitArray dirty(allocator);  dirty.resize(BitArray::bits_for_nodes(n));  dirty.set(i + 1);  dirty.set(0);
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

class BitArray {
public:
    explicit BitArray(Allocator &allocator) : m_allocator(&allocator) {}
    ~BitArray();
    BitArray(const BitArray &) = delete;
    BitArray &operator=(const BitArray &) = delete;
    BitArray(BitArray &&other) noexcept;

    // The bits a graph of node_count nodes uses: node_count + 1 rounded up to whole words ((n + 32) & ~31), so 31
    // nodes take 32 bits and 32 nodes 64.
    static u32 bits_for_nodes(u32 node_count) { return (node_count + 32u) & ~31u; }

    u32 bit_count() const { return m_bit_count; }
    u32 word_count() const { return m_bit_count >> 5; }
    u32 *words() { return m_words; }
    const u32 *words() const { return m_words; }
    Allocator &allocator() const { return *m_allocator; }

    // Inline: writers mark nodes one at a time.
    bool test(u32 bit) const
    {
        if (bit >= m_bit_count)
            return out_of_range(bit);
        return (m_words[bit >> 5] >> (bit & 31)) & 1u;
    }
    void set(u32 bit)
    {
        if (bit < m_bit_count)
            m_words[bit >> 5] |= 1u << (bit & 31);
        else
            out_of_range(bit);
    }
    void clear(u32 bit)
    {
        if (bit < m_bit_count)
            m_words[bit >> 5] &= ~(1u << (bit & 31));
        else
            out_of_range(bit);
    }
    // Every bit of every word.
    void set_all();
    void clear_all();
    // Some bit set anywhere.
    bool any() const;

    // To bit_count rounded up to whole words; words kept up to the new size, new words zeroed. 0 frees the words.
    void resize(u32 bit_count);
    // ORs the words of other that hold bits [0, bit_count) into this set, growing it first when it is smaller.
    void merge(const BitArray &other, u32 bit_count);
    // A copy of other's bits on this set's allocator (what Array<BitArray> needs of its elements).
    void assign(const BitArray &other);

private:
    // Fails the assert; answers false.
    bool out_of_range(u32 bit) const;

    u32 *m_words = nullptr;
    u32 m_bit_count = 0;
    Allocator *m_allocator;
};

} // namespace ironfern
