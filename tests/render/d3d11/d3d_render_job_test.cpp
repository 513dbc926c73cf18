// Render jobs executed on the immediate executor over the stand-in device: the pass a sort key names and the jobs
// that name none, what a job repeating the last one's states calls, vertex-buffer slots and transient index data,
// draw counts, topologies and dispatches, input layouts made once per declaration and vertex stage, and the jobs
// that name more vertex buffers than there are slots.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - every test: reads the draw or the call log (what a job bound and drew, in order).
#include "buffer_bench.h"
#include "d3d_target_bench.h"
#include "executor_packets.h"
#include "shader_fixture.h"

#include "platform/d3d11/cpu_device_context.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_job.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/draw_record.h"
#include "render/shader_variable_block.h"
#include "render/vertex_channel.h"

namespace ironfern::test {
namespace d3d_render_job_test {

// The fields left out stay zero, and run() fills in the handles, offsets and shader. Both counts
// are given because an indexed draw takes its count from the primitives and an unindexed one from
// `vertices`: 5 lines with 7 vertices draw 10 indices or 7 vertices.
DrawRecord draw(u32 primitive_type, u32 primitives, u32 vertices = 3, u32 instances = 1)
{
    DrawRecord d{};
    d.primitive_type = primitive_type;
    d.primitive_count = primitives;
    d.vertex_count = vertices;
    d.instance_count = instances;
    return d;
}

// Runs single jobs through the immediate executor and reads back what they called. The helpers
// make a resource and return its handle, run() packs a record with those handles into a packet and
// executes it at once, and the two logs of the context then show the calls and the draws.
struct JobBench {
    // Making the device may already have used the context, so the logs start empty for the first
    // job.
    JobBench() { cpu_context_of(context())->clear_logs(); }
    D3DResourceManager &manager() { return b.manager(); }
    D3DContextExecutor &executor() { return *b.device->immediate_executor(); }
    ID3D11DeviceContext *context() { return b.device->immediate_context(); }
    const CpuDrawLog &draws() { return cpu_context_of(context())->draw_log(); }
    const CpuCallLog &calls() { return cpu_context_of(context())->call_log(); }
    void clear_logs() { cpu_context_of(context())->clear_logs(); }
    u64 count(CpuContextCall call) { return calls().count(call); }
    // A plain vector lets a test compare the whole sequence of calls, order included, in one
    // expectation.
    std::vector<CpuContextCall> call_list()
    {
        std::vector<CpuContextCall> out;
        for (std::size_t i = 0; i < calls().size(); ++i)
            out.push_back(calls()[i]);
        return out;
    }
    // These come from the bench's message log, which clear_logs() does not touch, so the count
    // adds up over a whole test.
    size_t warnings() { return b.bench.messages_in("D3DContextExecutor").size(); }

    // The job's packet: the record, its handles, then the data image at the next multiple of 16.
    void run(DrawRecord record, const std::vector<u32> &handles, u64 key, u32 shader_handle = 0)
    {
        // The record is taken by value, so filling in these fields leaves the caller's record,
        // often shared between cases, as it was.
        record.handle_count = u32(handles.size());
        record.handle_offset = DrawRecord::HEADER_SIZE;
        record.size = DrawRecord::HEADER_SIZE + 4 * record.handle_count;
        // Rounds up to a multiple of 16: a size of 100 puts the image at 112, while 96 stays 96.
        const u32 at = (record.size + 15) & ~15u;
        record.constants_offset = at;
        // A handle of 0 stands for the fixture's own shader. Another handle changes only the
        // shader that is looked up; the template pointer below stays the fixture's.
        record.shader_handle = shader_handle ? shader_handle : f.shader_template.handle;
        record.shader_template = &f.shader_template;
        std::vector<u8> payload(at + f.image.size());
        // Copied only now that the offsets and the size are final; the handles and the image then
        // go to the places the record names.
        std::memcpy(payload.data(), &record, sizeof record);
        if (!handles.empty())
            std::memcpy(payload.data() + record.handle_offset, handles.data(), 4 * handles.size());
        std::memcpy(payload.data() + at, f.image.data(), f.image.size());
        RenderContextEntry entry{key, packets.add(17, static_cast<const void *>(payload.data()), u32(payload.size())), 0};
        executor().execute(1, &entry);
    }

    // A vertex stage reading a float3 POSITION and a pixel stage, in program `i`.
    void drawing_program(u32 i, const std::string &ps = "ps")
    {
        // The one input, POSITION 0, is what declaration() supplies, so an input layout can be
        // made from the pair.
        ShaderFixture::set_stage(f.program(i), PROGRAM_VERTEX, "vs", false, {{"POSITION", 0}});
        ShaderFixture::set_stage(f.program(i), PROGRAM_PIXEL, ps);
    }
    u32 declaration(u32 index)
    {
        VertexDeclaration d{};
        // The kind of resource sits in the top byte and the index in the low 24 bits, so tests
        // must give distinct indices only within one kind.
        d.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | index;
        d.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
        d.channel_count = 1;
        manager().create_resource(&d, nullptr);
        return d.handle;
    }
    u32 vertex_buffer(u32 index)
    {
        // 3 vertices of 12 bytes are the 36 bytes of `vertex_bytes`; raising either number needs a
        // longer source.
        VertexBufferDescription d = vertex_description(index, GEOMETRY_STATIC, 3, 12);
        manager().create_buffer_resource(&d, vertex_bytes.data());
        return d.handle;
    }
    u32 index_buffer(u32 index, u32 mode)
    {
        // The count matches `indices`: three 16-bit values, 6 bytes, which is also how far one job
        // moves on in the transient ring.
        IndexBufferDescription d = index_description(index, mode, 3, 0);
        manager().create_buffer_resource(&d, indices);
        return d.handle;
    }
    ID3D11Buffer *buffer_of(u32 vertex_handle)
    {
        return static_cast<ID3D11Buffer *>(manager().vertex_buffer(vertex_handle)->buffer->resource());
    }

    // The order of the members matters: `f` is built from `memory`, and as destruction runs
    // backwards, the fixture goes before its allocator and the device bench goes last.
    TargetBench b;
    TestAllocator memory{"shader records"};
    ShaderFixture f{memory};
    PacketList packets;
    std::vector<u8> vertex_bytes = std::vector<u8>(36, 1);
    u16 indices[3] = {0, 1, 2};
};

TEST(RenderJob, the_sort_key_picks_the_pass_and_jobs_without_one_are_skipped_with_one_warning_per_shader)
{
    JobBench t;
    t.f.add_programs(3);
    // Each pass gets a pixel stage of its own name, so the pixel shader recorded with a draw tells
    // which pass was picked.
    for (u32 i = 0; i < 3; ++i)
        t.drawing_program(i, "ps" + std::to_string(i));
    const u32 handle = t.f.create(t.manager(), 1);
    auto pixel_id = [&](u32 pass) {
        const Array<u8> &code = t.f.program(pass).stages[PROGRAM_PIXEL].bytecode;
        return shader_bytecode_id(code.data(), code.size());
    };
    struct Case {
        u32 mode;
        u64 key;
        u32 pass;
    };
    const Case cases[] = {
        {0, 2, 1},                         // pass bits 2: index 1
        {0, 1 | (3ull << 52), 0},          // mode 0 reads only the low bits
        {1, 2ull << 52, 1},                // mode 1: bits 52 to 54
        {1, (3ull << 52) | 2 | 0xff00, 2}, // whatever the low bits say
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // The mode is changed on the shader already made, so one shader serves both ways of
        // reading the key.
        t.manager().shader(handle)->key_mode = c.mode;
        t.clear_logs();
        t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, c.key);
        ASSERT_EQ(t.draws().size(), 1u);
        EXPECT_EQ(t.draws()[0].shader_ids[int(ShaderStage::pixel)], pixel_id(c.pass));
    }
    EXPECT_EQ(t.warnings(), 0u);

    // Pass number 0, one past the passes, and a released shader: skipped, one warning per shader.
    t.manager().shader(handle)->key_mode = 0;
    t.clear_logs();
    // The key holds a pass number counted from 1, so with three passes 1 to 3 draw, while 0 and 4
    // name none. Both jobs use the same shader, hence a single warning.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, 0);
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, 4);
    EXPECT_EQ(t.warnings(), 1u);
    const u32 released = (HANDLE_SHADER << 24) | 2;
    // Made and released again, so that `released` is a handle that once named a shader and no
    // longer does. The release reads the handle from the first word of the description.
    t.f.create(t.manager(), 2);
    u32 description[2] = {released, 0};
    t.manager().release_resource(description);
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, 1, released);
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, 1, released);
    // One warning from the first shader and one from the released one; the second job with the
    // released handle adds none.
    EXPECT_EQ(t.warnings(), 2u);
    EXPECT_EQ(t.draws().size(), 0u);
    EXPECT_EQ(t.calls().size(), 0u) << "a skipped job touches nothing";
}

TEST(RenderJob, equal_states_bind_only_constants_and_slots_and_index_offsets_follow_the_jobs)
{
    JobBench t;
    t.f.add_programs(1);
    t.drawing_program(0);
    // A constant buffer in the vertex stage gives each job something to upload, which accounts for
    // the Map, Unmap and VSSetConstantBuffers expected from the repeated job.
    const u32 own = t.f.add_binding(BINDING_CONSTANT_BUFFER, 0);
    t.f.program(0).stages[PROGRAM_VERTEX].constant_buffers.push_back({own, 16, 0, 0});
    t.f.write_buffer_reference(0, 0x04ffffff, 32);
    t.f.create(t.manager(), 1);
    const u32 layout = t.declaration(3);
    std::vector<u32> five;
    for (u32 i = 0; i < 5; ++i)
        five.push_back(t.vertex_buffer(10 + i));
    const u32 indices = t.index_buffer(20, GEOMETRY_STATIC);
    std::vector<u32> handles = five;
    handles.push_back(indices);
    handles.push_back(layout);

    // The first job binds everything; with the log cleared after it, only what the second job does
    // again is left to see.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), handles, 1);
    t.clear_logs();
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), handles, 1);
    // The shaders, states, topology, layout, vertex buffers and index buffer are equal and so are
    // missing here. The constants are uploaded again although their bytes are the same.
    EXPECT_EQ(t.call_list(), (std::vector<CpuContextCall>{CpuContextCall::Map, CpuContextCall::Unmap,
                                                          CpuContextCall::VSSetConstantBuffers,
                                                          CpuContextCall::DrawIndexed}));

    t.clear_logs();
    // Two buffers after five: slots 2 to 4 must be emptied, or the earlier job's buffers would
    // stay bound. The one call counted below covers the new slots and the emptied ones.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {five[0], five[1], indices, layout}, 1);
    EXPECT_EQ(t.count(CpuContextCall::IASetVertexBuffers), 1u);
    ID3D11Buffer *bound[5] = {};
    UINT strides[5], offsets[5];
    // IAGetVertexBuffers adds a reference to each buffer it returns, so the loop below has to
    // release them. The pointers are only compared with null afterwards.
    t.context()->IAGetVertexBuffers(0, 5, bound, strides, offsets);
    EXPECT_EQ(bound[0], t.buffer_of(five[0]));
    EXPECT_EQ(bound[1], t.buffer_of(five[1]));
    for (u32 i = 0; i < 5; ++i)
        if (bound[i])
            bound[i]->Release();
    EXPECT_EQ(bound[2], nullptr);
    EXPECT_EQ(bound[3], nullptr);
    EXPECT_EQ(bound[4], nullptr);

    // A ring with room for both jobs' indices, so they land at two offsets of one buffer.
    std::vector<u16> many(100);
    IndexBufferDescription big = index_description(22, GEOMETRY_TRANSIENT, 100, 0);
    t.manager().create_buffer_resource(&big, many.data());
    // This job makes the ring take 100 indices, 200 bytes. The rewind then sends the next job's
    // data to the start of that same buffer.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {five[0], big.handle, layout}, 1);
    t.executor().rewind_transient_rings();
    const u32 transient = t.index_buffer(21, GEOMETRY_TRANSIENT);
    t.clear_logs();
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {five[0], transient, layout}, 1);
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {five[0], transient, layout}, 1);
    // The ring is still bound at offset 0 from the large job, where the first of these two lands,
    // so only the second has to bind, at its new offset.
    EXPECT_EQ(t.count(CpuContextCall::IASetIndexBuffer), 1u) << "the second job's data lies further on";
    ASSERT_EQ(t.draws().size(), 2u);
    EXPECT_EQ(t.draws()[0].index_buffer, t.executor().index_ring().buffer());
    EXPECT_EQ(t.draws()[0].index_offset, 0u);
    // 3 indices of 2 bytes each. The same index buffer is copied into the ring again for the
    // second job instead of being found there.
    EXPECT_EQ(t.draws()[1].index_offset, 6u);
}

TEST(RenderJob, draw_counts_topologies_instances_and_dispatches)
{
    JobBench t;
    // One pass for each kind of job: plain, with an instance multiplier, with hull and domain
    // stages, and compute.
    t.f.add_programs(4);
    t.drawing_program(0);
    t.drawing_program(1);
    t.f.program(1).instance_multiplier = 3;
    t.drawing_program(2);
    ShaderFixture::set_stage(t.f.program(2), PROGRAM_HULL, "hs");
    ShaderFixture::set_stage(t.f.program(2), PROGRAM_DOMAIN, "ds");
    ShaderFixture::set_stage(t.f.program(3), PROGRAM_COMPUTE, "cs");
    t.f.create(t.manager(), 1);
    const u32 layout = t.declaration(3), vertices = t.vertex_buffer(10), indices = t.index_buffer(20, GEOMETRY_STATIC);

    struct Case {
        const char *name;
        u32 pass;
        DrawRecord job;
        bool indexed;
        u32 executor_multiplier;
        CpuDrawKind kind;
        UINT count, instances;
        D3D11_PRIMITIVE_TOPOLOGY topology;
    };
    // 10 triangles make 30 indices. The first index and the base vertex differ, so a draw that
    // mixed them up would show.
    DrawRecord ten = draw(PRIMITIVE_TRIANGLE_LIST, 10);
    ten.first_index = 4;
    ten.base_vertex = 2;
    DrawRecord ten_twice = ten;
    ten_twice.instance_count = 2;
    // 5 lines would need 10 vertices, so the 7 given here shows whether a count came from the
    // primitives or from the vertices.
    DrawRecord lines = draw(PRIMITIVE_LINE_LIST, 5, 7);
    lines.base_vertex = 2;
    // The patch topologies are numbered in a row, so 1 control point plus 2 is the list of 3-point
    // patches. It is expected although the job itself asks for lines.
    const D3D11_PRIMITIVE_TOPOLOGY patches = D3D11_PRIMITIVE_TOPOLOGY(D3D11_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST + 2);
    const Case cases[] = {
        {"10 indexed triangles", 0, ten, true, 1, CpuDrawKind::draw_indexed, 30, 1,
         D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
        {"and 2 instances", 0, ten_twice, true, 1, CpuDrawKind::draw_indexed_instanced, 30, 2,
         D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
        {"lines without index buffer", 0, lines, false, 1, CpuDrawKind::draw, 7, 1, D3D11_PRIMITIVE_TOPOLOGY_LINELIST},
        {"indexed lines", 0, lines, true, 1, CpuDrawKind::draw_indexed, 10, 1, D3D11_PRIMITIVE_TOPOLOGY_LINELIST},
        {"executor 2 x pass 3 x job 2", 1, ten_twice, false, 2, CpuDrawKind::draw_instanced, 3, 12,
         D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
        {"hull and domain: patches", 2, lines, false, 1, CpuDrawKind::draw, 7, 1, patches},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t.clear_logs();
        // Sent for every case, since the multiplier of 2 would otherwise carry over to the patches
        // after it, which expect 1 instance.
        t.packets.run(t.executor(), 22, c.executor_multiplier);
        std::vector<u32> handles = {vertices, layout};
        if (c.indexed)
            handles.push_back(indices);
        // `pass` is an index, while the key counts from 1.
        t.run(c.job, handles, c.pass + 1);
        ASSERT_EQ(t.draws().size(), 1u);
        const CpuDrawRecord &d = t.draws()[0];
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.counts.vertex_or_index_count, c.count);
        EXPECT_EQ(d.counts.instance_count, c.instances);
        // An unindexed draw has no index to start from, so its start is the base vertex: 2 for the
        // lines, where the indexed triangles start at index 4.
        EXPECT_EQ(d.counts.start, c.indexed ? c.job.first_index : c.job.base_vertex);
        if (c.indexed) {
            EXPECT_EQ(d.counts.base_vertex, INT(c.job.base_vertex));
        }
        EXPECT_EQ(d.topology, c.topology);
    }

    // A compute job of 0 primitives dispatches and binds no geometry.
    t.clear_logs();
    DrawRecord compute = draw(PRIMITIVE_TRIANGLE_LIST, 0);
    compute.thread_groups[0] = 4;
    compute.thread_groups[1] = 5;
    compute.thread_groups[2] = 6;
    // Pass number 4 is the compute program. The geometry handles are passed on purpose, to show
    // that a dispatch leaves them alone.
    t.run(compute, {vertices, layout, indices}, 4);
    ASSERT_EQ(t.draws().size(), 1u);
    EXPECT_EQ(t.draws()[0].kind, CpuDrawKind::dispatch);
    EXPECT_EQ(t.draws()[0].counts.groups[2], 6u);
    EXPECT_EQ(t.draws()[0].shader_ids[int(ShaderStage::vertex)], 0u) << "the drawing stages were unbound";
    for (CpuContextCall call : {CpuContextCall::IASetVertexBuffers, CpuContextCall::IASetIndexBuffer,
                                CpuContextCall::IASetInputLayout, CpuContextCall::IASetPrimitiveTopology})
        EXPECT_EQ(t.count(call), 0u) << cpu_context_call_name(call);
}

TEST(RenderJob, one_input_layout_per_declaration_and_vertex_stage_reaches_the_declaration_when_merged)
{
    JobBench t;
    t.f.add_programs(2);
    t.drawing_program(0);
    // The same input under another stage name: the layout is kept per vertex stage, not per set of
    // inputs.
    ShaderFixture::set_stage(t.f.program(1), PROGRAM_VERTEX, "other_vs", false, {{"POSITION", 0}});
    ShaderFixture::set_stage(t.f.program(1), PROGRAM_PIXEL, "ps");
    const u32 shader = t.f.create(t.manager(), 1);
    const u32 layout = t.declaration(3), vertices = t.vertex_buffer(10);
    const D3DShaderStage *stage = t.manager().shader(shader)->passes[0]->stages[STAGE_VS];

    // The second job finds the layout the first one made among the executor's pending ones, before
    // any merge.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {vertices, layout}, 1);
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {vertices, layout}, 1);
    EXPECT_EQ(t.executor().pending_input_layouts(), 1u);
    EXPECT_EQ(t.manager().input_layout_count(), 1u);
    EXPECT_EQ(t.manager().declaration(layout)->pairs.size(), 0u) << "nothing reaches the declaration before the merge";
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {vertices, layout}, 2);
    EXPECT_EQ(t.executor().pending_input_layouts(), 2u) << "another vertex stage, another layout";
    ASSERT_EQ(t.draws().size(), 3u);
    EXPECT_EQ(t.draws()[0].input_elements.count, 1u);

    t.executor().merge_input_layouts();
    EXPECT_EQ(t.executor().pending_input_layouts(), 0u);
    // The merge moves both layouts over in the order they were made, so pairs[0] belongs to the
    // stage of the first pass, as checked below.
    ASSERT_EQ(t.manager().declaration(layout)->pairs.size(), 2u);
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {vertices, layout}, 1);
    EXPECT_EQ(t.executor().pending_input_layouts(), 0u) << "found in the declaration";
    EXPECT_EQ(find_input_layout(t.executor(), layout, stage), t.manager().declaration(layout)->pairs[0].layout);
    // Four jobs over two vertex stages made two layouts, so neither the repeat nor the job after
    // the merge made one.
    EXPECT_EQ(t.b.cpu->counters(CpuObjectKind::input_layout).created, 2u);

    // A declaration the device cannot make a layout of ends the job before its draw.
    VertexDeclaration bad{};
    bad.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 4;
    // Differs from the layout declaration() makes only in the second value, 7 instead of 2.
    bad.slots[0] = {VERTEX_SEMANTIC_POSITION, 7, 0, 0, 0};
    bad.channel_count = 1;
    t.manager().create_resource(&bad, nullptr);
    t.clear_logs();
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {vertices, bad.handle}, 1);
    EXPECT_EQ(t.draws().size(), 0u);

    // Releasing the shader gives its stages' layouts back.
    u32 description[2] = {shader, 0};
    t.manager().release_resource(description);
    EXPECT_EQ(t.manager().declaration(layout)->pairs.size(), 0u);
    // None is left alive, so the refused declaration left no layout behind either.
    EXPECT_EQ(t.b.cpu->counters(CpuObjectKind::input_layout).live, 0u);
}

TEST(RenderJob, vertex_buffers_past_the_sixteen_slots_are_ignored_with_a_warning)
{
    JobBench t;
    t.f.add_programs(1);
    t.drawing_program(0);
    t.f.create(t.manager(), 1);
    // The declaration comes first here and last elsewhere: a handle's kind decides its use, and
    // only the order among the vertex buffers sets their slots.
    std::vector<u32> handles = {t.declaration(3)};
    for (u32 i = 0; i < 18; ++i)
        handles.push_back(t.vertex_buffer(10 + i));
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), handles, 1);
    ASSERT_EQ(t.draws().size(), 1u);
    EXPECT_EQ(t.draws()[0].vertex_buffers.count, 16u);
    // With the declaration at handles[0], slot i holds handles[i + 1], so slot 15 holds
    // handles[16]. The last two of the 18 buffers are dropped, with one warning for both.
    EXPECT_EQ(t.draws()[0].vertex_buffers[15].buffer, t.buffer_of(handles[16]));
    EXPECT_EQ(t.warnings(), 1u);
}

TEST(RenderJob, states_bound_to_variables_keep_the_built_state_while_templates_find_no_variable)
{
    JobBench t;
    t.f.add_programs(1);
    t.drawing_program(0);
    // GREATER is the value the state is built with; 0x1234 names the variable that may replace it.
    // This template declares no such variable, so the built value must reach the draw.
    t.f.program(0).render_states.push_back({12, STATE_VARIABLE_BOUND, D3D11_COMPARISON_GREATER, 0x1234});
    t.f.program(0).render_states.push_back({103, STATE_VARIABLE_BOUND, 0, 0x1235});
    const u32 shader = t.f.create(t.manager(), 1);
    const D3DShaderPass &pass = *t.manager().shader(shader)->passes[0];
    EXPECT_EQ(pass.depth_stencil.variable_bound, 1);
    // Copies, so that evaluating writes into them and not into the states the pass keeps for later
    // jobs.
    DynamicStates local{pass.rasterizer, pass.depth_stencil, pass.blend};
    EXPECT_FALSE(evaluate_dynamic_states(t.executor(), pass, t.f.shader_template,
                                         {t.f.image.data(), u32(t.f.image.size())}, local));
    // No handles at all: the job still draws, without vertex buffers or a declaration.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, 1);
    ASSERT_EQ(t.draws().size(), 1u);
    EXPECT_TRUE(t.draws()[0].has_depth_stencil_state);
    EXPECT_EQ(t.draws()[0].depth_stencil_state.DepthFunc, pass.depth_stencil.description.DepthFunc);
}

TEST(RenderJob, states_bound_to_variables_take_the_value_the_template_declares)
{
    JobBench t;
    t.f.add_programs(1);
    t.drawing_program(0);
    t.f.program(0).render_states.push_back({12, STATE_VARIABLE_BOUND, D3D11_COMPARISON_GREATER, 0x1234});
    // The template's own buffer at slot 0 holds the variable 0x1234 at image offset 64 + 8.
    t.f.add_binding(BINDING_CONSTANT_BUFFER, 0, 0x77);
    t.f.desc.constant_buffer_layouts.resize(1);
    t.f.desc.constant_buffer_layouts[0].base_offset = 64;
    t.f.desc.constant_buffer_layouts[0].size = 16;
    // The variable takes 4 bytes at offset 8 of a 16-byte buffer that starts at image offset 64,
    // so its value is read from bytes 72 to 75.
    t.f.desc.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_INTEGER, 1, 0x1234, 8, 4});
    t.f.write_buffer_reference(0, 0x04ffffff, 64);
    // Must differ from the GREATER the state is built with, or the draw could not show which of
    // the two was used.
    t.f.write_u32(64 + 8, D3D11_COMPARISON_LESS_EQUAL);
    const u32 shader = t.f.create(t.manager(), 1);
    const D3DShaderPass &pass = *t.manager().shader(shader)->passes[0];
    DynamicStates local{pass.rasterizer, pass.depth_stencil, pass.blend};
    EXPECT_TRUE(evaluate_dynamic_states(t.executor(), pass, t.f.shader_template,
                                        {t.f.image.data(), u32(t.f.image.size())}, local));
    // run() copies the fixture's image into the packet, so the job reads the same value as the
    // direct call above.
    t.run(draw(PRIMITIVE_TRIANGLE_LIST, 1), {}, 1);
    ASSERT_EQ(t.draws().size(), 1u);
    EXPECT_EQ(t.draws()[0].depth_stencil_state.DepthFunc, D3D11_COMPARISON_LESS_EQUAL);
}

} // namespace d3d_render_job_test
} // namespace ironfern::test
