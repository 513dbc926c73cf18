// A recorder of render commands for one thread: packets in the frame's packet allocator and sort entries that the
// device gathers, sorts by key and executes. Made, handed out and reset only by the RenderDevice's pool (under the
// device lock); filled by one thread at a time. Only what the device's pool needs is here so far: the entry array on
// the context's own locked "RenderContext" allocator, the packet allocator, the open stream and the layer index.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/render_packet.h"

namespace ironfern {

class TaggedHeapAllocator;

struct RenderContextEntry {
    u64 sort_key;
    RenderPacket *packet;
    u32 flags;
};
static_assert(sizeof(RenderContextEntry) == 24);

class RenderContext {
public:
    explicit RenderContext(Allocator &device_allocator);
    RenderContext(const RenderContext &) = delete;
    RenderContext &operator=(const RenderContext &) = delete;

    // Open stream and sort entries cleared, render layer index back to -1; layer config and resource set stay.
    void reset();

    Array<RenderContextEntry> &entries() { return m_entries; }
    Allocator *packet_allocator() const { return m_packet_allocator; }
    void set_packet_allocator(Allocator *allocator) { m_packet_allocator = allocator; }
    i32 render_layer_index() const { return m_render_layer_index; }
    void set_render_layer_index(i32 index) { m_render_layer_index = index; }

private:
    ProxyAllocator m_allocator;
    Allocator *m_packet_allocator = nullptr;
    u32 m_chain = 0;
    RenderPacket *m_last = nullptr;
    RenderPacket *m_first = nullptr;
    Array<RenderContextEntry> m_entries;
    i32 m_render_layer_index = -1;
};

} // namespace ironfern
