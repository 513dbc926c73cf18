// Packets for executor tests, built by hand as the render contexts lay them out: each packet is its own entry, its
// memory kept by the list until the list goes.
#pragma once

#include "render/d3d11/d3d_context_executor.h"
#include "render/render_resource.h"

#include <cstring>
#include <memory>
#include <vector>

namespace ironfern::test {

struct TargetPayload {
    u32 index, padding;
    const RenderResource *target;
    u32 first_word, slice, mip;
};
struct DepthPayload {
    const RenderResource *target;
    u32 first_word, slice, mip;
};
struct ViewportsPayload {
    u32 count, offset;
    NormalizedViewport viewports[8];
};
struct RectsPayload {
    u32 count, offset;
    NormalizedRect rects[8];
};
struct StreamOutputPayload {
    u32 slot, handle, offset;
};

class PacketList {
public:
    // A packet of `kind` whose payload is `size` bytes of `payload` (header size says exactly that).
    RenderPacket *add(u32 kind, const void *payload, u32 size)
    {
        m_memory.emplace_back(new u64[(sizeof(RenderPacket) + size + 7) / 8]());
        auto *packet = reinterpret_cast<RenderPacket *>(m_memory.back().get());
        *packet = {nullptr, kind, u32(sizeof(RenderPacket) + size), sizeof(RenderPacket), 0};
        if (size)
            std::memcpy(packet->payload(), payload, size);
        return packet;
    }
    template <class T> RenderPacket *add(u32 kind, const T &payload, u32 size = sizeof(T))
    {
        return add(kind, static_cast<const void *>(&payload), size);
    }
    void run(D3DContextExecutor &executor, RenderPacket *packet, u32 flags = 0)
    {
        RenderContextEntry entry{0, packet, flags};
        executor.execute(1, &entry);
    }
    template <class T> void run(D3DContextExecutor &executor, u32 kind, const T &payload, u32 size = sizeof(T))
    {
        run(executor, add(kind, payload, size));
    }

    void set_target(D3DContextExecutor &e, u32 index, const RenderResource *target, u32 slice = 0, u32 mip = 0)
    {
        run(e, 11, TargetPayload{index, 0, target, 0, slice, mip}, 28);
    }
    void set_depth(D3DContextExecutor &e, const RenderResource *target, u32 slice = 0, u32 mip = 0)
    {
        run(e, 12, DepthPayload{target, 0, slice, mip}, 20);
    }
    void set_viewport(D3DContextExecutor &e, NormalizedViewport v)
    {
        ViewportsPayload p{1, 8, {v}};
        run(e, 13, p, 8 + 24);
    }
    void set_scissor(D3DContextExecutor &e, NormalizedRect r)
    {
        RectsPayload p{1, 8, {r}};
        run(e, 14, p, 8 + 16);
    }
    void clear(D3DContextExecutor &e, u32 flags) { run(e, 15, flags); }

private:
    std::vector<std::unique_ptr<u64[]>> m_memory;
};

} // namespace ironfern::test
