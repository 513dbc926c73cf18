// Calls recorded by a deferred context of the CPU render device, and the command list they become. A recording keeps
// each call as a small closure in its arena, copies every array and every byte the call points at (map data
// included: each WRITE_DISCARD gets fresh bytes of its own), and holds a reference on every object it names until it
// is destroyed. Replaying runs the calls on the immediate context through its public calls, so they are validated,
// logged and counted there. A recording belongs to one deferred context (its thread); a finished list is immutable
// and may be replayed any number of times on the immediate context's thread.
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
    void hold(IUnknown *object);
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
    struct Command {
        void (*run)(const void *closure, CpuDeviceContext &immediate);
        void (*destroy)(void *closure);
        void *closure;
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

    CpuArena m_arena;
    Command *m_first = nullptr;
    Command *m_last = nullptr;
    Held *m_held = nullptr;
    MapVersion *m_versions = nullptr;
    std::uint64_t m_calls = 0;
    bool m_failed = false;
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
    auto *command = static_cast<Command *>(m_arena.allocate(sizeof(Command), alignof(Command)));
    void *closure = m_arena.allocate(sizeof(F), alignof(F) < 16 ? 16 : alignof(F));
    if (!command || !closure) {
        m_failed = true;
        return;
    }
    new (closure) F(run);
    command->run = [](const void *c, CpuDeviceContext &immediate) { (*static_cast<const F *>(c))(immediate); };
    command->destroy = [](void *c) { static_cast<F *>(c)->~F(); };
    command->closure = closure;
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
