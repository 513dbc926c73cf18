#include "os/virtual_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace {

// True when no page of [address, address + size) is mapped (msync answers ENOMEM for unmapped memory).
bool range_is_unmapped(void *address, std::uint64_t size)
{
    std::uint64_t page = system_page_size();
    for (std::uint64_t offset = 0; offset < size; offset += page)
        if (msync(static_cast<char *>(address) + offset, page, MS_ASYNC) == 0 || errno != ENOMEM)
            return false;
    return true;
}

// The process's virtual size in KiB, from /proc/self/status.
std::uint64_t virtual_size_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7));
    return 0;
}

TEST(VirtualMemory, BlocksAreAlignedSizedZeroedAndReturnedWhole)
{
    const std::uint64_t page = system_page_size();
    struct Case {
        std::uint64_t size;
        std::uint64_t alignment;
        std::uint64_t expected_size;
    };
    const Case cases[] = {
        {1, VIRTUAL_MEMORY_GRANULARITY, page},                   // rounded up to one system page
        {0x10000, VIRTUAL_MEMORY_GRANULARITY, 0x10000},          // exactly one granule
        {0x10001, VIRTUAL_MEMORY_GRANULARITY, 0x10000 + page},   // one page past a granule
        {0x10000, 4096, 0x10000},                                // weaker alignments are raised to the granularity
        {0x30000, 0x200000, 0x30000},                            // a stronger alignment is met
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        auto *block = static_cast<unsigned char *>(map_pages(c.size, c.alignment));
        ASSERT_NE(block, nullptr);
        std::uint64_t alignment = std::max<std::uint64_t>(c.alignment, VIRTUAL_MEMORY_GRANULARITY);
        EXPECT_EQ(reinterpret_cast<std::uint64_t>(block) % alignment, 0u);
        EXPECT_EQ(mapped_size(block), c.expected_size);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[c.expected_size - 1], 0);
        block[0] = 1;
        block[c.expected_size - 1] = 1;
        EXPECT_EQ(unmap_pages(block), c.expected_size);
        EXPECT_EQ(mapped_size(block), 0u);
        EXPECT_TRUE(range_is_unmapped(block, c.expected_size));
    }
}

TEST(VirtualMemory, RefusesBadRequestsAndUnknownAddresses)
{
    EXPECT_EQ(map_pages(0), nullptr);
    EXPECT_EQ(map_pages(std::uint64_t(1) << 63), nullptr); // would wrap when rounded
    EXPECT_EQ(map_pages(~std::uint64_t(0)), nullptr);
    EXPECT_EQ(map_pages(4096, 0x30000), nullptr); // not a power of two

    auto *block = static_cast<char *>(map_pages(0x20000));
    ASSERT_NE(block, nullptr);
    int local = 0;
    EXPECT_EQ(unmap_pages(&local), 0u);           // never mapped here
    EXPECT_EQ(unmap_pages(block + 0x10000), 0u);  // inside a block, not its start: nothing is released
    EXPECT_EQ(mapped_size(block + 0x10000), 0u);
    EXPECT_EQ(mapped_size(nullptr), 0u);
    block[0x1ffff] = 1; // still mapped
    EXPECT_EQ(unmap_pages(block), 0x20000u);
    EXPECT_EQ(unmap_pages(block), 0u); // a second release is a no-op
}

// Hundreds of live blocks make the side table grow several times; releasing them in a shuffled order exercises the
// backward-shift deletion. A std::map is the oracle for every size after every step.
TEST(VirtualMemory, SideTableKeepsEverySizeThroughGrowthAndScatteredRelease)
{
    const std::uint64_t page = system_page_size();
    std::mt19937 random(1234);
    std::map<void *, std::uint64_t> live;
    for (int i = 0; i < 700; ++i) {
        std::uint64_t size = (1 + random() % 20) * page;
        void *block = map_pages(size);
        ASSERT_NE(block, nullptr);
        live[block] = size;
    }
    std::vector<void *> order;
    for (auto &entry : live)
        order.push_back(entry.first);
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(unmap_pages(order[i]), live[order[i]]);
        live.erase(order[i]);
        if (i % 50 == 0) {
            for (auto &entry : live)
                ASSERT_EQ(mapped_size(entry.first), entry.second) << "after " << i + 1 << " releases";
        }
    }
}

// Blocks are placed by over-mapping; the head and tail around the aligned block must go back at once, or every
// strongly aligned block would hold its alignment's worth of address space.
TEST(VirtualMemory, OverMappedHeadAndTailAreGivenBack)
{
    const int count = 128;
    const std::uint64_t before = virtual_size_kib();
    ASSERT_GT(before, 0u);
    std::vector<void *> blocks;
    for (int i = 0; i < count; ++i) {
        void *block = map_pages(0x10000, 0x400000);
        ASSERT_NE(block, nullptr);
        blocks.push_back(block);
    }
    // 128 blocks of 64 KiB are 8 MiB; untrimmed they would hold 128 x 4 MiB.
    EXPECT_LT(std::int64_t(virtual_size_kib()) - std::int64_t(before), 64 * 1024);
    for (void *block : blocks)
        EXPECT_EQ(unmap_pages(block), 0x10000u);
    EXPECT_LT(std::int64_t(virtual_size_kib()) - std::int64_t(before), 4 * 1024);
}

} // namespace
} // namespace ironfern
