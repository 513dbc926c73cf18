/*
 * Each block is a single malloc holding a header, the usable bytes and a guard, so a block's size
 * and base are found from its pointer alone, one Header back. Allocating writes the header and
 * raises the counters; freeing checks both ends and lowers them. The destructor then expects no
 * live block.
 */
#include "support/test_allocator.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace ironfern::test {

namespace {
// Block layout: [header | padding][usable bytes][guard]. The header sits right before the usable bytes.
struct Header {
    void *base;
    u64 size;
    u64 magic;
};
constexpr u64 MAGIC = 0x7e57a110c8ed0001ull;
constexpr unsigned char GUARD = 0xab;
constexpr u64 GUARD_SIZE = 16;

Header *header_of(void *p) { return static_cast<Header *>(p) - 1; }
} // namespace

// A granule of 0 becomes 1, because allocate divides by it.
TestAllocator::TestAllocator(const char *name, u64 granule) : Allocator(name), m_granule(granule ? granule : 1) {}

TestAllocator::~TestAllocator() { EXPECT_EQ(m_live, 0u) << "TestAllocator " << (name() ? name() : "") << " leaked"; }

MemoryBlock TestAllocator::allocate(u64 size, u32 alignment)
{
    m_last_alignment = alignment;
    if (m_fail_all)
        return {};
    // After fail_nth(3) two calls succeed and the third fails; the countdown then rests at 0, so
    // later calls succeed again.
    if (m_fail_countdown && --m_fail_countdown == 0)
        return {};
    u64 usable = (size + m_granule - 1) / m_granule * m_granule;
    u64 align = alignment < alignof(Header) ? alignof(Header) : alignment;
    void *base = std::malloc(sizeof(Header) + align + usable + GUARD_SIZE);
    if (!base)
        return {};
    // Rounds up past the header, which leaves room for it below the block. The mask needs a
    // power-of-two alignment.
    auto start = (reinterpret_cast<uintptr_t>(base) + sizeof(Header) + align - 1) & ~uintptr_t(align - 1);
    void *p = reinterpret_cast<void *>(start);
    *header_of(p) = {base, usable, MAGIC};
    std::memset(p, FILL, usable);
    std::memset(static_cast<char *>(p) + usable, GUARD, GUARD_SIZE);
    ++m_live;
    ++m_allocations;
    m_bytes += usable;
    return {p, usable};
}

u64 TestAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    Header *h = header_of(pointer);
    EXPECT_EQ(h->magic, MAGIC) << "block not from this allocator";
    const unsigned char *guard = static_cast<unsigned char *>(pointer) + h->size;
    for (u64 i = 0; i < GUARD_SIZE; ++i)
        EXPECT_EQ(guard[i], GUARD) << "write past the end of a block of " << h->size << " bytes";
    u64 size = h->size;
    h->magic = 0;
    std::free(h->base);
    --m_live;
    m_bytes -= size;
    return size;
}

u64 TestAllocator::allocated_size(void *pointer) { return pointer ? header_of(pointer)->size : 0; }

} // namespace ironfern::test
