/*
 * Exercises a proxy allocator that forwards to a backing and counts what passes through, then the
 * registry, a doubly linked list that named allocators join when built and leave when destroyed.
 * The proxy tests use a backing whose rounding and refusals are set by the test. The registry
 * tests swap the current registry pointer for a local registry, which has to be in place before an
 * allocator is built, and put the former pointer back afterwards.
 */
#include "foundation/allocator_registry.h"
#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(ProxyAllocator, CountsWhatTheBackingReports)
{
    test::TestAllocator backing(nullptr, 16); // rounds usable sizes up to 16 bytes
    ProxyAllocator proxy("proxy", backing);
    // The backing turns 10, 20 and 30 bytes into 16, 32 and 32, so the counters must reach 80;
    // adding up the requested sizes would give 60.
    MemoryBlock blocks[] = {proxy.allocate(10, 4), proxy.allocate(20, 4), proxy.allocate(30, 4)};
    EXPECT_EQ(proxy.bytes_in_use(), 80u);
    EXPECT_EQ(proxy.total_allocated(), 80u);
    EXPECT_EQ(proxy.live_blocks(), 3u);
    EXPECT_EQ(proxy.allocated_size(blocks[1].pointer), 32u);
    u64 freed = 0;
    for (MemoryBlock &b : blocks)
        freed += proxy.deallocate(b.pointer);
    EXPECT_EQ(freed, 80u);
    EXPECT_EQ(proxy.bytes_in_use(), 0u);
    EXPECT_EQ(proxy.live_blocks(), 0u);
    // Peaks keep their highest value after the frees have brought the current counters back to
    // zero.
    EXPECT_EQ(proxy.peak_bytes(), 80u);
    EXPECT_EQ(proxy.peak_blocks(), 3u);
}

TEST(ProxyAllocator, EmptyRequestsAndRefusalsLeaveCountersAlone)
{
    test::TestAllocator backing;
    ProxyAllocator proxy("proxy", backing, 1);
    MemoryBlock none = proxy.allocate(0, 16);
    EXPECT_EQ(none.pointer, nullptr);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(backing.allocations(), 0u); // never reached the backing
    EXPECT_EQ(proxy.deallocate(nullptr), 0u);
    // This request does reach the backing and is refused there. A block may be counted only once
    // the backing has delivered it, otherwise the peak below would be 1.
    backing.fail_nth(1);
    MemoryBlock refused = proxy.allocate(64, 8);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(proxy.live_blocks(), 0u);
    EXPECT_EQ(proxy.bytes_in_use(), 0u);
    EXPECT_EQ(proxy.peak_blocks(), 0u);
}

TEST(ProxyAllocator, CollectsItsBacking)
{
    test::TestAllocator backing;
    ProxyAllocator proxy("proxy", backing);
    Array<Allocator *> found(backing);
    proxy.collect_backing(found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &backing);
    EXPECT_FALSE(proxy.frees_in_bulk());
}

class AllocatorRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = allocator_registry();
        set_allocator_registry(&m_registry);
    }
    // Runs after the test body's local allocators are destroyed, so they leave the list while
    // m_registry is still installed.
    void TearDown() override { set_allocator_registry(m_previous); }

    std::vector<const char *> names()
    {
        std::vector<const char *> out;
        m_registry.for_each([&](Allocator &a) {
            out.push_back(a.name());
            return true;
        });
        return out;
    }

    AllocatorRegistry m_registry;
    AllocatorRegistry *m_previous = nullptr;
};

TEST_F(AllocatorRegistryTest, NamedAllocatorsAreListedNewestFirst)
{
    test::TestAllocator unnamed;
    test::TestAllocator first("first");
    test::TestAllocator second("second");
    EXPECT_EQ(m_registry.head(), &second);
    EXPECT_EQ(names(), (std::vector<const char *>{"second", "first"}));
    {
        test::TestAllocator middle_to_be("third");
        EXPECT_EQ(names().size(), 3u);
    }
    EXPECT_EQ(names(), (std::vector<const char *>{"second", "first"}));
}

TEST_F(AllocatorRegistryTest, RemovingFromTheMiddleRelinksNeighbours)
{
    test::TestAllocator a("a");
    test::TestAllocator b("b");
    test::TestAllocator c("c");
    // The list runs c, b, a, so taking out b must join c and a in both directions and clear b's
    // own links.
    m_registry.remove(b);
    EXPECT_EQ(AllocatorRegistry::next(c), &a);
    EXPECT_EQ(AllocatorRegistry::prev(a), &c);
    EXPECT_EQ(AllocatorRegistry::next(b), nullptr);
    EXPECT_EQ(AllocatorRegistry::prev(b), nullptr);
    m_registry.remove(b); // a second removal of an unlisted allocator changes nothing
    EXPECT_EQ(names(), (std::vector<const char *>{"c", "a"}));
}

TEST(AllocatorRegistry, AllocatorsBuiltWithoutARegistryAreNotListed)
{
    AllocatorRegistry *previous = allocator_registry();
    set_allocator_registry(nullptr);
    test::TestAllocator early("early");
    AllocatorRegistry registry;
    set_allocator_registry(&registry);
    EXPECT_EQ(registry.head(), nullptr);
    // The local registry is destroyed at the end of this scope, so the global pointer must stop
    // referring to it first.
    set_allocator_registry(previous);
}

} // namespace
} // namespace ironfern
