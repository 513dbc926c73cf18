// Render jobs of one shader pass recorded at once by workers, each on its own deferred executor, as a parallel
// dispatch runs them: constant uploads into the pass's buffers, transient vertex data, a texture read, input layouts
// made for one declaration. Run under ThreadSanitizer too (build/tsan).
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - workers_record_jobs_of_one_pass_on_their_own_deferred_executors: reads the draw log.
#include "buffer_bench.h"
#include "shader_fixture.h"

#include "platform/d3d11/cpu_device_context.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/draw_record.h"
#include "render/vertex_channel.h"

#include <latch>
#include <memory>
#include <thread>

namespace ironfern {
namespace {

// The setup builds one pass, one packet and one set of resources on the main thread. Workers then
// record that packet into their own deferred contexts, and the main thread joins them, replays the
// command lists and reads the draw log.
TEST(RenderJobThreads, workers_record_jobs_of_one_pass_on_their_own_deferred_executors)
{
    // Six workers with 40 entries each give the 240 draws the replay must show.
    constexpr u32 WORKERS = 6, JOBS = 40;
    test::SharedBufferBench b;
    test::TestAllocator records{"shader records"};
    test::ShaderFixture f(records);
    f.add_programs(1);
    test::ShaderFixture::set_stage(f.program(0), PROGRAM_VERTEX, "vs", false, {{"POSITION", 0}});
    test::ShaderFixture::set_stage(f.program(0), PROGRAM_PIXEL, "ps");
    // The second argument is a place in the constants image: the texture binding looks at 24,
    // which is where the texture's handle is written below.
    const u32 own = f.add_binding(BINDING_CONSTANT_BUFFER, 0), texture_binding = f.add_binding(3, 24);
    f.program(0).stages[PROGRAM_VERTEX].constant_buffers.push_back({own, 16, 0, 0});
    f.program(0).stages[PROGRAM_PIXEL].resources.push_back({0, texture_binding, 0, 0});
    f.write_buffer_reference(0, 0x04ffffff, 32);
    f.create(*b.manager, 1);
    TextureHeader texture = test::texture_header(2, PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 4, 1, 1);
    b.manager->create_resource(&texture, nullptr);
    f.write_u32(24, texture.handle);
    VertexDeclaration declaration{};
    declaration.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 3;
    declaration.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
    declaration.channel_count = 1;
    b.manager->create_resource(&declaration, nullptr);
    // Three vertices at a stride of 12 bytes make 36, matching the count and stride in the
    // description below.
    std::vector<u8> vertex_data(36, 7);
    VertexBufferDescription vertices = test::vertex_description(4, GEOMETRY_TRANSIENT, 3, 12);
    b.manager->create_buffer_resource(&vertices, vertex_data.data());

    // One packet that every entry of every worker names.
    DrawRecord job{};
    job.primitive_count = 1;
    job.vertex_count = 3;
    job.instance_count = 1;
    job.handle_count = 2;
    job.handle_offset = DrawRecord::HEADER_SIZE;
    // The 8 bytes past the header are the two u32 handles, vertex buffer first and declaration
    // second.
    job.size = DrawRecord::HEADER_SIZE + 8;
    // The constants image starts at payload byte 96, so header and handles must end by then, or
    // copying the image in would overwrite the handles.
    job.constants_offset = 96;
    job.shader_handle = f.shader_template.handle;
    job.shader_template = &f.shader_template;
    // u64 elements give the packet 8-byte alignment; dividing by 8 and adding 1 keeps a size that
    // is no multiple of 8 from being cut short, as 100 bytes take 13 elements.
    std::vector<u64> packet_memory((sizeof(RenderPacket) + 96 + f.image.size()) / 8 + 1);
    auto *packet = reinterpret_cast<RenderPacket *>(packet_memory.data());
    *packet = {nullptr, 17, u32(sizeof(RenderPacket) + 96 + f.image.size()), sizeof(RenderPacket), 0};
    std::memcpy(packet->payload(), &job, sizeof job);
    const u32 handles[2] = {vertices.handle, declaration.handle};
    std::memcpy(packet->payload() + job.handle_offset, handles, sizeof handles);
    // The image is copied, not referenced, so every write to it, the texture handle included, has
    // to come before this line.
    std::memcpy(packet->payload() + 96, f.image.data(), f.image.size());
    std::vector<RenderContextEntry> entries(JOBS, RenderContextEntry{1, packet, 0});

    std::vector<std::unique_ptr<D3DContextExecutor>> executors;
    ID3D11DeviceContext *deferred[WORKERS] = {};
    for (u32 w = 0; w < WORKERS; ++w) {
        ASSERT_EQ(b.device.device()->CreateDeferredContext(0, &deferred[w]), S_OK);
        // Device, manager and b.shared are common to all executors; the context set on the next
        // line is each one's own.
        executors.push_back(std::make_unique<D3DContextExecutor>(b.device, *b.manager, b.shared));
        executors.back()->set_context(deferred[w]);
    }
    std::latch start(WORKERS);
    std::vector<std::thread> workers;
    for (u32 w = 0; w < WORKERS; ++w)
        workers.emplace_back([&, w] {
            // No worker records until all six have arrived, which makes their calls into the
            // shared manager overlap.
            start.arrive_and_wait();
            executors[w]->execute(JOBS, entries.data());
            executors[w]->finish_command_list();
        });
    for (std::thread &t : workers)
        t.join();

    ID3D11DeviceContext *immediate = b.device.immediate_context();
    // Clearing the log first means it holds the replayed draws alone, so its size can be compared
    // exactly.
    cpu_context_of(immediate)->clear_logs();
    for (u32 w = 0; w < WORKERS; ++w) {
        EXPECT_EQ(cpu_context_of(deferred[w])->concurrent_calls(), 0u) << w;
        ASSERT_NE(executors[w]->command_list(), nullptr) << w;
        immediate->ExecuteCommandList(executors[w]->command_list(), 0);
        // Merging happens here, one executor after another with the workers already joined. The
        // layout counts below are checked only after all six merges.
        executors[w]->merge_input_layouts();
    }
    const CpuDrawLog &draws = cpu_context_of(immediate)->draw_log();
    ASSERT_EQ(draws.size(), WORKERS * JOBS);
    for (u32 i = 0; i < draws.size(); ++i) {
        ASSERT_EQ(draws[i].input_elements.count, 1u) << i;
        ASSERT_EQ(draws[i].shader_resources.count, 1u) << i;
        ASSERT_EQ(draws[i].vertex_buffers.count, 1u) << i;
    }
    EXPECT_EQ(b.manager->declaration(declaration.handle)->pairs.size(), 1u) << "one layout per declaration and stage";
    EXPECT_EQ(b.manager->input_layout_count(), 1u);
    EXPECT_EQ(b.cpu->counters(CpuObjectKind::input_layout).live, 1u);
    // The executors were given these contexts, so they are destroyed before the contexts are
    // released.
    executors.clear();
    for (ID3D11DeviceContext *context : deferred)
        context->Release();
    b.manager->release_resource(&f.shader_template);
}

} // namespace
} // namespace ironfern
