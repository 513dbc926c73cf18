// A growing dynamic buffer that streams the CPU data of transient vertex or index buffers to the GPU at each draw:
// appends go one after the other (each aligned to its element size), the first write after a rewind or a growth
// maps with write-discard and the others with no-overwrite, so draws already recorded keep reading what they were
// given. Two live in each context executor and are used only by the thread that records with it. A buffer that a
// growth replaces is kept until the next rewind or the ring's end, so a worker destroys no Direct3D object while
// others record. A buffer the device refuses leaves the ring empty and the append answers 0 without copying; the
// next append tries again.
#pragma once

#include "foundation/types.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/buffer_record.h"
#include "render/d3d11/owned_interface.h"

namespace ironfern {

class D3DContextExecutor;
class D3DRenderDevice;

enum class TransientRingKind : u8 { vertex, index };

class TransientRing {
public:
    TransientRing(D3DContextExecutor &executor, D3DRenderDevice &device, TransientRingKind kind);
    ~TransientRing() { release_retired(); }
    TransientRing(const TransientRing &) = delete;
    TransientRing &operator=(const TransientRing &) = delete;

    // Copies a transient buffer's data into the ring on the executor's context and answers the index, in elements,
    // of its first element there (the draw binds buffer() and starts at it). A record without data, elements or
    // element size copies nothing and answers 0.
    u32 append(const BufferRecord &record);
    // The next append writes from the start again (discarding); buffers replaced by growth go now.
    void rewind()
    {
        m_position = 0;
        release_retired();
    }

    ID3D11Buffer *buffer() const { return m_buffer.get(); }
    u32 capacity() const { return m_capacity; }
    u32 position() const { return m_position; }

private:
    void release_retired();

    // Growth at least doubles a 32-bit capacity, so no ring replaces more buffers than this between rewinds.
    static constexpr u32 MAX_RETIRED = 33;

    D3DContextExecutor *m_executor;
    D3DRenderDevice *m_device;
    OwnedInterface<ID3D11Buffer> m_buffer;
    u32 m_capacity = 0;
    u32 m_position = 0;
    TransientRingKind m_kind;
    u32 m_retired_count = 0;
    ID3D11Buffer *m_retired[MAX_RETIRED] = {};
};

} // namespace ironfern
