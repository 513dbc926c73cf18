/*
 * Creates textures through the resource manager of a per-test bench, then reads their subresources
 * back as bytes and compares them with known patterns. Most cases follow one path: a texture
 * header and an optional list of source pointers go to create, the manager's record for that index
 * is inspected, and b.read returns one subresource numbered slice * mips + mip. Later cases send
 * the same headers through whole updates, region updates and copies, where untouched bytes matter
 * as much as written ones. Every case starts with a fresh bench, which the absolute object and
 * message counts depend on.
 */
#include "d3d_resource_bench.h"
#include "on_each_device.h"

#include "render/d3d11/d3d_pixel_formats.h"

#include <numeric>

namespace ironfern {
namespace {

using test::texture_header;

// One distinct byte pattern per subresource: every byte of block i is i + 1.
struct SubresourceBlocks {
    // The storage has its full size before the loop takes addresses, so no later growth moves the
    // buffers the pointers refer to. Patterns start at 1, so block 0 can't be mistaken for a
    // zeroed texture.
    SubresourceBlocks(u32 count, u32 bytes) : storage(count, std::vector<u8>(bytes))
    {
        for (u32 i = 0; i < count; ++i) {
            std::fill(storage[i].begin(), storage[i].end(), u8(i + 1));
            pointers.push_back(storage[i].data());
        }
    }
    std::vector<std::vector<u8>> storage;
    std::vector<const void *> pointers;
};

// The size is compared first because all_of over an empty vector is true: a read that returned
// nothing would otherwise pass.
bool all_bytes(const std::vector<u8> &bytes, u8 value, u64 size)
{
    return bytes.size() == size && std::all_of(bytes.begin(), bytes.end(), [&](u8 b) { return b == value; });
}

D3D11_SHADER_RESOURCE_VIEW_DESC view_desc(ID3D11ShaderResourceView *view)
{
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    view->GetDesc(&d);
    return d;
}

class D3DTextureCreatorTest : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DTextureCreatorTest);

TEST_P(D3DTextureCreatorTest, a_texture_without_data_is_zeroed_with_a_linear_and_a_second_srgb_view)
{
    test::ResourceBench b;
    b.create(texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 3));
    TextureRecord &r = *b.manager->texture(0);
    // The whole mip chain at 4 bytes a pixel: 4 x 4 is 64, 2 x 2 is 16 and 1 x 1 is 4, together
    // 84.
    EXPECT_EQ(r.byte_size, 84u);
    EXPECT_EQ(r.live, 1);
    EXPECT_EQ(r.texture->kind(), ResourceObjectKind::texture_2d);
    for (u32 mip = 0; mip < 3; ++mip)
        EXPECT_TRUE(all_bytes(b.read(0, mip), 0, 64u >> (2 * mip))) << mip;
    ASSERT_TRUE(r.view && r.srgb_view);
    EXPECT_NE(r.view.get(), r.srgb_view.get());
    EXPECT_TRUE(r.view.owned() && r.srgb_view.owned());
    EXPECT_EQ(view_desc(r.view.get()).Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(view_desc(r.srgb_view.get()).Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
    EXPECT_EQ(view_desc(r.view.get()).Texture2D.MipLevels, 3u);

    // R32F has no sRGB counterpart, so one view serves both fields. Only srgb_view owns it and
    // view borrows the same pointer; two owners would release it twice.
    b.create(texture_header(1, PIXEL_FORMAT_R32F, TEXTURE_2D, 4, 4, 1, 1));
    TextureRecord &shared = *b.manager->texture(1);
    ASSERT_TRUE(shared.srgb_view);
    EXPECT_EQ(shared.view.get(), shared.srgb_view.get());
    EXPECT_TRUE(shared.srgb_view.owned());
    EXPECT_FALSE(shared.view.owned());
    // Two views from texture 0 plus the single shared one from texture 1.
    EXPECT_EQ(b.counts(CpuObjectKind::shader_resource_view).live, 3u);
}

TEST_P(D3DTextureCreatorTest, cube_and_volume_data_land_in_their_subresources)
{
    test::ResourceBench b;
    SubresourceBlocks cube(18, 64); // 4 x 4 RGBA8 top level; smaller levels read only their first bytes
    // Pointers run through all mips of one face before the next face. Slice 2, mip 1 takes pointer
    // 7, so its 16 bytes read back as 8.
    b.create(texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_CUBE, 4, 4, 6, 3), &cube.pointers);
    TextureRecord &c = *b.manager->texture(0);
    EXPECT_EQ(c.byte_size, 6u * 84);
    for (u32 slice = 0; slice < 6; ++slice)
        for (u32 mip = 0; mip < 3; ++mip)
            EXPECT_TRUE(all_bytes(b.read(0, slice * 3 + mip), u8(slice * 3 + mip + 1), 64u >> (2 * mip)))
                << slice << " " << mip;
    D3D11_TEXTURE2D_DESC td{};
    static_cast<ID3D11Texture2D *>(c.texture->resource())->GetDesc(&td);
    EXPECT_EQ(td.MiscFlags, UINT(D3D11_RESOURCE_MISC_TEXTURECUBE));
    EXPECT_EQ(td.ArraySize, 6u);
    EXPECT_EQ(view_desc(c.view.get()).ViewDimension, D3D11_SRV_DIMENSION_TEXTURECUBE);

    // The slices of one mip lie one after the other from that mip's first pointer (positions 0, 4 and 6).
    std::vector<u8> bytes(4 * 64 + 2 * 16 + 4);
    std::vector<const void *> slices;
    // Depth halves along with the mips, giving 4, 2 and 1 slices. The counter n runs on across
    // mips, so the seven slices are filled with 1 to 7 and start at byte offsets 0, 64, 128, 192,
    // 256, 272 and 288.
    for (u32 mip = 0, at = 0, n = 0; mip < 3; ++mip)
        for (u32 z = 0; z < (4u >> mip); ++z, ++n) {
            u32 size = 64u >> (2 * mip);
            std::fill(bytes.begin() + at, bytes.begin() + at + size, u8(n + 1));
            slices.push_back(bytes.data() + at);
            at += size;
        }
    b.create(texture_header(1, PIXEL_FORMAT_R8G8B8A8, TEXTURE_VOLUME, 4, 4, 4, 3), &slices);
    TextureRecord &v = *b.manager->texture(1);
    EXPECT_EQ(v.texture->kind(), ResourceObjectKind::volume_texture);
    EXPECT_EQ(v.byte_size, 4u * 64 + 2 * 16 + 4);
    EXPECT_EQ(view_desc(v.view.get()).ViewDimension, D3D11_SRV_DIMENSION_TEXTURE3D);
    std::vector<u8> mip0 = b.read(1, 0), mip1 = b.read(1, 1), mip2 = b.read(1, 2);
    ASSERT_EQ(mip0.size(), 256u);
    ASSERT_EQ(mip1.size(), 32u);
    ASSERT_EQ(mip2.size(), 4u);
    // Checks the last byte of each 64-byte slice, which shows that a slice was filled to its end
    // and that the next one did not overlap it.
    for (u32 z = 0; z < 4; ++z)
        EXPECT_EQ(mip0[z * 64 + 63], z + 1) << z;
    // Mip 1 holds slices n = 4 and n = 5, so its first byte is 5 and its last is 6; the single
    // slice of mip 2 is n = 6, hence 7.
    EXPECT_EQ(mip1[0], 5);
    EXPECT_EQ(mip1[31], 6);
    EXPECT_EQ(mip2[3], 7);
}

TEST_P(D3DTextureCreatorTest, block_compressed_textures_off_the_block_grid_are_sized_in_whole_blocks)
{
    test::ResourceBench b;
    std::vector<u8> block(8, 0x5a);
    std::vector<const void *> one = {block.data()};
    // A 2 x 2 image still takes one whole 4 x 4 block, which is 8 bytes in BC1.
    b.create(texture_header(0, PIXEL_FORMAT_BC1, TEXTURE_2D, 2, 2, 1, 1), &one);
    EXPECT_EQ(b.manager->texture(0)->byte_size, 8u);
    EXPECT_TRUE(all_bytes(b.read(0, 0), 0x5a, 8));

    // Four blocks: a zero block sized by pixels (18 bytes) would be read past its end.
    b.create(texture_header(1, PIXEL_FORMAT_BC1, TEXTURE_2D, 6, 6, 1, 2));
    // 6 x 6 rounds up to 2 x 2 blocks, 32 bytes; mip 1 is 3 x 3 and rounds up to one block, 8
    // bytes.
    EXPECT_EQ(b.manager->texture(1)->byte_size, 32u + 8);
    EXPECT_TRUE(all_bytes(b.read(1, 0), 0, 32));
}

TEST_P(D3DTextureCreatorTest, pointer_counts_other_than_the_layout_needs_are_refused_with_a_warning)
{
    test::ResourceBench b;
    SubresourceBlocks two(2, 64);
    // Two pointers for a chain of three mips. The record still exists afterwards, but its texture
    // is null.
    b.create(texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 3), &two.pointers);
    EXPECT_EQ(b.manager->texture(0)->texture, nullptr);
    // The CPU device counts refused creations too, so zero there means the mismatch was caught
    // before the device was asked for a texture.
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).created, 0u);

    b.create(texture_header(1, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 3));
    Array<const void *> short_list(b.memory);
    short_list.push_back(two.pointers[0]);
    // One pointer for three mips: the update is dropped whole, so even mip 0, for which a pointer
    // was given, keeps its zeros.
    b.manager->update_resource(b.device.immediate_context(),
                               texture_header(1, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 3), short_list);
    EXPECT_TRUE(all_bytes(b.read(1, 0), 0, 64));
    // One message from the refused create and one from the refused update. The count is taken
    // before the oversized texture below, so messages from that one don't enter it.
    EXPECT_EQ(b.bench.messages_in("D3DTexture").size(), 2u);

    // Dimensions past the device's limits never size a zero block.
    b.create(texture_header(2, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 0x10000000, 0x10000000, 1, 1));
    EXPECT_EQ(b.manager->texture(2)->texture, nullptr);
}

TEST_P(D3DTextureCreatorTest, updates_write_slice_zero_in_place_remake_on_a_changed_chain_and_skip_cubes)
{
    test::ResourceBench b;
    ID3D11DeviceContext *c = b.device.immediate_context();
    auto header = texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 3);
    b.create(header);
    ID3D11Resource *before = b.manager->texture(0)->texture->resource();
    SubresourceBlocks mips(3, 64);
    Array<const void *> data(b.memory);
    for (const void *p : mips.pointers)
        data.push_back(p);
    b.manager->update_resource(c, header, data);
    // The same resource pointer shows that an update with an unchanged header writes into the
    // existing texture.
    EXPECT_EQ(b.manager->texture(0)->texture->resource(), before);
    for (u32 mip = 0; mip < 3; ++mip)
        EXPECT_TRUE(all_bytes(b.read(0, mip), u8(mip + 1), 64u >> (2 * mip)));

    // The header now says two mips while the stored texture has three, which forces the remake.
    // One pointer is popped so that the count fits the new chain and the update isn't refused for
    // that reason.
    auto two_mips = texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 2);
    data.pop_back();
    b.manager->update_resource(c, two_mips, data);
    TextureRecord &remade = *b.manager->texture(0);
    D3D11_TEXTURE2D_DESC td{};
    static_cast<ID3D11Texture2D *>(remade.texture->resource())->GetDesc(&td);
    EXPECT_EQ(td.MipLevels, 2u);
    EXPECT_TRUE(all_bytes(b.read(0, 1), 2, 16));
    // The replaced texture must have been released, leaving only the new one alive.
    EXPECT_EQ(b.counts(CpuObjectKind::texture2d).live, 1u);

    // A volume whose chain changed is made anew and written mip by mip, each mip's depth slices in one run.
    auto volume = texture_header(2, PIXEL_FORMAT_R8G8B8A8, TEXTURE_VOLUME, 4, 4, 4, 1);
    b.create(volume);
    std::vector<u8> mip0(256, 0x61), mip1(32, 0x62);
    Array<const void *> volume_data(b.memory);
    volume_data.push_back(mip0.data());
    // The update takes one pointer per mip here, two in all, while the volume creation above was
    // given one per depth slice. Mip 1 is 2 x 2 x 2 at 4 bytes, 32 in total.
    volume_data.push_back(mip1.data());
    volume.core.mip_levels = 2;
    b.manager->update_resource(c, volume, volume_data);
    EXPECT_EQ(b.read(2, 0), mip0);
    EXPECT_EQ(b.read(2, 1), mip1);

    // Face 0, mip 0 is created with bytes of 1, and all three update pointers lead to the block
    // filled with 18, so a write to that face would show.
    SubresourceBlocks faces(18, 64);
    auto cube = texture_header(1, PIXEL_FORMAT_R8G8B8A8, TEXTURE_CUBE, 4, 4, 6, 3);
    b.create(cube, &faces.pointers);
    Array<const void *> three(b.memory);
    for (u32 i = 0; i < 3; ++i)
        three.push_back(faces.pointers[17]);
    b.manager->update_resource(c, cube, three);
    EXPECT_TRUE(all_bytes(b.read(1, 0), 1, 64));
}

TEST_P(D3DTextureCreatorTest, a_region_update_of_slice_1_mip_2_of_5_mips_writes_subresource_7)
{
    test::ResourceBench b;
    // With five mips per slice, slice 1 mip 2 is subresource 1 * 5 + 2 = 7, and 16 x 16 has shrunk
    // to 4 x 4 there. The region covers 2 x 2 pixels from (1,1), which is the 16 bytes supplied.
    auto header = texture_header(0, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 16, 16, 2, 5);
    b.create(header);
    std::vector<u8> pixels(2 * 2 * 4, 0x77);
    b.manager->update_texture_region(b.device.immediate_context(), header, {1, 0, 2}, {1, 1, 0}, {2, 2, 0},
                                     pixels.data());
    std::vector<u8> sub7 = b.read(0, 7);
    ASSERT_EQ(sub7.size(), 64u); // 4 x 4 pixels
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x)
            EXPECT_EQ(sub7[(y * 4 + x) * 4], (x >= 1 && x < 3 && y >= 1 && y < 3) ? 0x77 : 0) << x << "," << y;
    // Subresource 2 is the same mip of slice 0; it would hold the pixels if the slice were left
    // out of the index.
    EXPECT_TRUE(all_bytes(b.read(0, 2), 0, 64));
}

TEST_P(D3DTextureCreatorTest, copies_move_a_source_box_to_the_destination_point_between_textures_only)
{
    test::ResourceBench b;
    ID3D11DeviceContext *c = b.device.immediate_context();
    std::vector<u8> source(16);
    std::iota(source.begin(), source.end(), u8(1));
    std::vector<const void *> one = {source.data()};
    b.create(texture_header(0, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1));
    b.create(texture_header(1, PIXEL_FORMAT_R8, TEXTURE_2D, 4, 4, 1, 1), &one);
    // Right, bottom and back are exclusive, so the box is two pixels wide and one high. In a row
    // of 4 they are source[5] and source[6], values 6 and 7.
    const D3D11_BOX box{1, 1, 0, 3, 2, 1}; // pixels (1,1) and (2,1)
    const u32 point[3] = {0, 3, 0};
    // The destination handle comes before the source. Point (0,3) lands at byte 3 * 4 + 0 = 12, so
    // the pair fills bytes 12 and 13.
    b.manager->copy_resource(c, (HANDLE_TEXTURE << 24) | 0, (HANDLE_TEXTURE << 24) | 1, &box, point, 0, 0);
    std::vector<u8> expected(16, 0);
    expected[12] = source[5];
    expected[13] = source[6];
    EXPECT_EQ(b.read(0, 0), expected);

    // A source handle of another type never resolves as a texture; a destination of a type without textures copies
    // nothing.
    b.manager->copy_resource(c, (HANDLE_TEXTURE << 24) | 0, (HANDLE_RAW_BUFFER << 24) | 1, nullptr, point, 0, 0);
    b.manager->copy_resource(c, (HANDLE_CONSTANT_BUFFER << 24) | 0, (HANDLE_TEXTURE << 24) | 1, nullptr, point, 0, 0);
    // The expected bytes are still those of the first copy, so this one read covers both refused
    // calls.
    EXPECT_EQ(b.read(0, 0), expected);
}

} // namespace
} // namespace ironfern
