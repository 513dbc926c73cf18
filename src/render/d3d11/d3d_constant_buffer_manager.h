// The Direct3D constant buffers of the device: one dynamic buffer per constant-buffer slot (a stage binder's
// buffer or a constant-buffer handle's record), rewritten whole with a write-discard map at every upload, and a
// second buffer for GPU 1 made the first time the slot is written under a GPU mask other than 0, 1 and 3. Owned by
// the resource manager; the manager is the allocator of the buffer holders (locked, since a split may happen on a
// worker). Create and release on the renderer thread; uploads on the thread of the executor that issues them.
// A buffer the device refuses leaves its holder empty and uploads to it write nothing; no message is written.
#pragma once

#include "foundation/proxy_allocator.h"
#include "render/d3d11/resource_object.h"

namespace ironfern {

class D3DContextExecutor;
class D3DRenderDevice;

struct ConstantBufferSlot {
    ResourceObject *gpu0 = nullptr;
    ResourceObject *gpu1 = nullptr; // the same holder as gpu0 until the slot is split
    u8 owned = 0;
    u32 size = 0; // bytes
};

class D3DConstantBufferManager {
public:
    D3DConstantBufferManager(Allocator &manager, D3DRenderDevice &device);
    D3DConstantBufferManager(const D3DConstantBufferManager &) = delete;
    D3DConstantBufferManager &operator=(const D3DConstantBufferManager &) = delete;

    // Whatever the slot held before is released first.
    void create(ConstantBufferSlot &slot, u32 size);
    void release(ConstantBufferSlot &slot);
    // Writes the first min(size, slot size) bytes of `data` (zeros after them) into the buffer of each GPU that
    // the executor's GPU mask selects, on the executor's context. Null data writes nothing.
    void update(D3DContextExecutor &executor, ConstantBufferSlot &slot, const void *data, u32 size);

    ProxyAllocator &allocator() { return m_allocator; }

private:
    ResourceObject *make_holder(u32 size);

    ProxyAllocator m_allocator;
    D3DRenderDevice *m_device;
};

} // namespace ironfern
