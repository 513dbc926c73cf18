// Render targets on the Direct3D device: the texture, bindings and every view each kind of target gets (checked
// in the stand-in's view list), the one clear after creation, relative targets resolved from packets, refusals, and
// releases that leave nothing alive.
#include "d3d_target_bench.h"
#include "on_each_device.h"

#include "foundation/tagged_heap.h"

namespace ironfern::test {
namespace d3d_render_target_test {

using Lines = std::vector<std::string>;

// Reads the texture's description back from the device object. The cast holds for 2D textures,
// arrays and cubes, which are all ID3D11Texture2D; a record holding a buffer or a volume, or one
// with no resource, must not be passed in.
D3D11_TEXTURE2D_DESC desc_of(const RenderTargetRecord &r)
{
    D3D11_TEXTURE2D_DESC d{};
    static_cast<ID3D11Texture2D *>(r.resource->resource())->GetDesc(&d);
    return d;
}

// Values for the image kind argument of target_description.
enum : u32 { IMAGE_2D = 0, IMAGE_VOLUME = 1, IMAGE_CUBE = 2 };
// Bits for creation_flags[1], in the description's own numbering and not Direct3D's: BIND_RT is 2
// here, while D3D11_BIND_RENDER_TARGET is 0x20. Expected bindings in the tables below are written
// with the D3D11 names.
enum : u32 { BIND_RT = 2, BIND_DS = 4, BIND_SR = 8, BIND_UA = 16 };

class D3DRenderTarget : public OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DRenderTarget);

TEST_P(D3DRenderTarget, each_kind_of_target_gets_its_binding_and_every_view_and_is_cleared_once)
{
    // One target and all that is expected of it. The clear counts hold for a single creation, as
    // each case runs on a bench of its own.
    struct Case {
        const char *name;
        D3D_FEATURE_LEVEL level;
        RenderResource description;
        ResourceObjectKind kind;
        UINT binds, misc;
        u8 depth_stencil;
        // An entry reads as view type, DXGI format number / view dimension number, first mip + mip
        // count, first slice + slice count. "SRV 28/4 m1+1 s0+1" is a shader view of mip 1 alone
        // as R8G8B8A8_UNORM on a plain 2D texture; 29 is the sRGB format. Dimension numbers depend
        // on the view type: a plain 2D texture is 4 for an SRV but 3 for a DSV.
        Lines views; // the stand-in's views of the texture, in creation order
        u64 colour_clears, depth_clears;
    };
    RenderResource cube = target_description(3, PIXEL_FORMAT_R8G8B8A8, IMAGE_CUBE, 16, 16, 6, 1);
    // With a binding given, the target gets just that: no unordered access here, although the
    // level is 11_0. The other cases leave the binding to be chosen from format, level and sample
    // count.
    cube.creation_flags[1] = BIND_RT | BIND_SR;
    // The first case adds up to 15 views: 2 over the whole texture, 2 shader views and 2 target
    // views for each of 3 mips, and 1 for unordered access on mip 0. Per-mip shader views and the
    // GENERATE_MIPS flag are expected in the cases with more than one mip; the single-mip cases
    // have neither.
    const Case cases[] = {
        {"R8G8B8A8 of 3 mips at 11_0",
         D3D_FEATURE_LEVEL_11_0,
         target_description(1, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 16, 8, 1, 3),
         ResourceObjectKind::texture_2d,
         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS,
         D3D11_RESOURCE_MISC_GENERATE_MIPS,
         0,
         {"SRV 28/4 m0+3 s0+1", "SRV 29/4 m0+3 s0+1",                        // whole texture, linear and sRGB
          "SRV 28/4 m0+1 s0+1", "SRV 29/4 m0+1 s0+1", "SRV 28/4 m1+1 s0+1", // per mip
          "SRV 29/4 m1+1 s0+1", "SRV 28/4 m2+1 s0+1", "SRV 29/4 m2+1 s0+1",
          "RTV 28/4 m0+1 s0+1", "RTV 29/4 m0+1 s0+1", "RTV 28/4 m1+1 s0+1", "RTV 29/4 m1+1 s0+1",
          "RTV 28/4 m2+1 s0+1", "RTV 29/4 m2+1 s0+1", "UAV 28/4 m0+1 s0+1"},
         1,
         0},
        {"the same at 10_1 has no unordered access",
         D3D_FEATURE_LEVEL_10_1,
         target_description(1, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 16, 8, 1, 3),
         ResourceObjectKind::texture_2d,
         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
         D3D11_RESOURCE_MISC_GENERATE_MIPS,
         0,
         {"SRV 28/4 m0+3 s0+1", "SRV 29/4 m0+3 s0+1", "SRV 28/4 m0+1 s0+1", "SRV 29/4 m0+1 s0+1",
          "SRV 28/4 m1+1 s0+1", "SRV 29/4 m1+1 s0+1", "SRV 28/4 m2+1 s0+1", "SRV 29/4 m2+1 s0+1",
          "RTV 28/4 m0+1 s0+1", "RTV 29/4 m0+1 s0+1", "RTV 28/4 m1+1 s0+1", "RTV 29/4 m1+1 s0+1",
          "RTV 28/4 m2+1 s0+1", "RTV 29/4 m2+1 s0+1"},
         1,
         0},
        {"SHADOW_MAP",
         D3D_FEATURE_LEVEL_11_0,
         target_description(2, PIXEL_FORMAT_SHADOW_MAP, IMAGE_2D, 8, 8, 1, 1),
         ResourceObjectKind::texture_2d,
         D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE,
         0,
         1,
         {"SRV 46/4 m0+1 s0+1", "DSV 45/3 m0+1 s0+1"}, // R24_UNORM_X8_TYPELESS shared by both slots; D24_UNORM_S8
         0,
         1},
        {"cube of 6 slices with RENDER_TARGET",
         D3D_FEATURE_LEVEL_11_0,
         cube,
         ResourceObjectKind::cube,
         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
         D3D11_RESOURCE_MISC_TEXTURECUBE,
         0,
         {"SRV 28/9 m0+1 s0+6", "SRV 29/9 m0+1 s0+6", "RTV 28/5 m0+1 s0+1", "RTV 29/5 m0+1 s0+1",
          "RTV 28/5 m0+1 s1+1", "RTV 29/5 m0+1 s1+1", "RTV 28/5 m0+1 s2+1", "RTV 29/5 m0+1 s2+1",
          "RTV 28/5 m0+1 s3+1", "RTV 29/5 m0+1 s3+1", "RTV 28/5 m0+1 s4+1", "RTV 29/5 m0+1 s4+1",
          "RTV 28/5 m0+1 s5+1", "RTV 29/5 m0+1 s5+1"},
         1,
         0},
        {"MSAA x 4: multisampled views, no per-mip views and no unordered access",
         D3D_FEATURE_LEVEL_11_0,
         target_description(4, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 16, 8, 1, 1, 4),
         ResourceObjectKind::texture_2d,
         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
         0,
         0,
         {"SRV 28/6 m0+1 s0+1", "SRV 29/6 m0+1 s0+1", "RTV 28/6 m0+1 s0+1", "RTV 29/6 m0+1 s0+1"},
         1,
         0},
        {"R32F shares its sRGB views",
         D3D_FEATURE_LEVEL_11_0,
         target_description(5, PIXEL_FORMAT_R32F, IMAGE_2D, 8, 8, 1, 2),
         ResourceObjectKind::texture_2d,
         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS,
         D3D11_RESOURCE_MISC_GENERATE_MIPS,
         0,
         {"SRV 41/4 m0+2 s0+1", "SRV 41/4 m0+1 s0+1", "SRV 41/4 m1+1 s0+1", "RTV 41/4 m0+1 s0+1",
          "RTV 41/4 m1+1 s0+1", "UAV 41/4 m0+1 s0+1"},
         1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (on_vulkan() && c.level != D3D_FEATURE_LEVEL_11_0)
            continue; // the level cap is the stand-in's
        // A new bench for each case, so that call counts, live objects and the feature level carry
        // nothing over from the case before.
        TargetBench b(c.level);
        RenderResource d = c.description;
        RenderTargetRecord *r = b.create(d);
        ASSERT_TRUE(r && r->resource && r->resource->resource());
        EXPECT_EQ(r->live, 1);
        EXPECT_EQ(r->handle, d.handle);
        EXPECT_EQ(r->resource->kind(), c.kind);
        EXPECT_EQ(r->depth_stencil, c.depth_stencil);
        EXPECT_EQ(r->mip_count, d.mip_levels);
        D3D11_TEXTURE2D_DESC td = desc_of(*r);
        EXPECT_EQ(td.BindFlags, c.binds);
        EXPECT_EQ(td.MiscFlags, c.misc);
        EXPECT_EQ(td.SampleDesc.Count, d.sample_count);
        // The order of the list counts as well as its content, so a change in the order in which
        // views are created means changing these tables.
        b.expect_views(r->resource, c.views);
        // The two lists run in parallel: index i is the same mip and slice in both, which the
        // pairwise comparison below relies on.
        EXPECT_EQ(r->render_target_views.size(), r->srgb_render_target_views.size());
        for (u32 i = 0; i < r->render_target_views.size(); ++i) {
            // One view per format: shared views are owned by the sRGB slot only.
            const bool shared = r->render_target_views[i].get() == r->srgb_render_target_views[i].get();
            EXPECT_EQ(shared, d.format == PIXEL_FORMAT_R32F) << i;
            // R8G8B8A8 has two different views, each owned by its slot. R32F has no sRGB form, so
            // both slots point to one view; the linear slot must not own it, or the view would be
            // released twice.
            EXPECT_EQ(r->render_target_views[i].owned(), !shared) << i;
            EXPECT_TRUE(r->srgb_render_target_views[i].owned()) << i;
        }
        if (TargetBench::counts_calls()) {
            EXPECT_EQ(TargetBench::calls("ClearRenderTargetView"), c.colour_clears);
            EXPECT_EQ(TargetBench::calls("ClearDepthStencilView"), c.depth_clears);
        }
        if (c.depth_clears) {
            // D24 depth 1.0 and stencil 0 in every pixel.
            std::vector<u8> bytes = b.read(r->resource->resource(), 0);
            // The 8 x 8 x 4 is the size of SHADOW_MAP, the one case here with a depth clear; a
            // depth case of another size needs its own figure. Each pixel is a little-endian word
            // with depth in the low 24 bits and stencil in the top byte, so depth 1.0 and stencil
            // 0 read as ff ff ff 00.
            ASSERT_EQ(bytes.size(), 8u * 8 * 4);
            for (u32 i = 0; i < bytes.size(); i += 4)
                ASSERT_EQ((std::vector<u8>{bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]}),
                          (std::vector<u8>{0xff, 0xff, 0xff, 0}))
                    << i;
        }
        b.manager().release_resource(&d.handle);
        EXPECT_EQ(b.manager().render_target(d.handle), nullptr);
        // Counted while the bench is still alive, so it is the release that must have freed the
        // objects and not the device going away.
        EXPECT_EQ(b.live(CpuObjectKind::render_target_view), 0u);
        EXPECT_EQ(b.live(CpuObjectKind::depth_stencil_view), 0u);
        EXPECT_EQ(b.live(CpuObjectKind::unordered_access_view), 0u);
        EXPECT_EQ(b.live(CpuObjectKind::texture2d), 0u);
    }
}

// The format turns the target into a buffer, although the description asks for a 2D image. 64 x 32
// pixels give 2048 elements of 4 bytes, 8192 bytes in all, and both views span the 2048 elements.
TEST_P(D3DRenderTarget, a_buffer_32f_target_is_a_structured_buffer_with_an_element_per_pixel)
{
    TargetBench b;
    RenderResource d = target_description(7, PIXEL_FORMAT_BUFFER_32F, IMAGE_2D, 64, 32, 1, 1);
    RenderTargetRecord *r = b.create(d);
    ASSERT_TRUE(r && r->resource && r->resource->resource());
    EXPECT_EQ(r->resource->kind(), ResourceObjectKind::buffer);
    EXPECT_EQ(r->byte_size, 8192u);
    D3D11_BUFFER_DESC bd{};
    static_cast<ID3D11Buffer *>(r->resource->resource())->GetDesc(&bd);
    EXPECT_EQ(bd.ByteWidth, 8192u);
    EXPECT_EQ(bd.StructureByteStride, 4u);
    EXPECT_EQ(bd.BindFlags, UINT(D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS));
    EXPECT_EQ(bd.MiscFlags, UINT(D3D11_RESOURCE_MISC_BUFFER_STRUCTURED));
    ASSERT_TRUE(r->view && r->unordered_access_view);
    D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
    r->view->GetDesc(&sd);
    EXPECT_EQ(sd.ViewDimension, D3D11_SRV_DIMENSION_BUFFER);
    EXPECT_EQ(sd.Buffer.NumElements, 2048u);
    D3D11_UNORDERED_ACCESS_VIEW_DESC ud{};
    r->unordered_access_view->GetDesc(&ud);
    EXPECT_EQ(ud.ViewDimension, D3D11_UAV_DIMENSION_BUFFER);
    EXPECT_EQ(ud.Buffer.NumElements, 2048u);
    EXPECT_TRUE(r->render_target_views.empty());
    // With no render-target or depth view there is nothing to clear through, so the clear after
    // creation is left out.
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("ClearRenderTargetView") + TargetBench::calls("ClearDepthStencilView"), 0u);
    b.manager().release_resource(&d.handle);
    // The record is read after its release: it stays in place with its size set back to 0.
    EXPECT_EQ(r->byte_size, 0u);
    EXPECT_EQ(b.live(CpuObjectKind::buffer), 0u);
    EXPECT_EQ(b.live(CpuObjectKind::unordered_access_view), 0u);
}

TEST_P(D3DRenderTarget, arrays_volumes_and_staging_targets_get_the_views_their_shape_allows)
{
    struct Case {
        const char *name;
        RenderResource description;
        ResourceObjectKind kind;
        UINT binds, misc;
        Lines views;
    };
    RenderResource staging = target_description(1, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 1, 2);
    // Staging textures cannot be bound to the pipeline in Direct3D 11, so neither bindings nor
    // views are expected, and the second mip brings no GENERATE_MIPS flag, which needs both
    // bindings.
    staging.creation_flags[0] = 1; // staging usage
    staging.creation_flags[2] = 1; // CPU read
    RenderResource depth_array = target_description(2, PIXEL_FORMAT_DEPTH_STENCIL, IMAGE_2D, 8, 8, 2, 1);
    // In the array case the first shader view is a plain 2D one that reaches slice 0 alone. The
    // views after it go slice by slice with the mips inside each slice, and the unordered access
    // view takes both slices at mip 0. Format 10 has no sRGB form, so nothing is doubled.
    const Case cases[] = {
        {"2D array of 2 slices and 2 mips",
         target_description(0, PIXEL_FORMAT_R16G16B16A16F, IMAGE_2D, 8, 8, 2, 2),
         ResourceObjectKind::texture_2d_array,
         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS,
         D3D11_RESOURCE_MISC_GENERATE_MIPS,
         {"SRV 10/4 m0+2 s0+1", "SRV 10/5 m0+1 s0+1", "SRV 10/5 m1+1 s0+1", "SRV 10/5 m0+1 s1+1",
          "SRV 10/5 m1+1 s1+1", "RTV 10/5 m0+1 s0+1", "RTV 10/5 m1+1 s0+1", "RTV 10/5 m0+1 s1+1",
          "RTV 10/5 m1+1 s1+1", "UAV 10/5 m0+1 s0+2"}},
        {"staging: no bindings, no mip generation, no views",
         staging,
         ResourceObjectKind::texture_2d,
         0,
         0,
         {}},
        {"depth array: one depth view per slice",
         depth_array,
         ResourceObjectKind::texture_2d_array,
         D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE,
         0,
         {"SRV 46/4 m0+1 s0+1", "DSV 45/4 m0+1 s0+1", "DSV 45/4 m0+1 s1+1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargetBench b;
        RenderResource d = c.description;
        RenderTargetRecord *r = b.create(d);
        ASSERT_TRUE(r && r->resource && r->resource->resource());
        EXPECT_EQ(r->resource->kind(), c.kind);
        D3D11_TEXTURE2D_DESC td = desc_of(*r);
        EXPECT_EQ(td.BindFlags, c.binds);
        EXPECT_EQ(td.MiscFlags, c.misc);
        b.expect_views(r->resource, c.views);
        // Creation must also be silent: a refusal writes to this channel, as the refusal test
        // below expects.
        EXPECT_EQ(b.bench.messages_in("D3DTexture").size(), 0u);
    }

    // Kept out of the table because a volume is an ID3D11Texture3D, which desc_of cannot read.
    TargetBench b;
    RenderResource volume = target_description(3, PIXEL_FORMAT_R8G8B8A8, IMAGE_VOLUME, 8, 8, 4, 2);
    RenderTargetRecord *r = b.create(volume);
    ASSERT_TRUE(r && r->resource && r->resource->resource());
    EXPECT_EQ(r->resource->kind(), ResourceObjectKind::volume_texture);
    // One render-target view over every depth slice and no sRGB one.
    ASSERT_EQ(r->render_target_views.size(), 8u);
    EXPECT_TRUE(r->render_target_views[0].get());
    EXPECT_FALSE(r->srgb_render_target_views[0].get());
    EXPECT_EQ(r->subresource_views.size(), 2u);
    EXPECT_TRUE(r->depth_stencil_views.empty());
    EXPECT_TRUE(r->unordered_access_view);
}

TEST_P(D3DRenderTarget, descriptions_the_device_cannot_make_are_refused_with_a_warning_and_leave_nothing)
{
    struct Case {
        const char *name;
        RenderResource description;
    };
    RenderResource colour_as_depth = target_description(0, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 1, 1);
    // Asks for a depth-stencil binding outright, which R8G8B8A8 cannot have; left to the default,
    // this format would be bound as a colour target.
    colour_as_depth.creation_flags[1] = BIND_DS | BIND_SR;
    // The huge values also probe the size arithmetic. In 32 bits, 0xffffffff times 0xffffffff
    // wraps to 1, so the last case would pass for a buffer of one element if its size were not
    // worked out in a wider type or checked beforehand.
    const Case cases[] = {
        {"depth-stencil binding of a colour format", colour_as_depth},
        {"zero width", target_description(0, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 0, 8, 1, 1)},
        {"a width past the device's", target_description(0, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 1u << 20, 8, 1, 1)},
        {"four billion slices", target_description(0, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 0xffffffff, 1)},
        {"four billion mips", target_description(0, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 1, 0xffffffff)},
        {"a structured buffer past the device's",
         target_description(0, PIXEL_FORMAT_BUFFER_32F, IMAGE_2D, 0xffffffff, 0xffffffff, 1, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargetBench b;
        RenderResource d = c.description;
        RenderTargetRecord *r = b.create(d);
        // A refused target still has a slot and a record. Callers have to look at live or
        // resource, as a non-null record does not mean that there is a texture.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->live, 0);
        EXPECT_EQ(r->resource, nullptr);
        EXPECT_EQ(b.bench.messages_in("D3DTexture").size(), 1u);
        // Counts objects created, not objects alive, so one that was made and then released again
        // would fail here too.
        EXPECT_EQ(b.counts(CpuObjectKind::texture2d).created + b.counts(CpuObjectKind::buffer).created,
                  0u);
        b.manager().release_resource(&d.handle); // the slot is given back all the same
        EXPECT_EQ(b.manager().slot_of(d.handle), D3DResourceManager::NO_SLOT);
    }
}

TEST_P(D3DRenderTarget, an_explicit_binding_sets_the_depth_flag_whatever_the_slot_held_before)
{
    TargetBench b;
    // Leaves depth_stencil at 1 in the record, the stale value that the next target in the slot
    // must not inherit.
    RenderResource depth = target_description(0, PIXEL_FORMAT_DEPTH_STENCIL, IMAGE_2D, 8, 8, 1, 1);
    ASSERT_EQ(b.create(depth)->depth_stencil, 1);
    const u32 slot = b.manager().slot_of(depth.handle);
    b.manager().release_resource(&depth.handle);
    // The same slot, now a colour target bound by request: cleared as colour, not skipped as a depth target.
    RenderResource colour = target_description(1, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 1, 1);
    colour.creation_flags[1] = BIND_RT | BIND_SR;
    // Taken before the colour target is created, so that the check at the end measures that one
    // creation.
    const u64 clears = TargetBench::calls("ClearRenderTargetView");
    RenderTargetRecord *r = b.create(colour);
    // The handles differ, so this confirms that the freed slot was really reused; without that the
    // test would prove nothing about leftover state.
    EXPECT_EQ(b.manager().slot_of(colour.handle), slot);
    EXPECT_EQ(r->depth_stencil, 0);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("ClearRenderTargetView"), clears + 1);
}

TEST_P(D3DRenderTarget, packets_create_relative_targets_at_their_parents_size_and_release_them)
{
    TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000}; // outlives the device, which frees its contexts' tags
    TargetBench b;
    b.device->set_tagged_heap(&heap);
    RenderResourceContext *context = b.device->new_resource_context();
    ASSERT_NE(context, nullptr);

    RenderResource parent = target_description(0xffffff, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 64, 32, 1, 1);
    RenderResource child(HANDLE_RELATIVE_RENDER_TARGET);
    child.format = PIXEL_FORMAT_R16G16B16A16F;
    // The child carries no size of its own, just this pointer and the scales: 64 x 32 at 0.5 gives
    // 32 x 16. The parent description therefore has to stay alive while the packets are in use.
    child.follows = &parent;
    child.width_scale = 0.5f;
    child.height_scale = 0.5f;
    child.mip_limit = 1;
    child.alias_map = 0; // the instance of swap chain 0, as the device makes them
    // The parent goes in first, since the child's size depends on it.
    context->allocate(&parent);
    context->allocate(&child);
    b.device->execute_resource_contexts(1, &context, 0);
    b.device->release_resource_context(context);

    // Looked up after the context has been executed, which is when its packets take effect.
    RenderTargetRecord *p = b.manager().render_target(parent.handle);
    RenderTargetRecord *c = b.manager().render_target(child.handle);
    ASSERT_TRUE(p && c && c->resource && c->resource->resource());
    EXPECT_EQ(p->live, 1);
    D3D11_TEXTURE2D_DESC td = desc_of(*c);
    EXPECT_EQ(td.Width, 32u);
    EXPECT_EQ(td.Height, 16u);
    EXPECT_EQ(td.Format, DXGI_FORMAT_R16G16B16A16_TYPELESS);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("ClearRenderTargetView"), 2u);

    RenderResourceContext *release = b.device->new_resource_context();
    // The reverse of the order of creation: the child goes while the parent it follows still
    // exists.
    release->release(&child);
    release->release(&parent);
    b.device->execute_resource_contexts(1, &release, 0);
    b.device->release_resource_context(release);
    EXPECT_EQ(b.live(CpuObjectKind::texture2d), 0u);
    EXPECT_EQ(b.live(CpuObjectKind::render_target_view), 0u);
}

TEST_P(D3DRenderTarget, targets_still_live_when_the_device_goes_are_released_with_it)
{
    TargetBench b;
    // A colour and a depth target with several mips each, and no release call for either, so that
    // linear, sRGB, per-mip and depth views are all left for the device to free.
    RenderResource a = target_description(0, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 1, 3);
    RenderResource d = target_description(1, PIXEL_FORMAT_SHADOW_MAP, IMAGE_2D, 8, 8, 1, 2);
    b.create(a);
    b.create(d);
    // The bench's own checks on going away: no device object and no byte of the device's memory is left.
}

} // namespace d3d_render_target_test
} // namespace ironfern::test
