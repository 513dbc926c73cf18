#include "buffer_bench.h"
#include "on_each_device.h"

#include "platform/d3d11/cpu_device_context.h"

#include <latch>
#include <thread>

namespace ironfern {
namespace {

// Workers recording on deferred contexts update shared vertex, index and typed buffers (growing them as they go)
// and their own constant buffers at once, as a parallel dispatch interprets update packets.
class BufferUpdateThreads : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(BufferUpdateThreads);

TEST_P(BufferUpdateThreads, workers_on_deferred_executors_never_share_the_immediate_context)
{
    constexpr u32 WORKERS = 8, BLOCKS = 24, BLOCK = 16;
    test::SharedBufferBench b;
    VertexBufferDescription vertices = test::vertex_description(0, GEOMETRY_UPDATABLE, 1, BLOCK);
    IndexBufferDescription indices = test::index_description(1, GEOMETRY_UPDATABLE, 1, 1);
    RawBufferDescription typed = test::raw_description(2, BLOCK, 6, 0); // R32G32B32A32UINT
    b.manager->create_buffer_resource(&vertices, nullptr);
    b.manager->create_buffer_resource(&indices, nullptr);
    b.manager->create_buffer_resource(&typed, nullptr);
    test::ConstantBufferPacket constants[WORKERS];
    ID3D11DeviceContext *deferred[WORKERS] = {};
    for (u32 w = 0; w < WORKERS; ++w) {
        constants[w] = test::constant_description(3 + w, BLOCK);
        b.manager->create_resource(&constants[w], nullptr);
        ASSERT_EQ(b.device.device()->CreateDeferredContext(0, &deferred[w]), S_OK);
    }

    std::latch start(WORKERS);
    std::vector<std::thread> workers;
    ID3D11CommandList *lists[WORKERS] = {};
    for (u32 w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            test::ExecutorFixture fixture(b, deferred[w]);
            start.arrive_and_wait();
            for (u32 k = 0; k < BLOCKS; ++k) {
                u32 block = k * WORKERS + w;
                std::vector<u8> bytes(BLOCK, u8(block + 1));
                for (const void *d : {(const void *)&vertices, (const void *)&indices, (const void *)&typed})
                    b.manager->update_resource(fixture.executor, d, block * BLOCK, BLOCK, bytes.data());
                b.manager->update_resource(fixture.executor, &constants[w], 0, BLOCK, bytes.data());
            }
            deferred[w]->FinishCommandList(0, &lists[w]);
        });
    }
    for (std::thread &t : workers)
        t.join();

    // The stand-in counts calls that found another thread inside a context; on the Vulkan device such a call is a
    // race, which ThreadSanitizer reports.
    if (CpuDeviceContext *immediate = cpu_context_of(b.device.immediate_context()))
        EXPECT_EQ(immediate->concurrent_calls(), 0u);
    std::vector<u8> expected(WORKERS * BLOCKS * BLOCK);
    for (u32 i = 0; i < expected.size(); ++i)
        expected[i] = u8(i / BLOCK + 1);
    EXPECT_EQ(b.bytes(b.manager->vertex_buffer(vertices.handle)->buffer), expected);
    EXPECT_EQ(b.bytes(b.manager->index_buffer(indices.handle)->buffer), expected);
    EXPECT_EQ(b.bytes(b.manager->raw_buffer(typed.handle)->buffer), expected);
    for (u32 w = 0; w < WORKERS; ++w) {
        if (CpuDeviceContext *context = cpu_context_of(deferred[w]))
            EXPECT_EQ(context->concurrent_calls(), 0u) << w;
        ASSERT_NE(lists[w], nullptr) << w;
        b.device.immediate_context()->ExecuteCommandList(lists[w], 0);
        lists[w]->Release();
        deferred[w]->Release();
        // The last upload of each worker's own buffer is what the GPU holds once its list has run.
        u32 last = (BLOCKS - 1) * WORKERS + w;
        EXPECT_EQ(b.bytes(b.manager->constant_buffer(constants[w].handle)->gpu0), std::vector<u8>(BLOCK, u8(last + 1)));
    }
}

} // namespace
} // namespace ironfern
