// Calls recorded by a deferred context of the Vulkan render device, and the command list they become. Draws and
// dispatches are recorded as Vulkan commands on the deferred context's own thread, into command buffers of the
// recording's store (vulkan_list_store.h), one per run of them; each run is kept here as a part (VulkanListPart). The
// other calls (clears, copies, updates, mips, queries, nested lists) are kept as small closures, with a copy of every
// array and byte they point at. Replaying runs the closures on the immediate context and queues each part behind its
// open command buffer, in recorded order. A recording holds a reference on every object it names until it is
// destroyed. A recording belongs to one deferred context (its thread); a finished list is immutable and may be
// replayed any number of times on the immediate context's thread.
#pragma once

#include "foundation/array.h"
#include "platform/vulkan/vulkan_list_store.h"
#include "platform/vulkan/vulkan_object.h"

#include <new>
#include <type_traits>

namespace ironfern {

class VulkanDeviceContext;
struct VulkanResourceState;

// What a part's draws need when it runs: subresources in the GENERAL layout (moved there on the immediate context,
// which alone tracks layouts), and the resources whose last use it is (buffers with the handle and offset the part
// bound, which a rename on the immediate context since would have made stale).
struct VulkanImageUse {
    VulkanResourceState *state;
    std::uint32_t mip, first_layer, layers;
};
struct VulkanBufferUse {
    VulkanResourceState *state;
    VkBuffer buffer;
    std::uint64_t offset;
};
struct VulkanListPart {
    VkCommandBuffer commands;
    VulkanListStore *store;
    const VulkanImageUse *images;
    std::uint32_t image_count;
    const VulkanBufferUse *buffers;
    std::uint32_t buffer_count;
};

class VulkanCommandRecording {
public:
    VulkanCommandRecording(VulkanDevice &device, Allocator &allocator)
        : m_device(device), m_allocator(allocator), m_commands(allocator), m_blocks(allocator), m_held(allocator)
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
    // Releases every held object and forgets every call; the store goes back to the device.
    void reset();
    // The store the recording's Vulkan commands go into (taken from the device at first use); null when none.
    VulkanListStore *store();
    // A copy or a call found no memory: the recording is incomplete and must not become a list.
    bool failed() const { return m_failed; }

private:
    struct Command {
        void (*run)(const void *closure, VulkanDeviceContext &immediate);
        const void *closure;
    };

    VulkanDevice &m_device;
    Allocator &m_allocator;
    VulkanListStore *m_store = nullptr;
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
        : VulkanObject(device, CpuObjectKind::command_list, 0), m_recording(device, allocator)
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
