// Calls recorded by a deferred context of the Vulkan render device, and the command list they become. A recording
// keeps each call as a small closure, copies every array and every byte the call points at (the bytes of each
// WRITE_DISCARD map included), and holds a reference on every object it names until it is destroyed. Replaying runs
// each call on the immediate context, which records the Vulkan commands into its own command buffer, so render
// passes and image layouts are tracked in one place and lists run in the order they are executed. A recording
// belongs to one deferred context (its thread); a finished list is immutable and may be replayed any number of
// times on the immediate context's thread.
#pragma once

#include "foundation/array.h"
#include "platform/vulkan/vulkan_object.h"

#include <new>
#include <type_traits>

namespace ironfern {

class VulkanDeviceContext;

class VulkanCommandRecording {
public:
    explicit VulkanCommandRecording(Allocator &allocator)
        : m_allocator(allocator), m_commands(allocator), m_blocks(allocator), m_held(allocator)
    {}
    ~VulkanCommandRecording() { reset(); }
    VulkanCommandRecording(const VulkanCommandRecording &) = delete;
    VulkanCommandRecording &operator=(const VulkanCommandRecording &) = delete;

    // Appends a call; `run` takes the immediate context and holds only plain values and pointers into this
    // recording.
    template <class F> void add(F run);
    // Keeps `object` alive as long as the recording (null is ignored).
    void hold(IUnknown *object);
    template <class T> T *copy(const T *items, std::size_t count)
    {
        if (!items || !count)
            return nullptr;
        auto *out = static_cast<T *>(allocate(count * sizeof(T)));
        if (out)
            std::memcpy(static_cast<void *>(out), items, count * sizeof(T));
        return out;
    }
    void *allocate(std::size_t size);

    void replay(VulkanDeviceContext &immediate) const;
    // Moves everything of `other` here (this recording must be empty); `other` is left empty.
    void take(VulkanCommandRecording &other);
    // Releases every held object and forgets every call.
    void reset();
    // A copy or a call found no memory: the recording is incomplete and must not become a list.
    bool failed() const { return m_failed; }

private:
    struct Command {
        void (*run)(const void *closure, VulkanDeviceContext &immediate);
        const void *closure;
    };

    Allocator &m_allocator;
    Array<Command> m_commands;
    Array<void *> m_blocks; // closures and copies, freed on reset
    Array<IUnknown *> m_held;
    IUnknown *m_last_held = nullptr; // most calls name the object of the call before
    bool m_failed = false;
};

class VulkanCommandList final : public VulkanObject<ID3D11CommandList> {
public:
    // Takes the calls of `recording`.
    VulkanCommandList(VulkanDevice &device, Allocator &allocator, VulkanCommandRecording &recording)
        : VulkanObject(device, CpuObjectKind::command_list, 0), m_recording(allocator)
    {
        m_recording.take(recording);
    }
    UINT GetContextFlags() override { return 0; }
    const VulkanCommandRecording &recording() const { return m_recording; }

private:
    VulkanCommandRecording m_recording;
};

template <class F> void VulkanCommandRecording::add(F run)
{
    static_assert(std::is_trivially_copyable_v<F>, "a recorded call keeps only plain values");
    void *block = allocate(sizeof(F));
    if (!block)
        return;
    new (block) F(run);
    m_commands.push_back(
        {[](const void *c, VulkanDeviceContext &immediate) { (*static_cast<const F *>(c))(immediate); }, block});
}

} // namespace ironfern
