// The interface every memory source implements, and the registry of named allocators.
// Every allocation in the engine names an Allocator; a block goes back to the allocator it came from.
// Failure is silent: an allocation that cannot be served answers {nullptr, 0}; nothing is logged or thrown.
// A named allocator is listed in the AllocatorRegistry from construction to destruction when the registry exists
// (memory start-up creates it right after the bootstrap heap). Names are not copied: pass literals.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class AllocatorRegistry;

template <class T> class Array;

// The result of an allocation: the block and its usable size. {nullptr, 0} means no memory. The scratch
// allocators, which do not track sizes, answer a valid pointer with size 0. In AddressSanitizer builds the engine's
// allocators keep the bytes past the size asked for as a red zone until the caller asks allocated_size: a caller
// that means to use the whole usable size asks for it first.
struct MemoryBlock {
    void *pointer = nullptr;
    u64 size = 0;
};

class Allocator {
public:
    explicit Allocator(const char *name);
    virtual ~Allocator();
    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // alignment is a power of two; callers pass 4, 8 or 16 as a rule.
    virtual MemoryBlock allocate(u64 size, u32 alignment) = 0;
    // Returns the bytes the block occupied, as this allocator counts them; 0 for nullptr.
    virtual u64 deallocate(void *pointer) = 0;
    virtual u64 allocated_size(void *pointer) = 0;
    // The allocator's own running total; what it counts is stated by each class.
    virtual u64 total_allocated() { return 0; }
    // Appends the allocators this one draws its memory from.
    virtual void collect_backing(Array<Allocator *> &out_backing);
    // True for allocators whose deallocate returns nothing and whose memory goes back all at once.
    virtual bool frees_in_bulk() { return false; }

    const char *name() const { return m_name; }

    // Typed helpers for engine objects. Objects are built in place and destroyed before their block is returned.
    template <class T, class... Args> T *make_new(Args &&...args);
    template <class T> void make_delete(T *object);

private:
    friend class AllocatorRegistry;
    const char *m_name;
    // The registry that lists this allocator, null when none does: an allocator that outlives its registry must
    // not unlink itself from the next one.
    AllocatorRegistry *m_registry = nullptr;
    Allocator *m_next = nullptr;
    Allocator *m_prev = nullptr;
};

} // namespace ironfern

#include <new>
#include <utility>

namespace ironfern {

[[noreturn]] void allocation_failed(Allocator &allocator, u64 size, u32 alignment);

template <class T, class... Args> T *Allocator::make_new(Args &&...args)
{
    MemoryBlock block = allocate(sizeof(T), alignof(T) < 4 ? 4 : alignof(T));
    if (!block.pointer)
        allocation_failed(*this, sizeof(T), alignof(T));
    return new (block.pointer) T(std::forward<Args>(args)...);
}

template <class T> void Allocator::make_delete(T *object)
{
    if (!object)
        return;
    object->~T();
    deallocate(object);
}

} // namespace ironfern
