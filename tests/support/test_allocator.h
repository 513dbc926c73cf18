// Allocator for tests, backed by malloc. It counts live blocks and bytes, can refuse the Nth allocation (so every
// out-of-memory path of an operation runs once), fills new blocks with a pattern, checks guard bytes on free, and
// can round usable sizes up to a granule, as real sources do.
#pragma once

#include "foundation/allocator.h"

namespace ironfern::test {

class TestAllocator : public Allocator {
public:
    explicit TestAllocator(const char *name = nullptr, u64 granule = 1);
    ~TestAllocator() override;

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    u64 total_allocated() override { return m_bytes; }

    // The nth allocation from now (1 = the next one) answers {nullptr, 0}; 0 turns failure off.
    void fail_nth(u64 n)
    {
        m_fail_countdown = n;
        if (n == 0)
            m_fail_all = false;
    }
    // Every allocation from now on fails (until fail_nth(0)).
    void fail_all() { m_fail_all = true; }

    u64 live_blocks() const { return m_live; }
    u64 allocations() const { return m_allocations; }
    u64 bytes() const { return m_bytes; }
    u32 last_alignment() const { return m_last_alignment; }

    static constexpr unsigned char FILL = 0xcd;

private:
    u64 m_granule;
    u64 m_live = 0;
    u64 m_allocations = 0;
    u64 m_bytes = 0;
    u64 m_fail_countdown = 0;
    bool m_fail_all = false;
    u32 m_last_alignment = 0;
};

} // namespace ironfern::test
