// The common part of every object the CPU render device makes: its reference count, its accounting record (kind and
// bytes, linked into the device's list of live objects) and its reference on the device. The last Release destroys
// the object with the device's allocator and drops the device reference. Used on the device's thread.
#pragma once

#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/d3d11_interfaces.h"

#include <atomic>

namespace ironfern {

class CpuDevice;

// One live object as the device accounts it.
struct CpuObjectRecord {
    CpuObjectKind kind;
    std::uint64_t bytes;
    std::uint64_t serial; // creation order, for stable reports
    IUnknown *object;
    CpuObjectRecord *previous = nullptr;
    CpuObjectRecord *next = nullptr;
};

// Links/unlinks a record and keeps the per-kind counts; defined by the device.
void cpu_device_track(CpuDevice &device, CpuObjectRecord &record);
void cpu_device_untrack(CpuDevice &device, CpuObjectRecord &record);
void cpu_device_destroy(CpuDevice &device, IUnknown *object, void *block);
ID3D11Device *cpu_device_interface(CpuDevice &device);

template <class Interface> class CpuObject : public Interface {
public:
    CpuObject(CpuDevice &device, CpuObjectKind kind, std::uint64_t bytes) : m_device(device)
    {
        m_record.kind = kind;
        m_record.bytes = bytes;
        m_record.object = this;
        cpu_device_interface(device)->AddRef();
        cpu_device_track(device, m_record);
    }
    ~CpuObject() override { cpu_device_untrack(m_device, m_record); }

    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        const ULONG left = --m_references;
        if (left == 0) {
            CpuDevice &device = m_device;
            this->~CpuObject();
            cpu_device_destroy(device, nullptr, this);
        }
        return left;
    }
    void GetDevice(ID3D11Device **out_device) override
    {
        if (!out_device)
            return;
        *out_device = cpu_device_interface(m_device);
        (*out_device)->AddRef();
    }

    CpuDevice &device() { return m_device; }
    const CpuObjectRecord &record() const { return m_record; }

protected:
    CpuDevice &m_device;
    CpuObjectRecord m_record{};
    // Atomic: command lists recorded on several threads add references to the same objects.
    std::atomic<ULONG> m_references{1};
};

} // namespace ironfern
