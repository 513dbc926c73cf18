// A render device for tests: the base's shared machinery with every graphics operation recorded instead of done.
// execute_resource_contexts keeps a copy of each packet (kind, size, payload) of the contexts it is given, in order.
#pragma once

#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "render/render_device.h"
#include "render/render_resource_context.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace ironfern::test {

struct RecordedPacket {
    u32 kind;
    u32 size;
    std::vector<char> payload;

    // The payload must hold at least four bytes, since nothing here checks its length. The bytes
    // are copied with memcpy because a char buffer cannot simply be read as a u32.
    u32 handle() const
    {
        u32 h;
        std::memcpy(&h, payload.data(), 4);
        return h;
    }
};

class RecordingRenderDevice : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings &) override { return true; }
    void shutdown() override {}
    void present(i32) override {}
    // No swap chain ever exists on this device, so creating one and finding one both answer -1.
    i32 create_swap_chain(Window *, bool) override { return -1; }
    void destroy_swap_chain(i32) override {}
    i32 find_swap_chain(Window *) override { return -1; }
    void resize_swap_chain(Window *, u32, u32) override {}
    void change_display_mode(Window *) override {}
    void set_fullscreen(Window *, bool, u32) override {}
    void resize_window(Window *, u32, u32) override {}
    void set_vsync(i32, bool) override {}
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    void execute_resource_contexts(u32 count, RenderResourceContext **contexts, u32) override
    {
        // Counts calls, not contexts: one call with three contexts adds 1 here, while the packets
        // of all three are appended in the order given.
        ++executions;
        for (u32 i = 0; i < count; ++i)
            record(*contexts[i]);
    }
    void dispatch(u32, RenderContext **, u32) override {}
    void export_settings(RenderVariableTable &, RenderVariableTable &, RenderVariableTable &) override {}

    void record(RenderResourceContext &context)
    {
        for (RenderPacket *p = context.first_packet(); p; p = p->next) {
            EXPECT_EQ(p->payload_offset, 24u);
            // A packet's size includes its 24-byte header, so a size of 40 gives a 16-byte
            // payload. The expectation above only reports a different offset and the copy still
            // goes on. The bytes are copied, so a recorded packet stays readable after its context
            // is gone.
            packets.push_back({p->kind, p->size, std::vector<char>(p->payload(), p->payload() + (p->size - 24))});
        }
    }

    u32 executions = 0;
    std::vector<RecordedPacket> packets;
};

} // namespace ironfern::test
