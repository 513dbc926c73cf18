/*
 * Checks how the Direct3D resource manager turns handles into device objects. A handle carries its
 * type in the top byte and an index in the low 24 bits; an indirection table maps that index to a
 * slot, where the texture lives. The tests reach the manager directly through the bench, through
 * packets recorded in a resource context, and once through a render device's own manager. They
 * judge it by slot numbers, bytes read back and counts of live objects, so a leaked or doubled
 * reference shows as well as wrong contents. Input layouts are covered too: shared by key,
 * reference counted and held by vertex declarations.
 */
#include "d3d_resource_bench.h"
#include "device_shaders.h"
#include "on_each_device.h"

#include "foundation/tagged_heap.h"
#include "render/d3d11/d3d_pixel_formats.h"
#include "render/shader_program_desc.h"

namespace ironfern {
namespace {

using test::texture_header;

// The empty class gives the suite its name, and its tests run on the CPU device and on the Vulkan
// device, so an expectation written here has to hold on both.
class D3DResourceManagerTest : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DResourceManagerTest);

TEST_P(D3DResourceManagerTest, handles_grow_as_none_release_once_and_reuse_the_last_released_slot_first)
{
    test::ResourceBench b;
    for (u32 i = 0; i < 10; ++i)
        b.create(texture_header(i, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    b.create(texture_header(1000, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    // Indices 0 to 9 took slots 0 to 9. Index 1000 stretches the table to 1001 entries but takes
    // only the next slot, 10. The gap must read NO_SLOT: an entry left at zero would lead to slot
    // 0, which is a live texture.
    ASSERT_EQ(b.manager->indirection_size(), 1001u);
    for (u32 i = 10; i < 1000; ++i)
        ASSERT_EQ(b.manager->slot_of(i), D3DResourceManager::NO_SLOT) << i;
    EXPECT_EQ(b.manager->slot_of(1000), 10u);

    // Never-made indices (inside the array and past it) reach no texture: not index 0's, not slot 0's.
    const u32 point[3] = {0, 0, 0};
    // 500 lies inside the 1001 entries and 5000 beyond them. The upload of nines would show up in
    // texture 0 if an unmade index fell through to it, which is why that texture is read back as
    // zeros below.
    for (u32 unmade : {500u, 5000u}) {
        u32 handle = (HANDLE_TEXTURE << 24) | unmade;
        b.manager->release_resource(&handle);
        b.manager->copy_resource(b.device.immediate_context(), handle, (HANDLE_TEXTURE << 24) | 1, nullptr, point, 0,
                                 0);
        Array<const void *> data(b.memory);
        std::vector<u8> bytes(16, 9);
        data.push_back(bytes.data());
        b.manager->update_resource(b.device.immediate_context(),
                                   texture_header(unmade, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1), data);
    }
    EXPECT_EQ(b.manager->texture(0)->live, 1);
    EXPECT_EQ(b.read(0, 0), std::vector<u8>(16, 0));
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, 11u);

    // A release reads the handle from the first word it is given, so a pointer to a lone u32 is
    // enough. The bare index is a texture handle here.
    u32 three = 3, seven = 7;
    b.manager->release_resource(&three);
    b.manager->release_resource(&seven);
    b.manager->release_resource(&three); // a second release finds none
    EXPECT_EQ(b.manager->slot_of(3), D3DResourceManager::NO_SLOT);
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, 9u);
    b.create(texture_header(20, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    b.create(texture_header(21, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    b.create(texture_header(22, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    // Free slots come back last in, first out: 3 was freed before 7, so index 20 gets slot 7 and
    // index 21 gets slot 3. With both used up, index 22 takes 11, the first slot past 0 to 10.
    EXPECT_EQ(b.manager->slot_of(20), 7u);
    EXPECT_EQ(b.manager->slot_of(21), 3u);
    EXPECT_EQ(b.manager->slot_of(22), 11u);

    // Handles of types without a table take no slot.
    u32 none = (HANDLE_NONE << 24) | 30;
    b.manager->create_resource(&none, nullptr);
    EXPECT_EQ(b.manager->slot_of(none), D3DResourceManager::NO_SLOT);

    // The none index names nothing: no object is made and the table does not grow to it.
    const u32 live = b.counts(CpuObjectKind::texture2d).live;
    // 0xffffff is the largest index 24 bits can hold, so growing the table to reach it would take
    // more than sixteen million entries.
    for (int twice = 0; twice < 2; ++twice)
        b.create(texture_header(0xffffff, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, live);
    EXPECT_EQ(b.manager->indirection_size(), 1001u);
}

TEST_P(D3DResourceManagerTest, packets_of_a_resource_context_create_replace_and_release_textures)
{
    test::ResourceBench b;
    // The data arrays allocate from the bench's memory, so descriptions must be declared after the
    // bench: they are then destroyed first, before it checks that no block is left.
    auto describe = [&](const TextureHeader &h) {
        return TextureDescription{TextureDescription::NO_HANDLE, h.core, Array<const void *>(b.memory)};
    };
    // At four bytes a pixel the 4x4, 2x2 and 1x1 levels take 64, 16 and 4 bytes, and the later 8x8
    // level 256. Different fill bytes make a misplaced mip visible.
    std::vector<u8> top(64, 0x11), middle(16, 0x22), bottom(4, 0x33), larger(256, 0x44);
    TextureDescription loaded = describe(texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 3));
    for (const std::vector<u8> *level : {&top, &middle, &bottom})
        loaded.data.push_back(level->data());
    TextureDescription dropped = describe(texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));

    test::TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    b.device.set_tagged_heap(&heap);
    RenderResourceContext *context = b.device.new_resource_context();
    ASSERT_NE(context, nullptr);
    context->allocate(&dropped);
    // The handle is already in the description before any packet has been executed. It is copied
    // here so that the check below does not depend on what release leaves behind.
    u32 dropped_handle = dropped.handle;
    context->release(&dropped);
    context->allocate(&loaded);
    b.manager->execute_resource_context(*context, b.device.immediate_context());
    b.device.release_resource_context(context);
    EXPECT_EQ(b.manager->slot_of(dropped_handle), D3DResourceManager::NO_SLOT);
    EXPECT_EQ(b.read(loaded.handle, 0), top);
    EXPECT_EQ(b.read(loaded.handle, 2), bottom);

    // A replacement waits for a device context: without one the texture keeps its mips.
    TextureDescription grown = describe(texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 8, 8, 1, 4));
    grown.data.push_back(larger.data());
    // The replacement has four mips but one pointer, for its 8x8 level. Its levels 1 to 3 must
    // come from levels 0 to 2 of the old texture, which is why `bottom` is found at level 3
    // afterwards. The pass without a context must still read `top`.
    for (ID3D11DeviceContext *device_context : {(ID3D11DeviceContext *)nullptr, b.device.immediate_context()}) {
        context = b.device.new_resource_context();
        context->update_texture(loaded, grown);
        b.manager->execute_resource_context(*context, device_context);
        b.device.release_resource_context(context);
        EXPECT_EQ(b.read(loaded.handle, 0), device_context ? larger : top);
    }
    EXPECT_EQ(b.read(loaded.handle, 3), bottom);
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, 1u);
}

TEST_P(D3DResourceManagerTest, the_device_executes_resource_contexts_through_its_manager_and_frees_them_at_the_end)
{
    test::D3DDeviceBench bench;
    test::TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    {
        // The inner scope ends the device before the heap and the bench. The heap has to outlive
        // the device, which holds a pointer to it.
        D3DRenderDevice device(nullptr);
        ASSERT_TRUE(device.initialize(RenderDeviceSettings()));
        device.set_tagged_heap(&heap);
        TextureDescription texture{TextureDescription::NO_HANDLE,
                                   texture_header(0, PIXEL_FORMAT_BC3, TEXTURE_2D, 8, 8, 1, 2).core,
                                   Array<const void *>(heap_memory)};
        RenderResourceContext *context = device.new_resource_context();
        ASSERT_NE(context, nullptr);
        context->allocate(&texture);
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
        TextureRecord *record = device.resource_manager().texture(texture.handle);
        ASSERT_TRUE(record && record->texture && record->texture->resource());
        // BC3 takes 16 bytes for each 4x4 block: the 8x8 level has four blocks, 64 bytes, and the
        // 4x4 level one, 16 bytes.
        EXPECT_EQ(record->byte_size, 64u + 16);
    }
    // The bench finds no Direct3D object or device byte left: the live texture went with the device.
}

// A 10- and a 12-mip R8 texture one pixel high: mip i of the 12-mip chain shows mip i - 2 of the 10-mip one.
TEST_P(D3DResourceManagerTest, replacing_a_texture_keeps_the_shared_mips_and_its_slot)
{
    test::ResourceBench b;
    ID3D11DeviceContext *c = b.device.immediate_context();
    auto ten = texture_header(4, PIXEL_FORMAT_R8, TEXTURE_2D, 512, 1, 1, 10);
    auto twelve = texture_header(4, PIXEL_FORMAT_R8, TEXTURE_2D, 2048, 1, 1, 12);
    std::vector<std::vector<u8>> levels;
    std::vector<const void *> pointers;
    // Level i is 512 >> i bytes long, from 512 down to 1 at i = 9, and filled with i + 1, so no
    // two levels agree in length or value.
    for (u32 i = 0; i < 10; ++i) {
        levels.emplace_back(512u >> i, u8(i + 1));
        pointers.push_back(levels.back().data());
    }
    b.create(ten, &pointers);
    u32 slot = b.manager->slot_of(ten.handle);

    std::vector<u8> new0(2048, 0xa0), new1(1024, 0xa1);
    Array<const void *> two(b.memory);
    two.push_back(new0.data());
    two.push_back(new1.data());
    // Only the two levels added on top, 2048 and 1024 wide, need pointers. Going back to ten mips
    // below adds none, so it passes null and drops those two again.
    b.manager->replace_texture(c, ten, twelve, &two);
    EXPECT_EQ(b.manager->slot_of(ten.handle), slot);
    EXPECT_EQ(b.read(ten.handle, 0), new0);
    EXPECT_EQ(b.read(ten.handle, 1), new1);
    for (u32 i = 2; i < 12; ++i)
        EXPECT_EQ(b.read(ten.handle, i), levels[i - 2]) << i;

    b.manager->replace_texture(c, twelve, ten, nullptr);
    EXPECT_EQ(b.manager->slot_of(ten.handle), slot);
    for (u32 i = 0; i < 10; ++i)
        EXPECT_EQ(b.read(ten.handle, i), levels[i]) << i;
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, 1u);
    EXPECT_EQ(b.counts(CpuObjectKind::shader_resource_view).live, 1u); // R8 shares its one view
}

TEST_P(D3DResourceManagerTest, replacements_that_would_lose_slices_or_lack_mips_are_refused_and_change_nothing)
{
    test::ResourceBench b;
    ID3D11DeviceContext *c = b.device.immediate_context();
    auto ten = texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 512, 1, 1, 10);
    b.create(ten);
    // The address is compared rather than the contents, so swapping in an equal copy would also
    // count as a change.
    ID3D11Resource *before = b.manager->texture(ten.handle)->texture->resource();
    std::vector<u8> level(2048, 1);
    struct Case {
        TextureHeader to;
        u32 pointers;
    } cases[] = {
        {texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 2048, 1, 1, 12), 1},  // one of the two new mips missing
        {texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 2048, 1, 1, 12), 13}, // more pointers than mips
        {texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 2048, 1, 2, 12), 2},  // an array
        {texture_header(0, PIXEL_FORMAT_R8, TEXTURE_CUBE, 2048, 2048, 6, 12), 2},
    };
    for (const Case &k : cases) {
        Array<const void *> data(b.memory);
        for (u32 i = 0; i < k.pointers; ++i)
            data.push_back(level.data());
        b.manager->replace_texture(c, ten, k.to, &data);
        EXPECT_EQ(b.manager->texture(ten.handle)->texture->resource(), before);
    }
    // One message for each of the four refused cases.
    EXPECT_EQ(b.bench.messages_in("D3DTexture").size(), 4u);
    // Only textures are replaced.
    auto not_texture = ten;
    // Index 0 is also the live texture's index, so looking at the low 24 bits alone would find
    // that texture.
    not_texture.handle = (HANDLE_RAW_BUFFER << 24);
    b.manager->replace_texture(c, not_texture, texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 2048, 1, 1, 12), nullptr);
    EXPECT_EQ(b.manager->texture(ten.handle)->texture->resource(), before);
}

// Members declared here are destroyed before the base destructor runs, so the description hands
// its blocks back before the bench counts what is left in `memory`.
struct LayoutBench : test::ResourceBench {
    LayoutBench()
    {
        for (u8 byte : test::device_shader_bytecode(ShaderStage::vertex, "vs", {{"POSITION", 0}}))
            description.bytecode.push_back(byte);
        stage.description = &description;
        // Equal in content but at another address. The key holds the stage's pointer, so the two
        // stages get separate layouts.
        other_stage = stage;
    }
    // The key points at the member `element`, which the next call overwrites, so a key must be
    // used before another is made.
    InputLayoutKey key(const D3DShaderStage &s, DXGI_FORMAT format = DXGI_FORMAT_R32G32B32_FLOAT)
    {
        element = {"POSITION", 0, format, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
        return {&s, 1, &element};
    }
    ShaderStageDesc description{memory};
    D3DShaderStage stage, other_stage;
    D3D11_INPUT_ELEMENT_DESC element{};
};

TEST_P(D3DResourceManagerTest, input_layouts_are_shared_by_key_counted_and_refusals_are_not_cached)
{
    LayoutBench b;
    ID3D11InputLayout *first = b.manager->get_input_layout(b.key(b.stage));
    ID3D11InputLayout *again = b.manager->get_input_layout(b.key(b.stage));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    ID3D11InputLayout *other = b.manager->get_input_layout(b.key(b.other_stage));
    EXPECT_NE(other, first);
    EXPECT_EQ(b.manager->input_layout_count(), 2u);
    EXPECT_EQ(b.counts(CpuObjectKind::input_layout).live, 2u);

    // Two requests for one key left two references on one layout, so the first release destroys
    // nothing and the second destroys it. The manager's count is of layouts, not of references.
    b.manager->release_input_layout(first);
    EXPECT_EQ(b.counts(CpuObjectKind::input_layout).live, 2u);
    b.manager->release_input_layout(again);
    b.manager->release_input_layout(again); // no longer cached: nothing
    EXPECT_EQ(b.counts(CpuObjectKind::input_layout).live, 1u);
    EXPECT_EQ(b.manager->input_layout_count(), 1u);

    EXPECT_EQ(b.manager->get_input_layout(b.key(b.stage, DXGI_FORMAT_UNKNOWN)), nullptr);
    EXPECT_EQ(b.manager->input_layout_count(), 1u);
    // The other layout is still held: the manager gives it back when it goes.
}

TEST_P(D3DResourceManagerTest, declarations_hold_one_reference_per_stage_until_the_shader_or_declaration_goes)
{
    LayoutBench b;
    u32 declaration[VERTEX_DESCRIPTION_SIZE / 4] = {(HANDLE_VERTEX_DESCRIPTION << 24) | 2};
    b.manager->create_resource(declaration, nullptr);
    ASSERT_TRUE(b.manager->declaration(declaration[0]));
    EXPECT_EQ(b.manager->declaration(declaration[0])->valid, 1);

    // Two jobs obtained the same layout; the declaration keeps one reference.
    ID3D11InputLayout *a = b.manager->get_input_layout(b.key(b.stage));
    ID3D11InputLayout *a2 = b.manager->get_input_layout(b.key(b.stage));
    ID3D11InputLayout *o = b.manager->get_input_layout(b.key(b.other_stage));
    // Recording hands the caller's reference to the declaration. The second record of the same
    // pair must give its reference back, or dropping the stage below would leave the layout alive.
    b.manager->record_input_layout(declaration[0], &b.stage, a);
    b.manager->record_input_layout(declaration[0], &b.stage, a2);
    b.manager->record_input_layout(declaration[0], &b.other_stage, o);
    EXPECT_EQ(b.manager->declaration(declaration[0])->pairs.size(), 2u);

    b.manager->drop_shader_layouts(&b.stage);
    EXPECT_EQ(b.manager->input_layout_count(), 1u);
    EXPECT_EQ(b.counts(CpuObjectKind::input_layout).live, 1u);
    ID3D11InputLayout *remade = b.manager->get_input_layout(b.key(b.stage));
    EXPECT_NE(remade, nullptr);
    // The third creation shows that dropping the stage also took the layout out of the cache.
    EXPECT_EQ(b.counts(CpuObjectKind::input_layout).created, 3u);
    b.manager->release_input_layout(remade);

    // This gives back the layout still paired with other_stage. The remade layout was never
    // recorded, so it had to be released by hand above.
    b.manager->release_resource(declaration);
    EXPECT_EQ(b.counts(CpuObjectKind::input_layout).live, 0u);
    EXPECT_EQ(b.manager->input_layout_count(), 0u);
    EXPECT_EQ(b.manager->declaration(declaration[0]), nullptr);
}

} // namespace
} // namespace ironfern
