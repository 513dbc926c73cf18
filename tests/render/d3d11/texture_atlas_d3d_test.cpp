// The texture atlas on the Direct3D device of the CPU stand-in: an atlas made through a resource context, items
// flushed into a render context and dispatched, and the atlas texture read back: every item's bytes stand in its
// slot's rectangle, and the texels outside the filled slots are untouched.
#include "d3d_target_bench.h"
#include "on_each_device.h"

#include "foundation/tagged_heap.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_context.h"
#include "render/render_resource_context.h"
#include "render/texture_atlas_registry.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern {
namespace texture_atlas_d3d_test {

using test::TargetBench;
using test::TestAllocator;

class TextureAtlasD3D : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(TextureAtlasD3D);

TEST_P(TextureAtlasD3D, FlushedItemsReadBackFromTheirSlots)
{
    TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000}; // outlives the device, which frees its contexts' tags
    TargetBench b;
    D3DRenderDevice &device = *b.device;
    device.set_tagged_heap(&heap);
    const u64 tag = heap.new_tag();
    TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
    device.set_frame_packet_allocator(packets);
    {
        TestAllocator memory{"atlases"};
        TextureAtlasRegistry registry(memory);
        TextureDescriptionCore atlas;
        atlas.format = PIXEL_FORMAT_R8G8B8A8;
        atlas.updatable = 1;
        atlas.width = 16;
        atlas.height = 16;
        atlas.layers = 1;
        atlas.mip_levels = 1;
        RenderResourceContext *resources = device.new_resource_context();
        const TextureDescription *texture = registry.add(7, atlas, resources);
        ASSERT_NE(texture, nullptr);
        device.execute_resource_contexts(1, &resources, 0);
        device.release_resource_context(resources);

        // Six 4 x 4 items on a grid of four columns: slots 0-3 fill the first row of slots, 4 and 5 the second.
        TextureDescriptionCore item = atlas;
        item.width = 4;
        item.height = 4;
        std::vector<std::vector<u8>> items;
        for (u32 i = 0; i < 6; ++i) {
            items.emplace_back(4 * 4 * 4);
            for (u32 k = 0; k < items.back().size(); ++k)
                items.back()[k] = u8(1 + i * 40 + k);
            ASSERT_EQ(registry.add_item(7, 100 + i, item, items.back().data(), nullptr).code, u32(ATLAS_ITEM_ADDED));
        }
        RenderContext *context = device.new_render_context();
        registry.flush(*context);
        device.dispatch(1, &context, 0);
        device.release_render_context(context);

        const TextureRecord *record = device.resource_manager().texture(texture->handle);
        ASSERT_TRUE(record && record->texture);
        const std::vector<u8> texels = b.read(record->texture->resource(), 0);
        ASSERT_EQ(texels.size(), 16u * 16u * 4u);
        for (u32 y = 0; y < 16; ++y)
            for (u32 x = 0; x < 16; ++x) {
                const u32 slot = (y / 4) * 4 + x / 4;
                for (u32 c = 0; c < 4; ++c) {
                    const u8 expected = slot < 6 ? items[slot][((y % 4) * 4 + x % 4) * 4 + c] : 0;
                    ASSERT_EQ(texels[(y * 16 + x) * 4 + c], expected) << "texel " << x << ", " << y;
                }
            }

        const u32 handle = texture->handle;
        EXPECT_EQ(b.live(CpuObjectKind::texture2d), 1u);
        resources = device.new_resource_context();
        registry.release_all(resources);
        device.execute_resource_contexts(1, &resources, 0);
        device.release_resource_context(resources);
        EXPECT_EQ(device.resource_manager().texture(handle), nullptr);
        EXPECT_EQ(b.live(CpuObjectKind::texture2d), 0u) << "releasing the atlases leaves no texture alive";
    }
    device.set_frame_packet_allocator(nullptr);
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(packets);
}

} // namespace texture_atlas_d3d_test
} // namespace ironfern
