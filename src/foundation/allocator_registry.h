// The process-wide list of live named allocators, newest first. Memory start-up creates it right after the
// bootstrap heap and memory shutdown destroys it; allocators built while it does not exist are never listed.
// add and remove run under the registry's lock, so allocators may come and go on any thread. An allocator is only
// ever unlinked from the registry that listed it.
#pragma once

#include "foundation/types.h"
#include "os/critical_section.h"

namespace ironfern {

class Allocator;

class AllocatorRegistry {
public:
    AllocatorRegistry() = default;
    // Unlinks the allocators still listed; they stay usable and their destruction leaves every registry alone.
    ~AllocatorRegistry();
    AllocatorRegistry(const AllocatorRegistry &) = delete;
    AllocatorRegistry &operator=(const AllocatorRegistry &) = delete;

    void add(Allocator &allocator);
    void remove(Allocator &allocator);

    // Walks the list from the newest allocator to the oldest; stops early when visitor returns false. The lock is
    // held during the walk, so visitor must not build or destroy named allocators.
    template <class Visit> void for_each(Visit &&visitor);

    Allocator *head() const { return m_head; }
    static Allocator *next(const Allocator &allocator);
    static Allocator *prev(const Allocator &allocator);

private:
    Allocator *m_head = nullptr;
    CriticalSection m_lock;
};

// The registry while it exists, else nullptr. Set by memory start-up (and by tests that build their own).
AllocatorRegistry *allocator_registry();
void set_allocator_registry(AllocatorRegistry *registry);

template <class Visit> void AllocatorRegistry::for_each(Visit &&visitor)
{
    ScopedCriticalSection guard(m_lock);
    for (Allocator *a = m_head; a; a = next(*a))
        if (!visitor(*a))
            break;
}

} // namespace ironfern
