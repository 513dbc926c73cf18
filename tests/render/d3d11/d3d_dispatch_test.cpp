// Dispatch of render contexts over the stand-in device: frames of layer set-ups (targets, viewports, clears),
// render jobs of a two-pass shader, drawing callbacks and copies dispatched on the immediate context and on deferred contexts (1, 2 and 6 workers,
// or none) must leave the same work, with the same state at every draw, on the immediate context. Also the preamble
// windows, hand-over order of equal keys, the immediate executor after a deferred dispatch, pooled contexts and the
// refused deferred context or command list, and input layouts made by workers reaching the declarations.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - immediate_and_deferred_paths_leave_the_same_work_on_the_immediate_context: compares the call and draw logs of the
//   two paths.
// - a_preamble_binds_but_neither_clears_nor_copies: reads the call log.
// - equal_keys_keep_the_order_in_which_contexts_were_handed_over: reads the draw log.
// - an_immediate_dispatch_after_a_deferred_one_binds_all_it_needs: reads the draw log.
// - deferred_contexts_are_kept_and_reused_and_nothing_runs_for_no_entries: reads the call log; and its frames draw one
//   pixel shader into depth-only and two-target layers, which the API allows and the Vulkan validation layer warns
//   about.
// - refused_deferred_work_runs_on_the_immediate_context_in_its_place: refuses creations through the stand-in's failure
//   injection and compares draw logs.
// - input_layouts_made_on_workers_reach_the_declarations_once_the_lists_are_executed: reads the draw log; its frames
//   draw as the test above.
// - preambles_are_the_last_command_stream_up_to_each_jobs_first_entry: makes no device.
#include "buffer_bench.h"
#include "d3d_device_bench.h"
#include "d3d_target_bench.h"
#include "shader_fixture.h"

#include "foundation/job_manager.h"
#include "foundation/proxy_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_dispatch.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/draw_record.h"
#include "render/render_globals.h"
#include "render/render_packet.h"
#include "render/vertex_channel.h"

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ironfern::test {
namespace d3d_dispatch_test {

enum : u32 { IMAGE_2D = 0 };

// Instances of a callback's draw, which no render job of the frames asks for.
constexpr UINT CALLBACK_INSTANCES = 7;

// Draws as many vertices as the callback's data says, with whatever the executor bound before calling it.
u64 draw_callback(void *context, u64, u64, void *data)
{
    u32 vertices;
    std::memcpy(&vertices, data, 4);
    static_cast<ID3D11DeviceContext *>(context)->DrawInstanced(vertices, CALLBACK_INSTANCES, 0, 0);
    return 0;
}

// What a dispatch left on the immediate context: every call that changes contents, in order, and every draw with
// the state bound at it.
struct Work {
    std::vector<std::string> actions;
    std::vector<std::string> draws;
    u64 draws_with_targets = 0;
    u64 executed_lists = 0;
};

bool changes_contents(CpuContextCall call)
{
    switch (call) {
    case CpuContextCall::ClearRenderTargetView:
    case CpuContextCall::ClearDepthStencilView:
    case CpuContextCall::UpdateSubresource:
    case CpuContextCall::CopyResource:
    case CpuContextCall::CopySubresourceRegion:
    case CpuContextCall::GenerateMips:
    case CpuContextCall::Draw:
    case CpuContextCall::DrawIndexed:
    case CpuContextCall::DrawInstanced:
    case CpuContextCall::DrawIndexedInstanced:
    case CpuContextCall::Dispatch: return true;
    default: return false;
    }
}

// What a draw depends on. A render job binds all it draws with, so its whole pipeline counts; `names` gives the
// buffers both paths share a name, any other buffer is an executor's transient ring, which differs between
// executors, and so does the offset into it. The index buffer counts for indexed draws only. A callback's draw
// (CALLBACK_INSTANCES) counts by its output merger alone: a chunk may start between it and the job before it.
std::string describe(const CpuDrawRecord &r, const std::map<const void *, std::string> &names)
{
    auto name_of = [&](const void *buffer) {
        const auto found = names.find(buffer);
        return found != names.end() ? found->second : std::string(buffer ? "ring" : "none");
    };
    std::ostringstream s;
    s << "kind " << int(r.kind) << " count " << r.counts.vertex_or_index_count << " x" << r.counts.instance_count
      << " from " << r.counts.start << " base " << r.counts.base_vertex;
    if (r.counts.instance_count != CALLBACK_INSTANCES) {
        s << " topology " << r.topology;
        for (u64 id : r.shader_ids)
            s << " sh" << id;
        for (const D3D11_INPUT_ELEMENT_DESC &e : r.input_elements)
            s << " in(" << e.SemanticName << e.SemanticIndex << "," << e.Format << "," << e.InputSlot << ")";
        for (const CpuLoggedBuffer &b : r.vertex_buffers) {
            s << " vb" << b.slot << "=" << name_of(b.buffer) << "/" << b.stride;
            if (names.count(b.buffer))
                s << "+" << b.offset;
        }
        if (r.kind == CpuDrawKind::draw_indexed || r.kind == CpuDrawKind::draw_indexed_instanced) {
            s << " ib=" << name_of(r.index_buffer) << "/" << r.index_format;
            if (names.count(r.index_buffer))
                s << "+" << r.index_offset;
        }
        for (const CpuLoggedConstants &c : r.constant_buffers) {
            s << " cb" << int(c.stage) << "." << c.slot << "=";
            for (u32 i = 0; i < c.size; ++i)
                s << std::hex << int(c.bytes[i]) << std::dec << (i + 1 < c.size ? ":" : "");
        }
        for (const CpuLoggedShaderResource &v : r.shader_resources)
            s << " srv" << int(v.stage) << "." << v.slot << "=" << v.view;
        s << " samplers " << r.samplers.count << " states " << r.has_rasterizer << r.has_depth_stencil_state
          << r.has_blend;
    }
    for (const CpuLoggedRenderTarget &t : r.render_targets)
        s << " rt" << t.slot << "=" << t.view;
    s << " ds=" << r.depth_stencil;
    for (const D3D11_VIEWPORT &v : r.viewports)
        s << " vp(" << v.TopLeftX << "," << v.TopLeftY << "," << v.Width << "," << v.Height << "," << v.MinDepth << ","
          << v.MaxDepth << ")";
    for (const D3D11_RECT &c : r.scissors)
        s << " sc(" << c.left << "," << c.top << "," << c.right << "," << c.bottom << ")";
    s << " so" << r.stream_output.count << " uav" << r.unordered_access.count;
    return s.str();
}

// Memory for the Direct3D device that workers may take at once (command lists are made on them).
struct SharedDeviceMemory {
    TestAllocator memory{"cpu device, shared"};
    ProxyAllocator shared{"cpu device, shared", memory, 1};
};

struct Jobs {
    explicit Jobs(i32 workers)
    {
        if (workers < 0)
            return;
        pool = std::make_unique<ThreadPool>(locked, u32(workers), registry, 0);
        manager = std::make_unique<JobManager>(locked, *pool);
    }
    TestAllocator memory{"dispatch jobs"};
    ProxyAllocator locked{"dispatch jobs, locked", memory, 1};
    ThreadRegistry registry{locked, "main"};
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> manager;
};

struct Globals {
    Globals() { render_globals_init(); }
    ~Globals() { render_globals_shutdown(); }
};

// A device over the shared device memory with `workers` pool workers (-1: no job manager), the capability table,
// and colour targets 0 to 3 (0 and 1 alike), depth targets 4 and 5, and contexts recording into a tagged heap.
class DispatchBench : SharedDeviceMemory, Globals {
    D3DDeviceBench m_bench; // first: going away last, it checks that the device left nothing alive

public:
    explicit DispatchBench(i32 workers) : jobs(workers)
    {
        cpu_device_settings().allocator = &shared;
        cpu_device_settings().report = [](const CpuDeviceProblem &, void *user) {
            static_cast<std::atomic<u32> *>(user)->fetch_add(1);
        };
        cpu_device_settings().report_user = &device_problems;
        device = std::make_unique<D3DRenderDevice>(jobs.manager.get());
        EXPECT_TRUE(device->initialize(RenderDeviceSettings()));
        cpu = cpu_device_of(device->device());
        immediate = cpu_context_of(device->immediate_context());
        render_caps().add(D3DDeviceBench::id("use_deferred_contexts"));
        const u32 sizes[4][2] = {{64, 64}, {64, 64}, {128, 32}, {32, 16}};
        for (u32 i = 0; i < 4; ++i) {
            colour[i] = target_description(i, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, sizes[i][0], sizes[i][1], 1, 1);
            colour[i].clear_color[0] = 0.25f * float(i);
            create(colour[i]);
        }
        depth[0] = target_description(4, PIXEL_FORMAT_SHADOW_MAP, IMAGE_2D, 64, 64, 1, 1);
        depth[1] = target_description(5, PIXEL_FORMAT_SHADOW_MAP, IMAGE_2D, 128, 32, 1, 1);
        create(depth[0]);
        create(depth[1]);
        make_shader_and_geometry();
    }
    ~DispatchBench()
    {
        contexts.clear();
        device.reset();
        cpu_device_settings().report = [](const CpuDeviceProblem &, void *) {};
        cpu_device_settings().report_user = nullptr;
    }

    void create(RenderResource &d)
    {
        device->resource_manager().create_resource(&d, nullptr);
        EXPECT_NE(device->resource_manager().render_target(d.handle), nullptr);
    }
    const std::vector<LoggedMessage> &log() const { return m_bench.log; }
    void use_deferred(bool on) { render_caps().find(D3DDeviceBench::id("use_deferred_contexts"))->set_bool(on); }
    RenderContext &context(u32 i)
    {
        while (contexts.size() <= i) {
            contexts.push_back(std::make_unique<RenderContext>(*default_allocator()));
            contexts.back()->set_packet_allocator(packets);
        }
        return *contexts[i];
    }
    void reset_contexts()
    {
        for (auto &c : contexts)
            c->reset();
    }

    // Dispatches every context (in index order) on the path asked for and answers what reached the immediate context.
    Work dispatch(bool deferred)
    {
        use_deferred(deferred);
        immediate->clear_logs();
        std::vector<RenderContext *> list;
        for (auto &c : contexts)
            list.push_back(c.get());
        device->dispatch(u32(list.size()), list.data(), 0);
        Work work;
        const CpuCallLog &calls = immediate->call_log();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (changes_contents(calls[i]))
                work.actions.push_back(cpu_context_call_name(calls[i]));
        const CpuDrawLog &draws = immediate->draw_log();
        for (std::size_t i = 0; i < draws.size(); ++i) {
            work.draws.push_back(describe(draws[i], names));
            work.draws_with_targets += draws[i].render_targets.count || draws[i].depth_stencil;
        }
        work.executed_lists = calls.count(CpuContextCall::ExecuteCommandList);
        return work;
    }

    void setup(RenderContext &c, u64 key, u32 kind, const NormalizedViewport &v, u32 clear_flags)
    {
        // Kind 0: targets 0 and 1 with depth 4; 1: target 2 with depth 5; 2: target 3 alone; 3: depth 4 alone.
        const RenderResource *colours[4][2] = {{&colour[0], &colour[1]}, {&colour[2]}, {&colour[3]}, {}};
        const RenderResource *depths[4] = {&depth[0], &depth[1], nullptr, &depth[0]};
        c.begin_commands(key, GPU_ALL);
        c.set_viewports(1, &v);
        const NormalizedRect rect{v.x, v.y, v.width, v.height};
        c.set_scissor_rects(1, &rect);
        c.set_view_count(1);
        for (u32 slot = 0; slot < 8; ++slot)
            c.set_render_target(slot, slot < 2 ? colours[kind][slot] : nullptr, 0, 0);
        c.set_depth_stencil_target(depths[kind], 0, 0);
        c.set_max_resolve_count(-1);
        if (clear_flags)
            c.clear(clear_flags);
        c.end_commands();
        if (clear_flags & CLEAR_SURFACE)
            colour_clears += kind == 0 ? 2 : kind < 3 ? 1 : 0;
        if ((clear_flags & (CLEAR_DEPTH | CLEAR_STENCIL)) && depths[kind])
            ++depth_clears;
    }
    void draw(RenderContext &c, u64 key, u32 vertices)
    {
        EXPECT_TRUE(c.callback(key, draw_callback, &vertices, 4, 0));
        ++draw_count;
    }

    // One index space serves every kind of handle: targets 0 to 5, the rest from 10 on.
    // Shader 41: pass 1 draws with its own constants in the vertex stage; pass 2 has other stages and also reads a
    // texture in the pixel stage. Two declarations, two static vertex buffers, a transient one and an index buffer.
    void make_shader_and_geometry()
    {
        D3DResourceManager &manager = device->resource_manager();
        shader.add_programs(2);
        ShaderFixture::set_stage(shader.program(0), PROGRAM_VERTEX, "vs", false, {{"POSITION", 0}});
        ShaderFixture::set_stage(shader.program(0), PROGRAM_PIXEL, "ps");
        ShaderFixture::set_stage(shader.program(1), PROGRAM_VERTEX, "vs2", false, {{"POSITION", 0}});
        ShaderFixture::set_stage(shader.program(1), PROGRAM_PIXEL, "ps2");
        const u32 own = shader.add_binding(BINDING_CONSTANT_BUFFER, 0), texture_binding = shader.add_binding(3, 24);
        for (u32 pass = 0; pass < 2; ++pass)
            shader.program(pass).stages[PROGRAM_VERTEX].constant_buffers.push_back({own, 16, 0, 0});
        shader.program(1).stages[PROGRAM_PIXEL].resources.push_back({0, texture_binding, 0, 0});
        shader.write_buffer_reference(0, 0x04ffffff, 32);
        TextureHeader texture = texture_header(40, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 1);
        manager.create_resource(&texture, nullptr);
        shader.write_u32(24, texture.handle);
        shader.create(manager, 41);
        for (u32 i = 0; i < 2; ++i) {
            VertexDeclaration d{};
            d.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | (30 + i);
            d.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
            d.slots[1] = {VERTEX_SEMANTIC_TEXCOORD, 1, 0, 1, 0};
            d.channel_count = 1 + i;
            manager.create_resource(&d, nullptr);
            declarations[i] = d.handle;
        }
        for (u32 i = 0; i < 3; ++i) {
            VertexBufferDescription d =
                vertex_description(10 + i, i < 2 ? GEOMETRY_STATIC : GEOMETRY_TRANSIENT, 30, 12);
            vertex_bytes[i].assign(30 * 12, u8(i + 1));
            manager.create_buffer_resource(&d, vertex_bytes[i].data());
            vertex_buffers[i] = d.handle;
            if (i < 2)
                names[manager.vertex_buffer(d.handle)->buffer->resource()] = "vb" + std::to_string(i);
        }
        std::vector<u16> indices(40);
        for (u16 i = 0; i < 40; ++i)
            indices[i] = u16((43 - i) % 30);
        IndexBufferDescription d = index_description(20, GEOMETRY_STATIC, 40, 0);
        manager.create_buffer_resource(&d, indices.data());
        index_buffer = d.handle;
        names[manager.index_buffer(d.handle)->buffer->resource()] = "ib";
    }

    // A render job of shader 41 whose constants, geometry and counts follow `value`; the key's low bits name the pass.
    void job(RenderContext &c, u64 key, u32 value)
    {
        DrawRecord record{};
        record.primitive_type = value % 3 == 0 ? PRIMITIVE_LINE_LIST : PRIMITIVE_TRIANGLE_LIST;
        record.primitive_count = 1 + value % 10;
        record.vertex_count = 30;
        record.instance_count = 1 + value % 2;
        record.first_index = value % 4;
        std::vector<u32> handles{declarations[value % 2]};
        const u32 sets[4][2] = {{0, 9}, {0, 1}, {2, 9}, {2, 0}};
        for (u32 b : sets[(value / 2) % 4])
            if (b < 3)
                handles.push_back(vertex_buffers[b]);
        if (value % 5 < 3)
            handles.push_back(index_buffer);
        record.handle_count = u32(handles.size());
        record.handle_offset = DrawRecord::HEADER_SIZE;
        record.size = DrawRecord::HEADER_SIZE + 4 * record.handle_count;
        const u32 at = (record.size + 15) & ~15u;
        record.constants_offset = at;
        record.shader_handle = shader.shader_template.handle;
        record.shader_template = &shader.shader_template;
        shader.write_u32(32, value);
        RenderPacket *packet = allocate_render_packet(packets, PACKET_RENDER_JOB, at + shader.image.size());
        ASSERT_NE(packet, nullptr);
        std::memcpy(packet->payload(), &record, sizeof record);
        std::memcpy(packet->payload() + record.handle_offset, handles.data(), 4 * handles.size());
        std::memcpy(packet->payload() + at, shader.image.data(), shader.image.size());
        c.entries().push_back({key, packet, 0});
        ++draw_count;
    }

    // `entries` sort entries over three contexts: layers of a set-up, render jobs of either pass, at most one draw
    // by callback after them (a callback forgets what was bound, so what follows would draw with nothing) and
    // copies under one key shared across contexts.
    void make_frame(u32 entries, u32 seed)
    {
        std::mt19937 random(seed);
        const NormalizedViewport viewports[] = {
            {0, 0, 1, 1, 0, 1}, {0.25f, 0, 0.5f, 1, 0, 1}, {0.1f, 0.3f, 0.37f, 0.61f, 0.25f, 0.75f}};
        u32 made = 0;
        for (u64 layer = 1; made < entries; ++layer) {
            const u64 key = layer << 32;
            setup(context(0), key, random() % 4, viewports[random() % 3], random() % 8);
            ++made;
            for (u32 k = random() % 8; k > 0 && made < entries; --k, ++made)
                job(context(random() % 3), key | u64(random() % 4) << 4 | (1 + random() % 2), random());
            if (made < entries && random() % 4 != 0) {
                draw(context(random() % 3), key + 0x1000, u32(made));
                ++made;
            }
            for (u32 k = random() % 6; k > 0 && made < entries; --k, ++made) {
                const bool forward = random() % 2;
                context(random() % 3).copy_resource(forward ? &colour[1] : &colour[0], forward ? &colour[0] : &colour[1],
                                                    key + 0x2000, nullptr, nullptr, 0, 0, 0, 0);
                ++copies;
            }
        }
    }

    Jobs jobs;
    std::unique_ptr<D3DRenderDevice> device;
    CpuDevice *cpu = nullptr;
    CpuDeviceContext *immediate = nullptr;
    RenderResource colour[4] = {RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET),
                                RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET)};
    RenderResource depth[2] = {RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET)};
    TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 128, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    std::vector<std::unique_ptr<RenderContext>> contexts;
    TestAllocator shader_memory{"shader records"};
    ShaderFixture shader{shader_memory};
    u32 declarations[2] = {}, vertex_buffers[3] = {}, index_buffer = 0;
    std::map<const void *, std::string> names;
    std::vector<u8> vertex_bytes[3]; // the transient buffer's data must outlive the device's reads
    u32 colour_clears = 0, depth_clears = 0, draw_count = 0, copies = 0;
    std::atomic<u32> device_problems{0}; // calls the device refused or ignored, on any thread
};


u64 count_of(const std::vector<std::string> &actions, const char *name)
{
    u64 n = 0;
    for (const std::string &a : actions)
        n += a == name;
    return n;
}

TEST(D3DDispatch, immediate_and_deferred_paths_leave_the_same_work_on_the_immediate_context)
{
    for (i32 workers : {1, 2, 6}) {
        for (u32 entries : {1u, 10u, 100u, 10000u}) {
            SCOPED_TRACE("workers " + std::to_string(workers) + ", entries " + std::to_string(entries));
            DispatchBench b(workers);
            b.make_frame(entries, entries + u32(workers));
            const Work immediate = b.dispatch(false);
            const Work deferred = b.dispatch(true);
            EXPECT_EQ(immediate.executed_lists, 0u);
            EXPECT_EQ(deferred.executed_lists, JobManager::job_count(entries, PARALLEL_DISPATCH_SPLIT));
            EXPECT_EQ(b.device->idle_deferred_contexts(), deferred.executed_lists);
            EXPECT_EQ(count_of(immediate.actions, "ClearRenderTargetView"), b.colour_clears);
            EXPECT_EQ(count_of(immediate.actions, "ClearDepthStencilView"), b.depth_clears);
            EXPECT_EQ(count_of(immediate.actions, "CopySubresourceRegion"), b.copies);
            EXPECT_EQ(immediate.draws.size(), b.draw_count);
            EXPECT_TRUE(immediate.actions == deferred.actions) << "the paths cleared, copied or drew differently";
            ASSERT_EQ(immediate.draws.size(), deferred.draws.size());
            for (std::size_t i = 0; i < immediate.draws.size(); ++i)
                ASSERT_EQ(immediate.draws[i], deferred.draws[i]) << "draw " << i;
            EXPECT_EQ(immediate.draws_with_targets, b.draw_count) << "every draw follows its layer's set-up";
            EXPECT_EQ(b.device_problems, 0u);
        }
    }
}

TEST(D3DDispatch, preambles_are_the_last_command_stream_up_to_each_jobs_first_entry)
{
    struct Case {
        const char *name;
        const char *streams; // 's' marks a command-stream entry, '.' a single command
        u32 jobs, per;
        std::vector<i32> expected; // entry index of each job's preamble, -1 for none
    };
    const Case cases[] = {
        {"no streams: every preamble empty", "..........", 3, 4, {-1, -1, -1}},
        {"a stream at entry 0 reaches every later job", "s.........", 3, 4, {-1, 0, 0}},
        {"a job's own first entry is its preamble", "s...s.....", 3, 4, {-1, 4, 4}},
        {"the last stream of the window wins", "s.s.....ss", 3, 4, {-1, 2, 8}},
        {"a window without a stream keeps the one before", "..s.......s", 3, 4, {-1, 2, 2}},
        {"a stream past the last job's first entry is nobody's preamble", "....s.s", 2, 4, {-1, 4}},
        {"one job", "s", 1, 10, {-1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RenderContextEntry> entries;
        for (const char *p = c.streams; *p; ++p)
            entries.push_back({u64(entries.size()), nullptr, *p == 's' ? u32(ENTRY_COMMAND_STREAM) : 0x21u});
        std::vector<RenderContextEntry> preambles(c.jobs, RenderContextEntry{99, nullptr, 99});
        find_dispatch_preambles(entries.data(), u32(entries.size()), c.jobs, c.per, preambles.data());
        for (u32 i = 0; i < c.jobs; ++i) {
            if (c.expected[i] < 0) {
                EXPECT_EQ(preambles[i].sort_key, 0u) << i;
                EXPECT_EQ(preambles[i].flags, 0u) << i;
            } else {
                EXPECT_EQ(preambles[i].sort_key, u64(c.expected[i])) << i;
            }
        }
    }
}

TEST(D3DDispatch, a_preamble_binds_but_neither_clears_nor_copies)
{
    DispatchBench b(-1);
    RenderContext &c = b.context(0);
    b.setup(c, 1, 0, {0, 0, 1, 1, 0, 1}, CLEAR_SURFACE | CLEAR_DEPTH);
    c.copy_resource(&b.colour[1], &b.colour[0], 2, nullptr, nullptr, 0, 0, 0, 0);
    const RenderContextEntry stream = c.entries()[0];
    D3DContextExecutor &e = *b.device->immediate_executor();
    b.immediate->clear_logs();
    e.execute_bindings(stream);
    e.execute_bindings(c.entries()[1]);
    e.output_merger().apply(false, nullptr);
    const CpuCallLog &calls = b.immediate->call_log();
    EXPECT_EQ(calls.count(CpuContextCall::ClearRenderTargetView), 0u);
    EXPECT_EQ(calls.count(CpuContextCall::ClearDepthStencilView), 0u);
    EXPECT_EQ(calls.count(CpuContextCall::CopyResource), 0u);
    EXPECT_EQ(calls.count(CpuContextCall::OMSetRenderTargets), 1u);
    EXPECT_EQ(e.output_merger().bound_view_count(), 2u);
    EXPECT_NE(e.output_merger().bound_depth_view(), nullptr);
    EXPECT_EQ(e.pixel_viewport(0).Width, 64.0f);
}

TEST(D3DDispatch, equal_keys_keep_the_order_in_which_contexts_were_handed_over)
{
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "immediate");
        DispatchBench b(2);
        // 40 draws under one key, alternating over four contexts, and one earlier key recorded last.
        for (u32 i = 0; i < 40; ++i)
            b.draw(b.context(i % 4), 7, 100 + i);
        b.draw(b.context(3), 6, 1);
        const Work work = b.dispatch(deferred);
        std::vector<u32> order;
        for (std::size_t i = 0; i < b.immediate->draw_log().size(); ++i)
            order.push_back(b.immediate->draw_log()[i].counts.vertex_or_index_count);
        std::vector<u32> expected{1};
        for (u32 context = 0; context < 4; ++context)
            for (u32 i = context; i < 40; i += 4)
                expected.push_back(100 + i);
        EXPECT_EQ(order, expected);
        EXPECT_EQ(work.executed_lists, deferred ? JobManager::job_count(41, PARALLEL_DISPATCH_SPLIT) : 0u);
    }
}

TEST(D3DDispatch, an_immediate_dispatch_after_a_deferred_one_binds_all_it_needs)
{
    DispatchBench b(1);
    const NormalizedViewport whole{0, 0, 1, 1, 0, 1};
    // The frame ends with a set-up whose targets are then bound as a render job would bind them: the immediate
    // executor trusts them when the dispatch ends.
    b.setup(b.context(0), 1, 1, whole, 0);
    b.draw(b.context(0), 2, 3);
    b.setup(b.context(0), 3, 1, whole, 0);
    const Work first = b.dispatch(false);
    ASSERT_EQ(first.draws.size(), 1u);
    EXPECT_NE(first.draws[0].find(" rt0="), std::string::npos);
    b.device->immediate_executor()->output_merger().apply(false, nullptr);
    ASSERT_FALSE(b.device->immediate_executor()->output_merger().targets_dirty());

    b.dispatch(true);
    const Work again = b.dispatch(false);
    ASSERT_EQ(again.draws.size(), 1u);
    EXPECT_EQ(again.draws[0], first.draws[0]);
}

TEST(D3DDispatch, deferred_contexts_are_kept_and_reused_and_nothing_runs_for_no_entries)
{
    DispatchBench b(2);
    const Work none = b.dispatch(true);
    EXPECT_TRUE(none.actions.empty());
    EXPECT_EQ(b.immediate->call_log().size(), 0u) << "an empty dispatch makes no call";
    EXPECT_EQ(b.cpu->counters(CpuObjectKind::deferred_context).created, 0u);
    EXPECT_TRUE(b.device->sorted_entries().empty());

    b.make_frame(100, 5);
    b.dispatch(true);
    EXPECT_EQ(b.cpu->counters(CpuObjectKind::deferred_context).created, 10u);
    EXPECT_EQ(b.device->idle_deferred_contexts(), 10u);
    b.dispatch(true);
    EXPECT_EQ(b.cpu->counters(CpuObjectKind::deferred_context).created, 10u) << "the pool served the second frame";
    EXPECT_EQ(b.cpu->counters(CpuObjectKind::command_list).live, 0u) << "every list went with its executor";
}

TEST(D3DDispatch, refused_deferred_work_runs_on_the_immediate_context_in_its_place)
{
    struct Case {
        const char *name;
        i32 workers;
        CpuObjectKind refused;
        u32 nth;
        const char *warning;
    };
    const Case cases[] = {
        {"the third deferred context", 2, CpuObjectKind::deferred_context, 3, "No deferred context could be made"},
        {"the fourth command list", 2, CpuObjectKind::command_list, 4, "gave no command list"},
        {"no job manager: the renderer thread records", -1, CpuObjectKind::count, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DispatchBench b(c.workers);
        b.make_frame(100, 11);
        const Work immediate = b.dispatch(false);
        if (c.nth)
            b.cpu->fail_creation(c.refused, c.nth);
        const Work deferred = b.dispatch(true);
        EXPECT_TRUE(immediate.actions == deferred.actions);
        EXPECT_TRUE(immediate.draws == deferred.draws);
        u32 warnings = 0;
        for (const LoggedMessage &m : b.log())
            warnings += c.warning && m.text.find(c.warning) != std::string::npos;
        EXPECT_EQ(warnings, c.warning ? 1u : 0u);
        EXPECT_EQ(b.device->idle_deferred_contexts(), c.refused == CpuObjectKind::deferred_context ? 2u : 10u)
            << "contexts taken are back in the pool";
    }
}

TEST(D3DDispatch, input_layouts_made_on_workers_reach_the_declarations_once_the_lists_are_executed)
{
    DispatchBench b(6);
    b.make_frame(2000, 3);
    D3DResourceManager &manager = b.device->resource_manager();
    const CpuKindCounters &layouts = b.cpu->counters(CpuObjectKind::input_layout);
    b.dispatch(true);
    ASSERT_GT(b.device->idle_deferred_contexts(), 6u) << "several executors made their own layouts";
    for (u32 declaration : b.declarations)
        EXPECT_EQ(manager.declaration(declaration)->pairs.size(), 2u) << "one layout per vertex stage";
    EXPECT_EQ(layouts.live, manager.input_layout_count()) << "duplicates made on workers were given back";
    const u64 created = layouts.created;

    const Work immediate = b.dispatch(false);
    EXPECT_EQ(immediate.draws.size(), b.draw_count);
    EXPECT_EQ(layouts.created, created) << "the immediate path found every layout in its declaration";
    EXPECT_EQ(b.device->immediate_executor()->pending_input_layouts(), 0u);
}

} // namespace d3d_dispatch_test
} // namespace ironfern::test
