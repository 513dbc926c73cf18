// The vr_mask's geometry made through a resource context that the Direct3D device executes on the CPU stand-in: the
// buffers read back as the mask's table in f32 and its counting u16 indices, and the release removes them.
#include "../vr_mask_table.h"
#include "on_each_device.h"
#include "buffer_bench.h"

#include "foundation/tagged_heap.h"
#include "render/vr_mask_modifier.h"

#include <cstring>

namespace ironfern {
namespace {

// Takes VrMaskGeometry through its whole life on a device. Creation is recorded into a resource
// context, and the buffers exist once the manager has executed it; their bytes are then compared
// with the table, and a second context carries out the release. The handles in the geometry lead
// from the one step to the next.
class VrMaskOnTheDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(VrMaskOnTheDevice);

TEST_P(VrMaskOnTheDevice, the_vertex_buffer_reads_back_as_the_mask_table)
{
    test::BufferBench b;
    test::TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    b.device.set_tagged_heap(&heap);
    test::TestAllocator backing{"mask"};
    VrMaskGeometry geometry(backing);

    RenderResourceContext *making = b.device.new_resource_context();
    geometry.create(backing, making);
    b.manager->execute_resource_context(*making, b.device.immediate_context());
    b.device.release_resource_context(making);

    ASSERT_NE(b.manager->vertex_buffer(geometry.vertex_buffer.handle), nullptr);
    const std::vector<u8> vertices = b.bytes(b.manager->vertex_buffer(geometry.vertex_buffer.handle)->buffer);
    // 960 bytes are 120 vertices of two f32 each.
    ASSERT_EQ(vertices.size(), 960u);
    for (u32 k = 0; k < VR_MASK_VERTICES; ++k) {
        f32 expected[2], read[2];
        test::vr_mask_vertex(k, expected[0], expected[1]);
        // Copied out because the vector holds plain bytes, not f32 objects.
        std::memcpy(read, vertices.data() + k * 8, 8);
        EXPECT_EQ(read[0], expected[0]) << k;
        EXPECT_EQ(read[1], expected[1]) << k;
    }
    ASSERT_NE(b.manager->index_buffer(geometry.index_buffer.handle), nullptr);
    const std::vector<u8> indices = b.bytes(b.manager->index_buffer(geometry.index_buffer.handle)->buffer);
    // 240 bytes are 120 indices of two bytes, and each index equals its own place.
    ASSERT_EQ(indices.size(), 240u);
    for (u16 i = 0; i < VR_MASK_VERTICES; ++i) {
        u16 read;
        std::memcpy(&read, indices.data() + 2 * i, 2);
        EXPECT_EQ(read, i);
    }

    // The vertex and the index buffer are the only ones alive, so the zero after the release
    // accounts for both.
    EXPECT_EQ(b.live_buffers(), 2u);
    RenderResourceContext *releasing = b.device.new_resource_context();
    geometry.release(backing, releasing);
    b.manager->execute_resource_context(*releasing, b.device.immediate_context());
    b.device.release_resource_context(releasing);
    EXPECT_EQ(b.live_buffers(), 0u);
}

} // namespace
} // namespace ironfern
