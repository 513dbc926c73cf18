// The runtime library's heap (malloc and free) seen as an Allocator. Built and destroyed with the global allocators
// as "system_allocator"; no engine system draws on it. It takes no lock of its own: the runtime heap is thread-safe
// and the byte count is atomic, so any thread may call it. A request the heap refuses answers {nullptr, 0}.
#pragma once

#include "foundation/allocator.h"

#include <atomic>

namespace ironfern {

class SystemAllocator : public Allocator {
public:
    explicit SystemAllocator(const char *name);
    ~SystemAllocator() override = default;

    // Blocks are 16-byte aligned as the runtime heap places them; a larger alignment is honoured as well.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    // The usable size the runtime heap reports for the block (at least the size asked for); 0 for nullptr.
    u64 allocated_size(void *pointer) override;
    // Bytes in use, counted in usable sizes.
    u64 total_allocated() override { return m_bytes_in_use.load(std::memory_order_relaxed); }

private:
    std::atomic<u64> m_bytes_in_use{0};
};

} // namespace ironfern
