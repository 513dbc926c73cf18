/*
 * Drives the buffer side of the resource manager and compares the record behind a handle, the
 * D3D11 buffer it holds and the bytes read back from that buffer. Descriptions go in directly
 * through create, update and release calls, or recorded in a resource context that the manager
 * then executes. Growing a buffer makes a new one and leaves the old one with the geometry creator
 * until release_retired is called, so the live and retired counts depend on the order of those
 * calls.
 */
#include "buffer_bench.h"
#include "on_each_device.h"

#include "foundation/tagged_heap.h"

namespace ironfern {
namespace {

using test::index_description;
using test::ramp;
using test::raw_description;
using test::vertex_description;

class D3DGeometryCreatorTest : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DGeometryCreatorTest);

// All cases share one bench and release nothing, so their buffers pile up and the live count after
// the loop equals the number of cases.
TEST_P(D3DGeometryCreatorTest, creation_takes_size_usage_bind_flags_and_format_from_the_description)
{
    // stride_or_wide is the stride in bytes for vertices; for indices, nonzero selects 4-byte
    // indices instead of 2-byte ones. extra_bind reaches only the vertex descriptions. width,
    // usage, bind and format are the expected results.
    struct Case {
        const char *what;
        bool index;
        u32 mode, count, stride_or_wide, extra_bind;
        u32 width;
        D3D11_USAGE usage;
        u32 bind, format;
    };
    // Expected widths are count times element size: 6 x 2 = 12, 3 x 4 = 12, 4 x 8 = 32 and 2 x 12
    // = 24 bytes. The expected format is a DXGI format for indices but the stride itself for
    // vertices, because the record keeps both in one field.
    const Case cases[] = {
        {"static 2-byte indices", true, GEOMETRY_STATIC, 6, 0, 0, 12, D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER,
         DXGI_FORMAT_R16_UINT},
        {"updatable 4-byte indices", true, GEOMETRY_UPDATABLE, 3, 1, 0, 12, D3D11_USAGE_DEFAULT,
         D3D11_BIND_INDEX_BUFFER, DXGI_FORMAT_R32_UINT},
        {"vertices with stream output", false, GEOMETRY_UPDATABLE, 4, 8, D3D11_BIND_STREAM_OUTPUT, 32,
         D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_STREAM_OUTPUT, 8},
        {"static vertices", false, GEOMETRY_STATIC, 2, 12, 0, 24, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 12},
    };
    test::BufferBench b;
    std::vector<u8> data = test::ramp(64, 1);
    u32 index = 0;
    for (const Case &c : cases) {
        BufferRecord *record;
        if (c.index) {
            IndexBufferDescription d = index_description(index, c.mode, c.count, c.stride_or_wide);
            b.manager->create_buffer_resource(&d, data.data());
            record = b.manager->index_buffer(d.handle);
        } else {
            VertexBufferDescription d = vertex_description(index, c.mode, c.count, c.stride_or_wide, c.extra_bind);
            b.manager->create_buffer_resource(&d, data.data());
            record = b.manager->vertex_buffer(d.handle);
        }
        ++index;
        ASSERT_TRUE(record && record->buffer && record->buffer->resource()) << c.what;
        D3D11_BUFFER_DESC desc = test::buffer_desc(record->buffer->resource());
        EXPECT_EQ(desc.ByteWidth, c.width) << c.what;
        EXPECT_EQ(desc.Usage, c.usage) << c.what;
        EXPECT_EQ(desc.BindFlags, c.bind) << c.what;
        EXPECT_EQ(desc.CPUAccessFlags, 0u) << c.what;
        EXPECT_EQ(record->buffer->kind(), ResourceObjectKind::buffer) << c.what;
        EXPECT_EQ(record->format, c.format) << c.what;
        EXPECT_EQ(record->count, c.count) << c.what;
        EXPECT_EQ(record->live, 1) << c.what;
        EXPECT_EQ(b.bytes(record->buffer), std::vector<u8>(data.begin(), data.begin() + c.width)) << c.what;
    }
    EXPECT_EQ(b.live_buffers(), 4u);

    // No vertices: a holder without a buffer; a later growing update makes one.
    VertexBufferDescription empty = vertex_description(10, GEOMETRY_UPDATABLE, 0, 16);
    b.manager->create_buffer_resource(&empty, nullptr);
    BufferRecord &e = *b.manager->vertex_buffer(empty.handle);
    ASSERT_NE(e.buffer, nullptr);
    EXPECT_EQ(e.buffer->resource(), nullptr);
    EXPECT_EQ(e.count, 0u);
    test::ExecutorFixture executor(b);
    // The count comes from the bytes written, not from the description, which still says zero: 32
    // bytes at a stride of 16 give 2 vertices. The reference e stays usable because the update
    // changes the record in place.
    b.manager->update_resource(executor.executor, &empty, 0, 32, data.data());
    ASSERT_NE(e.buffer->resource(), nullptr);
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(b.bytes(e.buffer), std::vector<u8>(data.begin(), data.begin() + 32));
}

// A transient record keeps the caller's pointer instead of a copy, which is why addresses are
// compared here, not bytes. The caller's vectors therefore have to outlive the record's use of
// them.
TEST_P(D3DGeometryCreatorTest, transient_buffers_make_no_object_and_take_new_data_pointers_on_update)
{
    test::BufferBench b;
    test::ExecutorFixture executor(b);
    std::vector<u8> first = ramp(32, 0), second = ramp(72, 100);
    VertexBufferDescription d = vertex_description(0, GEOMETRY_TRANSIENT, 4, 8);
    b.manager->create_buffer_resource(&d, first.data());
    BufferRecord &r = *b.manager->vertex_buffer(d.handle);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.transient_data, first.data());
    EXPECT_EQ(r.transient, 1);
    EXPECT_EQ(r.live, 1);
    EXPECT_EQ(r.format, 8u);
    EXPECT_EQ(b.live_buffers(), 0u);

    // Names the same slot 0 with another stride and count, so the update has to replace the
    // record's format and count as well as its pointer.
    VertexBufferDescription wider = vertex_description(0, GEOMETRY_TRANSIENT, 6, 12);
    b.manager->update_resource(executor.executor, &wider, 0, 72, second.data());
    EXPECT_EQ(r.transient_data, second.data());
    EXPECT_EQ(r.format, 12u);
    EXPECT_EQ(r.count, 6u);
    // A packet holding two vertices: draws must not read past them.
    b.manager->update_resource(executor.executor, &wider, 0, 24, second.data());
    // 24 bytes at a stride of 12 hold 2 vertices, so the 6 in the description gives way to the
    // size of the update.
    EXPECT_EQ(r.count, 2u);

    IndexBufferDescription indices = index_description(1, GEOMETRY_TRANSIENT, 3, 1);
    b.manager->create_buffer_resource(&indices, first.data());
    EXPECT_EQ(b.manager->index_buffer(indices.handle)->format, u32(DXGI_FORMAT_R32_UINT));

    u64 allocator_blocks = b.manager->geometry_creator().allocator().live_blocks();
    b.manager->release_resource(&d);
    b.manager->release_resource(&indices);
    EXPECT_EQ(b.manager->geometry_creator().allocator().live_blocks(), allocator_blocks);
    EXPECT_EQ(b.live_buffers(), 0u);
}

// Runs every range against a vertex and an index buffer, each time on a fresh bench, so that one
// case's growth can't change the next case's capacity or counts.
TEST_P(D3DGeometryCreatorTest, updates_write_their_range_and_growth_keeps_what_lay_before_the_offset)
{
    struct Case {
        u32 offset, size, expected_bytes;
    };
    // The final size is the larger of the old 64 bytes and offset + size: 16 + 32 = 48 fits and
    // leaves 64, while 40 + 40 grows the buffer to 80. The last case starts exactly at the old
    // end, so all 64 old bytes survive.
    const Case cases[] = {{16, 32, 64}, {0, 96, 96}, {40, 40, 80}, {64, 8, 72}};
    std::vector<u8> old = ramp(64, 0), fresh = ramp(96, 128);
    for (bool index : {false, true}) {
        for (const Case &c : cases) {
            test::BufferBench b;
            test::ExecutorFixture executor(b);
            // 16 vertices of 4 bytes and 32 indices of 2 bytes both make 64, so the same ranges
            // and expected bytes serve both kinds.
            VertexBufferDescription v = vertex_description(0, GEOMETRY_UPDATABLE, 16, 4);
            IndexBufferDescription i = index_description(0, GEOMETRY_UPDATABLE, 32, 0);
            const void *d = index ? static_cast<const void *>(&i) : &v;
            b.manager->create_buffer_resource(d, old.data());
            b.manager->update_resource(executor.executor, d, c.offset, c.size, fresh.data());
            BufferRecord &r = index ? *b.manager->index_buffer(i.handle) : *b.manager->vertex_buffer(v.handle);
            std::vector<u8> expected(c.expected_bytes);
            // fresh is read from its own start, whatever the offset. old has just 64 bytes, but no
            // case reads beyond them: every byte past 64 lies inside the written range.
            for (u32 at = 0; at < c.expected_bytes; ++at)
                expected[at] = at >= c.offset && at < c.offset + c.size ? fresh[at - c.offset] : old[at];
            EXPECT_EQ(b.bytes(r.buffer), expected) << c.offset << "+" << c.size << (index ? " index" : " vertex");
            EXPECT_EQ(r.count, c.expected_bytes / (index ? 2 : 4));
            // A grown buffer's predecessor waits for the renderer thread.
            bool grew = c.expected_bytes > 64;
            EXPECT_EQ(b.manager->geometry_creator().retired_count(), grew ? 1u : 0u);
            b.manager->geometry_creator().release_retired();
            EXPECT_EQ(b.live_buffers(), 1u);
        }
    }
}

// One buffer per mode goes through a chain of updates, and expected is carried along as a model of
// its contents. Each step builds on the one before it, so their order matters.
TEST_P(D3DGeometryCreatorTest, typed_buffers_grow_keep_their_contents_and_view_every_element)
{
    struct Case {
        const char *what;
        u32 mode;
        bool uav;
    };
    for (const Case &c : {Case{"default usage", 0, true}, Case{"CPU-written", TYPED_BUFFER_CPU_WRITTEN, false}}) {
        test::BufferBench b;
        test::ExecutorFixture executor(b);
        std::vector<u8> first = ramp(16, 1), second = ramp(16, 101), third = ramp(8, 201);
        RawBufferDescription d = raw_description(0, 16, 3, c.mode, c.uav); // R32UINT
        b.manager->create_buffer_resource(&d, first.data());
        RawBufferRecord &r = *b.manager->raw_buffer(d.handle);
        ASSERT_TRUE(r.view) << c.what;
        D3D11_SHADER_RESOURCE_VIEW_DESC view{};
        r.view->GetDesc(&view);
        EXPECT_EQ(view.Format, DXGI_FORMAT_R32_UINT) << c.what;
        EXPECT_EQ(view.Buffer.NumElements, 4u) << c.what;
        D3D11_BUFFER_DESC desc = test::buffer_desc(r.buffer->resource());
        EXPECT_EQ(desc.Usage, c.mode ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT) << c.what;
        EXPECT_EQ(desc.BindFlags, D3D11_BIND_SHADER_RESOURCE | (c.uav ? D3D11_BIND_UNORDERED_ACCESS : 0u)) << c.what;

        // Within the capacity, at an offset: only that range changes.
        b.manager->update_resource(executor.executor, &d, 4, 8, second.data());
        std::vector<u8> expected = first;
        std::copy(second.begin(), second.begin() + 8, expected.begin() + 4);
        EXPECT_EQ(b.bytes(r.buffer), expected) << c.what;

        // Past the end: 24 bytes, the first 8 kept, views over all 6 elements.
        b.manager->update_resource(executor.executor, &d, 8, 16, second.data());
        expected.resize(24);
        std::copy(second.begin(), second.end(), expected.begin() + 8);
        EXPECT_EQ(r.capacity, 24u) << c.what;
        EXPECT_EQ(b.bytes(r.buffer), expected) << c.what;
        r.view->GetDesc(&view);
        EXPECT_EQ(view.Buffer.NumElements, 6u) << c.what;
        if (c.uav) {
            ASSERT_TRUE(r.unordered_view) << c.what;
            D3D11_UNORDERED_ACCESS_VIEW_DESC uav{};
            r.unordered_view->GetDesc(&uav);
            EXPECT_EQ(uav.Buffer.NumElements, 6u) << c.what;
        }
        // Past the end with a gap: what lay between the old end and the offset reads zero.
        b.manager->update_resource(executor.executor, &d, 32, 8, third.data());
        expected.resize(40, 0);
        std::copy(third.begin(), third.end(), expected.begin() + 32);
        EXPECT_EQ(b.bytes(r.buffer), expected) << c.what;
        // Two growths have happened, 16 to 24 and 24 to 40 bytes. Each retires the buffer and its
        // shader resource view, plus the unordered access view where there is one: 2 x 3 = 6 or 2
        // x 2 = 4.
        EXPECT_EQ(b.manager->geometry_creator().retired_count(), c.uav ? 6u : 4u) << c.what << ": buffers and views";
        b.manager->geometry_creator().release_retired();
        EXPECT_EQ(b.live_buffers(), 1u) << c.what;

        // A write of the whole buffer within its capacity (whole 64-byte blocks and a tail) reaches the buffer and
        // the CPU copy that a later write at an offset restores the rest from.
        const std::vector<u8> wide = ramp(104, 51), whole = ramp(104, 151);
        // Grows the buffer from 40 to 104 bytes, so that the next write of 104 fits the capacity
        // and is tested without growth.
        b.manager->update_resource(executor.executor, &d, 0, 104, wide.data());
        b.manager->geometry_creator().release_retired();
        b.manager->update_resource(executor.executor, &d, 0, 104, whole.data());
        EXPECT_EQ(b.bytes(r.buffer), whole) << c.what;
        b.manager->update_resource(executor.executor, &d, 8, 8, third.data());
        // Built from whole, not wide: if the write within the capacity had missed the CPU copy,
        // older bytes would show up around the range 8 to 15.
        expected = whole;
        std::copy(third.begin(), third.end(), expected.begin() + 8);
        EXPECT_EQ(b.bytes(r.buffer), expected) << c.what;

        // Release keeps the views (and through them the buffer) until the slot is made again.
        b.manager->release_resource(&d);
        EXPECT_EQ(r.live, 0) << c.what;
        EXPECT_EQ(r.buffer, nullptr) << c.what;
        EXPECT_TRUE(r.view) << c.what;
        // Asks with 1 where the first description had 0, yet must land in the record just
        // released.
        RawBufferDescription again = raw_description(1, 16, 3, c.mode);
        b.manager->create_buffer_resource(&again, nullptr);
        EXPECT_EQ(&r, b.manager->raw_buffer(again.handle)) << c.what;
        EXPECT_EQ(b.live_buffers(), 1u) << c.what;
    }
}

TEST_P(D3DGeometryCreatorTest, a_typed_buffer_of_unknown_format_has_no_views)
{
    test::BufferBench b;
    RawBufferDescription d = raw_description(0, 16, 8, 0);
    b.manager->create_buffer_resource(&d, nullptr);
    RawBufferRecord &r = *b.manager->raw_buffer(d.handle);
    EXPECT_NE(r.buffer->resource(), nullptr);
    EXPECT_FALSE(r.view);
    // Asks the device rather than the record, so a view that was made but not stored would be
    // noticed too.
    EXPECT_EQ(b.counts(CpuObjectKind::shader_resource_view).live, 0u);
}

TEST_P(D3DGeometryCreatorTest, resource_context_packets_create_and_release_every_buffer_kind)
{
    test::BufferBench b;
    test::TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    b.device.set_tagged_heap(&heap);

    std::vector<u8> vertices = ramp(48, 1), indices = ramp(12, 60), raw = ramp(32, 90), moving = ramp(16, 7);
    VertexBufferDescription v = vertex_description(0, GEOMETRY_UPDATABLE, 4, 12);
    // Here the data address travels inside the description, as an integer for vertices and indices
    // and as a pointer for the raw buffer, because recording into a context takes no separate data
    // argument.
    v.data_mode = 1;
    v.data = reinterpret_cast<u64>(vertices.data());
    VertexBufferDescription t = vertex_description(0, GEOMETRY_TRANSIENT, 2, 8);
    t.data_mode = 1;
    t.data = reinterpret_cast<u64>(moving.data());
    IndexBufferDescription i = index_description(0, GEOMETRY_STATIC, 6, 0);
    i.data_mode = 1;
    i.data = reinterpret_cast<u64>(indices.data());
    RawBufferDescription r = raw_description(0, 32, 1, 0);
    r.data = raw.data();
    test::ConstantBufferPacket c = test::constant_description(0, 64);

    RenderResourceContext *context = b.device.new_resource_context();
    for (void *description : {(void *)&v, (void *)&t, (void *)&i, (void *)&r, (void *)&c})
        context->allocate(description);
    // The manager works through the recorded descriptions here. The context is given back before
    // the checks, so nothing they read may depend on it.
    b.manager->execute_resource_context(*context, b.device.immediate_context());
    b.device.release_resource_context(context);

    EXPECT_EQ(b.bytes(b.manager->vertex_buffer(v.handle)->buffer), vertices);
    EXPECT_EQ(b.bytes(b.manager->index_buffer(i.handle)->buffer), indices);
    EXPECT_EQ(b.bytes(b.manager->raw_buffer(r.handle)->buffer), raw);
    // The packet is gone: a transient buffer points at its owner's data.
    EXPECT_EQ(b.manager->vertex_buffer(t.handle)->transient_data, moving.data());
    ConstantBufferSlot &slot = *b.manager->constant_buffer(c.handle);
    EXPECT_EQ(slot.size, 64u);
    EXPECT_EQ(test::buffer_desc(slot.gpu0->resource()).ByteWidth, 64u);
    EXPECT_EQ(b.live_buffers(), 4u);

    context = b.device.new_resource_context();
    for (void *description : {(void *)&v, (void *)&t, (void *)&i, (void *)&r, (void *)&c})
        context->release(description);
    b.manager->execute_resource_context(*context, b.device.immediate_context());
    b.device.release_resource_context(context);
    EXPECT_EQ(b.live_buffers(), 1u) << "only the raw buffer, held by its views until its slot is made again";
}

} // namespace
} // namespace ironfern
