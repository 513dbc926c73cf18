// A named, counting layer over a backing allocator: nearly every system object owns one, named after the system,
// so that each system's memory in use and its peak can be read by name. Counts come from the backing (the usable
// sizes it reports), so bytes in use return to 0 even when the backing rounds sizes up.
// Built with locked = 1, it may be used from several threads at once (the backing call runs under its lock);
// otherwise one thread at a time. Destroying a proxy with live blocks is silent; they stay with the backing.
#pragma once

#include "foundation/allocator.h"
#include "platform/os/critical_section.h"

namespace ironfern {

class ProxyAllocator : public Allocator {
public:
    ProxyAllocator(const char *name, Allocator &backing, i32 locked = 0);
    ~ProxyAllocator() override = default;

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    u64 total_allocated() override { return m_bytes_in_use; }
    void collect_backing(Array<Allocator *> &out_backing) override;

    Allocator &backing() const { return *m_backing; }
    u64 live_blocks() const { return m_live_blocks; }
    u64 bytes_in_use() const { return m_bytes_in_use; }
    u64 peak_blocks() const { return m_peak_blocks; }
    u64 peak_bytes() const { return m_peak_bytes; }

private:
    Allocator *m_backing;
    u64 m_live_blocks = 0;
    u64 m_bytes_in_use = 0;
    u64 m_peak_blocks = 0;
    u64 m_peak_bytes = 0;
    i32 m_locked;
    CriticalSection m_lock;
};

} // namespace ironfern
