// The interpreter of render-context packets for one device context (the immediate one for the device's life, or a
// deferred one per chunk of a parallel dispatch). It holds the context it records on (not owned), the device and
// the resource manager, the GPU mask byte last applied and the two transient rings that stream transient geometry.
// Packet interpretation and the state cache are not built yet: what exists here is what buffer uploads need.
// One thread at a time: the renderer thread for the immediate executor, one job worker for a deferred one.
#pragma once

#include "foundation/allocator.h"
#include "render/d3d11/transient_ring.h"

namespace ironfern {

class D3DRenderDevice;
class D3DResourceManager;

class D3DContextExecutor {
public:
    // The device context is attached afterwards by whoever made the executor.
    D3DContextExecutor(D3DRenderDevice &device, D3DResourceManager &manager, Allocator &allocator);
    D3DContextExecutor(const D3DContextExecutor &) = delete;
    D3DContextExecutor &operator=(const D3DContextExecutor &) = delete;

    void set_context(ID3D11DeviceContext *context) { m_context = context; }
    ID3D11DeviceContext *context() const { return m_context; }
    D3DRenderDevice &device() const { return *m_device; }
    D3DResourceManager &resource_manager() const { return *m_manager; }
    Allocator &allocator() const { return *m_allocator; }

    // Bit 0 GPU 0, bit 1 GPU 1; 0 without a multi-GPU device. Executing an entry stores its mask here.
    u8 gpu_mask() const { return m_gpu_mask; }
    void set_gpu_mask(u8 mask) { m_gpu_mask = mask; }

    TransientRing &vertex_ring() { return m_vertex_ring; }
    TransientRing &index_ring() { return m_index_ring; }
    // After a present that was shown: the next transient appends overwrite the rings from the start.
    void rewind_transient_rings();

private:
    Allocator *m_allocator;
    ID3D11DeviceContext *m_context = nullptr;
    D3DResourceManager *m_manager;
    D3DRenderDevice *m_device;
    u8 m_gpu_mask = 0;
    TransientRing m_vertex_ring;
    TransientRing m_index_ring;
};

} // namespace ironfern
