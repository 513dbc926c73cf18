// Instanced quad batches: the shared corner geometry, the instance buffer and declaration built from a particle
// declaration template (and the template that is refused), filling, and the draws recorded for mono and stereo
// cameras on devices with and without hardware stereo, read back from the recorded packets and sort entries.
#include "render/instance_batch.h"

#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/draw_record.h"
#include "render/layer_config_set.h"
#include "render/quad_corners.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_material.h"
#include "render/render_resource_context.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/variable_mapping.h"
#include "foundation/id_string.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace instance_batch_test {

// The pass bits sit far above the key given by the caller, so an expected sort key is simply the
// pass value or-ed with KEY.
constexpr u64 PASS_A = u64(1) << 50, PASS_B = u64(2) << 50, KEY = 0x40;
// Channel type codes as the declaration stores them; the strides below show them to be 12 and 16
// bytes.
constexpr u32 FLOAT3 = 2, FLOAT4 = 3;

// The mode is fixed at construction. The fixture's own device keeps the default and stands for a
// device without hardware stereo.
class StereoDevice final : public test::RecordingRenderDevice {
public:
    explicit StereoDevice(u32 mode) { m_stereo_mode = mode; }
};

// A device, a render context drawing layer 0 of a layer config, and a material whose layer-0 entry has a template
// of two passes (explicit sort, so the keys carry no depth) and a data image with "view" at 0 and "proj" at 64.
class InstanceBatchTest : public ::testing::Test {
public:
    InstanceBatchTest()
    {
        device.set_tagged_heap(&heap);
        context.set_packet_allocator(packets);
        context.set_layer_config(&config, nullptr);
        context.set_render_layer_index(0);
        // 128 bytes hold the two matrices of 64 bytes each, and `image` has the same size.
        desc.layout.data_size = 128;
        desc.layout.bindings.push_back({IdString32("cb").id, BINDING_CONSTANT_BUFFER, 0});
        desc.constant_buffer_layouts.resize(1);
        desc.constant_buffer_layouts[0].base_offset = 0;
        desc.constant_buffer_layouts[0].variables.push_back(
            {SHADER_VARIABLE_MATRIX4X4, 1, IdString32("view").id, 0, 64});
        desc.constant_buffer_layouts[0].variables.push_back(
            {SHADER_VARIABLE_MATRIX4X4, 1, IdString32("proj").id, 64, 64});
        desc.passes.resize(2);
        desc.passes[0].slots[0] = {0, LAYER_SORT_EXPLICIT, PASS_A};
        desc.passes[1].slots[0] = {0, LAYER_SORT_EXPLICIT, PASS_B};
        // Built once the layouts and passes are complete, as the mapping is derived from the
        // description.
        mapping.build(desc);
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        shader.mapping = &mapping;
        // The block points at the fixture's image and layouts and owns neither, so they have to
        // live as long as the material does.
        block = {&desc.layout, image, 1, desc.constant_buffer_layouts.data()};
        material.instance.layers.push_back({&shader, &block});
        // One marker value in each matrix, searched for later in the constants of a recorded job.
        camera.view.m[12] = 3.0f;
        camera.projection.m[0] = 2.0f;
    }
    ~InstanceBatchTest() override
    {
        // A test that stopped early still returns its draw record.
        if (batch.draw_record)
            batch_memory.deallocate(batch.draw_record);
        // The packets were drawn under tag 0 of this heap. The tag is freed and released before
        // its allocator is handed back.
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // A reset context draws no layer until it is told one.
    void restart()
    {
        context.reset();
        context.set_render_layer_index(0);
    }

    // The packets a resource context recorded, executed by the device.
    std::vector<test::RecordedPacket> record(void (*fill)(RenderResourceContext &, InstanceBatchTest &))
    {
        // Cleared first, so the result holds what this one call made. The commands reach the
        // device's list when the resource context is executed, not while `fill` runs. As `fill` is
        // a plain function pointer, the lambdas cannot capture and get the fixture as an argument.
        device.packets.clear();
        RenderResourceContext *resources = device.new_resource_context();
        fill(*resources, *this);
        device.execute_resource_contexts(1, &resources, 0);
        device.release_resource_context(resources);
        return device.packets;
    }

    static VertexDeclaration template_of(std::vector<u32> types)
    {
        VertexDeclaration d{};
        // Stream 3 and not per instance, on purpose: the batch must replace both with its own
        // values, which the first test checks.
        for (u32 i = 0; i < types.size(); ++i)
            d.slots[i] = {VERTEX_SEMANTIC_TEXCOORD, types[i], i, 3, 0};
        d.channel_count = u32(types.size());
        return d;
    }

    // Each entry of the context: its key, and the multiplier of a command stream (0 for a render job, ~0 other).
    struct Entry {
        u64 key;
        u32 multiplier;
        const DrawRecord *job;
    };
    std::vector<Entry> entries()
    {
        std::vector<Entry> out;
        for (const RenderContextEntry &e : context.entries()) {
            // An entry without a packet, or with one of another kind, keeps the multiplier ~0 and
            // a null job. The job pointer leads into the packet itself and is valid just until the
            // context is reset.
            Entry entry{e.sort_key, ~0u, nullptr};
            if (e.packet && e.packet->kind == PACKET_VIEW_COUNT)
                std::memcpy(&entry.multiplier, e.packet->payload(), 4);
            else if (e.packet && e.packet->kind == PACKET_RENDER_JOB)
                entry = {e.sort_key, 0, reinterpret_cast<const DrawRecord *>(e.packet->payload())};
            out.push_back(entry);
        }
        return out;
    }

    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    test::RecordingRenderDevice device;
    LayerConfigSetEntry config{*default_allocator()};
    RenderContext context{*default_allocator()};
    // Declared before the corners and the batch, which allocate from it, so that it outlives them.
    test::TestAllocator batch_memory{"batch"};
    ShaderTemplateDesc desc{*default_allocator()};
    VariableMapping mapping{*default_allocator()};
    ShaderTemplate shader;
    alignas(16) char image[128] = {};
    ShaderDataBlock block{};
    RenderMaterial material{*default_allocator()};
    RenderCamera camera;
    QuadCorners corners{batch_memory};
    InstanceBatch batch{batch_memory};
};

TEST_F(InstanceBatchTest, TheCornersAndTheBatchAreMadeAndReleasedInOrder)
{
    // The corners come first because the batch's draw record takes over the handles of their
    // vertex and index buffer.
    const auto made = record([](RenderResourceContext &r, InstanceBatchTest &t) {
        QuadCorners::create(r, t.corners);
        EXPECT_TRUE(InstanceBatch::create(r, t.batch, &t.material, template_of({FLOAT3, FLOAT4}), t.corners));
    });
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[0].kind, u32(CREATE_INDEX_BUFFER));
    EXPECT_EQ(made[1].kind, u32(CREATE_VERTEX_BUFFER));
    EXPECT_EQ(made[2].kind, u32(CREATE_VERTEX_BUFFER));
    EXPECT_EQ(made[3].kind, u32(CREATE_VERTEX_DESCRIPTION));
    // The same square twice, one for each eye. The second half of the indices is the first half
    // plus 4, so 12 indices make four triangles and a draw for one eye can stop after the first
    // two.
    const f32 corner_data[16] = {-1, -1, 1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1};
    const u16 indices[12] = {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4};
    // The corner data follows 48 bytes of creation fields, the indices 40.
    ASSERT_EQ(made[1].payload.size(), 48u + sizeof corner_data);
    EXPECT_EQ(std::memcmp(made[1].payload.data() + 48, corner_data, sizeof corner_data), 0);
    ASSERT_EQ(made[0].payload.size(), 40u + sizeof indices);
    EXPECT_EQ(std::memcmp(made[0].payload.data() + 40, indices, sizeof indices), 0);
    // The corners are written once at creation and have mode 0, in contrast to the instance
    // buffer's 2. A corner is two floats, hence the stride of 8.
    EXPECT_EQ(corners.vertex_buffer.update_mode, 0u);
    EXPECT_EQ(corners.vertex_buffer.stride, 8u);
    EXPECT_EQ(corners.index_buffer.index_format, 0u);

    // Channels of 12 and 16 bytes: stride 28, three channels with the corner's first.
    EXPECT_EQ(batch.instance_buffer.stride, 28u);
    EXPECT_EQ(batch.instance_buffer.update_mode, 2u);
    // Room for instances is set when a fill begins, not at creation.
    EXPECT_EQ(batch.instance_buffer.vertex_count, 0u);
    ASSERT_EQ(batch.declaration.channel_count, 3u);
    // The corner is put in front of the template's channels. It advances per vertex from stream 1,
    // while the template's channels are moved to stream 0 and advance per instance.
    const VertexChannel &corner = batch.declaration.slots[0];
    EXPECT_EQ(corner.semantic, u32(VERTEX_SEMANTIC_POSITION));
    EXPECT_EQ(corner.type, 1u);
    EXPECT_EQ(corner.semantic_index, 1u);
    EXPECT_EQ(corner.stream, 1u);
    EXPECT_EQ(corner.per_instance, 0);
    for (u32 i = 1; i < 3; ++i) {
        EXPECT_EQ(batch.declaration.slots[i].semantic, u32(VERTEX_SEMANTIC_TEXCOORD)) << i;
        EXPECT_EQ(batch.declaration.slots[i].semantic_index, i - 1) << i;
        EXPECT_EQ(batch.declaration.slots[i].stream, 0u) << i;
        EXPECT_EQ(batch.declaration.slots[i].per_instance, 1) << i;
    }
    ASSERT_NE(batch.draw_record, nullptr);
    const DrawRecord &r = *batch.draw_record;
    EXPECT_EQ(r.primitive_type, u32(PRIMITIVE_TRIANGLE_LIST));
    // The record is made for both eyes: two squares are 4 triangles and 12 indices. Drawing
    // adjusts the number of triangles to the camera and device.
    EXPECT_EQ(r.primitive_count, 4u);
    EXPECT_EQ(r.vertex_count, 12u);
    EXPECT_EQ(r.instance_count, 1u);
    ASSERT_EQ(r.handle_count, 4u);
    // The order is part of the format: the declaration, then the vertex buffers by stream, with
    // the instances as stream 0 and the corners as stream 1, then the index buffer.
    const u32 handles[4] = {batch.declaration.handle, batch.instance_buffer.handle, corners.vertex_buffer.handle,
                            corners.index_buffer.handle};
    EXPECT_EQ(std::memcmp(r.handles(), handles, sizeof handles), 0);
    EXPECT_EQ(made[2].handle(), batch.instance_buffer.handle);

    // Made again (a new template), the batch replaces its draw record; then everything goes.
    const u64 before = batch_memory.total_allocated();
    record([](RenderResourceContext &r, InstanceBatchTest &t) {
        InstanceBatch::destroy(r, t.batch);
        InstanceBatch::create(r, t.batch, &t.material, template_of({FLOAT4}), t.corners);
    });
    EXPECT_EQ(batch_memory.total_allocated(), before);
    EXPECT_EQ(batch.instance_buffer.stride, 16u);
    const auto released = record([](RenderResourceContext &r, InstanceBatchTest &t) {
        // The batch goes before the corners whose handles its draw record names. The release
        // packets must come in the same order.
        InstanceBatch::destroy(r, t.batch);
        QuadCorners::destroy(r, t.corners);
    });
    EXPECT_EQ(batch.draw_record, nullptr);
    ASSERT_EQ(released.size(), 4u);
    EXPECT_EQ(released[0].kind, u32(RELEASE_VERTEX_BUFFER));
    EXPECT_EQ(released[1].kind, u32(RELEASE_VERTEX_DESCRIPTION));
    EXPECT_EQ(released[2].kind, u32(RELEASE_INDEX_BUFFER));
    EXPECT_EQ(released[3].kind, u32(RELEASE_VERTEX_BUFFER));
}

TEST_F(InstanceBatchTest, FillingAHundredParticlesDrawsAHundredInstancesOfTwoTriangles)
{
    record([](RenderResourceContext &r, InstanceBatchTest &t) {
        QuadCorners::create(r, t.corners);
        InstanceBatch::create(r, t.batch, &t.material, template_of({FLOAT3, FLOAT4}), t.corners);
    });
    // Reserves memory for the instances and records their upload; the caller writes the particles
    // into it afterwards. The stride is 12 + 16 = 28, so a hundred of them take 2800 bytes.
    void *data = InstanceBatch::begin_fill(context, batch, 100, KEY);
    ASSERT_NE(data, nullptr);
    std::memset(data, 0x5a, 100 * 28);
    // One update per pass, each of 2800 bytes at offset 0 of the instance buffer.
    ASSERT_EQ(context.entries().size(), 2u);
    // The material has two passes and each sorts on its own, so the upload is recorded under both
    // keys.
    for (u32 i = 0; i < 2; ++i) {
        const RenderContextEntry &e = context.entries()[i];
        EXPECT_EQ(e.sort_key, (i ? PASS_B : PASS_A) | KEY);
        EXPECT_EQ(e.flags & ENTRY_RESOURCE_UPDATE, u32(ENTRY_RESOURCE_UPDATE));
        EXPECT_EQ(e.packet->kind, u32(PACKET_WRITE_VERTEX_BUFFER_RANGE));
        u32 fields[2];
        std::memcpy(fields, e.packet->payload() + 40, sizeof fields);
        EXPECT_EQ(fields[0], 0u);
        EXPECT_EQ(fields[1], 2800u);
    }
    // Beginning a fill sets the size of the buffer. How many instances are drawn is a separate
    // number, which `set_count` puts into the draw record.
    EXPECT_EQ(batch.instance_buffer.vertex_count, 100u);
    InstanceBatch::set_count(context, batch, data, 100);
    EXPECT_EQ(batch.draw_record->instance_count, 100u);

    // Drops the two upload entries, so that what follows counts the draws alone.
    restart();
    InstanceBatch::draw(context, batch, camera, &device, nullptr, 0.5f, KEY, nullptr);
    const std::vector<Entry> drawn = entries();
    ASSERT_EQ(drawn.size(), 2u) << "mono: no multiplier streams";
    for (const Entry &e : drawn) {
        ASSERT_NE(e.job, nullptr);
        // Half of the record's four triangles: one camera needs just the first square.
        EXPECT_EQ(e.job->primitive_count, 2u);
        EXPECT_EQ(e.job->instance_count, 100u);
        // The job's copy of the data took the camera's matrices (transposed); the material's stays.
        ASSERT_NE(e.job->constants_offset, 0u);
        f32 view_12, proj_0;
        // The constants lie inside the job, at an offset from its start. The view's m[12] is found
        // at float 3 because the matrix is transposed, and the projection starts at byte 64.
        const char *constants = reinterpret_cast<const char *>(e.job) + e.job->constants_offset;
        std::memcpy(&view_12, constants + 4 * 3, 4);
        std::memcpy(&proj_0, constants + 64, 4);
        EXPECT_EQ(view_12, 3.0f);
        EXPECT_EQ(proj_0, 2.0f);
    }
    EXPECT_EQ(image[12], 0);

    // A count of 0 records nothing at all.
    restart();
    InstanceBatch::set_count(context, batch, nullptr, 0);
    // A stereo camera would also record multiplier streams, so the empty list shows that those are
    // left out too when there is nothing to draw.
    camera.mode = RenderCamera::MODE_STEREO;
    InstanceBatch::draw(context, batch, camera, &device, nullptr, 0.5f, KEY, nullptr);
    EXPECT_TRUE(context.entries().empty());
    EXPECT_EQ(InstanceBatch::begin_fill(context, batch, 0, KEY), nullptr);
    EXPECT_TRUE(context.entries().empty());
    record([](RenderResourceContext &r, InstanceBatchTest &t) {
        InstanceBatch::destroy(r, t.batch);
        QuadCorners::destroy(r, t.corners);
    });
}

TEST_F(InstanceBatchTest, AStereoCameraDrawsBothEyesPerInstanceBetweenMultiplierStreams)
{
    record([](RenderResourceContext &r, InstanceBatchTest &t) {
        QuadCorners::create(r, t.corners);
        InstanceBatch::create(r, t.batch, &t.material, template_of({FLOAT4}), t.corners);
    });
    // The draw takes its number from the draw record, so no fill is needed here.
    InstanceBatch::set_count(context, batch, nullptr, 10);
    camera.mode = RenderCamera::MODE_STEREO;
    StereoDevice hardware(2);
    struct Case {
        RenderDevice *device;
        u32 eyes;
    };
    // Without hardware stereo the batch draws both squares itself, 4 triangles and a multiplier of
    // 2. In mode 2 one square is enough, 2 triangles and a multiplier of 1.
    const Case cases[] = {{&device, 2}, {&hardware, 1}};
    for (const Case &c : cases) {
        restart();
        InstanceBatch::draw(context, batch, camera, c.device, nullptr, 0.25f, KEY, nullptr);
        const std::vector<Entry> drawn = entries();
        // Two passes with three entries each, grouped by role: 0 and 1 are the streams before, 2
        // and 3 the jobs, 4 and 5 the streams after. The three entries of a pass share one sort
        // key, so the key alone cannot tell them apart and the order of recording is what counts.
        ASSERT_EQ(drawn.size(), 6u) << c.eyes;
        const u64 keys[2] = {PASS_A | KEY, PASS_B | KEY};
        for (u32 i = 0; i < 2; ++i) {
            EXPECT_EQ(drawn[i].key, keys[i]);
            EXPECT_EQ(drawn[i].multiplier, 1u) << "before the job";
            ASSERT_NE(drawn[2 + i].job, nullptr);
            EXPECT_EQ(drawn[2 + i].key, keys[i]);
            EXPECT_EQ(drawn[2 + i].job->primitive_count, 2 * c.eyes);
            EXPECT_EQ(drawn[2 + i].job->instance_count, 10u);
            EXPECT_EQ(drawn[4 + i].key, keys[i]);
            EXPECT_EQ(drawn[4 + i].multiplier, c.eyes) << "after the job";
        }
    }
    // A layer the material has no entry for records nothing.
    restart();
    context.set_render_layer_index(1);
    InstanceBatch::draw(context, batch, camera, &device, nullptr, 0.25f, KEY, nullptr);
    EXPECT_TRUE(context.entries().empty());
    record([](RenderResourceContext &r, InstanceBatchTest &t) {
        InstanceBatch::destroy(r, t.batch);
        QuadCorners::destroy(r, t.corners);
    });
}

TEST_F(InstanceBatchTest, ATemplateWithNoRoomForTheCornerChannelIsRefused)
{
    const auto made = record([](RenderResourceContext &r, InstanceBatchTest &t) {
        QuadCorners::create(r, t.corners);
        // 15 channels plus the corner's fill the declaration exactly, while 16 would need a
        // seventeenth place.
        EXPECT_TRUE(InstanceBatch::create(r, t.batch, &t.material, template_of(std::vector<u32>(15, FLOAT4)),
                                          t.corners));
        EXPECT_EQ(t.batch.declaration.channel_count, 16u);
        // Starts after the accepted batch, so the counts cover the refused templates only.
        test::LogLines log;
        EXPECT_FALSE(InstanceBatch::create(r, t.batch, &t.material, template_of(std::vector<u32>(16, FLOAT4)),
                                           t.corners));
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_NE(log.warnings[0].find("16 channels"), std::string::npos) << log.warnings[0];
        // Two channels would fit easily; here it is the channel type 18 that is refused, with a
        // warning of its own.
        EXPECT_FALSE(InstanceBatch::create(r, t.batch, &t.material, template_of({FLOAT4, 18}), t.corners));
        EXPECT_EQ(log.warnings.size(), 2u);
    });
    // Two buffers for the corners, and one buffer and one declaration for the accepted batch.
    EXPECT_EQ(made.size(), 4u) << "the refused templates make nothing";
    // The refusal also took away the record of the batch accepted before it. Without a record,
    // filling returns null, and setting the count or drawing does nothing, so a caller may go on
    // using a refused batch.
    EXPECT_EQ(batch.draw_record, nullptr);
    EXPECT_EQ(InstanceBatch::begin_fill(context, batch, 10, KEY), nullptr);
    InstanceBatch::set_count(context, batch, nullptr, 10);
    InstanceBatch::draw(context, batch, camera, &device, nullptr, 0.25f, KEY, nullptr);
    EXPECT_TRUE(context.entries().empty());
    record([](RenderResourceContext &r, InstanceBatchTest &t) {
        InstanceBatch::destroy(r, t.batch);
        QuadCorners::destroy(r, t.corners);
    });
}

} // namespace instance_batch_test
} // namespace ironfern
