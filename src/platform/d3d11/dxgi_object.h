// The common part of every DXGI object of the CPU render device: its reference count, its record in the process's
// list of live DXGI objects (for report_live_dxgi_objects) and the allocator it was made from. The last Release
// destroys the object and gives its block back. One thread at a time per object; the live list is locked.
#pragma once

#include "foundation/allocator.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "platform/d3d11/dxgi_settings.h"

#include <new>

namespace ironfern {

struct DxgiObjectRecord {
    DxgiObjectKind kind;
    std::uint64_t serial = 0; // creation order in the process
    DxgiObjectRecord *previous = nullptr;
    DxgiObjectRecord *next = nullptr;
};

void dxgi_track(DxgiObjectRecord &record);
void dxgi_untrack(DxgiObjectRecord &record);
// Counts a creation of `kind`; answers the injected failure for it, or S_OK.
HRESULT dxgi_admit(DxgiObjectKind kind);
// The settings' allocator, or the default one (null only before the memory system is up).
Allocator *dxgi_allocator();

template <class Interface> class DxgiObject : public Interface {
public:
    DxgiObject(Allocator &allocator, DxgiObjectKind kind) : m_allocator(allocator)
    {
        m_record.kind = kind;
        dxgi_track(m_record);
    }
    ~DxgiObject() override { dxgi_untrack(m_record); }

    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        const ULONG left = --m_references;
        if (left == 0) {
            Allocator &allocator = m_allocator;
            this->~DxgiObject();
            allocator.deallocate(this);
        }
        return left;
    }

protected:
    Allocator &m_allocator;
    DxgiObjectRecord m_record{};
    ULONG m_references = 1;
};

// Builds an object in a block of `allocator`, which it hands to the object first; null when out of memory.
template <class T, class... Args> T *dxgi_construct(Allocator &allocator, Args &&...args)
{
    MemoryBlock block = allocator.allocate(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    if (!block.pointer)
        return nullptr;
    return new (block.pointer) T(allocator, static_cast<Args &&>(args)...);
}

} // namespace ironfern
