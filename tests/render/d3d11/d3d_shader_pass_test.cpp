// Shader passes, stage binders and vertex declarations on the stand-in device: passes built from in-memory library
// records (stream output, refused stages, what destruction gives back), constant-buffer slots and their binding,
// the shader-resource range calls, declaration elements, and what a bound stage reads, seen in the draw log.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - passes_are_built_from_programs_with_stream_output_refused_stages_and_stage_by_stage_release: streams out, which the
//   Vulkan device does not offer, and reads the stand-in's stream-output declaration.
// - constant_buffer_slots_follow_their_binding_kind_and_shared_buffers_bind_without_upload: reads the call and draw
//   logs.
// - a_bound_stage_reads_copies_subresource_views_and_srgb_views_of_what_it_also_writes: reads the draw log.
#include "d3d_resource_bench.h"
#include "on_each_device.h"
#include "d3d_target_bench.h"
#include "shader_fixture.h"

#include "platform/d3d11/cpu_device_context.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/d3d11/d3d_stage_helpers.h"
#include "render/d3d11/stage_binder.h"
#include "render/vertex_channel.h"

namespace ironfern::test {
namespace d3d_shader_pass_test {

enum : u32 { IMAGE_2D = 0 };

// Joins a target bench, which supplies the device and manager, with a fixture that builds shader
// records and the constant image they read. Members go in reverse order, so the fixture returns
// its blocks before `memory` is destroyed. live() and draws() look into the CPU device, and so
// they are used from the plain TESTs alone.
struct Bench {
    D3DResourceManager &manager() { return b.manager(); }
    D3DContextExecutor &executor() { return *b.device->immediate_executor(); }
    ID3D11DeviceContext *context() { return b.device->immediate_context(); }
    const CpuDrawLog &draws() { return cpu_context_of(context())->draw_log(); }
    u64 live(CpuObjectKind kind) { return b.cpu->counters(kind).live; }
    // Takes the image's address and size as they are at the call. Ask again for each bind instead
    // of keeping the result, since growing the image may move its bytes.
    ConstantData constants() { return {f.image.data(), u32(f.image.size())}; }

    TargetBench b;
    TestAllocator memory{"shader records"};
    ShaderFixture f{memory};
};

// A state fixed to a constant. What the id selects depends on the list it goes into: among render
// states 1 is the cull mode, while among sampler settings 15 gives the mip level and 13 the sRGB
// view.
StateSetting setting(u32 id, u32 value) { return {id, STATE_CONSTANT, value, 0}; }

// GoogleTest wants one fixture class for each suite name, so tests that run on both devices cannot
// join the plain StageBinder suite and need a class of their own.
class StageBinderOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(StageBinderOnEachDevice);

class VertexDeclarationRecordOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(VertexDeclarationRecordOnEachDevice);

TEST(D3DShaderPass, passes_are_built_from_programs_with_stream_output_refused_stages_and_stage_by_stage_release)
{
    Bench t;
    t.f.add_programs(3);
    // Pass 1: a vertex stage streaming out three elements, no geometry bytecode.
    ShaderProgramDesc &streaming = t.f.program(0);
    ShaderFixture::set_stage(streaming, PROGRAM_VERTEX, "so_vs");
    // Reading the third element, {2, 2, 1, 3, 2}, against the checks below: semantic 2 becomes
    // TEXCOORD, output starts at component 1 and three components are written. Semantic 3 in the
    // second element has no name, which Direct3D takes as a gap in the output.
    streaming.stream_output.push_back({0, 0, 0, 4, 0});
    streaming.stream_output.push_back({3, 1, 0, 2, 1});
    streaming.stream_output.push_back({2, 2, 1, 3, 2});
    // Pass 2: the device refuses the hull stage.
    ShaderProgramDesc &refused = t.f.program(1);
    ShaderFixture::set_stage(refused, PROGRAM_VERTEX, "vs");
    // The last argument marks the bytecode as one the device refuses. The pass must still be built
    // with its vertex and pixel stages, leaving the hull entry null.
    ShaderFixture::set_stage(refused, PROGRAM_HULL, "hs", true);
    ShaderFixture::set_stage(refused, PROGRAM_PIXEL, "ps");
    refused.instance_multiplier = 2;
    refused.render_states.push_back(setting(1, D3D11_CULL_NONE));
    // Pass 3: vertex, geometry and pixel, no hull or domain.
    ShaderProgramDesc &plain = t.f.program(2);
    ShaderFixture::set_stage(plain, PROGRAM_VERTEX, "vs");
    ShaderFixture::set_stage(plain, PROGRAM_GEOMETRY, "gs");
    ShaderFixture::set_stage(plain, PROGRAM_PIXEL, "ps2");
    t.f.desc.pass_key_mode = 1;

    // The shader is built from the records as they stand now, so programs, stages and states have
    // to be filled in before this call.
    const u32 handle = t.f.create(t.manager(), 3);
    D3DShader *shader = t.manager().shader(handle);
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(shader->passes.size(), 3u);
    EXPECT_EQ(shader->key_mode, 1u);
    EXPECT_EQ(streaming.instance_pass, &t.f.desc.passes[0]);

    const D3DShaderPass &p0 = *shader->passes[0];
    ASSERT_NE(p0.stages[STAGE_GS], nullptr);
    // With no geometry bytecode, the geometry stage that streams out is made from the vertex
    // stage's bytecode, which Direct3D allows. The vertex stage exists beside it.
    EXPECT_EQ(p0.stages[STAGE_GS]->description, &streaming.stages[PROGRAM_VERTEX]);
    EXPECT_NE(p0.stages[STAGE_VS], nullptr);
    EXPECT_EQ(p0.stages[STAGE_PS], nullptr);
    const auto &declaration = t.b.cpu->last_stream_output_declaration();
    ASSERT_EQ(declaration.count, 3u);
    const char *names[3] = {"POSITION", "", "TEXCOORD"};
    for (u32 i = 0; i < 3; ++i) {
        const auto &e = declaration.entries[i];
        EXPECT_EQ(e.stream, i);
        EXPECT_EQ(e.named, i != 1);
        EXPECT_STREQ(e.semantic, names[i]);
        EXPECT_EQ(e.semantic_index, i);
        EXPECT_EQ(e.output_slot, i);
    }
    EXPECT_EQ(declaration.entries[2].start_component, 1);
    EXPECT_EQ(declaration.entries[2].component_count, 3);

    const D3DShaderPass &p1 = *shader->passes[1];
    EXPECT_EQ(p1.stages[STAGE_HS], nullptr) << "refused";
    EXPECT_NE(p1.stages[STAGE_VS], nullptr);
    EXPECT_NE(p1.stages[STAGE_PS], nullptr);
    EXPECT_EQ(p1.instance_multiplier, 2u);
    EXPECT_NE(p1.rasterizer.states[1], nullptr);
    EXPECT_EQ(p1.rasterizer.description.CullMode, D3D11_CULL_NONE);
    // The cull mode is the one render state this program sets, yet the depth-stencil and blend
    // objects must exist as well.
    EXPECT_NE(p1.depth_stencil.state, nullptr);
    EXPECT_NE(p1.blend.state, nullptr);
    // The single message belongs to the refused hull stage.
    EXPECT_EQ(t.b.bench.messages_in("D3DResourceManager").size(), 1u);

    // Passes 2 and 3 share their vertex shader; two pixel and two geometry shaders.
    EXPECT_EQ(t.live(CpuObjectKind::vertex_shader), 2u);
    // One of the two is the stream-output shader of the first pass, the other the third pass's own
    // geometry stage.
    EXPECT_EQ(t.live(CpuObjectKind::geometry_shader), 2u);
    EXPECT_EQ(t.live(CpuObjectKind::pixel_shader), 2u);
    EXPECT_EQ(t.b.cpu->counters(CpuObjectKind::domain_shader).created, 0u);
    u32 description[2] = {handle, 0};
    t.manager().release_resource(description);
    EXPECT_EQ(t.manager().shader(handle), nullptr);
    // The vertex shader shared by two passes must go with the rest: a reference counted once too
    // often would leave it live here.
    for (CpuObjectKind kind : {CpuObjectKind::vertex_shader, CpuObjectKind::hull_shader,
                               CpuObjectKind::domain_shader, CpuObjectKind::geometry_shader,
                               CpuObjectKind::pixel_shader})
        EXPECT_EQ(t.live(kind), 0u);
}

TEST(StageBinder, constant_buffer_slots_follow_their_binding_kind_and_shared_buffers_bind_without_upload)
{
    Bench t;
    t.f.add_programs(1);
    // The second argument is the byte offset in the constant image where the binding's buffer
    // reference lies: 0, 24 and 48, the same offsets written further down.
    const u32 own = t.f.add_binding(BINDING_CONSTANT_BUFFER, 0);
    const u32 shared = t.f.add_binding(BINDING_SHARED_CONSTANT_BUFFER, 24);
    const u32 own2 = t.f.add_binding(BINDING_CONSTANT_BUFFER_2, 48);
    ShaderProgramDesc &p = t.f.program(0);
    ShaderFixture::set_stage(p, PROGRAM_VERTEX, "vs");
    Array<ConstantBufferSlotDesc> &slots = p.stages[PROGRAM_VERTEX].constant_buffers;
    slots.push_back({own, 32, 0, 0});
    slots.push_back({shared, 64, 1, 0});
    slots.push_back({own2, 48, 2, 0});
    slots.push_back({own, 16, 7, 0}); // register past the stage's four: never bound
    slots.push_back({99, 16, 3, 0});  // names no binding: binds none

    const u32 handle = t.f.create(t.manager(), 1);
    StageBinder &binder = *t.manager().shader(handle)->passes[0]->stages[STAGE_VS]->binder;
    // There is one entry for each slot description, in order, including the two that end up
    // binding nothing. Indices below are therefore list positions, not registers.
    ASSERT_EQ(binder.constant_buffers.size(), 5u);
    auto width = [](const ConstantBufferSlot &s) {
        D3D11_BUFFER_DESC d{};
        static_cast<ID3D11Buffer *>(s.gpu0->resource())->GetDesc(&d);
        return d.ByteWidth;
    };
    EXPECT_EQ(width(binder.constant_buffers[0]), 32u);
    EXPECT_EQ(binder.constant_buffers[1].gpu0, nullptr) << "a buffer shared by name is bound from its handle";
    EXPECT_EQ(width(binder.constant_buffers[2]), 48u);
    EXPECT_EQ(binder.constant_buffers[4].gpu0, nullptr);

    u32 shared_description[6] = {(HANDLE_CONSTANT_BUFFER << 24) | 5, 0, 0, 0, 64, 0};
    t.manager().create_resource(shared_description, nullptr);
    // A reference is a handle with an offset. Index 0xffffff names no buffer, so the bytes come
    // from the image itself: 32 from offset 96 and 48 from offset 160, ranges that do not overlap.
    // The middle reference names a real buffer instead.
    t.f.write_buffer_reference(0, 0x04ffffff, 96);
    t.f.write_buffer_reference(24, shared_description[0], 0);
    t.f.write_buffer_reference(48, 0x04ffffff, 160);
    for (u32 i = 0; i < 32; ++i)
        t.f.image[96 + i] = u8(i + 1);
    for (u32 i = 0; i < 48; ++i)
        t.f.image[160 + i] = u8(200 - i);

    // Clearing the logs here limits the counts below to what the bind and the draw do, leaving out
    // calls made during setup.
    cpu_context_of(t.context())->clear_logs();
    binder.bind(t.executor(), t.f.shader_template, t.constants());
    t.context()->Draw(3, 0);
    EXPECT_EQ(cpu_context_of(t.context())->call_log().count(CpuContextCall::Map), 2u)
        << "two own buffers uploaded, the shared one not";
    // Registers 0, 1 and 2 go to the device in a single call, the uploaded buffers and the shared
    // one together.
    EXPECT_EQ(cpu_context_of(t.context())->call_log().count(CpuContextCall::VSSetConstantBuffers), 1u);
    ASSERT_EQ(t.draws().size(), 1u);
    const CpuDrawRecord &draw = t.draws()[0];
    // Finds what the draw saw at a vertex register, or null when nothing was bound there. This is
    // why a Draw is needed after the bind: the record is written by the draw.
    auto bound = [&](u32 slot) -> const CpuLoggedConstants * {
        for (const CpuLoggedConstants &c : draw.constant_buffers)
            if (c.stage == ShaderStage::vertex && c.slot == slot)
                return &c;
        return nullptr;
    };
    ASSERT_NE(bound(0), nullptr);
    // The first own buffer was filled with i + 1 from offset 96, so its 32 bytes run from 1 to 32.
    // The second counts down from 200.
    EXPECT_EQ(bound(0)->bytes[0], 1);
    EXPECT_EQ(bound(0)->bytes[31], 32);
    ASSERT_NE(bound(1), nullptr);
    EXPECT_EQ(bound(1)->buffer, t.manager().constant_buffer(shared_description[0])->gpu0->resource());
    ASSERT_NE(bound(2), nullptr);
    EXPECT_EQ(bound(2)->bytes[0], 200);
    EXPECT_EQ(bound(3), nullptr);
}

TEST_P(StageBinderOnEachDevice, shader_resources_are_set_in_one_call_over_the_touched_range)
{
    Bench t;
    // The pointers are borrowed from the manager's texture records, so these textures must stay
    // alive for the whole test.
    std::vector<ID3D11ShaderResourceView *> views, sentinels;
    for (u32 i = 0; i < 12; ++i) {
        TextureHeader h = texture_header(20 + i, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 1);
        t.manager().create_resource(&h, nullptr);
        (i < 6 ? views : sentinels).push_back(t.manager().texture(h.handle)->view.get());
    }
    // PSGetShaderResources adds a reference to each view it returns. They are released at once to
    // keep the counts level, and the pointers are used only for comparison afterwards. Seven slots
    // are read so that one past the sentinels is seen too.
    auto bound = [&]() {
        ID3D11ShaderResourceView *out[7] = {};
        t.context()->PSGetShaderResources(0, 7, out);
        std::vector<ID3D11ShaderResourceView *> v(out, out + 7);
        for (ID3D11ShaderResourceView *view : v)
            if (view)
                view->Release();
        return v;
    };
    auto calls = [] { return TargetBench::calls("PSSetShaderResources"); };
    D3DContextExecutor &e = t.executor();
    using V = std::vector<ID3D11ShaderResourceView *>;

    // Slots the cache never saw show where a call reaches.
    t.context()->PSSetShaderResources(0, 6, sentinels.data());
    u64 before = calls();
    // Three views make the call cover four slots: 0 to 2 are set and 3 is cleared, while sentinels
    // 4 and 5 survive.
    set_stage_shader_resources(e, STAGE_PS, 3, views.data());
    if (TargetBench::counts_calls())
        EXPECT_EQ(calls(), before + 1);
    EXPECT_EQ(bound(), (V{views[0], views[1], views[2], nullptr, sentinels[4], sentinels[5], nullptr}))
        << "one call over slots 0 to 3";

    set_stage_shader_resources(e, STAGE_PS, 5, views.data());
    // Setting five views also cleared slot 5, so its sentinel is put back by hand. The next call
    // must stop at slot 4, the last one the five views used, and leave it alone.
    t.context()->PSSetShaderResources(5, 1, &sentinels[5]);
    before = calls();
    set_stage_shader_resources(e, STAGE_PS, 3, views.data());
    if (TargetBench::counts_calls())
        EXPECT_EQ(calls(), before + 1);
    EXPECT_EQ(bound(), (V{views[0], views[1], views[2], nullptr, nullptr, sentinels[5], nullptr}))
        << "3 after 5: slots 3 and 4 cleared in one call over 0 to 4";

    // An unchanged list costs no device call. `before` is not taken again after this, so the
    // single extra call counted further down is due to the dirty mark alone.
    before = calls();
    set_stage_shader_resources(e, STAGE_PS, 3, views.data());
    if (TargetBench::counts_calls())
        EXPECT_EQ(calls(), before) << "the same views again";
    // The mark forces the views out even though the cache already matches them. It is needed when
    // the device's slots may have changed behind the cache, and the call clears it.
    e.shader_resources(STAGE_PS).dirty = true;
    set_stage_shader_resources(e, STAGE_PS, 3, views.data());
    if (TargetBench::counts_calls())
        EXPECT_EQ(calls(), before + 1) << "marked dirty";
    EXPECT_FALSE(e.shader_resources(STAGE_PS).dirty);

    // A full list never makes the call read past the cache's last slot.
    std::vector<ID3D11ShaderResourceView *> full(ShaderResourceCache::SLOTS, views[0]);
    // Covering one slot more than the list, as three views did above, would run past the end here,
    // so the range has to be cut at the last slot.
    set_stage_shader_resources(e, STAGE_VS, ShaderResourceCache::SLOTS, full.data());
    EXPECT_EQ(e.shader_resources(STAGE_VS).highest, ShaderResourceCache::SLOTS - 1);
}

TEST_P(VertexDeclarationRecordOnEachDevice, elements_get_per_slot_offsets_step_rates_and_bad_channels_are_skipped)
{
    ResourceBench b;
    VertexDeclaration d{};
    d.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 4;
    // The fields are semantic, type, semantic index, input slot and step rate. A step rate of 1
    // makes the TEXCOORD channel advance per instance.
    const VertexChannel channels[] = {
        {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0}, {VERTEX_SEMANTIC_COLOR, 4, 0, 0, 0},
        {VERTEX_SEMANTIC_TEXCOORD, 1, 1, 1, 1}, {8, 0, 0, 0, 0}, // semantic past the table
        {VERTEX_SEMANTIC_NORMAL, 0, 0, 16, 0},                 // input slot past the 16
        {VERTEX_SEMANTIC_TANGENT, 7, 0, 1, 0},                  // a type without a format
    };
    d.channel_count = 6;
    std::memcpy(d.slots, channels, sizeof channels);
    b.manager->create_resource(&d, nullptr);
    VertexDeclarationRecord *record = b.manager->declaration(d.handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->valid, 1);
    struct Expected {
        const char *name;
        u32 index;
        DXGI_FORMAT format;
        u32 slot, offset;
        D3D11_INPUT_CLASSIFICATION classification;
        u32 step;
    };
    // Offsets add up separately in each input slot. In slot 0 POSITION takes 12 bytes, so COLOR
    // starts at 12; in slot 1 TEXCOORD takes 8, so TANGENT starts at 8. Skipped channels take up
    // no space, and TANGENT stays in the list although its format is unknown.
    const Expected expected[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1},
        {"TANGENT", 0, DXGI_FORMAT_UNKNOWN, 1, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ASSERT_EQ(record->elements.size(), 4u);
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const D3D11_INPUT_ELEMENT_DESC &e = record->elements[i];
        EXPECT_STREQ(e.SemanticName, expected[i].name);
        // EXPECT_EQ on two char pointers compares addresses: the element must hold the very string
        // that vertex_semantic_name returns, not a copy of it.
        EXPECT_EQ(e.SemanticName, vertex_semantic_name(i == 3 ? 2 : i == 2 ? 4 : i == 1 ? 5 : 0));
        EXPECT_EQ(e.SemanticIndex, expected[i].index);
        EXPECT_EQ(e.Format, expected[i].format);
        EXPECT_EQ(e.InputSlot, expected[i].slot);
        EXPECT_EQ(e.AlignedByteOffset, expected[i].offset);
        EXPECT_EQ(e.InputSlotClass, expected[i].classification);
        EXPECT_EQ(e.InstanceDataStepRate, expected[i].step);
    }
    EXPECT_EQ(b.bench.messages_in("D3DVertexDeclaration").size(), 2u);

    D3DShaderStage a, other;
    // An arbitrary address serves as the layout here, so nothing may call through it, and the
    // pairs have to be emptied before the manager goes and gives its layouts back.
    auto *layout = reinterpret_cast<ID3D11InputLayout *>(&a);
    EXPECT_TRUE(record->add_layout(&a, layout));
    EXPECT_FALSE(record->add_layout(&a, layout)) << "present pair";
    EXPECT_EQ(record->pairs.size(), 1u);
    // The same layout under another stage is a new pair: the stage takes part in the comparison.
    EXPECT_TRUE(record->add_layout(&other, layout));
    record->pairs.clear(); // not real layouts: nothing to give back

    // More than 16 channels are cut to 16.
    VertexDeclaration many{};
    many.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 5;
    for (VertexChannel &c : many.slots)
        c = {VERTEX_SEMANTIC_TEXCOORD, 0, 0, 0, 0};
    many.channel_count = 40;
    b.manager->create_resource(&many, nullptr);
    EXPECT_EQ(b.manager->declaration(many.handle)->elements.size(), 16u);
    // Sixteen channels of four bytes in one input slot put the last at 15 * 4 = 60.
    EXPECT_EQ(b.manager->declaration(many.handle)->elements[15].AlignedByteOffset, 60u);
    EXPECT_EQ(b.bench.messages_in("D3DVertexDeclaration").size(), 3u);
}

TEST(StageBinder, a_bound_stage_reads_copies_subresource_views_and_srgb_views_of_what_it_also_writes)
{
    Bench t;
    RenderResource colour = target_description(1, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 64, 64, 1, 2);
    RenderResource depth = target_description(2, PIXEL_FORMAT_SHADOW_MAP, IMAGE_2D, 64, 64, 1, 1);
    const RenderTargetRecord *colour_record = t.b.create(colour);
    const RenderTargetRecord *depth_record = t.b.create(depth);
    ASSERT_TRUE(colour_record && depth_record && colour_record->view && depth_record->view);
    TextureHeader texture = texture_header(3, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 1);
    t.manager().create_resource(&texture, nullptr);
    const TextureRecord *texture_record = t.manager().texture(texture.handle);
    // The format must have a separate sRGB view, or the check of slot 2 further down could not
    // tell the two apart.
    ASSERT_NE(texture_record->srgb_view.get(), texture_record->view.get());
    RawBufferDescription buffer;
    buffer.handle = (HANDLE_RAW_BUFFER << 24) | 4;
    buffer.size = 64;
    buffer.element_format = 3;
    buffer.uav = true;
    t.manager().create_buffer_resource(&buffer, nullptr);
    ASSERT_TRUE(t.manager().raw_buffer(buffer.handle)->unordered_view);

    t.f.add_programs(1);
    ShaderProgramDesc &p = t.f.program(0);
    ShaderFixture::set_stage(p, PROGRAM_PIXEL, "ps");
    const u32 plain = 11, mip1 = 12, srgb = 13;
    // The three names become entries 0, 1 and 2 of the program's samplers, in this order, and the
    // settings below are added by that index.
    for (u32 name : {plain, mip1, srgb}) {
        p.samplers.resize(p.samplers.size() + 1);
        p.samplers.back().name = name;
    }
    p.samplers[1].settings.push_back(setting(15, 1)); // mip level 1
    p.samplers[2].settings.push_back(setting(13, 1)); // sRGB view
    ShaderStageDesc &ps = p.stages[PROGRAM_PIXEL];
    ps.samplers.push_back({plain, 0, 0});
    ps.samplers.push_back({mip1, 1, 0});
    ps.samplers.push_back({srgb, 2, 0});
    ps.samplers.push_back({plain, 3, 0});
    ps.samplers.push_back({plain, 9, 0}); // register past the five: ignored
    // Each handle is one u32 in the constant image, so the resource bindings sit four bytes apart.
    // The write_u32 calls below must use the same offsets.
    const u32 colour_binding = t.f.add_binding(3, 0), depth_binding = t.f.add_binding(3, 4),
              texture_binding = t.f.add_binding(3, 8), uav_binding = t.f.add_binding(5, 12),
              other_kind = t.f.add_binding(4, 0);
    ps.resources.push_back({plain, colour_binding, 0, 0});  // bound as colour target 0 at that subresource: copy
    ps.resources.push_back({mip1, colour_binding, 1, 0});   // wants mip 1 while mip 0 is bound: its own view
    ps.resources.push_back({srgb, texture_binding, 2, 0});  // paired sampler reads sRGB
    ps.resources.push_back({plain, depth_binding, 3, 0});   // the bound depth target: a copy
    ps.resources.push_back({plain, colour_binding, 4, 0}); // sampler block 4 wants slice 0, mip 0
    ps.resources.push_back({plain, other_kind, 5, 0});     // a binding of another kind: none
    ps.resources.push_back({plain, texture_binding, 128, 0}); // past the cache: ignored
    // The view goes to register 1, which is why the output merger reports 1 as its first UAV slot.
    ps.unordered_access.push_back({0, uav_binding, 1, 0});
    t.f.write_u32(0, colour.handle);
    t.f.write_u32(4, depth.handle);
    t.f.write_u32(8, texture.handle);
    t.f.write_u32(12, buffer.handle);
    const u32 handle = t.f.create(t.manager(), 9);
    StageBinder &binder = *t.manager().shader(handle)->passes[0]->stages[STAGE_PS]->binder;
    // The sRGB choice comes from the paired sampler and is already settled when the shader is
    // created, before anything is bound.
    EXPECT_EQ(binder.view_selectors[2], 1);

    D3DOutputMergerState &om = t.executor().output_merger();
    // The order matters. The targets are set first so that bind can see which resources are being
    // written and read a copy of those. The UAVs are collected before apply because Direct3D binds
    // render targets and UAVs together.
    om.set_render_target(0, &colour, {0, 0, 0});
    om.set_depth_stencil(&depth, {0, 0, 0});
    binder.collect_unordered_access_views(t.executor(), t.f.shader_template, t.constants());
    EXPECT_EQ(om.first_uav_slot(), 1u);
    EXPECT_EQ(om.uav_count(), 1u);
    om.apply(false, nullptr);
    binder.bind_samplers(t.executor());
    binder.bind(t.executor(), t.f.shader_template, t.constants());
    t.context()->Draw(3, 0);

    ASSERT_EQ(t.draws().size(), 1u);
    const CpuDrawRecord &draw = t.draws()[0];
    auto read = [&](u32 slot) -> const CpuLoggedShaderResource * {
        for (const CpuLoggedShaderResource &r : draw.shader_resources)
            if (r.stage == ShaderStage::pixel && r.slot == slot)
                return &r;
        return nullptr;
    };
    // The copies are looked up after the draw. If bind had read anything other than the cached
    // copy, the resource pointers compared below would differ.
    const RenderTargetRecord *colour_copy = t.manager().copy_cache().find_or_create(colour);
    const RenderTargetRecord *depth_copy = t.manager().copy_cache().find_or_create(depth);
    ASSERT_NE(read(0), nullptr);
    EXPECT_EQ(read(0)->resource, colour_copy->resource->resource());
    ASSERT_NE(read(1), nullptr);
    // Mip 1 is not the level being written, so it can be read from the target itself through a
    // view limited to that level, with no copy.
    EXPECT_EQ(read(1)->view, colour_record->subresource_views[1].get());
    EXPECT_EQ(read(1)->desc.Texture2D.MostDetailedMip, 1u);
    ASSERT_NE(read(2), nullptr);
    EXPECT_EQ(read(2)->view, texture_record->srgb_view.get());
    ASSERT_NE(read(3), nullptr);
    EXPECT_EQ(read(3)->resource, depth_copy->resource->resource());
    EXPECT_EQ(read(4)->resource, colour_copy->resource->resource());
    EXPECT_EQ(read(5), nullptr);
    ASSERT_EQ(draw.unordered_access.count, 1u);
    EXPECT_EQ(draw.unordered_access[0].slot, 1u);
    // Collects the pixel sampler registers in a bit mask. 0xf means registers 0 to 3 and nothing
    // else, so the sampler at register 9 was dropped.
    u32 sampler_slots = 0;
    for (const CpuLoggedSampler &s : draw.samplers)
        sampler_slots |= s.stage == ShaderStage::pixel ? 1u << s.slot : 0u;
    EXPECT_EQ(sampler_slots, 0xfu);

    // A stage whose UAV handles are all none hands on two all-none lists: what was bound goes.
    t.f.write_u32(12, (HANDLE_RAW_BUFFER << 24) | 0xffffff);
    // There is no second apply, so the checks below look at the output merger's own lists, not at
    // what the device has bound.
    binder.collect_unordered_access_views(t.executor(), t.f.shader_template, t.constants());
    EXPECT_EQ(om.uav(1), nullptr);
    EXPECT_EQ(om.uav_count(), 0u);
}

} // namespace d3d_shader_pass_test
} // namespace ironfern::test
