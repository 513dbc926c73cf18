// The default allocator ("generic_allocator"): every system's ProxyAllocator draws from it. It routes each request
// by size to one of three sources, each reached through a proxy of its own ("generic_slot", "generic_heap",
// "generic_page") so that what the default allocator holds in each source can be read by name: under 1024 bytes to
// the slot allocator, sizes that fill whole pages well (under 10% waste) to the page allocator, the rest to the heap.
// A block's source is found from its address alone: the heap's segments, then a set of the page blocks handed out.
// The sources must outlive it. Built locked (as the global is), any thread may call it; lock order: this allocator,
// then the proxy, then the source. Failure is {nullptr, 0} from the source, passed on without retrying elsewhere.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class HeapAllocator;
class PageAllocator;

class GenericAllocator : public Allocator {
public:
    // Requests below this size go to the slot source.
    static constexpr u64 SLOT_LIMIT = 1024;

    // The set of page blocks takes its storage from heap_allocator.
    GenericAllocator(const char *name, PageAllocator &page_allocator, HeapAllocator &heap_allocator,
                     Allocator &slot_allocator, i32 locked);
    // Destroys the three proxies; blocks still live stay with their sources, unreported.
    ~GenericAllocator() override;

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // The usable bytes of the blocks handed out and not yet returned.
    u64 total_allocated() override { return m_bytes_in_use; }
    // Appends "generic_slot", "generic_heap" and "generic_page", in that order.
    void collect_backing(Array<Allocator *> &out_backing) override;

    ProxyAllocator &page_proxy() { return m_page_proxy; }
    ProxyAllocator &heap_proxy() { return m_heap_proxy; }
    ProxyAllocator &slot_proxy() { return m_slot_proxy; }
    // The proxy a request of size bytes is sent to (the routing rule, without allocating).
    ProxyAllocator &source_for(u64 size);

private:
    ProxyAllocator &owner_of(void *pointer);

    AllocatorLock m_lock;
    HashSet<u64, U64KeyHash> m_page_blocks;
    u64 m_bytes_in_use = 0;
    PageAllocator *m_page_allocator;
    ProxyAllocator m_page_proxy;
    HeapAllocator *m_heap_allocator;
    ProxyAllocator m_heap_proxy;
    Allocator *m_slot_allocator;
    ProxyAllocator m_slot_proxy;
};

} // namespace ironfern
