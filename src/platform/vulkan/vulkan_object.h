// The common part of every object the Vulkan render device makes: its reference count, its reference on the device
// and its place in the device's live-object accounting (kind and bytes, as the CPU device counts them). The last
// Release destroys the object with the device's allocator. Made on any thread; AddRef and Release on any thread, but
// the last Release on the immediate context's thread (it empties the context's slots).
#pragma once

#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/d3d11_interfaces.h"

#include <atomic>
#include <typeinfo>

namespace ironfern {

class VulkanDevice;

void vulkan_device_track(VulkanDevice &device, CpuObjectKind kind, std::uint64_t bytes, int change);
void vulkan_device_destroy(VulkanDevice &device, void *block);
// Empties the context's slots holding `object` (of `kind`), which is being destroyed.
void vulkan_device_forget(VulkanDevice &device, IUnknown *object, CpuObjectKind kind);
ID3D11Device *vulkan_device_interface(VulkanDevice &device);

// `object` as `T`, one of this device's (final) object classes, or null for anything else, a foreign device's
// objects included. Compares type identities: the draw path asks this a dozen times a draw, and a dynamic_cast walks
// the class hierarchy each time. The classes live in one binary, so each has one type_info; where that were not so
// the answer would be null, a refusal, never a wrong class.
template <class T, class U> T *vulkan_exact(U *object)
{
    return object && &typeid(*object) == &typeid(T) ? static_cast<T *>(object) : nullptr;
}

template <class Interface> class VulkanObject : public Interface {
public:
    VulkanObject(VulkanDevice &device, CpuObjectKind kind, std::uint64_t bytes)
        : m_device(device), m_kind(kind), m_bytes(bytes)
    {
        vulkan_device_interface(device)->AddRef();
        vulkan_device_track(device, kind, bytes, +1);
    }
    ~VulkanObject() override
    {
        vulkan_device_forget(m_device, this, m_kind);
        vulkan_device_track(m_device, m_kind, m_bytes, -1);
    }

    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        const ULONG left = --m_references;
        if (left == 0) {
            VulkanDevice &device = m_device;
            this->~VulkanObject();
            vulkan_device_destroy(device, this);
        }
        return left;
    }
    void GetDevice(ID3D11Device **out_device) override
    {
        if (!out_device)
            return;
        *out_device = vulkan_device_interface(m_device);
        (*out_device)->AddRef();
    }

    VulkanDevice &device() { return m_device; }

protected:
    VulkanDevice &m_device;
    CpuObjectKind m_kind;
    std::uint64_t m_bytes;
    std::atomic<ULONG> m_references{1};
};

} // namespace ironfern
