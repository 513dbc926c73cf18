// Binding on the immediate context and the draw log: a draw records exactly the state bound at that moment (constant
// buffer bytes included), ClearState empties it, a resource read and written by one draw is a counted hazard whose
// read binding is nulled, bad binding calls change nothing, a destroyed object leaves its slots, and the call log
// counts every method (in order, or only counted in counters-only mode).
#include "support/cpu_bindable_objects.h"

#include "platform/d3d11/cpu_device_context.h"

#include <cstring>

namespace ironfern::test {
namespace {

// The order of the members matters: context, cpu and objects are all initialised from probe, so it
// must be declared first. It is then also destroyed last, after the objects made on its device.
struct ContextBinding : ::testing::Test {
    CpuDeviceProbe probe;
    ID3D11DeviceContext *context = probe.context;
    // The same context seen through its concrete type, which is where the logs and the hazard
    // count are read.
    CpuDeviceContext *cpu = cpu_context_of(probe.context);
    CpuBindableObjects objects{probe.device};

    // Fills a constant buffer with one repeated byte, so that any byte of a record tells which
    // write it came from. The null box replaces the whole buffer, so the buffer may not be larger
    // than the 16 bytes supplied here.
    void write_constants(ID3D11Buffer *buffer, std::uint8_t value)
    {
        std::uint8_t bytes[16];
        std::memset(bytes, value, sizeof bytes);
        context->UpdateSubresource(buffer, 0, nullptr, bytes, 0, 0);
    }

    // One slot of every kind, none of them at slot 0 where that is allowed, so slot numbers are checked.
    void bind_one_of_each()
    {
        CpuBindableObjects &o = objects;
        context->IASetInputLayout(o.layout);
        // A stride of 12 fits one three-float position. The offset of 4 is there to differ from
        // zero, so a record that dropped it would be noticed.
        const UINT stride = 12, offset = 4;
        context->IASetVertexBuffers(1, 1, &o.vertices, &stride, &offset);
        context->IASetIndexBuffer(o.indices, DXGI_FORMAT_R16_UINT, 2);
        context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        context->VSSetShader(o.vs, nullptr, 0);
        context->HSSetShader(o.hs, nullptr, 0);
        context->DSSetShader(o.ds, nullptr, 0);
        context->GSSetShader(o.gs, nullptr, 0);
        context->PSSetShader(o.ps, nullptr, 0);
        // Bound along with the graphics stages so that tests can show a draw leaves it out of its
        // record and a dispatch records it alone.
        context->CSSetShader(o.cs, nullptr, 0);
        context->VSSetConstantBuffers(2, 1, &o.constants);
        context->PSSetShaderResources(5, 1, &o.texture_view);
        context->PSSetSamplers(1, 1, &o.sampler);
        // Render targets and unordered-access views share one range of output slots. With one
        // target in slot 0, the first free slot for the storage view is 1, which is why the start
        // slot is 1 here.
        context->OMSetRenderTargetsAndUnorderedAccessViews(1, &o.target_view, o.depth_view, 1, 1, &o.storage_view,
                                                           nullptr);
        // Factor, sample mask and the stencil reference below all differ from the defaults (ones,
        // all bits set, zero), so a value that was never recorded cannot pass for a recorded one.
        const FLOAT factor[4] = {0.5f, 0.25f, 0.125f, 1.0f};
        context->OMSetBlendState(o.blend, factor, 0xff);
        context->OMSetDepthStencilState(o.depth_state, 3);
        context->RSSetState(o.rasterizer);
        const D3D11_VIEWPORT viewport{0, 0, 640, 360, 0, 1};
        context->RSSetViewports(1, &viewport);
        const D3D11_RECT scissor{8, 8, 100, 50};
        context->RSSetScissorRects(1, &scissor);
        const UINT so_offset = 8;
        context->SOSetTargets(1, &o.stream_out, &so_offset);
    }
};

// Binds everything, draws once and checks the record field by field, then asks the context itself
// through its get calls, and finally repeats the draw after ClearState to see the defaults.
TEST_F(ContextBinding, a_draw_records_exactly_the_bound_state_and_clear_state_empties_it)
{
    CpuBindableObjects &o = objects;
    write_constants(o.constants, 0x11);
    bind_one_of_each();
    // The five arguments all differ: 6 indices, 2 instances, first index 1, base vertex -1, first
    // instance 3. Two fields swapped in the record would therefore fail, and the negative base
    // vertex checks that the sign survives.
    context->DrawIndexedInstanced(6, 2, 1, -1, 3);
    write_constants(o.constants, 0x22); // the record keeps the bytes of the moment of the draw
    ASSERT_EQ(cpu->draw_log().size(), 1u);
    const CpuDrawRecord &r = cpu->draw_log()[0];

    EXPECT_EQ(r.kind, CpuDrawKind::draw_indexed_instanced);
    EXPECT_EQ(r.counts.vertex_or_index_count, 6u);
    EXPECT_EQ(r.counts.instance_count, 2u);
    EXPECT_EQ(r.counts.start, 1u);
    EXPECT_EQ(r.counts.base_vertex, -1);
    EXPECT_EQ(r.counts.start_instance, 3u);
    // Shader ids are indexed by stage, and the loop stops short of compute, so it covers just the
    // stages a draw uses.
    for (int s = 0; s < int(ShaderStage::compute); ++s)
        EXPECT_EQ(r.shader_ids[s], o.ids[s]) << shader_stage_name(ShaderStage(s));
    EXPECT_EQ(r.shader_ids[int(ShaderStage::compute)], 0u) << "a draw does not log the compute stage";
    EXPECT_EQ(r.topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ASSERT_EQ(r.input_elements.count, 1u);
    EXPECT_STREQ(r.input_elements[0].SemanticName, "POSITION");
    EXPECT_EQ(r.input_elements[0].Format, DXGI_FORMAT_R32G32B32_FLOAT);

    // The record lists bound slots only, each entry carrying its slot number. The buffer bound at
    // slot 1 is therefore entry 0 with slot 1, not entry 1.
    ASSERT_EQ(r.vertex_buffers.count, 1u);
    EXPECT_EQ(r.vertex_buffers[0].slot, 1u);
    EXPECT_EQ(r.vertex_buffers[0].buffer, o.vertices);
    EXPECT_EQ(r.vertex_buffers[0].stride, 12u);
    EXPECT_EQ(r.vertex_buffers[0].offset, 4u);
    EXPECT_EQ(r.index_buffer, o.indices);
    EXPECT_EQ(r.index_format, DXGI_FORMAT_R16_UINT);
    EXPECT_EQ(r.index_offset, 2u);

    ASSERT_EQ(r.constant_buffers.count, 1u);
    EXPECT_EQ(r.constant_buffers[0].stage, ShaderStage::vertex);
    EXPECT_EQ(r.constant_buffers[0].slot, 2u);
    ASSERT_EQ(r.constant_buffers[0].size, 16u);
    // 0x11 was written before the draw and 0x22 after it. Reading 0x22 here would mean that the
    // record points at the live buffer instead of holding a copy.
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(r.constant_buffers[0].bytes[i], 0x11);

    ASSERT_EQ(r.shader_resources.count, 1u);
    EXPECT_EQ(r.shader_resources[0].stage, ShaderStage::pixel);
    EXPECT_EQ(r.shader_resources[0].slot, 5u);
    EXPECT_EQ(r.shader_resources[0].view, o.texture_view);
    EXPECT_EQ(r.shader_resources[0].resource, o.texture);
    EXPECT_EQ(r.shader_resources[0].desc.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE2D);
    EXPECT_EQ(r.shader_resources[0].desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    ASSERT_EQ(r.samplers.count, 1u);
    EXPECT_EQ(r.samplers[0].slot, 1u);
    EXPECT_EQ(r.samplers[0].desc.Filter, D3D11_FILTER_MIN_MAG_MIP_LINEAR);

    ASSERT_EQ(r.render_targets.count, 1u);
    EXPECT_EQ(r.render_targets[0].slot, 0u);
    EXPECT_EQ(r.render_targets[0].resource, o.target);
    EXPECT_EQ(r.depth_stencil, o.depth_view);
    EXPECT_EQ(r.depth_stencil_desc.Format, DXGI_FORMAT_D24_UNORM_S8_UINT);
    ASSERT_EQ(r.unordered_access.count, 1u);
    EXPECT_EQ(r.unordered_access[0].slot, 1u);
    EXPECT_EQ(r.unordered_access[0].resource, o.storage);
    ASSERT_EQ(r.stream_output.count, 1u);
    EXPECT_EQ(r.stream_output[0].buffer, o.stream_out);
    EXPECT_EQ(r.stream_output[0].offset, 8u);

    ASSERT_EQ(r.viewports.count, 1u);
    EXPECT_EQ(r.viewports[0].Width, 640.0f);
    ASSERT_EQ(r.scissors.count, 1u);
    EXPECT_EQ(r.scissors[0].right, 100);
    // The flags are asserted first because the descriptions below mean something only when a state
    // object was bound.
    ASSERT_TRUE(r.has_rasterizer && r.has_depth_stencil_state && r.has_blend);
    // Comparing whole structs catches a field that was not carried over without naming each one.
    EXPECT_EQ(std::memcmp(&r.rasterizer, &o.rasterizer_desc, sizeof r.rasterizer), 0);
    EXPECT_EQ(std::memcmp(&r.depth_stencil_state, &o.depth_state_desc, sizeof r.depth_stencil_state), 0);
    EXPECT_EQ(std::memcmp(&r.blend, &o.blend_desc, sizeof r.blend), 0);
    EXPECT_EQ(r.stencil_ref, 3u);
    EXPECT_EQ(r.blend_factor[1], 0.25f);
    EXPECT_EQ(r.sample_mask, 0xffu);
    EXPECT_EQ(r.hazards, 0u);
    // The size reported for a record counts its variable-length lists and constant bytes as well,
    // so it has to exceed the bare struct.
    EXPECT_GT(r.bytes, sizeof(CpuDrawRecord));

    // The get calls answer the same bindings, each with a reference of its own.
    ID3D11Buffer *vb = nullptr;
    UINT stride = 0, offset = 0;
    context->IAGetVertexBuffers(1, 1, &vb, &stride, &offset);
    EXPECT_EQ(vb, o.vertices);
    EXPECT_EQ(stride, 12u);
    // Asks for slots 0 to 5 in one call. Unlike the record's compact list, the getter answers by
    // position, so the empty slot 4 comes back as null just before the view in slot 5.
    ID3D11ShaderResourceView *srv[6] = {};
    context->PSGetShaderResources(0, 6, srv);
    EXPECT_EQ(srv[4], nullptr);
    EXPECT_EQ(srv[5], o.texture_view);
    ID3D11PixelShader *ps = nullptr;
    context->PSGetShader(&ps, nullptr, nullptr);
    EXPECT_EQ(ps, o.ps);
    ID3D11UnorderedAccessView *uav = nullptr;
    ID3D11DepthStencilView *dsv = nullptr;
    context->OMGetRenderTargetsAndUnorderedAccessViews(0, nullptr, &dsv, 1, 1, &uav);
    EXPECT_EQ(uav, o.storage_view);
    EXPECT_EQ(dsv, o.depth_view);
    UINT viewports = 0;
    // A null array asks for the number of bound viewports without copying them.
    context->RSGetViewports(&viewports, nullptr);
    EXPECT_EQ(viewports, 1u);
    // Gives back the five references the getters added. Without this the objects would outlive the
    // set that owns them. The casts give the list one common element type.
    for (IUnknown *got : {static_cast<IUnknown *>(vb), static_cast<IUnknown *>(srv[5]), static_cast<IUnknown *>(ps),
                          static_cast<IUnknown *>(uav), static_cast<IUnknown *>(dsv)})
        got->Release();

    context->ClearState();
    // A draw with nothing bound is still logged, which makes the cleared state visible as a second
    // record.
    context->Draw(3, 0);
    ASSERT_EQ(cpu->draw_log().size(), 2u);
    const CpuDrawRecord &empty = cpu->draw_log()[1];
    for (std::uint64_t id : empty.shader_ids)
        EXPECT_EQ(id, 0u);
    EXPECT_EQ(empty.topology, D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED);
    // The counts are unsigned, so the sum is zero only if each list is empty.
    EXPECT_EQ(empty.input_elements.count + empty.vertex_buffers.count + empty.constant_buffers.count +
                  empty.shader_resources.count + empty.samplers.count + empty.render_targets.count +
                  empty.unordered_access.count + empty.stream_output.count + empty.viewports.count +
                  empty.scissors.count,
              0u);
    EXPECT_EQ(empty.index_buffer, nullptr);
    EXPECT_EQ(empty.depth_stencil, nullptr);
    EXPECT_FALSE(empty.has_rasterizer || empty.has_depth_stencil_state || empty.has_blend);
    EXPECT_EQ(empty.stencil_ref, 0u);
    // ClearState restores defaults, which are not all zero: the blend factor returns to 1 and the
    // sample mask to all bits set.
    EXPECT_EQ(empty.blend_factor[0], 1.0f);
    EXPECT_EQ(empty.sample_mask, D3D11_DEFAULT_SAMPLE_MASK);
}

TEST_F(ContextBinding, a_dispatch_records_the_compute_stage_only)
{
    CpuBindableObjects &o = objects;
    // Leaves graphics bindings in place on purpose: a vertex constant buffer, a pixel shader
    // resource, a render target and more. The counts of 1 and 0 below hold only if the dispatch
    // ignores them.
    bind_one_of_each();
    context->CSSetConstantBuffers(0, 1, &o.constants);
    context->CSSetShaderResources(3, 1, &o.texture_view);
    // The same view is already bound at output slot 1, so finding one entry with slot 2 shows that
    // the record took the compute binding.
    context->CSSetUnorderedAccessViews(2, 1, &o.storage_view, nullptr);
    context->Dispatch(4, 5, 6);
    ASSERT_EQ(cpu->draw_log().size(), 1u);
    const CpuDrawRecord &r = cpu->draw_log()[0];
    EXPECT_EQ(r.kind, CpuDrawKind::dispatch);
    // Dispatch(4, 5, 6) stores its group counts in x, y, z order, so index 2 holds 6.
    EXPECT_EQ(r.counts.groups[2], 6u);
    EXPECT_EQ(r.shader_ids[int(ShaderStage::compute)], o.ids[int(ShaderStage::compute)]);
    EXPECT_EQ(r.shader_ids[int(ShaderStage::pixel)], 0u);
    ASSERT_EQ(r.constant_buffers.count, 1u);
    EXPECT_EQ(r.constant_buffers[0].stage, ShaderStage::compute);
    ASSERT_EQ(r.shader_resources.count, 1u);
    EXPECT_EQ(r.shader_resources[0].slot, 3u);
    ASSERT_EQ(r.unordered_access.count, 1u);
    EXPECT_EQ(r.unordered_access[0].slot, 2u);
    EXPECT_EQ(r.render_targets.count + r.vertex_buffers.count, 0u);
    EXPECT_EQ(cpu->draw_log().dispatches(), 1u);
    EXPECT_EQ(cpu->draw_log().draws(), 0u);
}

TEST_F(ContextBinding, a_resource_read_and_written_by_one_draw_is_a_counted_hazard_that_nulls_the_read)
{
    CpuBindableObjects &o = objects;
    // Lambdas without captures convert to plain function pointers, which lets each case carry its
    // own binding code. The compute flag selects Dispatch over Draw, because each checks only the
    // bindings of its own stages.
    struct Case {
        const char *what;
        void (*bind)(ID3D11DeviceContext *, CpuBindableObjects &);
        bool compute;
    };
    const Case cases[] = {
        // The texture is sampled by the pixel shader and is the colour target.
        {"shader resource and render target",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b) {
             c->PSSetShaderResources(0, 1, &b.texture_view);
             c->OMSetRenderTargets(1, &b.texture_as_target, nullptr);
         },
         false},
        // The stream-output buffer is also the vertex buffer it would read.
        {"vertex buffer and stream output",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b) {
             const UINT stride = 16, offset = 0;
             c->IASetVertexBuffers(0, 1, &b.stream_out, &stride, &offset);
             c->SOSetTargets(1, &b.stream_out, &offset);
         },
         false},
        // The compute shader reads the texture it writes through an unordered-access view.
        {"compute read and unordered access",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b) {
             c->CSSetShaderResources(0, 1, &b.storage_read_view);
             c->CSSetUnorderedAccessViews(0, 1, &b.storage_view, nullptr);
         },
         true},
    };
    // Counts the cases run, and is compared with the table size after the loop.
    std::uint64_t hazards = 0;
    for (const Case &c : cases) {
        // Each case starts from empty slots and a hazard count of zero. Otherwise the second case
        // would see the bindings of the first and a count of 2 instead of 1.
        context->ClearState();
        cpu->clear_logs();
        c.bind(context, o);
        c.compute ? context->Dispatch(1, 1, 1) : context->Draw(3, 0);
        ++hazards;
        ASSERT_EQ(cpu->draw_log().size(), 1u) << c.what;
        const CpuDrawRecord &r = cpu->draw_log()[0];
        EXPECT_EQ(r.hazards, 1u) << c.what;
        EXPECT_EQ(cpu->hazards(), 1u) << c.what;
        // Each case binds one read and one write, of different kinds. Summing the kinds lets the
        // same two checks serve all cases: reads must come to 0 and writes to 1.
        EXPECT_EQ(r.shader_resources.count + r.vertex_buffers.count, 0u) << c.what << ": the read binding stays";
        EXPECT_EQ(r.render_targets.count + r.stream_output.count + r.unordered_access.count, 1u)
            << c.what << ": the write binding must stay";
        // The read slot stays empty on the context: a second draw has no hazard.
        c.compute ? context->Dispatch(1, 1, 1) : context->Draw(3, 0);
        EXPECT_EQ(cpu->draw_log()[1].hazards, 0u) << c.what;
    }
    EXPECT_EQ(hazards, std::size(cases));

    // A different resource is no hazard; neither is sampling the depth a read-only-depth view has bound; a writing
    // depth view of the same texture is one.
    const D3D11_TEXTURE2D_DESC depth_desc{4,
                                          4,
                                          1,
                                          1,
                                          DXGI_FORMAT_R24G8_TYPELESS,
                                          {1, 0},
                                          D3D11_USAGE_DEFAULT,
                                          D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE,
                                          0,
                                          0};
    ID3D11Texture2D *depth = nullptr;
    ASSERT_EQ(probe.device->CreateTexture2D(&depth_desc, nullptr, &depth), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC srv_desc{};
    // The texture is typeless, so it can have views of different formats: this one reads the 24
    // depth bits, while the depth-stencil views below use the D24S8 format.
    srv_desc.Format = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
    srv_desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    srv_desc.Texture2D = {0, 1};
    D3D11_DEPTH_STENCIL_VIEW_DESC dsv_desc{};
    dsv_desc.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    dsv_desc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ID3D11ShaderResourceView *depth_read = nullptr;
    ID3D11DepthStencilView *depth_write = nullptr, *depth_read_only = nullptr;
    ASSERT_EQ(probe.device->CreateShaderResourceView(depth, &srv_desc, &depth_read), S_OK);
    ASSERT_EQ(probe.device->CreateDepthStencilView(depth, &dsv_desc, &depth_write), S_OK);
    // The description is reused with one flag added. The earlier view was made with no flags and
    // can write depth.
    dsv_desc.Flags = D3D11_DSV_READ_ONLY_DEPTH;
    ASSERT_EQ(probe.device->CreateDepthStencilView(depth, &dsv_desc, &depth_read_only), S_OK);
    // Slot 0 reads an unrelated texture and slot 1 reads the depth texture, so at most one of the
    // two can clash with the depth view.
    ID3D11ShaderResourceView *reads[2] = {o.texture_view, depth_read};
    struct Target {
        ID3D11DepthStencilView *depth;
        std::uint64_t hazards;
    };
    for (const Target &t : {Target{depth_read_only, 0}, Target{depth_write, 1}}) {
        context->ClearState();
        cpu->clear_logs();
        context->PSSetShaderResources(0, 2, reads);
        context->OMSetRenderTargets(1, &o.target_view, t.depth);
        context->Draw(3, 0);
        EXPECT_EQ(cpu->hazards(), t.hazards);
        // With the read-only view both reads stay, 2 - 0 = 2. With the writing view only the
        // unrelated texture is left, 2 - 1 = 1.
        EXPECT_EQ(cpu->draw_log()[0].shader_resources.count, 2u - t.hazards);
    }
    // The test created these itself, outside the object set, so it must release them itself.
    depth_read_only->Release();
    depth_write->Release();
    depth_read->Release();
    depth->Release();
}

TEST_F(ContextBinding, bad_binding_calls_are_ignored_and_change_nothing)
{
    CpuBindableObjects &o = objects;
    // A second device with its own set of objects. They are valid there but do not belong to the
    // device of the context under test.
    CpuDeviceProbe other;
    CpuBindableObjects foreign{other.device};
    struct Case {
        const char *what;
        void (*call)(ID3D11DeviceContext *, CpuBindableObjects &, CpuBindableObjects &);
    };
    const Case cases[] = {
        {"constant-buffer slots past 14",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b, CpuBindableObjects &) {
             // Slot 13 is the last of 14, so the first buffer would fit and the second would not.
             // The call must be dropped as a whole, leaving slot 13 empty too.
             ID3D11Buffer *two[2] = {b.constants, b.constants};
             c->VSSetConstantBuffers(13, 2, two);
         }},
        {"a start slot far past the end",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b, CpuBindableObjects &) {
             // In 32 bits 0xfffffff0 + 0x20 wraps to 0x10, which a plain check of start plus count
             // against the slot limit would accept. The pointer covers a single view, so the call
             // has to be turned down before the array is read.
             c->PSSetShaderResources(0xfffffff0u, 0x20, &b.texture_view);
         }},
        {"an object of another device", [](ID3D11DeviceContext *c, CpuBindableObjects &,
                                           CpuBindableObjects &f) { c->PSSetSamplers(0, 1, &f.sampler); }},
        {"another device's shader",
         [](ID3D11DeviceContext *c, CpuBindableObjects &, CpuBindableObjects &f) { c->VSSetShader(f.vs, nullptr, 0); }},
        {"an index format that is not an index format",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b, CpuBindableObjects &) {
             // Only the 16-bit and 32-bit unsigned integer formats are valid for indices.
             c->IASetIndexBuffer(b.indices, DXGI_FORMAT_R8G8B8A8_UNORM, 0);
         }},
        {"17 viewports",
         [](ID3D11DeviceContext *c, CpuBindableObjects &, CpuBindableObjects &) {
             // One more than the 16 viewports D3D11 allows.
             D3D11_VIEWPORT many[17] = {};
             c->RSSetViewports(17, many);
         }},
        {"a viewport count without viewports",
         [](ID3D11DeviceContext *c, CpuBindableObjects &, CpuBindableObjects &) { c->RSSetViewports(2, nullptr); }},
        {"nine render targets",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b, CpuBindableObjects &) {
             // One more than the eight allowed. The first entry is a real view and the rest are
             // null, so a call applied in part would show up as one recorded target.
             ID3D11RenderTargetView *nine[9] = {b.target_view};
             c->OMSetRenderTargets(9, nine, nullptr);
         }},
        {"unordered access over a render-target slot",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b, CpuBindableObjects &) {
             // One render target takes slot 0 and the storage view also asks for slot 0. The
             // fixture's own binding avoids this clash by starting at 1.
             c->OMSetRenderTargetsAndUnorderedAccessViews(1, &b.target_view, nullptr, 0, 1, &b.storage_view, nullptr);
         }},
        {"an unknown topology", [](ID3D11DeviceContext *c, CpuBindableObjects &,
                                   CpuBindableObjects &) { c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY(7)); }},
        {"five stream-output targets",
         [](ID3D11DeviceContext *c, CpuBindableObjects &b, CpuBindableObjects &) {
             // Stream output has four slots. As with the render targets, the real buffer comes
             // first so that a partly applied call would be seen.
             ID3D11Buffer *five[5] = {b.stream_out};
             c->SOSetTargets(5, five, nullptr);
         }},
    };
    for (const Case &c : cases) {
        context->ClearState();
        cpu->clear_logs();
        // Read before the call because the check is on the difference: each bad call must add
        // exactly one.
        const std::uint64_t ignored = probe.cpu->ignored_calls();
        c.call(context, o, foreign);
        EXPECT_EQ(probe.cpu->ignored_calls(), ignored + 1) << c.what;
        // Bad calls return nothing, so a draw is used to show the bindings they left behind. After
        // ClearState anything in the record can only come from the bad call.
        context->Draw(1, 0);
        const CpuDrawRecord &r = cpu->draw_log()[0];
        EXPECT_EQ(r.constant_buffers.count + r.shader_resources.count + r.samplers.count + r.render_targets.count +
                      r.viewports.count + r.stream_output.count + r.unordered_access.count,
                  0u)
            << c.what;
        EXPECT_EQ(r.shader_ids[0], 0u) << c.what;
        EXPECT_EQ(r.index_buffer, nullptr) << c.what;
        // The value 7 used above falls in the gap between D3D11's triangle strip (5) and the
        // topologies with adjacency (from 10), so the topology must still be the cleared one.
        EXPECT_EQ(r.topology, D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED) << c.what;
    }
}

TEST_F(ContextBinding, a_destroyed_object_leaves_every_slot_it_was_bound_to)
{
    // D3D11 may return an existing object for an equal state description. Point filtering differs
    // from the set's linear sampler, so this is an object of its own.
    const D3D11_SAMPLER_DESC desc{D3D11_FILTER_MIN_MAG_MIP_POINT,
                                  D3D11_TEXTURE_ADDRESS_CLAMP,
                                  D3D11_TEXTURE_ADDRESS_CLAMP,
                                  D3D11_TEXTURE_ADDRESS_CLAMP,
                                  0.0f,
                                  1,
                                  D3D11_COMPARISON_NEVER,
                                  {0, 0, 0, 0},
                                  0.0f,
                                  4.0f};
    ID3D11SamplerState *sampler = nullptr;
    ASSERT_EQ(probe.device->CreateSamplerState(&desc, &sampler), S_OK);
    ID3D11Buffer *buffer = objects.buffer(16, D3D11_BIND_CONSTANT_BUFFER);
    // Bound in two stages at different slots, so that its destruction has more than one slot to
    // empty.
    context->PSSetSamplers(3, 1, &sampler);
    context->VSSetSamplers(0, 1, &sampler);
    // A deferred context's recorded call keeps what it names alive until the recording goes.
    ID3D11DeviceContext *deferred = nullptr;
    ASSERT_EQ(probe.device->CreateDeferredContext(0, &deferred), S_OK);
    deferred->GSSetSamplers(15, 1, &sampler);
    // Drops the test's own reference. From here on the deferred context's recording is what keeps
    // the sampler alive, since the immediate context's bindings do not.
    sampler->Release();
    ID3D11SamplerState *got = nullptr;
    context->PSGetSamplers(3, 1, &got);
    EXPECT_EQ(got, sampler);
    if (got)
        got->Release();

    // Released without finishing a command list, so the recording goes with it and so does the
    // last reference to the sampler.
    deferred->Release();
    // The getter overwrites got, so the old pointer value cannot linger and the null comes from
    // the slot.
    context->PSGetSamplers(3, 1, &got);
    EXPECT_EQ(got, nullptr);
    context->PSSetConstantBuffers(0, 1, &buffer);
    context->Draw(1, 0);
    // The draw record covers the vertex stage as well, so zero samplers means that slot 0 there
    // was emptied along with pixel slot 3. The constant buffer bound afterwards is still recorded,
    // so the list is not empty merely because nothing was logged.
    EXPECT_EQ(cpu->draw_log()[0].samplers.count, 0u);
    EXPECT_EQ(cpu->draw_log()[0].constant_buffers.count, 1u);
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::sampler_state).live, 1u) << "only the set's own sampler is left";
}

TEST_F(ContextBinding, the_call_log_keeps_every_call_in_order_or_only_counts)
{
    // Starts from an empty log, so calls made earlier on this context cannot shift the expected
    // order.
    cpu->clear_logs();
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_LINELIST);
    context->Draw(2, 0);
    context->Draw(2, 2);
    D3D11_PRIMITIVE_TOPOLOGY topology{};
    context->IAGetPrimitiveTopology(&topology);
    // Unbinding with a null shader is logged like any other call, and so is the get call before
    // it.
    context->VSSetShader(nullptr, nullptr, 0);
    const CpuContextCall expected[] = {CpuContextCall::IASetPrimitiveTopology, CpuContextCall::Draw,
                                       CpuContextCall::Draw, CpuContextCall::IAGetPrimitiveTopology,
                                       CpuContextCall::VSSetShader};
    ASSERT_EQ(cpu->call_log().size(), std::size(expected));
    // Comparing names rather than enum values makes a failure readable, with the index telling
    // where the order broke.
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_STREQ(cpu_context_call_name(cpu->call_log()[i]), cpu_context_call_name(expected[i])) << i;
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::Draw), 2u);
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::PSSetShader), 0u);

    // Clearing resets the counts too, so the five draws below are counted as 5 and not added to
    // the 2 from before.
    cpu->clear_logs();
    cpu->set_log_mode(CpuLogMode::counters);
    for (int i = 0; i < 5; ++i)
        context->Draw(3, 0);
    context->Dispatch(1, 1, 1);
    // In counters mode both logs stay empty while their totals still advance, so size() and the
    // counts must be read as separate things.
    EXPECT_EQ(cpu->call_log().size(), 0u);
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::Draw), 5u);
    EXPECT_EQ(cpu->draw_log().size(), 0u);
    EXPECT_EQ(cpu->draw_log().draws(), 5u);
    EXPECT_EQ(cpu->draw_log().dispatches(), 1u);
}

TEST(ContextLogLimit, past_the_limit_draws_and_calls_are_only_counted)
{
    // Uses a probe of its own instead of the fixture, because the limit is a device setting handed
    // over when the probe is built.
    CpuDeviceProbe probe([](CpuDeviceSettings &s) { s.log_limit = 4096; });
    CpuDeviceContext *cpu = cpu_context_of(probe.context);
    for (int i = 0; i < 5000; ++i)
        probe.context->Draw(3, UINT(i));
    EXPECT_EQ(cpu->draw_log().draws(), 5000u);
    // How many draws are kept is not fixed here, only that some are dropped and that kept plus
    // dropped makes 5000.
    EXPECT_LT(cpu->draw_log().size(), 5000u);
    EXPECT_EQ(cpu->draw_log().size() + cpu->draw_log().dropped(), 5000u);
    // If the first n records were kept, the last one sits at index n - 1 and was drawn with start
    // n - 1. Keeping the newest records instead would give a higher start.
    EXPECT_EQ(cpu->draw_log()[cpu->draw_log().size() - 1].counts.start, cpu->draw_log().size() - 1)
        << "the records kept are the first ones, in order";
    // The call log stops at exactly the limit: 4096 calls kept and 904 dropped, while the count
    // per method still reaches 5000.
    EXPECT_EQ(cpu->call_log().size(), 4096u);
    EXPECT_EQ(cpu->call_log().dropped(), 5000u - 4096u);
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::Draw), 5000u);
}

} // namespace
} // namespace ironfern::test
