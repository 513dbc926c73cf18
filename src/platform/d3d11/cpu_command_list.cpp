/*
 * Manages the linked lists of a recording: calls in order, and held objects and map versions
 * newest first. The nodes live in the arena, so they are dropped together, not one by one. A
 * finished recording is moved whole into a CpuCommandList, whose calls replay() then runs on the
 * immediate context.
 */
#include "platform/d3d11/cpu_command_list.h"

namespace ironfern {

void CpuCommandRecording::hold_new(IUnknown *object)
{
    // The node comes before AddRef, so running out of memory leaves no reference that nobody would
    // release.
    auto *held = remember(static_cast<Held *>(m_arena.allocate(sizeof(Held), alignof(Held))));
    if (!held)
        return;
    object->AddRef();
    *held = {object, m_held};
    m_held = held;
    // Objects can share a slot and push each other out: naming A, B, A in one slot holds A twice.
    // The counts still balance, as reset() releases once per node.
    m_recent[recent_slot(object)] = object;
}

void CpuCommandRecording::forget_recent()
{
    for (IUnknown *&object : m_recent)
        object = nullptr;
}

CpuCommandRecording::MapVersion *CpuCommandRecording::latest_version(ID3D11Resource *resource, UINT subresource)
{
    // New versions go to the front, so the first match is the latest.
    for (MapVersion *v = m_versions; v; v = v->next)
        if (v->resource == resource && v->subresource == subresource)
            return v;
    return nullptr;
}

CpuCommandRecording::MapVersion *CpuCommandRecording::add_version(ID3D11Resource *resource, UINT subresource,
                                                                  std::uint64_t size)
{
    auto *version = remember(static_cast<MapVersion *>(m_arena.allocate(sizeof(MapVersion), alignof(MapVersion))));
    // An empty subresource still gets one byte, and so an address of its own.
    auto *bytes = static_cast<std::uint8_t *>(allocate(size ? size : 1));
    if (!version || !bytes)
        return nullptr;
    *version = {resource, subresource, bytes, 0, 0, true, m_versions};
    m_versions = version;
    return version;
}

bool CpuCommandRecording::any_open_map() const
{
    for (const MapVersion *v = m_versions; v; v = v->next)
        if (v->open)
            return true;
    return false;
}

void CpuCommandRecording::replay(CpuDeviceContext &immediate) const
{
    // add() puts the closure directly after its Command, which is where c + 1 points.
    for (const Command *c = m_first; c; c = c->next)
        c->run(c + 1, immediate);
}

void CpuCommandRecording::take(CpuCommandRecording &other)
{
    // Held objects must be released before the arena is replaced, because their nodes are in its
    // chunks.
    reset();
    // Chunks change owner without moving, so the list pointers copied below stay valid.
    m_arena.take(other.m_arena);
    m_first = other.m_first;
    m_last = other.m_last;
    m_held = other.m_held;
    m_versions = other.m_versions;
    m_calls = other.m_calls;
    m_failed = other.m_failed;
    // The objects `other` held are this recording's now: its next calls must hold them again.
    other.forget_recent();
    other.m_first = other.m_last = nullptr;
    other.m_held = nullptr;
    other.m_versions = nullptr;
    other.m_calls = 0;
    other.m_failed = false;
}

void CpuCommandRecording::reset()
{
    for (Held *h = m_held; h;) {
        Held *next = h->next;
        h->object->Release();
        h = next;
    }
    m_first = m_last = nullptr;
    m_held = nullptr;
    m_versions = nullptr;
    m_calls = 0;
    m_failed = false;
    // A stale entry would make hold() skip the AddRef for an object already released here.
    forget_recent();
    m_arena.reset();
}

CpuCommandList::CpuCommandList(CpuDevice &device, CpuCommandRecording &recording)
    : CpuObject(device, CpuObjectKind::command_list, recording.bytes()), m_recording(device)
{
    // The base class has read recording.bytes() by now; after this call it would be 0.
    m_recording.take(recording);
}

} // namespace ironfern
