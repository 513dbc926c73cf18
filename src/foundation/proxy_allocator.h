// A named, counting layer over a backing allocator: nearly every system object owns one, named after the system,
// so that each system's memory in use and its peak can be read by name. Counts come from the backing (the usable
// sizes it reports), so bytes in use return to 0 even when the backing rounds sizes up.
// Built with locked = 1, it may be used from several threads at once (the backing call runs under its lock);
// otherwise one thread at a time. The figures may be read from any thread at any time. A layer above may hand out
// blocks of the backing for the proxy's account without calling it (the default allocator's per-thread caches):
// it attaches OutsideCounts, whose running figures every read adds in, and folds them in now and then.
// Destroying a proxy with live blocks is silent; they stay with the backing.
#pragma once

#include "foundation/allocator.h"
#include "os/critical_section.h"

#include <atomic>

namespace ironfern {

class ProxyAllocator : public Allocator {
public:
    // Blocks and bytes handed out minus those taken back by the layer above, not yet folded in; both wrap like
    // unsigned counters, so a layer that frees more than it handed out adds a "negative" figure.
    class OutsideCounts {
    public:
        virtual void unfolded(u64 &out_blocks, u64 &out_bytes) = 0;

    protected:
        ~OutsideCounts() = default;
    };

    // locked: 1 runs every allocate and deallocate under the proxy's critical section; COUNTS_CONCURRENTLY takes no
    // lock but counts with atomic operations, for a backing that is safe to call from several threads at once; any
    // other value neither locks nor makes the counts safe to share.
    static constexpr i32 COUNTS_CONCURRENTLY = 2;

    ProxyAllocator(const char *name, Allocator &backing, i32 locked = 0);
    ~ProxyAllocator() override = default;

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    u64 total_allocated() override { return bytes_in_use(); }
    void collect_backing(Array<Allocator *> &out_backing) override;

    Allocator &backing() const { return *m_backing; }
    u64 live_blocks() const;
    u64 bytes_in_use() const;
    u64 peak_blocks() const { return m_peak_blocks.load(std::memory_order_relaxed); }
    u64 peak_bytes() const { return m_peak_bytes.load(std::memory_order_relaxed); }

    // The layer above: attach before its first block, under the same rule as allocate (as is fold_outside).
    void set_outside_counts(OutsideCounts *counts) { m_outside = counts; }
    // Moves figures counted outside into the proxy's own; they must leave the outside figures at the same time.
    void fold_outside(u64 blocks, u64 bytes);
    // The proxy's own figures, without what is counted outside.
    u64 folded_blocks() const { return m_live_blocks.load(std::memory_order_relaxed); }
    u64 folded_bytes() const { return m_bytes_in_use.load(std::memory_order_relaxed); }
    // Raises the peaks to at least these figures; any thread may call it.
    void raise_peaks(u64 blocks, u64 bytes);

private:
    Allocator *m_backing;
    OutsideCounts *m_outside = nullptr;
    // Written by one thread at a time (the lock, or the one-thread rule), read by any: relaxed atomics.
    std::atomic<u64> m_live_blocks{0};
    std::atomic<u64> m_bytes_in_use{0};
    std::atomic<u64> m_peak_blocks{0};
    std::atomic<u64> m_peak_bytes{0};
    i32 m_locked;
    CriticalSection m_lock;
};

} // namespace ironfern
