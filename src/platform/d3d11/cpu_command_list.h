// Calls recorded by a deferred context of the CPU render device, and the command list they become. A recording keeps
// each call as a small closure in its arena, copies every array and every byte the call points at (map data
// included: each WRITE_DISCARD gets fresh bytes of its own), and holds a reference on every object it names until it
// is destroyed (one reference per object, however often it is named). Replaying runs each call on the immediate
// context, admitted, logged and counted there as the call itself; what recording already checked (objects of this
// device, slot ranges, formats) is not checked again. A recording belongs to one deferred context (its thread); a
// finished list is immutable and may be replayed any number of times on the immediate context's thread.
#pragma once

#include "platform/d3d11/cpu_arena.h"
#include "platform/d3d11/cpu_object.h"

#include <new>
#include <type_traits>

namespace ironfern {

class CpuDeviceContext;

class CpuCommandRecording {
public:
    explicit CpuCommandRecording(CpuDevice &device) : m_arena(device) {}
    ~CpuCommandRecording() { reset(); }
    CpuCommandRecording(const CpuCommandRecording &) = delete;
    CpuCommandRecording &operator=(const CpuCommandRecording &) = delete;

    // Appends a call; `run` is a closure taking the immediate context, holding only plain values and pointers into
    // this recording.
    template <class F> void add(F run);
    // Keeps `object` alive as long as the recording (null is ignored).
    void hold(IUnknown *object)
    {
        // Most calls name the objects of the calls before them: those are held already.
        if (object && m_recent[recent_slot(object)] != object)
            hold_new(object);
    }
    template <class T> T *copy(const T *items, std::size_t count);
    void *allocate(std::size_t size) { return remember(m_arena.allocate(size, 16)); }

    // The bytes a WRITE_DISCARD map hands out; the latest one of the subresource answers WRITE_NO_OVERWRITE.
    struct MapVersion {
        ID3D11Resource *resource;
        UINT subresource;
        std::uint8_t *bytes;
        UINT row_pitch, depth_pitch;
        bool open;
        MapVersion *next;
    };
    MapVersion *latest_version(ID3D11Resource *resource, UINT subresource);
    MapVersion *add_version(ID3D11Resource *resource, UINT subresource, std::uint64_t size);
    bool any_open_map() const;

    void replay(CpuDeviceContext &immediate) const;
    // Moves everything of `other` here (this recording must be empty); `other` is left empty.
    void take(CpuCommandRecording &other);
    // Releases every held object and forgets every call.
    void reset();
    // A copy or a call found no memory: the recording is incomplete and must not become a list.
    bool failed() const { return m_failed; }
    std::uint64_t bytes() const { return m_arena.used(); }
    std::uint64_t calls() const { return m_calls; }

private:
    // A call and, in the same block just after it, its closure (trivially destructible: nothing to run on release).
    struct alignas(16) Command {
        void (*run)(const void *closure, CpuDeviceContext &immediate);
        Command *next;
    };
    struct Held {
        IUnknown *object;
        Held *next;
    };
    template <class T> T *remember(T *pointer)
    {
        if (!pointer)
            m_failed = true;
        return pointer;
    }
    static std::size_t recent_slot(const IUnknown *object)
    {
        const auto bits = reinterpret_cast<std::uintptr_t>(object);
        return (bits >> 4 ^ bits >> 10) & (RECENT - 1);
    }
    void hold_new(IUnknown *object);
    void forget_recent();

    static constexpr std::size_t RECENT = 64;

    CpuArena m_arena;
    Command *m_first = nullptr;
    Command *m_last = nullptr;
    Held *m_held = nullptr;
    MapVersion *m_versions = nullptr;
    std::uint64_t m_calls = 0;
    bool m_failed = false;
    IUnknown *m_recent[RECENT] = {}; // objects held already, by recent_slot
};

class CpuCommandList final : public CpuObject<ID3D11CommandList> {
public:
    // Takes the calls of `recording`.
    CpuCommandList(CpuDevice &device, CpuCommandRecording &recording);
    UINT GetContextFlags() override { return 0; }
    const CpuCommandRecording &recording() const { return m_recording; }

private:
    CpuCommandRecording m_recording;
};

template <class F> void CpuCommandRecording::add(F run)
{
    static_assert(std::is_trivially_copyable_v<F>, "a recorded call keeps only plain values");
    static_assert(alignof(F) <= alignof(Command), "a closure sits just after its command");
    auto *command = static_cast<Command *>(m_arena.allocate(sizeof(Command) + sizeof(F), alignof(Command)));
    if (!command) {
        m_failed = true;
        return;
    }
    new (command + 1) F(run);
    command->run = [](const void *c, CpuDeviceContext &immediate) { (*static_cast<const F *>(c))(immediate); };
    command->next = nullptr;
    (m_last ? m_last->next : m_first) = command;
    m_last = command;
    ++m_calls;
}

template <class T> T *CpuCommandRecording::copy(const T *items, std::size_t count)
{
    if (!items || !count)
        return nullptr;
    return remember(m_arena.copy(items, count));
}

} // namespace ironfern
