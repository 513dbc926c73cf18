// Scratch allocator for work inside one function. Small blocks come from an inline buffer (256 bytes, or 2048 in
// TempAllocator2048), larger ones from the calling thread's TempMemoryPool under one scope that closes when the
// TempAllocator is destroyed; deallocate frees nothing. Declare it on the stack and use it only on the thread that
// created it. Buffer blocks never fail; a pool block answers {nullptr, 0} when no pool is available or its backing
// refuses (before memory start-up there is none). Every block reports size 0.
//   TempAllocator ta;  Array<char> text(ta);  ...  // all of text's memory is gone when ta goes out of scope
#pragma once

#include "foundation/asan_poison.h"
#include "foundation/scratch_allocator.h"

namespace ironfern {

// The part that does not depend on the buffer size; build one through TempAllocatorN.
class TempAllocatorBase : public Allocator {
public:
    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *) override { return 0; }
    u64 allocated_size(void *) override { return 0; }
    u64 total_allocated() override { return 0; }
    void collect_backing(Array<Allocator *> &out_backing) override { m_scratch.collect_backing(out_backing); }
    bool frees_in_bulk() override { return true; }

    ScratchAllocator &scratch() { return m_scratch; }
    // Bytes of the inline buffer taken so far, alignment padding included (may pass the buffer's end after a
    // request with a large alignment).
    u64 buffer_used() const { return m_cursor; }
    u32 buffer_size() const { return m_buffer_size; }
    const char *buffer() const { return m_buffer; }

protected:
    // Under ASan the buffer is poisoned but for what allocate hands out, and unpoisoned again on the way out.
    TempAllocatorBase(char *buffer, u32 buffer_size, TempMemoryPool *pool)
        : Allocator(nullptr), m_buffer(buffer), m_buffer_size(buffer_size), m_scratch(pool)
    {
        asan::poison(m_buffer, m_buffer_size);
    }
    ~TempAllocatorBase() override { asan::unpoison(m_buffer, m_buffer_size); }

private:
    char *m_buffer;
    u32 m_buffer_size;
    u64 m_cursor = 0;
    ScratchAllocator m_scratch;
};

template <u32 INLINE_SIZE> class TempAllocatorN : public TempAllocatorBase {
public:
    // pool: a pool owned by the calling thread to use instead of the thread's own (which is then never looked up).
    explicit TempAllocatorN(TempMemoryPool *pool = nullptr) : TempAllocatorBase(m_storage, INLINE_SIZE, pool) {}

private:
    alignas(16) char m_storage[INLINE_SIZE];
};

using TempAllocator = TempAllocatorN<256>;
using TempAllocator2048 = TempAllocatorN<2048>;

} // namespace ironfern
