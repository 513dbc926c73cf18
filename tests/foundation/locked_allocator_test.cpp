#include "foundation/array.h"
#include "foundation/locked_allocator.h"
#include "foundation/page_allocator.h"
#include "foundation/slot_allocator.h"
#include "support/test_allocator.h"

#include <atomic>
#include <cstring>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(LockedAllocator, RaisesAlignmentAndCountsWhatTheBackingReports)
{
    struct Case {
        u32 minimum_alignment;
        u64 size;
        u32 alignment;
        u32 backing_alignment;
    };
    const Case cases[] = {
        {16, 24, 4, 16},  // raised to the minimum
        {16, 24, 64, 64}, // a stronger request passes through
        {16, 24, 16, 16}, // equal: unchanged
        {8, 24, 4, 8},    // the vorbis buffers' minimum
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "minimum " << c.minimum_alignment << " alignment " << c.alignment);
        test::TestAllocator backing(nullptr, 16);
        LockedAllocator locked("locked", backing, c.minimum_alignment, 1);
        MemoryBlock block = locked.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(backing.last_alignment(), c.backing_alignment);
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.backing_alignment, 0u);
        EXPECT_EQ(block.size, 32u); // the backing's usable size, passed on unchanged
        EXPECT_EQ(locked.total_allocated(), 32u);
        EXPECT_EQ(locked.allocated_size(block.pointer), 32u);
        EXPECT_EQ(locked.deallocate(block.pointer), 32u);
        EXPECT_EQ(locked.total_allocated(), 0u);
    }
}

TEST(LockedAllocator, EmptyAndRefusedRequestsCountNothing)
{
    test::TestAllocator backing;
    LockedAllocator locked("locked", backing, 16, 1);
    MemoryBlock none = locked.allocate(0, 16);
    EXPECT_EQ(none.pointer, nullptr);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(backing.allocations(), 0u); // never reached the backing
    EXPECT_EQ(backing.last_alignment(), 0u);
    backing.fail_nth(1);
    EXPECT_EQ(locked.allocate(100, 4).pointer, nullptr);
    EXPECT_EQ(locked.total_allocated(), 0u);
    EXPECT_EQ(locked.deallocate(nullptr), 0u);

    Array<Allocator *> found(backing);
    locked.collect_backing(found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &backing);
    EXPECT_FALSE(locked.frees_in_bulk());
    EXPECT_EQ(locked.minimum_alignment(), 16u);
}

// A backing that must never be entered by two threads at once, as an unlocked slot allocator must not. It counts
// overlapping calls, and its plain call counter gives ThreadSanitizer a race to report if calls are not serialised.
class OneThreadAtATimeAllocator : public Allocator {
public:
    explicit OneThreadAtATimeAllocator(Allocator &inner) : Allocator(nullptr), m_inner(inner) {}
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        Visit visit(*this);
        return m_inner.allocate(size, alignment);
    }
    u64 deallocate(void *pointer) override
    {
        Visit visit(*this);
        return m_inner.deallocate(pointer);
    }
    u64 allocated_size(void *pointer) override
    {
        Visit visit(*this);
        return m_inner.allocated_size(pointer);
    }
    u64 overlaps() const { return m_overlaps.load(); }
    u64 calls() const { return m_calls; }

private:
    struct Visit {
        explicit Visit(OneThreadAtATimeAllocator &a) : owner(a)
        {
            if (owner.m_inside.fetch_add(1) != 0)
                owner.m_overlaps.fetch_add(1);
            ++owner.m_calls;
            // Stay inside a little so that an unserialised caller would be caught overlapping.
            for (int spin = 0; spin < 50; ++spin)
                __builtin_ia32_pause();
        }
        ~Visit() { owner.m_inside.fetch_sub(1); }
        OneThreadAtATimeAllocator &owner;
    };
    Allocator &m_inner;
    std::atomic<int> m_inside{0};
    std::atomic<u64> m_overlaps{0};
    u64 m_calls = 0;
};

TEST(LockedAllocator, EightThreadsShareAnUnlockedBackingThroughIt)
{
    PageAllocator pages("pages", 1);
    SlotAllocator unlocked_slots("slots", pages, 0);
    OneThreadAtATimeAllocator guard(unlocked_slots);
    LockedAllocator locked("simd", guard, 16, 1);
    const int thread_count = 8;
    const int rounds = 20000;
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            std::vector<MemoryBlock> mine;
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i) {
                if (mine.size() < 64 && (mine.empty() || random() % 2)) {
                    MemoryBlock block = locked.allocate(1 + random() % 512, 4);
                    ASSERT_NE(block.pointer, nullptr);
                    ASSERT_EQ(reinterpret_cast<u64>(block.pointer) % 16, 0u);
                    // Asked for its size first: the whole usable block is then the caller's (until then, ASan builds
                    // keep the bytes past the request as a red zone).
                    ASSERT_EQ(locked.allocated_size(block.pointer), block.size);
                    std::memset(block.pointer, t, block.size);
                    mine.push_back(block);
                } else {
                    size_t k = random() % mine.size();
                    MemoryBlock block = mine[k];
                    ASSERT_EQ(locked.allocated_size(block.pointer), block.size);
                    ASSERT_EQ(static_cast<unsigned char *>(block.pointer)[block.size - 1], t);
                    ASSERT_EQ(locked.deallocate(block.pointer), block.size);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
            }
            for (const MemoryBlock &block : mine)
                locked.deallocate(block.pointer);
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(guard.overlaps(), 0u);
    EXPECT_GE(guard.calls(), u64(thread_count) * rounds); // every round calls the backing at least once
    EXPECT_EQ(locked.total_allocated(), 0u);
    EXPECT_EQ(unlocked_slots.total_allocated(), 0u);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

} // namespace
} // namespace ironfern
