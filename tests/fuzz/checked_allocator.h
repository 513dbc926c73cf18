// An allocator for the fuzz targets: every block is a malloc block of exactly the size asked for, so the address
// sanitizer sees a read or write one byte past it; live blocks are counted, and a target that ends with a block
// still live has leaked (fuzz_fail). Any thread: loader threads draw on it too.
#pragma once

#include "foundation/allocator.h"
#include "fuzz_target.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace ironfern::fuzz {

class CheckedAllocator : public Allocator {
public:
    explicit CheckedAllocator(const char *target) : Allocator(nullptr), m_target(target) {}
    ~CheckedAllocator() override
    {
        if (!m_sizes.empty())
            fuzz_fail(m_target, "every block is freed");
    }
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        void *p = nullptr;
        if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1) != 0)
            return {};
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sizes[p] = size;
        return {p, size};
    }
    u64 deallocate(void *pointer) override
    {
        if (!pointer)
            return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_sizes.find(pointer);
        if (found == m_sizes.end())
            fuzz_fail(m_target, "a freed block came from this allocator");
        u64 size = found->second;
        m_sizes.erase(found);
        std::free(pointer);
        return size;
    }
    u64 allocated_size(void *pointer) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_sizes.find(pointer);
        return found == m_sizes.end() ? 0 : found->second;
    }
private:
    const char *m_target;
    std::mutex m_mutex;
    std::unordered_map<void *, u64> m_sizes;
};

} // namespace ironfern::fuzz
