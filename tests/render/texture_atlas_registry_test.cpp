// The texture atlas registry: the grid its first item fixes, the add codes, find and remove, release, and the flush's
// texture-region updates (where each slot lands and the bytes it carries), with the pending copies that a remove or a
// release must drop before the texels go.
#include "render/texture_atlas_registry.h"

#include "foundation/id_string.h"
#include "foundation/tagged_heap.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "recording_render_device.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace texture_atlas_registry_test {

// An arbitrary key. ATLAS + 1 serves as a second atlas in some tests, and as an unknown key in
// those that do not add it.
constexpr u32 ATLAS = 0x1e5a7111u;
constexpr u32 NO_HANDLE = TextureDescription::NO_HANDLE;

// Describes atlases and items alike, with one layer and one mip level. Any field not set here
// keeps its default.
TextureDescriptionCore core(PixelFormat format, u32 width, u32 height, u32 image_type = TEXTURE_2D)
{
    TextureDescriptionCore c;
    c.format = format;
    c.image_type = image_type;
    c.width = width;
    c.height = height;
    c.layers = 1;
    c.mip_levels = 1;
    return c;
}

// One texture-region update as the flush recorded it.
struct RegionUpdate {
    // The fields are copies, because the packet they come from goes with its render context.
    u64 key;
    u32 handle;
    u32 x, y, width, height;
    std::vector<u8> bytes;
};

class TextureAtlasRegistryTest : public ::testing::Test {
protected:
    TextureAtlasRegistryTest()
    {
        device.set_tagged_heap(&heap);
        // This context stays open for the whole test and collects texture creations. They reach
        // the device only if a test executes it.
        resources = device.new_resource_context();
    }
    ~TextureAtlasRegistryTest() override
    {
        // Releasing the atlases needs a resource context, so it comes before the context is
        // released. A test that has already released them leaves nothing to do here.
        registry.release_all(resources);
        device.release_resource_context(resources);
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // The default format takes two bytes a texel, which is why the tests pass u16 arrays.
    TextureDescription *make_atlas(u32 width, u32 height, PixelFormat format = PIXEL_FORMAT_R16F, u32 key = ATLAS)
    {
        return registry.add(key, core(format, width, height), resources);
    }

    std::vector<RegionUpdate> flush()
    {
        RenderContext *context = device.new_render_context();
        context->set_packet_allocator(packets);
        registry.flush(*context);
        std::vector<RegionUpdate> out;
        for (const RenderContextEntry &e : context->entries()) {
            // One packet is read per entry. The offsets below follow the payload's layout: the
            // handle first, the position at 44 and 48, the size at 56 and 60, and the texels from
            // 72.
            RenderPacket *p = e.packet;
            EXPECT_EQ(p->kind, 10u);
            const char *payload = p->payload();
            RegionUpdate u{};
            u.key = e.sort_key;
            std::memcpy(&u.handle, payload, 4);
            std::memcpy(&u.x, payload + 44, 4);
            std::memcpy(&u.y, payload + 48, 4);
            std::memcpy(&u.width, payload + 56, 4);
            std::memcpy(&u.height, payload + 60, 4);
            // The packet's size also counts the 24 bytes in front of the payload, so they are
            // taken off to find the end. For a 4 x 4 item of four-byte texels the size is 24 + 72
            // + 64 = 160, which leaves the 64 bytes of texels.
            u.bytes.assign(payload + 72, payload + p->size - 24);
            out.push_back(u);
        }
        // Only now, after the texels have been copied out of the packets.
        device.release_render_context(context);
        return out;
    }

    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    // The registry gets an allocator of its own, declared before it and so destroyed after it.
    test::TestAllocator memory{"atlases"};
    TextureAtlasRegistry registry{memory};
    test::RecordingRenderDevice device;
    RenderResourceContext *resources = nullptr;
};

TEST_F(TextureAtlasRegistryTest, AnAtlasGetsItsTextureAndTheFirstItemFixesTheGrid)
{
    // The failed add does not block the key: the next line adds an atlas under it.
    EXPECT_EQ(registry.add(ATLAS, core(PIXEL_FORMAT_R16F, 4, 4), nullptr), nullptr) << "no context, no texture";
    TextureDescription *texture = make_atlas(256, 64);
    ASSERT_NE(texture, nullptr);
    // Only the low 24 bits are compared, because the top byte of a handle carries the resource
    // type.
    EXPECT_NE(texture->handle & 0xffffff, NO_HANDLE) << "the context gave it a handle";
    EXPECT_EQ(registry.texture(ATLAS), texture);
    EXPECT_EQ(registry.slot_count(ATLAS), 0u) << "no grid before the first item";

    // A queued item refers to the caller's texels until the flush, so they must live at least that
    // long; static storage does. Items of 256 x 1 in a 256 x 64 atlas make one column of 64 slots.
    static const u16 row[256] = {};
    const TextureDescriptionCore item = core(PIXEL_FORMAT_R16F, 256, 1);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(registry.add_item(ATLAS, 100 + i, item, row, nullptr).code, u32(ATLAS_ITEM_ADDED)) << i;
        const TextureAtlasSlot slot = registry.find(ATLAS, 100 + i);
        EXPECT_EQ(slot.slot, i) << "slots fill from 0 upwards";
        EXPECT_EQ(slot.handle, texture->handle);
    }
    EXPECT_EQ(registry.slot_count(ATLAS), 64u);
    EXPECT_EQ(registry.pending_copy_count(), 64u);
    const AtlasAddResult full = registry.add_item(ATLAS, 999, item, row, nullptr);
    EXPECT_EQ(full.code, u32(ATLAS_NO_FREE_SLOT));
    // A refused add gives no handle, even though the atlas exists and has one.
    EXPECT_EQ(full.handle, NO_HANDLE);
    EXPECT_EQ(registry.pending_copy_count(), 64u) << "a full atlas queues nothing";

    // The freed slot is the lowest free one, whatever key comes next.
    registry.remove_item(ATLAS, 105);
    registry.remove_item(ATLAS, 107);
    EXPECT_EQ(registry.add_item(ATLAS, 5000, item, row, nullptr).code, u32(ATLAS_ITEM_ADDED));
    EXPECT_EQ(registry.find(ATLAS, 5000).slot, 5u);
}

// The cases share one registry and run in order, so the slot count carries over. The 4 x 4 item of
// the wrong format fixes a grid of 4 x 4 slots, 16 in all, and later items are measured against
// it: 8 x 4 is too wide, while 2 x 4 fits and takes a whole slot.
TEST_F(TextureAtlasRegistryTest, AddCodes)
{
    make_atlas(16, 16);
    make_atlas(16, 16, PIXEL_FORMAT_R8G8B8A8, ATLAS + 1);
    static const u16 texels[16] = {};
    struct Case {
        const char *what;
        u32 atlas;
        u64 key;
        TextureDescriptionCore item;
        u32 code;
        u32 slots_after; // of ATLAS
    };
    const Case cases[] = {
        // Refused before the grid is fixed: zero-sized slots would divide by zero.
        {"an empty first item", ATLAS, 1, core(PIXEL_FORMAT_R16F, 0, 4), ATLAS_ITEM_INCOMPATIBLE, 0},
        {"no such atlas", ATLAS + 7, 1, core(PIXEL_FORMAT_R16F, 4, 4), ATLAS_NOT_FOUND, 0},
        // The first item to reach an atlas fixes its grid even when it is then refused.
        {"another format", ATLAS, 1, core(PIXEL_FORMAT_R8G8B8A8, 4, 4), ATLAS_ITEM_INCOMPATIBLE, 16},
        {"another image kind", ATLAS, 1, core(PIXEL_FORMAT_R16F, 4, 4, TEXTURE_CUBE), ATLAS_ITEM_INCOMPATIBLE, 16},
        {"larger than a slot", ATLAS, 1, core(PIXEL_FORMAT_R16F, 8, 4), ATLAS_ITEM_INCOMPATIBLE, 16},
        {"key 0", ATLAS, 0, core(PIXEL_FORMAT_R16F, 4, 4), ATLAS_ITEM_KEY_ZERO, 16},
        {"a smaller item", ATLAS, 1, core(PIXEL_FORMAT_R16F, 2, 4), ATLAS_ITEM_ADDED, 16},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(registry.add_item(c.atlas, c.key, c.item, texels, nullptr).code, c.code) << c.what;
        EXPECT_EQ(registry.slot_count(ATLAS), c.slots_after) << c.what;
    }
    EXPECT_EQ(registry.pending_copy_count(), 1u) << "only the added item queues a copy";
    // The refused adds left every slot free, so the first item accepted gets the first slot.
    EXPECT_EQ(registry.find(ATLAS, 1).slot, 0u) << "key 0 claimed nothing";
}

TEST_F(TextureAtlasRegistryTest, FindAndRemove)
{
    // Items of 4 x 1 give four columns and four rows. Key 7 lands in slot 0 and the two adds of
    // key 8 in slots 1 and 2.
    const TextureDescription *texture = make_atlas(16, 4);
    static const u16 texels[4] = {};
    const TextureDescriptionCore item = core(PIXEL_FORMAT_R16F, 4, 1);
    const AtlasUserData data{{0x313ebdefu, 0x1234}};
    registry.add_item(ATLAS, 7, item, texels, nullptr);
    registry.add_item(ATLAS, 8, item, texels, &data);
    registry.add_item(ATLAS, 8, item, texels, nullptr); // a key twice takes two slots

    struct Case {
        const char *what;
        u32 atlas;
        u64 key;
        u32 handle, slot;
        bool user_data;
    };
    // A miss in an existing atlas gives the same handle and slot as a hit in slot 0, where key 7
    // is. Only a null user_data tells them apart, so callers must check it.
    const Case cases[] = {
        {"key 0", ATLAS, 0, NO_HANDLE, 0, false},
        {"no such atlas", ATLAS + 1, 8, NO_HANDLE, 0, false},
        {"an unknown key: the atlas's handle, slot 0, no user data", ATLAS, 99, texture->handle, 0, false},
        {"the lower of two slots", ATLAS, 8, texture->handle, 1, true},
    };
    for (const Case &c : cases) {
        const TextureAtlasSlot slot = registry.find(c.atlas, c.key);
        EXPECT_EQ(slot.handle, c.handle) << c.what;
        EXPECT_EQ(slot.slot, c.slot) << c.what;
        EXPECT_EQ(slot.user_data != nullptr, c.user_data) << c.what;
    }
    EXPECT_EQ(registry.find(ATLAS, 8).user_data->words[1], 0x1234u);
    // An item added without user data still has a non-null pointer, to zeroed words; null is kept
    // for keys that are not found.
    EXPECT_EQ(registry.find(ATLAS, 7).user_data->words[0], 0u) << "no user data given: zeros";

    registry.remove_item(ATLAS, 8);
    EXPECT_EQ(registry.find(ATLAS, 8).slot, 2u) << "remove takes the lower slot";
    registry.remove_item(ATLAS, 8);
    // Both slots of key 8 are now free, so the lookup is a miss.
    EXPECT_EQ(registry.find(ATLAS, 8).user_data, nullptr);
    registry.remove_item(ATLAS, 8);
    registry.remove_item(ATLAS + 1, 7);
    EXPECT_EQ(registry.find(ATLAS, 7).slot, 0u) << "removes that find nothing change nothing";

    // The global lookup goes through the render globals' registry.
    EXPECT_EQ(TextureAtlasSlot::find(ATLAS, 7).handle, NO_HANDLE) << "without the globals";
    render_globals_init();
    // A reference to the pointer inside the globals, so assigning to it changes which registry the
    // global lookup uses.
    TextureAtlasRegistry *&global = render_globals_texture_atlas_registry();
    TextureAtlasRegistry *own = global;
    global = &registry;
    EXPECT_EQ(TextureAtlasSlot::find(ATLAS, 7).handle, texture->handle);
    // The globals' own registry must be back in place before the shutdown, or the shutdown would
    // find the fixture's member there.
    global = own;
    render_globals_shutdown();
}

TEST_F(TextureAtlasRegistryTest, FlushCopiesEachItemToItsSlotOnceAndAnEmptyFlushRecordsNothing)
{
    EXPECT_TRUE(flush().empty());
    // 16 x 16 of 4 x 4 items: four columns, so slot 5 lands at (4, 4).
    const TextureDescription *texture = make_atlas(16, 16, PIXEL_FORMAT_R8G8B8A8);
    // The queue points into the inner vectors. Their buffers stay where they are when the outer
    // vector grows, because the inner vectors are moved and not copied.
    std::vector<std::vector<u8>> items;
    for (u32 i = 0; i < 6; ++i) {
        items.emplace_back(4 * 4 * 4);
        // Each item has 64 bytes, so items 0 to 3 use separate ranges of values. Items 4 and 5
        // wrap round to the bytes of 0 and 1 and are told apart by their position.
        for (u32 b = 0; b < items.back().size(); ++b)
            items.back()[b] = u8(i * 64 + b);
        ASSERT_EQ(registry.add_item(ATLAS, 10 + i, core(PIXEL_FORMAT_R8G8B8A8, 4, 4), items.back().data(), nullptr)
                      .code,
                  u32(ATLAS_ITEM_ADDED));
    }
    const std::vector<RegionUpdate> updates = flush();
    ASSERT_EQ(updates.size(), 6u);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(updates[i].key, 0xff000000u);
        EXPECT_EQ(updates[i].handle, texture->handle);
        // Slots run along a row first: for i = 5, the column is 5 % 4 = 1 and the row 5 / 4 = 1,
        // giving x = 4 and y = 4.
        EXPECT_EQ(updates[i].x, (i % 4) * 4) << i;
        EXPECT_EQ(updates[i].y, (i / 4) * 4) << i;
        EXPECT_EQ(updates[i].width, 4u);
        EXPECT_EQ(updates[i].height, 4u);
        EXPECT_EQ(updates[i].bytes, items[i]) << i;
    }
    // The flush empties the queue, after which the caller's texels are no longer needed.
    EXPECT_EQ(registry.pending_copy_count(), 0u);
    EXPECT_TRUE(flush().empty()) << "each item is copied once";
}

TEST_F(TextureAtlasRegistryTest, NoCopyOutlivesItsItemOrItsAtlas)
{
    make_atlas(8, 4);
    make_atlas(8, 4, PIXEL_FORMAT_R16F, ATLAS + 1);
    // Heap blocks, so that a copy read after the free shows under the address sanitizer.
    test::TestAllocator texel_memory{"texels"};
    const TextureDescriptionCore item = core(PIXEL_FORMAT_R16F, 8, 1);
    // One row of eight two-byte texels is 16 bytes, the size of one item.
    void *gone = texel_memory.allocate(16, 4).pointer;
    void *kept = texel_memory.allocate(16, 4).pointer;
    std::memset(kept, 0x5a, 16);
    registry.add_item(ATLAS, 1, item, gone, nullptr);
    // With slot and key equal in both atlases, the remove must match on the atlas too, or it would
    // drop this copy as well.
    registry.add_item(ATLAS + 1, 1, item, kept, nullptr); // the same slot and key in the other atlas
    registry.remove_item(ATLAS, 1);
    // Freed between the remove and the flush: a copy still queued would read this block.
    texel_memory.deallocate(gone);
    const std::vector<RegionUpdate> updates = flush();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].handle, registry.texture(ATLAS + 1)->handle);
    EXPECT_EQ(updates[0].bytes, std::vector<u8>(16, 0x5a));

    registry.add_item(ATLAS + 1, 2, item, kept, nullptr);
    // This time the item is still in its atlas, so it is the release that must drop the queued
    // copy before kept is freed.
    registry.release_all(resources);
    EXPECT_EQ(registry.atlas_count(), 0u);
    EXPECT_EQ(registry.pending_copy_count(), 0u);
    texel_memory.deallocate(kept);
    EXPECT_TRUE(flush().empty());
}

TEST_F(TextureAtlasRegistryTest, ReleaseAllRecordsEveryTextureRelease)
{
    // The handles are saved as numbers, because the descriptions they come from do not survive
    // release_all.
    const u32 a = make_atlas(8, 8)->handle;
    const u32 b = make_atlas(4, 4, PIXEL_FORMAT_R16F, ATLAS + 1)->handle;
    // Runs the two creations first. Clearing the packets and taking a new context then leaves only
    // the releases to be counted.
    device.execute_resource_contexts(1, &resources, 0);
    device.packets.clear();
    device.release_resource_context(resources);
    resources = device.new_resource_context();
    registry.release_all(resources);
    // release_all only records the releases; they reach the device here, in the order in which the
    // atlases were added.
    device.execute_resource_contexts(1, &resources, 0);
    ASSERT_EQ(device.packets.size(), 2u);
    EXPECT_EQ(device.packets[0].kind, 11u);
    EXPECT_EQ(device.packets[0].handle(), a);
    EXPECT_EQ(device.packets[1].handle(), b);
    EXPECT_EQ(registry.find(ATLAS, 1).handle, NO_HANDLE) << "the atlases are gone";
}

} // namespace texture_atlas_registry_test
} // namespace ironfern
