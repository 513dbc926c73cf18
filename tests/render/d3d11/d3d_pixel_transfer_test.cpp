// Reading render-target pixels back (any mip and slice, BGRA unless asked to keep the order, padded mapped rows
// packed) and writing a target from memory (mip 0 only, the caller's BGRA buffer handed back RGBA); every refusal
// leaves the caller's memory as it was.
#include "d3d_target_bench.h"
#include "on_each_device.h"

namespace ironfern::test {
namespace d3d_pixel_transfer_test {

// Pixel i of a level holds {i, i >> 8, 0x40 + level, 0x80 + slice}: red, green, blue, alpha.
std::vector<u8> level_pixels(u32 width, u32 height, u32 level, u32 slice)
{
    std::vector<u8> bytes(u64(width) * height * 4);
    for (u32 i = 0; i < width * height; ++i) {
        bytes[i * 4 + 0] = u8(i);
        bytes[i * 4 + 1] = u8(i >> 8);
        bytes[i * 4 + 2] = u8(0x40 + level);
        bytes[i * 4 + 3] = u8(0x80 + slice);
    }
    return bytes;
}

std::vector<u8> swapped(std::vector<u8> bytes)
{
    for (u64 i = 0; i + 4 <= bytes.size(); i += 4)
        std::swap(bytes[i], bytes[i + 2]);
    return bytes;
}

// A 256 x 128 RGBA8 target of 2 mips, each mip filled with its pattern.
struct ReadBench {
    explicit ReadBench(void (*adjust)(CpuDeviceSettings &) = nullptr) : b(D3D_FEATURE_LEVEL_11_0, adjust)
    {
        record = b.create(target);
        for (u32 mip = 0; mip < 2; ++mip) {
            std::vector<u8> pixels = level_pixels(256 >> mip, 128 >> mip, mip, 0);
            b.device->immediate_context()->UpdateSubresource(record->resource->resource(), mip, nullptr,
                                                             pixels.data(), (256 >> mip) * 4, 0);
        }
    }
    TargetBench b;
    RenderResource target = target_description(1, PIXEL_FORMAT_R8G8B8A8, 0, 256, 128, 1, 2);
    RenderTargetRecord *record = nullptr;
};

void padded_rows(CpuDeviceSettings &s) { s.map_row_pitch_alignment = 1024; }

class D3DPixelTransfer : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DPixelTransfer);

TEST_P(D3DPixelTransfer, mip_1_reads_back_bgra_or_in_its_own_order_with_tight_or_padded_rows)
{
    struct Case {
        const char *name;
        void (*adjust)(CpuDeviceSettings &);
        u32 keep_order;
    };
    const Case cases[] = {
        {"BGRA", nullptr, 0},
        {"keep order", nullptr, 1},
        {"BGRA from rows padded to 1024 bytes", padded_rows, 0},
        {"keep order from padded rows", padded_rows, 1},
    };
    const std::vector<u8> rgba = level_pixels(128, 64, 1, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReadBench r(c.adjust);
        std::vector<u8> out(128 * 64 * 4 + 16, 0xab);
        r.b.device->read_back(&r.target, out.data(), u32(out.size()), c.keep_order, 1, 0, 0);
        std::vector<u8> pixels(out.begin(), out.begin() + 128 * 64 * 4);
        EXPECT_EQ(pixels, c.keep_order ? rgba : swapped(rgba));
        EXPECT_EQ(out.back(), 0xab); // nothing past the pixels
        // The target itself is read through a staging copy and keeps its order.
        EXPECT_EQ(r.b.read(r.record->resource->resource(), 1), rgba);
    }
}

TEST_P(D3DPixelTransfer, refused_read_backs_leave_the_output_untouched)
{
    ReadBench r;
    RenderResource msaa = target_description(2, PIXEL_FORMAT_R8G8B8A8, 0, 16, 16, 1, 1, 4);
    r.b.create(msaa);
    RenderResource unknown = target_description(40, PIXEL_FORMAT_R8G8B8A8, 0, 16, 16, 1, 1);
    RenderResource wrong_format = r.target;
    wrong_format.format = PIXEL_FORMAT_R32G32B32A32F; // 16 bytes a pixel would read past every mapped row
    struct Case {
        const char *name;
        RenderResource *target;
        u32 size, mip, slice;
    };
    const u32 enough = 256 * 128 * 4;
    const Case cases[] = {
        {"a buffer one byte short", &r.target, 128 * 64 * 4 - 1, 1, 0},
        {"a mip past the chain", &r.target, enough, 2, 0},
        {"a slice past the array", &r.target, enough, 0, 1},
        {"a multisampled target", &msaa, enough, 0, 0},
        {"a handle that was never made", &unknown, enough, 0, 0},
        {"a description of another format", &wrong_format, enough * 4, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r.b.bench.log.clear();
        std::vector<u8> out(enough * 4, 0xab);
        r.b.device->read_back(c.target, out.data(), c.size, 0, c.mip, c.slice, 0);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 v) { return v == 0xab; }));
        EXPECT_EQ(r.b.bench.messages_in("D3DRenderDevice").size(), 1u);

        TestAllocator memory{"read back"};
        void *block = reinterpret_cast<void *>(1);
        r.b.device->allocate_and_read_back(c.target, memory, &block, 0, c.mip, c.slice, 0);
        if (c.size == enough || c.target != &r.target) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(memory.live_blocks(), 0u);
        } else {
            memory.deallocate(block); // only the short buffer was the caller's fault
        }
    }
}

TEST_P(D3DPixelTransfer, allocate_and_read_back_hands_over_a_block_of_exactly_the_pixels)
{
    ReadBench r;
    TestAllocator memory{"read back"};
    void *block = nullptr;
    r.b.device->allocate_and_read_back(&r.target, memory, &block, 1, 1, 0, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory.allocated_size(block), 128u * 64 * 4);
    const auto *bytes = static_cast<const u8 *>(block);
    EXPECT_EQ(std::vector<u8>(bytes, bytes + 128 * 64 * 4), level_pixels(128, 64, 1, 0));
    memory.deallocate(block);
}

TEST_P(D3DPixelTransfer, a_cube_face_reads_back_from_its_own_slice)
{
    TargetBench b;
    RenderResource cube = target_description(1, PIXEL_FORMAT_R8G8B8A8, 2, 8, 8, 6, 1);
    RenderTargetRecord *r = b.create(cube);
    for (u32 face = 0; face < 6; ++face) {
        std::vector<u8> pixels = level_pixels(8, 8, 0, face);
        b.device->immediate_context()->UpdateSubresource(r->resource->resource(), face, nullptr, pixels.data(), 32, 0);
    }
    std::vector<u8> out(8 * 8 * 4);
    b.device->read_back(&cube, out.data(), u32(out.size()), 1, 0, 3, 0);
    EXPECT_EQ(out, level_pixels(8, 8, 0, 3));
}

TEST_P(D3DPixelTransfer, writing_an_rgba8_target_fills_mip_0_only_and_hands_the_buffer_back_rgba)
{
    TargetBench b;
    RenderResource target = target_description(1, PIXEL_FORMAT_R8G8B8A8, 0, 8, 4, 1, 3);
    RenderTargetRecord *r = b.create(target);
    ID3D11Resource *texture = r->resource->resource();
    for (u32 mip = 1; mip < 3; ++mip) {
        std::vector<u8> pixels = level_pixels(8 >> mip, 4 >> mip, mip, 0);
        b.device->immediate_context()->UpdateSubresource(texture, mip, nullptr, pixels.data(), (8 >> mip) * 4, 0);
    }
    const std::vector<u8> rgba = level_pixels(8, 4, 0, 0);
    std::vector<u8> buffer = swapped(rgba); // handed over BGRA
    b.device->write_render_target(target, buffer.data());
    EXPECT_EQ(buffer, rgba);
    EXPECT_EQ(b.read(texture, 0), rgba);
    EXPECT_EQ(b.read(texture, 1), level_pixels(4, 2, 1, 0));
    EXPECT_EQ(b.read(texture, 2), level_pixels(2, 1, 2, 0));
    EXPECT_TRUE(b.bench.messages_in("D3DRenderDevice").empty());
    EXPECT_EQ(b.live(CpuObjectKind::texture2d), 1u); // the texture that carried the pixels is gone

    // A description that does not match its texture would have the device read past the caller's buffer.
    RenderResource larger = target;
    larger.width = 16;
    std::vector<u8> kept = buffer;
    b.device->write_render_target(larger, buffer.data());
    EXPECT_EQ(buffer, kept);
    EXPECT_EQ(b.read(texture, 0), rgba);
    EXPECT_EQ(b.bench.messages_in("D3DRenderDevice").size(), 1u);
}

} // namespace d3d_pixel_transfer_test
} // namespace ironfern::test
