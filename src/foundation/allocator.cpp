#include "foundation/allocator.h"

#include "foundation/allocator_registry.h"
#include "foundation/log.h"

#include <atomic>
#include <cstdio>

namespace ironfern {

namespace {
std::atomic<AllocatorRegistry *> g_registry{nullptr};
}

AllocatorRegistry *allocator_registry() { return g_registry.load(std::memory_order_acquire); }
void set_allocator_registry(AllocatorRegistry *registry) { g_registry.store(registry, std::memory_order_release); }

Allocator::Allocator(const char *name) : m_name(name)
{
    if (m_name)
        if (AllocatorRegistry *registry = allocator_registry())
            registry->add(*this);
}

Allocator::~Allocator()
{
    if (m_name)
        if (AllocatorRegistry *registry = allocator_registry())
            registry->remove(*this);
}

void Allocator::collect_backing(Array<Allocator *> &) {}

void AllocatorRegistry::add(Allocator &allocator)
{
    ScopedCriticalSection guard(m_lock);
    allocator.m_registry = this;
    allocator.m_prev = nullptr;
    allocator.m_next = m_head;
    if (m_head)
        m_head->m_prev = &allocator;
    m_head = &allocator;
}

void AllocatorRegistry::remove(Allocator &allocator)
{
    ScopedCriticalSection guard(m_lock);
    // An allocator built before this registry existed was never linked in; one listed by a registry that is gone
    // holds links into that registry's list.
    if (allocator.m_registry != this)
        return;
    if (allocator.m_prev)
        allocator.m_prev->m_next = allocator.m_next;
    else
        m_head = allocator.m_next;
    if (allocator.m_next)
        allocator.m_next->m_prev = allocator.m_prev;
    allocator.m_next = nullptr;
    allocator.m_prev = nullptr;
    allocator.m_registry = nullptr;
}

AllocatorRegistry::~AllocatorRegistry()
{
    // Allocators still listed outlive the list: they forget it, so their destruction touches no list.
    ScopedCriticalSection guard(m_lock);
    for (Allocator *a = m_head; a;) {
        Allocator *next = a->m_next;
        a->m_registry = nullptr;
        a->m_next = nullptr;
        a->m_prev = nullptr;
        a = next;
    }
    m_head = nullptr;
}

Allocator *AllocatorRegistry::next(const Allocator &allocator) { return allocator.m_next; }
Allocator *AllocatorRegistry::prev(const Allocator &allocator) { return allocator.m_prev; }

void allocation_failed(Allocator &allocator, u64 size, u32 alignment)
{
    // Containers do not check for null blocks downstream; carrying on would write through null. A stack buffer
    // keeps this path free of allocation.
    char text[256];
    std::snprintf(text, sizeof text, "Allocator \"%s\" could not supply %llu bytes (alignment %u)",
                  allocator.name() ? allocator.name() : "(unnamed)", (unsigned long long)size, alignment);
    log_error("Memory", text);
    fatal_exit();
}

} // namespace ironfern
