// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - a_refused_buffer_leaves_the_ring_empty_and_the_next_append_tries_again: refuses the buffer through the stand-in's
//   failure injection.
#include "buffer_bench.h"
#include "on_each_device.h"

#include "platform/d3d11/cpu_device_context.h"

namespace ironfern {
namespace {

using test::ramp;

// Checks where a transient ring puts its data, when it grows and what it declines. The tests wrap
// byte vectors in records, append them to a ring of the bench's executor and compare the returned
// element index, the position, the capacity and the bytes in the buffer. A record only points at
// its vector, which must therefore live until the append. For vertex records the format is the
// element size in bytes. The position carries over between appends until a rewind or a growth, so
// their order matters.
BufferRecord transient(const std::vector<u8> &data, u32 format, u32 count)
{
    BufferRecord r;
    r.transient = 1;
    r.live = 1;
    r.transient_data = data.data();
    r.format = format;
    r.count = count;
    return r;
}

// The map types and calls are read from the stand-in's call log (logged() is false on the Vulkan device).
struct RingBench {
    // Drops whatever setting up the bench logged, so that the counts start with the test's own
    // calls.
    RingBench()
    {
        if (logged())
            cpu_context_of(b.device.immediate_context())->clear_logs();
    }
    bool logged() { return cpu_context_of(b.device.immediate_context()) != nullptr; }
    // Dereferences the context without a check, so call it, and map_types(), only where logged()
    // is true.
    const CpuCallLog &log() { return cpu_context_of(b.device.immediate_context())->call_log(); }
    std::vector<u32> map_types()
    {
        std::vector<u32> types;
        for (std::size_t i = 0; i < log().map_count(); ++i)
            types.push_back(log().map_type(i));
        return types;
    }
    std::vector<u8> ring_bytes(TransientRing &ring) { return b.read_resource(ring.buffer(), 0); }
    // The order of these members matters: the fixture is built on the bench, and the executor
    // refers into the fixture.
    test::BufferBench b;
    test::ExecutorFixture fixture{b};
    D3DContextExecutor &executor = fixture.executor;
};

constexpr u32 DISCARD = D3D11_MAP_WRITE_DISCARD, KEEP = D3D11_MAP_WRITE_NO_OVERWRITE;

class TransientRingOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(TransientRingOnEachDevice);

TEST_P(TransientRingOnEachDevice, appends_align_to_their_element_and_answer_their_first_element)
{
    RingBench r;
    TransientRing &vertices = r.executor.vertex_ring();
    std::vector<u8> wide = ramp(32, 0), five = ramp(5, 50), pairs = ramp(6, 100);
    // This append makes the ring 32 bytes long. The later ones fit in that, which is why the
    // buffer read back is still 32 bytes.
    EXPECT_EQ(vertices.append(transient(wide, 1, 32)), 0u);
    r.executor.rewind_transient_rings();
    EXPECT_EQ(vertices.append(transient(five, 5, 1)), 0u);
    EXPECT_EQ(vertices.position(), 5u);
    // Three 2-byte elements at position 5 start at byte 6.
    EXPECT_EQ(vertices.append(transient(pairs, 2, 3)), 3u);
    EXPECT_EQ(vertices.position(), 12u);
    std::vector<u8> bytes = r.ring_bytes(vertices);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + 5), five);
    EXPECT_EQ(std::vector<u8>(bytes.begin() + 6, bytes.begin() + 12), pairs);

    // Index elements come from the format word: 2 bytes for R16_UINT, 4 otherwise.
    TransientRing &indices = r.executor.index_ring();
    std::vector<u8> both = ramp(16, 1);
    // Eight 2-byte indices need 16 bytes, the exact size of a first buffer.
    EXPECT_EQ(indices.append(transient(both, DXGI_FORMAT_R16_UINT, 8)), 0u);
    EXPECT_EQ(indices.capacity(), 16u);
    r.executor.rewind_transient_rings();
    indices.append(transient(both, DXGI_FORMAT_R16_UINT, 1));
    // The single 16-bit index leaves the position at 2. A 4-byte element then starts at byte 4,
    // which is element 1.
    EXPECT_EQ(indices.append(transient(both, DXGI_FORMAT_R32_UINT, 1)), 1u);
    D3D11_BUFFER_DESC desc = test::buffer_desc(indices.buffer());
    EXPECT_EQ(desc.BindFlags, u32(D3D11_BIND_INDEX_BUFFER));
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DYNAMIC);
    EXPECT_EQ(test::buffer_desc(vertices.buffer()).BindFlags, u32(D3D11_BIND_VERTEX_BUFFER));
}

TEST_P(TransientRingOnEachDevice, growth_at_least_doubles_and_maps_discard_only_after_a_rewind_or_a_growth)
{
    RingBench r;
    TransientRing &ring = r.executor.vertex_ring();
    std::vector<u8> a = ramp(16, 1), b = ramp(8, 40), c = ramp(24, 80), d = ramp(200, 0);
    // One append and the state expected after it. Elements are 8 bytes, so answer * 8 is the byte
    // where the data starts.
    struct Step {
        const std::vector<u8> *data;
        bool rewind_first;
        u32 answer, capacity, position, map_type;
    };
    // A growth takes the larger of twice the capacity and the old position plus the new data. The
    // second row needs 16 + 8 = 24 and gets 2 * 16 = 32; the last needs 32 + 200 = 232, more than
    // 2 * 32. Both then write from byte 0, so the last position is 200 and not 232. The sixth row
    // starts at 8 and ends exactly at 32, which still fits.
    const Step steps[] = {
        {&a, false, 0, 16, 16, DISCARD},   // the first append sizes the ring exactly
        {&b, false, 0, 32, 8, DISCARD},    // does not fit: twice the capacity, written from the start
        {&b, false, 1, 32, 16, KEEP},      // fits: after what the earlier draws read
        {&a, false, 2, 32, 32, KEEP},      // fills it to the end
        {&b, true, 0, 32, 8, DISCARD},     // after a rewind
        {&c, false, 1, 32, 32, KEEP},      //
        {&d, false, 0, 232, 200, DISCARD}, // more than twice: exactly what is needed
    };
    std::vector<u32> expected_types;
    for (const Step &s : steps) {
        if (s.rewind_first)
            r.executor.rewind_transient_rings();
        // One type is pushed per step, so the size of expected_types labels a failure with the
        // step's index.
        EXPECT_EQ(ring.append(transient(*s.data, 8, u32(s.data->size() / 8))), s.answer) << expected_types.size();
        EXPECT_EQ(ring.capacity(), s.capacity) << expected_types.size();
        EXPECT_EQ(ring.position(), s.position) << expected_types.size();
        expected_types.push_back(s.map_type);
        std::vector<u8> bytes = r.ring_bytes(ring);
        EXPECT_EQ(std::vector<u8>(bytes.begin() + s.answer * 8, bytes.begin() + s.position), *s.data);
    }
    if (r.logged()) {
        // Exactly one map and one unmap per step, in the order of the table.
        EXPECT_EQ(r.map_types(), expected_types);
        EXPECT_EQ(r.log().count(CpuContextCall::Unmap), std::size(steps));
    }
    // The 16-byte buffer replaced in the second step went with the rewind in the fifth. The
    // 32-byte one replaced in the last step is still there beside its successor.
    EXPECT_EQ(r.b.live_buffers(), 2u) << "the buffer the last growth replaced waits for the rewind";
    r.executor.rewind_transient_rings();
    EXPECT_EQ(r.b.live_buffers(), 1u);
}

TEST_P(TransientRingOnEachDevice, records_without_data_or_elements_copy_nothing)
{
    RingBench r;
    std::vector<u8> data = ramp(8, 1);
    BufferRecord no_data = transient(data, 4, 2), no_elements = transient(data, 4, 0),
                 no_stride = transient(data, 0, 2);
    no_data.transient_data = nullptr;
    BufferRecord made_on_device = transient(data, 4, 2);
    made_on_device.transient = 0;
    // Each record breaks a single condition and is otherwise valid. Since 0 is also the answer of
    // a good first append, the missing buffer and the absent map calls are what prove that nothing
    // was copied.
    for (const BufferRecord *record : {&no_data, &no_elements, &no_stride, &made_on_device})
        EXPECT_EQ(r.executor.vertex_ring().append(*record), 0u);
    EXPECT_EQ(r.executor.vertex_ring().buffer(), nullptr);
    if (r.logged())
        EXPECT_EQ(r.log().count(CpuContextCall::Map), 0u);
}

TEST(TransientRing, a_refused_buffer_leaves_the_ring_empty_and_the_next_append_tries_again)
{
    RingBench r;
    std::vector<u8> data = ramp(16, 1);
    // The refusal covers one creation, so the first append below fails and the second gets its
    // buffer.
    r.b.cpu->fail_creation(CpuObjectKind::buffer, 1);
    EXPECT_EQ(r.executor.vertex_ring().append(transient(data, 4, 4)), 0u);
    // The answer 0 looks the same for failure and success; the capacity tells them apart.
    EXPECT_EQ(r.executor.vertex_ring().capacity(), 0u);
    EXPECT_EQ(r.executor.vertex_ring().append(transient(data, 4, 4)), 0u);
    EXPECT_EQ(r.ring_bytes(r.executor.vertex_ring()), data);
}

} // namespace
} // namespace ironfern
