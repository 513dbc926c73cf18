// An allocator over a TempMemoryPool: its first request opens a scope in the pool (the calling thread's pool unless
// one was given), and destroying it closes that scope, which frees everything it handed out at once. deallocate
// frees nothing. Use it only on the thread that owns the pool. When no pool is available or its backing refuses a
// block, allocate answers {nullptr, 0}; a served block always reports size 0.
#pragma once

#include "foundation/temp_memory_pool.h"

namespace ironfern {

class ScratchAllocator : public Allocator {
public:
    explicit ScratchAllocator(TempMemoryPool *pool = nullptr) : Allocator(nullptr), m_pool(pool) {}
    ~ScratchAllocator() override { close_scope(); }

    // Inline, so that TempAllocator's spill reaches the pool's bump without calls between.
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        if (m_key == -1)
            return open_scope_and_allocate(size, alignment);
        void *p = m_pool->allocate(u32(m_key), size, alignment);
        if (!p)
            return {};
        return {p, 0};
    }
    u64 deallocate(void *) override { return 0; }
    u64 allocated_size(void *) override { return 0; }
    u64 total_allocated() override { return 0; }
    void collect_backing(Array<Allocator *> &out_backing) override;
    bool frees_in_bulk() override { return true; }

    // The pool, looked up for the calling thread on first use and kept; nullptr when none is available.
    TempMemoryPool *memory_pool();
    // The open scope's key, -1 while no request has been served.
    i32 key() const { return m_key; }

    // Closes the scope now (what the destructor does); later requests open a new one.
    void close_scope();

private:
    MemoryBlock open_scope_and_allocate(u64 size, u32 alignment);

    TempMemoryPool *m_pool;
    i32 m_key = -1;
};

} // namespace ironfern
