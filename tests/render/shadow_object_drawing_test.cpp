// Shadow views' object drawing: the routine each type id gets (LOD meshes only when they cast shadows and are shown in
// shadows, callbacks with their draw context, skipped kinds), the set-up context and chunks an atlas view is cut into,
// and a large list drawn on eight workers by chunk tasks and by "render_kernel" jobs, every object exactly once.
// Every mesh draws one render job whose draw record carries the mesh's own number as its base vertex, so a context's
// entries say which objects it drew.
#include "render/shadow_object_drawing.h"

#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_context.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/callback_object.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/lod_object.h"
#include "render/mesh_object.h"
#include "render/occluder_search.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_line_objects.h"
#include "render/render_lod_object.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator_context.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/state_reflection_stream.h"
#include "render/unit_templates.h"
#include "scene/line_object.h"
#include "scene/matrix_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace ironfern {
namespace shadow_object_drawing_test {

// The handle under which populate_world creates its material, and the one every batch from
// make_mesh names. Mesh handles there start at 100, so the two do not meet.
constexpr u32 MATERIAL_HANDLE = 1;
// Sets bits 46 and 47. The fixture's pass uses bit 55 and the cascade mark for particles is bit
// 44, so neither overlaps the view's key and it can be checked with a mask.
constexpr u64 BASE_KEY = u64(3) << 46;

// The base vertices of the render jobs a context recorded, in order.
std::vector<u32> drawn(RenderContext &context)
{
    std::vector<u32> out;
    for (const RenderContextEntry &e : context.entries())
        if (e.packet && e.packet->kind == PACKET_RENDER_JOB)
            out.push_back(reinterpret_cast<const DrawRecord *>(e.packet->payload())->base_vertex);
    return out;
}

// What one callback draw received. The context is copied by value so that it can be checked after
// the drawing call has returned, while item stays a pointer so that its place in the caller's list
// can be compared.
struct SeenDraw {
    ShadowDrawContext context;
    const u32 *item;
    u32 left;
};

// Makes the creation argument itself the callback's user object, so the vector handed to
// CallbackRenderObject comes back to record_draw as user.
void *user_argument(const CallbackCreateContext &c) { return c.user_argument; }
void record_draw(void *user, void *draw, const u32 *item, u32 left)
{
    static_cast<std::vector<SeenDraw> *>(user)->push_back({*static_cast<ShadowDrawContext *>(draw), item, left});
}

// Shared set-up for the shadow tests: a one-pass shader and material, a recording device whose
// frame packets come from a tagged heap, a render world and two cameras. Meshes come either from
// own_mesh, which the fixture deletes, or from populate_world, which creates them through a state
// stream.
class ShadowDrawingTest : public test::ThreadingTest {
protected:
    ShadowDrawingTest()
    {
        config.index = 0;
        // Matches the 16 bytes of block_data, which block presents through this layout.
        desc.layout.data_size = 16;
        desc.passes.resize(1);
        desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(1) << 55};
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        material.instance.layers.push_back({&shader, &block});
        device.set_tagged_heap(&heap);
        packet_tag = heap.new_tag();
        // The allocator is tied to the tag just made, so the tag has to exist first. The
        // destructor undoes these steps after taking the allocator away from the device.
        packets = heap.acquire_allocator(packet_tag);
        device.set_frame_packet_allocator(packets);
        world.proxy = &proxy;
        lod_camera.view = Matrix4x4::identity();
        lod_camera.projection = Matrix4x4::identity();
        // These two elements make the projection differ from the identity, so a view-projection
        // left at identity fails the comparison in the callback test.
        lod_camera.projection.m[5] = 2.0f;
        lod_camera.projection.m[14] = 0.5f;
    }
    ~ShadowDrawingTest() override
    {
        // Only meshes from own_mesh are listed here, and they were allocated from m_locked, so
        // they go back to the same allocator. Meshes of populate_world came from a stream's
        // allocator and must not be added to this list.
        for (RenderMeshObject *m : own_meshes)
            m_locked.make_delete(m);
        // Streams go back while the world that lent them is still running, so this precedes
        // shutdown.
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
        world.shutdown(nullptr);
        // The device drops its pointer before the tag's memory and the allocator go, so it cannot
        // take packets from a released allocator.
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(packet_tag);
        heap.release_tag(packet_tag);
        heap.release_allocator(packets);
    }

    // A mesh of one batch drawn with the test's material, numbered id.
    RenderMeshObject *make_mesh(Allocator &allocator, u32 id, u32 flags, u8 visibility)
    {
        MeshObject bare(m_locked);
        auto *mesh = allocator.make_new<RenderMeshObject>(allocator, bare);
        DrawRecord header{};
        header.primitive_count = 1;
        // The number that drawn() reads back. The record is zeroed first, so fields not set here
        // are 0.
        header.base_vertex = id;
        mesh->batches.push_back({DrawRecord::create(allocator, header, nullptr, 0), MATERIAL_HANDLE, &material, 0});
        mesh->flags = flags;
        mesh->visibility = visibility;
        return mesh;
    }
    // The defaults describe a mesh that appears in shadows. In this file flag 0x2 marks a caster
    // and visibility bit 0x2 means shown in shadows; clearing either one keeps the mesh out of a
    // LOD object's shadow draw.
    RenderMeshObject *own_mesh(u32 id, u32 flags = RENDER_CULLING_SHADOW_CASTER, u8 visibility = 0x3)
    {
        own_meshes.push_back(make_mesh(m_locked, id, flags, visibility));
        return own_meshes.back();
    }

    // n shadow-casting meshes numbered 0 to n - 1 created in the render world; answers their dense indices.
    std::vector<u32> populate_world(u32 n)
    {
        StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
        // Remembered so that the destructor can return it to the world.
        lent.push_back(s);
        auto *world_material = s->render_allocator->make_new<RenderMaterial>(*s->render_allocator);
        // Bound in shader layers 0 to 3.
        for (u32 layer = 0; layer < 4; ++layer)
            world_material->instance.layers.push_back({&shader, &block});
        // The material is posted ahead of the meshes whose batches name its handle.
        s->post_create(MATERIAL_HANDLE, RENDER_OBJECT_TYPE_MATERIAL, world_material);
        for (u32 i = 0; i < n; ++i)
            s->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, make_mesh(*s->render_allocator, i, 0x2, 0x3));
        // Applies the posted creations. The handles can be looked up only after this, which is why
        // the indices are gathered below.
        world.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        std::vector<u32> indices;
        for (u32 i = 0; i < n; ++i)
            indices.push_back(world.index_by_handle(100 + i));
        return indices;
    }

    // The result points into the fixture, and chunks and jobs keep a pointer to the result itself,
    // so the caller must hold it in a variable that outlives the drawing.
    ShadowDrawParams params(u64 key = BASE_KEY)
    {
        ShadowDrawParams p;
        p.lod_camera = &lod_camera;
        p.camera = &camera;
        p.world = &world;
        p.device = &device;
        p.sort_key = key;
        return p;
    }

    ResourceGeneratorContext modifier_context()
    {
        ResourceGeneratorContext c;
        c.device = &device;
        // Contexts made by queue_render_world_kernel land in the fixture's own list, where the
        // tests find them and release_contexts returns them.
        c.render_contexts = &contexts;
        c.layer_config = &config;
        c.variables = &globals;
        c.render_world = &world;
        return c;
    }

    void release_contexts(Array<RenderResourceContext *> &resource_contexts)
    {
        for (RenderResourceContext *r : resource_contexts)
            device.release_resource_context(r);
        for (RenderContext *c : contexts)
            device.release_render_context(c);
        // Emptied so that the next round finds its set-up context at position 0 again. The
        // resource array is left as it is, since each round makes its own.
        contexts.clear();
    }

    LayerConfigSetEntry config{m_locked};
    ShaderTemplateDesc desc{m_locked};
    ShaderTemplate shader;
    alignas(16) char block_data[16] = {};
    // Points at desc.layout and block_data, so it is declared after both.
    ShaderDataBlock block{&desc.layout, block_data, 0, nullptr};
    RenderMaterial material{m_locked};
    // Declared before the device, which keeps a pointer to it; members are destroyed in reverse
    // order, so the heap goes last of the two.
    TaggedHeap heap{m_locked, 4096, 0x40000};
    u64 packet_tag = 0;
    TaggedHeapAllocator *packets = nullptr;
    test::RecordingRenderDevice device;
    RenderWorldProxy proxy;
    // Backs the state streams of populate_world. Being declared before world, it also outlives it.
    StaticAllocator frame_memory{"frame", m_locked, 0x400000, 1};
    RenderWorld world{nullptr, nullptr, nullptr};
    std::vector<StateReflectionStream *> lent;
    RenderDataCommands commands;
    // Two separate cameras, so the callback test can tell by address whether each one reached its
    // own field.
    RenderCamera lod_camera, camera;
    ShaderVariableBlock globals{m_locked};
    Array<RenderContext *> contexts{m_locked};
    std::vector<RenderMeshObject *> own_meshes;
};

TEST_F(ShadowDrawingTest, EachTypeIdGetsItsRoutineAndLODMeshesDrawOnlyWhenTheyCastAndShowShadows)
{
    // Table: 0 a caster shown in shadows, 1 a caster hidden from shadows, 2 shown but no caster, 3 a LOD object whose
    // step names 0, 1 and 2, 4 a line drawer, 5 a callback object, 6 another mesh.
    std::vector<RenderObject *> table = {own_mesh(10), own_mesh(11, 0x3, 0x1), own_mesh(12, 0x1, 0x3)};
    LODDescription lod_description(m_locked);
    LODObject lod_game_side(lod_description);
    Array<MeshObject *> no_meshes(m_locked);
    RenderLODObject lod(m_locked, lod_game_side, no_meshes);
    // Fixes the object on step 0, the only step it has.
    lod.static_select = 0;
    lod.steps.resize(1);
    // The second value is a position in table. Of the three, only mesh 10 passes: 11 has
    // visibility 0x1, without the shadow bit, and 12 has flags 0x1, without the caster bit.
    for (u32 m : {0u, 1u, 2u})
        lod.steps[0].meshes.push_back({RENDER_OBJECT_TYPE_MESH, m});
    // The order of these pushes sets the indices the cases use: 3 for the LOD object, then 4 for
    // the lines, 5 for the callback object and 6 for mesh 16.
    table.push_back(&lod);
    RenderLineObjects lines(m_locked, false, 0.5f, nullptr);
    lines.create_resources(nullptr);
    const Line line{{0, 0, 0}, {1, 0, 0}, 0xffffffffu};
    lines.set_lines(0, 1, &line);
    lines.shader().layers.push_back({&shader, &block});
    table.push_back(&lines);
    std::vector<SeenDraw> seen;
    CallbackObject callback_description;
    callback_description.create = user_argument;
    callback_description.draw = record_draw;
    // Holds a pointer to seen, which is declared earlier and so is destroyed later.
    CallbackRenderObject callback(callback_description, m_locked, nullptr, &seen);
    table.push_back(&callback);
    table.push_back(own_mesh(16));

    RenderContext context{m_locked};
    context.set_packet_allocator(packets);
    context.set_layer_config(&config, nullptr);
    context.set_render_layer_index(0);
    // Lines do not follow the meshes' numbering, so the expected value is read from their own draw
    // record.
    const u32 line_draw = lines.draw_record()->base_vertex;
    struct Case {
        const char *name;
        u32 index;
        u32 type;
        std::vector<u32> draws;
    };
    // The kinds that draw nothing mostly reuse index 0, which is a real caster. Were one of them
    // sent to the mesh routine, a 10 would turn up where an empty list is expected.
    const Case cases[] = {
        {"a mesh draws once", 6, RENDER_OBJECT_TYPE_MESH, {16}},
        {"a LOD object draws only its shadow-casting mesh shown in shadows", 3, RENDER_OBJECT_TYPE_LOD_OBJECT, {10}},
        {"line objects draw their lines", 4, RENDER_OBJECT_TYPE_LINE_OBJECTS, {line_draw}},
        {"a light is skipped", 0, RENDER_OBJECT_TYPE_LIGHT, {}},
        {"an unknown id is skipped", 0, 99, {}},
        {"terrain has no render side yet", 0, RENDER_OBJECT_TYPE_TERRAIN, {}},
        {"GUIs have no render side yet", 0, RENDER_OBJECT_TYPE_GUI, {}},
        {"particle drawables have no render side yet", 0, RENDER_OBJECT_TYPE_PARTICLE_DRAWABLES, {}},
        {"APEX renderables are gathered, and nothing draws them", 0, RENDER_OBJECT_TYPE_APEX_RENDERABLES, {}},
    };
    const ShadowDrawParams p = params();
    for (const Case &c : cases) {
        for (bool atlas : {true, false}) {
            // One context serves all the calls, so earlier entries are cleared and the layer index
            // is set again before each.
            context.reset();
            context.set_render_layer_index(0);
            draw_shadow_objects(&c.index, &c.type, p, table.data(), context, nullptr, &globals, 1, atlas);
            EXPECT_EQ(drawn(context), c.draws) << c.name;
            // The key is tested with a mask because drawing may add bits of its own around the
            // view's key.
            for (const RenderContextEntry &e : context.entries())
                if (e.packet && e.packet->kind == PACKET_RENDER_JOB && c.type == RENDER_OBJECT_TYPE_MESH)
                    EXPECT_EQ(e.sort_key & BASE_KEY, BASE_KEY) << c.name << ": the view's key is the base";
        }
    }
    // No case used the callback type, so the vector starts empty and the count of 1 below belongs
    // to the mixed list alone.
    EXPECT_TRUE(seen.empty());

    // A callback object between meshes: its callback gets the view's draw context, where it stands in the list and
    // how many items are left, the current one included.
    const u32 indices[] = {0, 5, 6};
    const u32 types[] = {RENDER_OBJECT_TYPE_MESH, RENDER_OBJECT_TYPE_CALLBACK_OBJECT, RENDER_OBJECT_TYPE_MESH};
    context.reset();
    context.set_render_layer_index(0);
    OccluderSet no_occluders;
    // A copy, so that the plain parameters stay as they were.
    ShadowDrawParams with_search = p;
    with_search.occluder_search = &no_occluders;
    with_search.lod_multiplier = 0.25f;
    draw_shadow_objects(indices, types, with_search, table.data(), context, nullptr, &globals, 3, true);
    EXPECT_EQ(drawn(context), (std::vector<u32>{10, 16}));
    // Asserted rather than expected, because the checks below read seen[0].
    ASSERT_EQ(seen.size(), 1u);
    const ShadowDrawContext &d = seen[0].context;
    EXPECT_EQ(d.context, &context);
    EXPECT_EQ(d.camera, &camera);
    EXPECT_EQ(d.lod_camera, &lod_camera);
    EXPECT_EQ(d.viewport, nullptr);
    EXPECT_EQ(d.world, &world);
    EXPECT_EQ(d.device, &device);
    EXPECT_EQ(d.occluder_search, &no_occluders);
    EXPECT_EQ(d.sort_key, BASE_KEY);
    EXPECT_EQ(d.globals, &globals);
    const Matrix4x4 vp = matrix_product(lod_camera.view, lod_camera.projection);
    // Compared byte for byte, so the product must be formed from the same two matrices with the
    // same result down to the last bit.
    EXPECT_EQ(std::memcmp(&d.view_projection, &vp, sizeof vp), 0) << "the LOD camera's view-projection";
    // The callback object is second of three: its item pointer is one past the start of the
    // caller's own array, and 3 - 1 = 2 items remain counting itself.
    EXPECT_EQ(seen[0].item, indices + 1);
    EXPECT_EQ(seen[0].left, 2u);

    // Particle drawables of cascades sort apart from the atlas's.
    EXPECT_EQ(shadow_particle_sort_key(BASE_KEY | 5, true), BASE_KEY | 5);
    // Only bit 44 is added; the low 5 and the view's bits 46 and 47 come through unchanged.
    EXPECT_EQ(shadow_particle_sort_key(BASE_KEY | 5, false), BASE_KEY | 5 | u64(1) << 44);

    lines.shader().layers.clear();
    lines.release_resources(nullptr);
}

TEST_F(ShadowDrawingTest, AnAtlasViewRecordsItsSetUpAndCutsItsListIntoChunksOf128)
{
    // The shortest list that needs a second chunk: 128 objects and then 1.
    const std::vector<u32> objects = populate_world(129);
    const std::vector<u32> types(objects.size(), RENDER_OBJECT_TYPE_MESH);
    const NormalizedViewport viewport{0.25f, 0.5f, 0.125f, 0.25f, 0.0f, 1.0f};
    const ShadowDrawParams p = params();
    ResourceGeneratorContext context = modifier_context();
    ThreadPool pool(m_locked, 2, m_registry, 0);
    // The pool numbers thread indices anew; the main thread, which runs tasks while it waits, takes the next one as the
    // application's does, so that no two threads share a cursor of the tagged heap.
    assign_thread_index();

    struct Case {
        u32 n;
        std::vector<u32> chunk_counts;
    };
    // An empty list still gets its set-up context, but no chunks and no tasks.
    for (const Case &c : {Case{0, {}}, Case{129, {128, 1}}}) {
        // The chunks' done words live here, so this must outlast the waits at the end of the
        // round.
        TempAllocator done_words;
        Array<RenderResourceContext *> resource_contexts(m_locked);
        Array<RenderWorldKernelChunk> chunks(m_locked);
        Array<ThreadPoolTask> tasks(m_locked);
        queue_render_world_kernel(done_words, viewport, 3, objects.data(), types.data(), c.n, BASE_KEY,
                                  resource_contexts, p, chunks, context, tasks);

        // The set-up context: one command stream at the view's key holding the viewport and its scissor rectangle.
        const u32 count = u32(c.chunk_counts.size());
        // The set-up context comes first and the chunk contexts follow in list order. The count
        // holds because the previous round emptied the list.
        ASSERT_EQ(contexts.size(), 1 + count) << c.n;
        RenderContext &setup = *contexts[0];
        EXPECT_EQ(setup.render_layer_index(), 3);
        EXPECT_EQ(setup.layer_config(), &config);
        ASSERT_EQ(setup.entries().size(), 1u);
        EXPECT_EQ(setup.entries()[0].sort_key, BASE_KEY);
        EXPECT_EQ(setup.entries()[0].flags, 0xff000022u);
        RenderPacket *first = setup.entries()[0].packet;
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->kind, u32(PACKET_SET_VIEWPORTS));
        NormalizedViewport recorded;
        // The viewport starts 8 bytes into the payload. Copying the bytes out avoids any demand on
        // their alignment.
        std::memcpy(&recorded, first->payload() + 8, sizeof recorded);
        EXPECT_EQ(std::memcmp(&recorded, &viewport, sizeof viewport), 0);
        // The scissor packet hangs off the viewport packet instead of having an entry of its own,
        // which is why the context holds a single entry.
        RenderPacket *second = first->next;
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(second->kind, u32(PACKET_SET_SCISSOR_RECTS));
        NormalizedRect rect;
        std::memcpy(&rect, second->payload() + 8, sizeof rect);
        EXPECT_EQ(rect.x, 0.25f);
        EXPECT_EQ(rect.y, 0.5f);
        EXPECT_EQ(rect.width, 0.125f);
        EXPECT_EQ(rect.height, 0.25f);
        EXPECT_EQ(second->next, nullptr);

        // One task, context, resource context and done word per chunk.
        ASSERT_EQ(tasks.size(), count);
        ASSERT_EQ(chunks.size(), count);
        ASSERT_EQ(resource_contexts.size(), count);
        for (u32 k = 0; k < count; ++k) {
            const RenderWorldKernelChunk &chunk = chunks[k];
            EXPECT_EQ(tasks[k].function, render_world_kernel_task);
            // Tasks point straight into the chunk array, so it must not grow or go away until
            // every task is done.
            EXPECT_EQ(tasks[k].data, &chunks[k]);
            EXPECT_STREQ(tasks[k].name, "render_world_kernel");
            EXPECT_EQ(chunk.count, c.chunk_counts[k]);
            // Chunks are windows on the caller's arrays, not copies: chunk 0 starts at item 0 and
            // chunk 1 at item 128. The arrays must stay alive and unchanged until the tasks
            // finish.
            EXPECT_EQ(chunk.indices, objects.data() + 128 * k);
            EXPECT_EQ(chunk.type_ids, types.data() + 128 * k);
            EXPECT_EQ(chunk.params, &p);
            // This is the world's table itself, so objects must not be created or removed while
            // the tasks run.
            EXPECT_EQ(chunk.objects, world.objects().data());
            EXPECT_EQ(chunk.context, contexts[1 + k]);
            EXPECT_EQ(chunk.context->render_layer_index(), 3);
            EXPECT_NE(chunk.resource_context, nullptr);
            EXPECT_EQ(chunk.resource_context, resource_contexts[k]);
            EXPECT_EQ(chunk.globals, &globals);
            // The word is 0 until the chunk is drawn and 1 afterwards, as checked again after the
            // wait.
            EXPECT_EQ(chunk.done->load(), 0);
        }
        if (count == 2) {
            // Each task records without sharing its context or resource context with the other.
            EXPECT_NE(chunks[0].context, chunks[1].context);
            EXPECT_NE(chunks[0].resource_context, chunks[1].resource_context);
        }

        if (count)
            pool.add_tasks(tasks.data(), tasks.size(), 0);
        for (const RenderWorldKernelChunk &chunk : chunks) {
            pool.wait_for(*chunk.done, 0);
            EXPECT_EQ(chunk.done->load(), 1);
        }
        // Read only after the waits above, since until then a worker may still be recording into
        // these contexts.
        for (u32 k = 0; k < count; ++k)
            EXPECT_EQ(drawn(*chunks[k].context).size(), c.chunk_counts[k]);
        release_contexts(resource_contexts);
    }
}

// Both ways a shadow view is drawn in parallel: the atlas's chunk tasks and the cascades' "render_kernel" jobs, each
// on eight workers, draw every object of a long list exactly once, each chunk or job the objects of its own range.
TEST_F(ShadowDrawingTest, TenThousandCastersOnEightWorkersDrawEachObjectOnceInBothPaths)
{
    // Gives 79 chunks of up to 128: 78 full ones cover 9984 objects and the last holds 16.
    constexpr u32 N = 10000;
    const std::vector<u32> objects = populate_world(N);
    const std::vector<u32> types(N, RENDER_OBJECT_TYPE_MESH);
    const ShadowDrawParams p = params();
    ResourceGeneratorContext context = modifier_context();
    ThreadPool pool(m_locked, 8, m_registry, 0);
    // The pool numbers thread indices anew; the main thread, which runs tasks while it waits, takes the next one as the
    // application's does, so that no two threads share a cursor of the tagged heap.
    assign_thread_index();
    // Built on the pool and declared after it, so it is destroyed first.
    JobManager jobs(m_locked, pool);

    // Per path, the contexts in list order and the first item of each.
    struct Drawn {
        std::vector<RenderContext *> contexts;
        std::vector<u32> firsts;
    };
    for (bool atlas : {true, false}) {
        Drawn out;
        TempAllocator done_words;
        Array<RenderResourceContext *> resource_contexts(m_locked);
        Array<RenderWorldKernelChunk> chunks(m_locked);
        if (atlas) {
            Array<ThreadPoolTask> tasks(m_locked);
            queue_render_world_kernel(done_words, {0, 0, 1, 1, 0, 1}, 0, objects.data(), types.data(), N, BASE_KEY,
                                      resource_contexts, p, chunks, context, tasks);
            pool.add_tasks(tasks.data(), tasks.size(), 0);
            for (const RenderWorldKernelChunk &chunk : chunks)
                pool.wait_for(*chunk.done, 0);
            for (u32 k = 0; k < chunks.size(); ++k) {
                // The set-up context is left out on purpose, as it draws no objects and covers no
                // range.
                out.contexts.push_back(chunks[k].context);
                out.firsts.push_back(u32(chunks[k].indices - objects.data()));
            }
        } else {
            // The same split serves the job count, the range size and the run itself. If they
            // differed, the contexts prepared here would not match the jobs that use them.
            const JobSplit split{0, 50, 1};
            const u32 job_count = JobManager::job_count(N, split);
            const u32 per_job = JobManager::items_per_job(N, split);
            std::vector<RenderContext *> job_contexts;
            for (u32 j = 0; j < job_count; ++j) {
                job_contexts.push_back(device.new_render_context());
                job_contexts.back()->set_layer_config(&config, nullptr);
                job_contexts.back()->set_render_layer_index(0);
                contexts.push_back(job_contexts.back());
                resource_contexts.push_back(device.new_resource_context());
                out.contexts.push_back(job_contexts.back());
                // Job j begins at j times the items per job; the last job may be shorter, which
                // the comparison below handles by ending it at N.
                out.firsts.push_back(j * per_job);
            }
            RenderObject *const *table = world.objects().data();
            JobDecl decl("render_kernel");
            decl.set_kernel(shadow_render_kernel);
            decl.set_item_count(N);
            // Parameters 0 to 6 follow the argument order of draw_shadow_objects: indices, types,
            // parameters, object table, context, resource context, globals. The first two are
            // arrays with one u32, 4 bytes, per item.
            decl.set_parameter(0, {const_cast<u32 *>(objects.data()), 4}, 0);
            decl.set_parameter(1, {const_cast<u32 *>(types.data()), 4}, 0);
            decl.set_parameter(2, {const_cast<ShadowDrawParams *>(&p), 0}, 0);
            decl.set_parameter(3, {const_cast<RenderObject **>(table), 0}, 0);
            // One element for each job, so both arrays must hold at least job_count pointers
            // before the run starts.
            decl.set_parameter(4, {job_contexts.data(), sizeof(RenderContext *)}, JOB_PARAMETER_PER_JOB);
            decl.set_parameter(5, {resource_contexts.data(), sizeof(RenderResourceContext *)}, JOB_PARAMETER_PER_JOB);
            decl.set_parameter(6, {&globals, 0}, 0);
            // The wait must end inside this branch, because the declaration and the array of job
            // contexts go out of scope with it.
            jobs.wait(jobs.run(decl, split));
        }

        std::vector<u32> all;
        for (u32 k = 0; k < out.contexts.size(); ++k) {
            const std::vector<u32> mine = drawn(*out.contexts[k]);
            const u32 first = out.firsts[k];
            // A range ends where the next begins, and the last ends at N. For the atlas, chunk 78
            // runs from 9984 to 10000.
            const u32 end = k + 1 < out.firsts.size() ? out.firsts[k + 1] : N;
            std::vector<u32> expected(end - first);
            std::iota(expected.begin(), expected.end(), first);
            // Entries are compared unsorted, so each context must also hold its objects in list
            // order.
            EXPECT_EQ(mine, expected) << (atlas ? "chunk " : "job ") << k;
            all.insert(all.end(), mine.begin(), mine.end());
        }
        // Sorted together, the draws must equal 0 to N - 1: a missing object or one drawn twice
        // breaks the match.
        std::sort(all.begin(), all.end());
        std::vector<u32> every(N);
        std::iota(every.begin(), every.end(), 0u);
        EXPECT_EQ(all, every) << (atlas ? "chunk tasks" : "render_kernel jobs");
        // Rounds up: (10000 + 127) / 128 = 79.
        EXPECT_EQ(out.contexts.size(), atlas ? (N + 127) / 128 : JobManager::job_count(N, {0, 50, 1}));
        release_contexts(resource_contexts);
    }
    EXPECT_TRUE(errors().empty());
}

} // namespace shadow_object_drawing_test
} // namespace ironfern
