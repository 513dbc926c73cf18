// Drawing a view of a render world on a recording device: what the dispatched contexts hold for meshes in front of,
// behind and hidden from the camera, the camera's aspect through the viewport, the kernel's jobs of 50 items, the
// occluder search only when there are occluders, LOD steps by distance, the lights' per-view records, a view that
// cannot be drawn, and the same contexts with and without workers.
#include "render/render_world.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/callback_object.h"
#include "render/draw_record.h"
#include "render/layer_config_set.h"
#include "render/lod_object.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_data_commands.h"
#include "render/render_light.h"
#include "render/render_lod_object.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_packet.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_scene_graph.h"
#include "render/render_viewport.h"
#include "render/render_world_proxy.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/skin_data.h"
#include "render/state_reflection_stream.h"
#include "render/unit_templates.h"
#include "render/variable_mapping.h"
#include "render/viewport.h"
#include "render/viewport_template.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

namespace ironfern {
namespace render_world_view_test {

constexpr u32 SHADER = 0x0a000007;
constexpr u32 DECL = 0x09000001, IB = 0x06000001;
// These three handles are taken by the first record in stream(), so next_handle starts at 3 and
// tests draw further handles from there.
constexpr u32 MATERIAL_HANDLE = 1, GRAPH_HANDLE = 0, VIEWPORT_HANDLE = 2;

// One drawn batch as the dispatch saw it.
struct Drawn {
    u32 context;
    u64 key;
    u32 shader;
    u32 first_index, primitive_count;
    std::vector<u32> handles;
    // The job's own constants, as many as the template's data holds (its "world" matrix, transposed, first).
    std::vector<f32> constants;
    // Compares member by member, constants and context index included, and floats by exact value.
    // The last test relies on this to tell two runs apart.
    bool operator==(const Drawn &) const = default;
};

// Keeps what every dispatch held: the render jobs of each context in order.
class ViewDevice final : public test::RecordingRenderDevice {
public:
    // Copies the values out of the records, so the tests can read drawn after the dispatch without
    // touching the packets again.
    void dispatch(u32 count, RenderContext **contexts, u32) override
    {
        // Adds up over dispatches, as drawn does. ViewScene::render() resets both, so a test sees
        // the numbers of its last render.
        dispatched_contexts += count;
        for (u32 c = 0; c < count; ++c)
            for (const RenderContextEntry &entry : contexts[c]->entries()) {
                // Entries without a packet or with another kind are passed over. A context that
                // holds no render jobs therefore counts in dispatched_contexts but leaves nothing
                // in drawn.
                if (!entry.packet || entry.packet->kind != PACKET_RENDER_JOB)
                    continue;
                const auto *job = reinterpret_cast<const DrawRecord *>(entry.packet->payload());
                std::vector<f32> constants;
                // The offset counts bytes from the start of the record, hence the cast to char
                // before adding. Zero means the job carries no constants of its own, and the
                // vector stays empty.
                if (job->constants_offset) {
                    const auto *image = reinterpret_cast<const f32 *>(reinterpret_cast<const char *>(job) +
                                                                      job->constants_offset);
                    // data_size is in bytes and the copy is in floats: 64 bytes give the 16 words
                    // of one matrix, the skinned template's 368 bytes give 92.
                    constants.assign(image, image + job->shader_template->desc->layout.data_size / 4);
                }
                // The context number is the position within this dispatch, so it tells which job
                // recorded the batch. The handles keep the record's order, which the first test
                // expects to be vertex buffer, declaration, index buffer.
                drawn.push_back({c, entry.sort_key, job->shader_handle, job->first_index, job->primitive_count,
                                 std::vector<u32>(job->handles(), job->handles() + job->handle_count),
                                 constants});
            }
    }
    std::vector<Drawn> drawn;
    u32 dispatched_contexts = 0;
};

// A pose without rotation. Matrices here act on row vectors, so the translation sits in the fourth
// row: at(0, 10, 0) has m[13] == 10.
Matrix4x4 at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// A world with a job manager over workers threads, a scene graph of nodes, one material bound to a test shader, a
// viewport drawing "main" into a 1280 x 720 target, and meshes, occluders, lights and LOD objects added on demand.
class ViewScene {
public:
    ViewScene(test::ThreadingTest &, Allocator &allocator, ThreadRegistry &registry, u32 workers, u32 nodes)
        : memory(&allocator), pool(allocator, workers, registry, 0), jobs(allocator, pool),
          world(nullptr, nullptr, &jobs), graph(nodes, allocator), heap(allocator, 4096, 0x40000),
          frame_memory("frame", allocator, 0x10000, 1), layer_configs(allocator), shader_desc(allocator),
          viewport_template(allocator), variables(allocator)
    {
        // The pool has started the thread indices anew (the packets' heap keeps a cursor per index): this thread
        // takes the next one, as the application's main thread does.
        assign_thread_index();
        world.proxy = &proxy;
        // Tests overwrite these matrices for the nodes they use; the rest stay at the origin
        // without rotation.
        for (u32 i = 0; i < nodes; ++i)
            graph.world[i] = Matrix4x4::identity();
        // The same handle under which stream() creates the render scene graph, so the game-side
        // graph names its render-side counterpart.
        graph.render_handle = GRAPH_HANDLE;
        device.set_tagged_heap(&heap);
        // The allocator works under a fresh tag, and the destructor frees the packets through that
        // tag.
        packets = heap.acquire_allocator(heap.new_tag());
        device.set_frame_packet_allocator(packets);

        LayerConfig layers(allocator);
        Layer layer;
        layer.name_id = IdString32("opaque").id;
        // The material's pass further down uses the same bit 55. The first test reads it back from
        // a drawn key as key >> 55 == 1.
        layer.sort_key = u64(1) << 55;
        layers.push_back(layer);
        layer_configs.add(IdString32("main").id, layers, "main");

        // The template's constants hold the automatic "world" matrix.
        shader_desc.layout.data_size = 64;
        shader_desc.layout.bindings.push_back({IdString32("cb").id, BINDING_CONSTANT_BUFFER, 0});
        // One constant buffer with one variable that fills it: a single matrix at byte 0, 64 bytes
        // long. The skinning test appends its variables behind this one, from byte 64 on.
        shader_desc.constant_buffer_layouts.resize(1);
        shader_desc.constant_buffer_layouts[0].size = 64;
        shader_desc.constant_buffer_layouts[0].variables.push_back(
            {SHADER_VARIABLE_MATRIX4X4, 1, IdString32("world").id, 0, 64});
        // The mapping is derived from the description as it stands now. A test that adds variables
        // later has to build it again before drawing, as the skinning test does.
        mapping.build(shader_desc);
        shader.mapping = &mapping;
        shader_desc.passes.resize(1);
        shader_desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(1) << 55};
        shader.handle = SHADER;
        shader.desc = &shader_desc;
        // The block points into this object and at the storage of constant_buffer_layouts.
        // Changing the sizes or variables of the existing element keeps it valid; growing
        // constant_buffer_layouts itself could move the storage and leave the pointer dangling.
        block = {&shader_desc.layout, block_data, 1, shader_desc.constant_buffer_layouts.data()};

        target.width = 1280;
        target.height = 720;
        viewport_template.layer_config = IdString32("main").id;
        viewport_template.output_render_target = IdString32("target").id;
        // The output is found by name: output_render_target holds the id and this table maps that
        // id to the target.
        viewport_template.resources().set(IdString32("target").id, &target);

        next_handle = 3;

        view.device = &device;
        view.viewport_handle = VIEWPORT_HANDLE;
        // The view keeps addresses of members of this scene, so changes a test makes to them
        // before render() are seen by it. The camera is left unset, which selects the default
        // camera.
        view.layer_configs = &layer_configs;
        view.variables = &variables;
    }

    ~ViewScene()
    {
        // The world is shut down while the lent streams, the frame memory and the packets' heap
        // still exist. The streams can then be given back, and the heap's tag is freed last.
        world.shutdown(nullptr);
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
        // Detached first, so the device is not left pointing at an allocator that is released
        // below.
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(packets->tag());
        heap.release_tag(packets->tag());
        // Released last, because the two calls above still read the tag from it.
        heap.release_allocator(packets);
    }

    // The first record creates the scene graph (with the node matrices set by then), the material and the viewport.
    StateReflectionStream &stream()
    {
        // Until apply() hands the record over, all callers write to the same one. Objects made by
        // several mesh() calls therefore arrive in the world together and in the order of the
        // calls.
        if (current)
            return *current;
        // The stream gets the number before the increment, so the first one is frame 0 and leaves
        // frame at 1.
        current = world.acquire_state_stream(frame++, &frame_memory);
        // Kept here so that the destructor can give back each stream acquired; apply() does not
        // release them.
        lent.push_back(current);
        slot = current;
        // After the first acquire frame is 1 and the code goes on to create the base objects. From
        // the second acquire on it is at least 2, so those handles are not created twice.
        if (frame > 1)
            return *current;
        StateReflectionStream &s = *current;
        s.post_create(GRAPH_HANDLE, RENDER_OBJECT_TYPE_SCENE_GRAPH,
                      s.render_allocator->make_new<RenderSceneGraph>(graph, *s.render_allocator));
        auto *material = s.render_allocator->make_new<RenderMaterial>(*s.render_allocator);
        material->shader = 0x5000;
        // The material has a single layer that pairs the shader template with the scene's data
        // block. Bytes written into block_data are thus the material's own values for the job's
        // constants.
        material->instance.layers.push_back({&shader, &block});
        s.post_create(MATERIAL_HANDLE, RENDER_OBJECT_TYPE_MATERIAL, material);
        // The viewport is built here rather than in the constructor, so changes to
        // viewport_template reach it only if they come before the first call to stream() or
        // mesh().
        game_viewport = std::make_unique<Viewport>(*memory, viewport_template);
        s.post_create(VIEWPORT_HANDLE, RENDER_OBJECT_TYPE_VIEWPORT,
                      s.render_allocator->make_new<RenderViewport>(*game_viewport, *s.render_allocator));
        return s;
    }

    void apply()
    {
        // A test that has added nothing still needs the graph, material and viewport, so the first
        // record is made here.
        if (frame == 0)
            stream();
        // Nothing was recorded since the last call, so there is no update to run. This lets a test
        // call apply() itself and then render() without a second update.
        if (!current)
            return;
        world.update(0.0f, 0.0f, current, nullptr, nullptr, device, nullptr, 0, commands, false);
        // The record now belongs to a finished update. Clearing the pointer makes the next
        // stream() acquire a new one instead of appending to it.
        current = nullptr;
    }

    // A geometry of one batch (triangles 3 to 7) on its own vertex buffer.
    const MeshGeometry &geometry(u32 vertex_buffer)
    {
        // Held by pointer so that the returned reference stays valid when later calls grow the
        // vector; the meshes keep the address of their geometry.
        geometries.push_back(std::make_unique<MeshGeometry>(*memory));
        MeshGeometry &g = *geometries.back();
        g.material_slots.push_back(0x51);
        // The batch starts at triangle 3 and has 4 triangles, so its draw begins at index 3 x 3 =
        // 9 with a primitive count of 4.
        g.batches.push_back({0, 3, 4, 0});
        g.vertex_buffer.handle = vertex_buffer;
        g.declaration.handle = DECL;
        g.index_buffer.handle = IB;
        return g;
    }

    // A mesh on node with the given culling flags and half extents (y: the same as x and z unless given); answers its
    // render handle.
    u32 mesh(u32 node, u32 flags, const MeshGeometry &g, f32 half = 1.0f, u8 visibility = 255, f32 half_y = 0.0f)
    {
        meshes.push_back(std::make_unique<MeshObject>(*memory));
        MeshObject &m = *meshes.back();
        m.flags = flags;
        m.visibility = visibility;
        m.geometry = &g;
        m.scene_graph = &graph;
        m.node = node;
        // Taken at the moment of the call, so a test has to set the scene's skin before it makes
        // the mesh.
        m.skin = skin;
        // Zero stands for "same as half", which makes a cube; a positive value gives a slab, as
        // the occluder of the first test is.
        const f32 hy = half_y > 0.0f ? half_y : half;
        // Smallest corner, largest corner, then the radius of the sphere around the box, the
        // length of its half diagonal. A half extent of 1 gives sqrt(3), about 1.73; half 20 with
        // half_y 0.5 gives sqrt(800.25), about 28.3.
        const f32 volume[7] = {-half, -hy, -half, half, hy, half, std::sqrt(2 * half * half + hy * hy)};
        std::memcpy(m.bounding_volume, volume, sizeof volume);
        // The mesh owns its game-side materials.
        Material *material = memory->make_new<Material>(*memory);
        // Points to the render material that the first record creates under this handle, in the
        // same stream as the mesh and ahead of it.
        material->handle = i32(MATERIAL_HANDLE);
        m.materials.push_back(material);
        // Handles rise in the order of the calls, so two scenes built by the same calls give their
        // objects the same handles.
        m.handle = i32(next_handle++);
        StateReflectionStream &s = stream();
        s.post_create(u32(m.handle), RENDER_OBJECT_TYPE_MESH,
                      s.render_allocator->make_new<RenderMeshObject>(*s.render_allocator, m));
        return u32(m.handle);
    }

    void render()
    {
        // Pending objects enter the world before the view is drawn, and the results of an earlier
        // render are dropped, so drawn describes this view alone.
        apply();
        device.drawn.clear();
        device.dispatched_contexts = 0;
        world.render(view);
    }

    // Declared first, because members are initialised in the order of declaration and mapping
    // below reads it in its own initialiser.
    Allocator *memory;
    // The order of these members matters: the job manager runs on the pool and the world on the
    // job manager. They are built in this order and destroyed in reverse, so the world goes before
    // the threads it uses.
    ThreadPool pool;
    JobManager jobs;
    RenderWorldProxy proxy;
    RenderWorld world;
    SceneGraph graph;
    TaggedHeap heap;
    TaggedHeapAllocator *packets = nullptr;
    ViewDevice device;
    StaticAllocator frame_memory;
    std::vector<StateReflectionStream *> lent;
    StateReflectionStream *current = nullptr;
    StateReflectionStream *slot = nullptr;
    u32 frame = 0;
    u32 next_handle = 0;
    RenderDataCommands commands;
    LayerConfigSet layer_configs;
    ShaderTemplateDesc shader_desc;
    ShaderTemplate shader;
    VariableMapping mapping{*memory};
    // Has to hold at least the template's data_size. The largest layout in these tests takes 368
    // bytes, which fits in 384.
    alignas(16) char block_data[384] = {};
    ShaderDataBlock block{};
    RenderResource target{RenderResource(HANDLE_RENDER_TARGET)};
    ViewportTemplate viewport_template;
    std::unique_ptr<Viewport> game_viewport;
    std::vector<std::unique_ptr<MeshGeometry>> geometries;
    std::vector<std::unique_ptr<MeshObject>> meshes;
    // The skin of the meshes made from now on.
    const SkinData *skin = nullptr;
    ShaderVariableBlock variables;
    RenderWorldView view;
};

class RenderWorldViewTest : public test::ThreadingTest {
protected:
    // Tests build a new scene for each case, so handles, statistics and frame numbers start afresh
    // and no case sees the objects of another.
    std::unique_ptr<ViewScene> scene(u32 workers, u32 nodes)
    {
        return std::make_unique<ViewScene>(*this, m_locked, m_registry, workers, nodes);
    }
};

// Cameras look along their pose's second row: the default camera along +y from the origin.
TEST_F(RenderWorldViewTest, AMeshInFrontOfTheCameraIsDrawnOnceAndNotWhenBehindItOrBehindAnOccluder)
{
    // Negating the first two diagonal elements is a half turn about z. The second row becomes (0,
    // -1, 0), so the camera looks along -y and the mesh at y = 10 lies behind it.
    Matrix4x4 facing_away = Matrix4x4::identity();
    facing_away.m[0] = -1.0f;
    facing_away.m[5] = -1.0f;
    struct Case {
        const char *what;
        bool turned;
        bool occluder;
        u32 drawn;
    };
    const Case cases[] = {
        {"default camera", false, false, 1},
        {"camera facing away", true, false, 0},
        {"behind an occluder box", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scene(0, 2);
        // The mesh covers y from 9 to 11. The occluder at y = 5 is a slab 40 wide and 40 high that
        // covers y from 4.5 to 5.5, so it stands wholly in front of the mesh as seen from the
        // origin.
        s->graph.world[0] = at(0, 10, 0);
        s->graph.world[1] = at(0, 5, 0);
        const u32 vb = 0x05000011;
        const u32 handle = s->mesh(0, RENDER_CULLING_VIEWPORT_VISIBLE, s->geometry(vb));
        // The occluder lacks the viewport-visible flag, so it hides the mesh without being drawn
        // itself. That is why the expected count is 0 and not 1.
        if (c.occluder)
            s->mesh(1, RENDER_CULLING_OCCLUDER, s->geometry(0x05000012), 20.0f, 255, 0.5f);
        RenderCamera turned(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 1000.0f,
                            CameraProjection{1.22f, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, 0}, facing_away);
        s->view.camera = c.turned ? &turned : nullptr;
        s->render();
        ASSERT_EQ(s->device.drawn.size(), c.drawn);
        // The search runs once when an occluder exists and not at all otherwise, whether or not
        // the mesh ends up drawn.
        EXPECT_EQ(s->world.view_statistics().occluder_searches, c.occluder ? 1u : 0u);
        if (!c.drawn)
            continue;
        const Drawn &d = s->device.drawn[0];
        EXPECT_EQ(d.shader, SHADER);
        EXPECT_EQ(d.handles, (std::vector<u32>{vb, DECL, IB}));
        EXPECT_EQ(d.first_index, 9u);
        EXPECT_EQ(d.primitive_count, 4u);
        // Equality, not a bit test: it also proves that no bit above 55 is set in the key.
        EXPECT_EQ(d.key >> 55, 1u) << "under the layer of the material's pass";
        ASSERT_EQ(d.constants.size(), 16u);
        // The constants hold the transpose, so m[4 * 3 + 1], the y translation, is found at word 4
        // * 1 + 3 = 7.
        EXPECT_EQ(d.constants[4 * 1 + 3], 10.0f) << "the world matrix's y translation, in the job's constants";
        EXPECT_EQ(d.constants[0], 1.0f);
        // The default camera: perspective, near 0.1, far 1000, at the origin.
        EXPECT_EQ(s->world.view_statistics().kernel_items, 1u);
        const auto *mesh = static_cast<const RenderMeshObject *>(s->world.object_by_handle(handle));
        EXPECT_EQ(mesh->world_matrix().m[13], 10.0f);
    }
}

TEST_F(RenderWorldViewTest, TheCameraTakesTheOutputAspectThroughTheViewport)
{
    struct Case {
        f32 view_aspect;
        f32 viewport_width;
        f32 expected;
    };
    // A negative view aspect means "take it from the output": 1280 / 720 is about 1.78, and a
    // viewport half as wide gives about 0.89. An aspect given by the view replaces the output's
    // but is still scaled by the viewport's width: 2 x 0.5 = 1.
    const Case cases[] = {{-1.0f, 1.0f, 1280.0f / 720.0f}, {-1.0f, 0.5f, 0.5f * 1280.0f / 720.0f}, {2.0f, 0.5f, 1.0f}};
    for (const Case &c : cases) {
        auto s = scene(0, 1);
        // The render viewport does not exist until the first record is applied, so this has to
        // come before it is looked up and its rectangle changed.
        s->apply();
        auto *viewport = static_cast<RenderViewport *>(s->world.object_by_handle(VIEWPORT_HANDLE));
        ASSERT_NE(viewport, nullptr);
        viewport->rect[2] = c.viewport_width;
        RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 1000.0f,
                            CameraProjection{1.22f, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, 0},
                            Matrix4x4::identity());
        s->view.camera = &camera;
        s->view.aspect = c.view_aspect;
        s->render();
        EXPECT_FLOAT_EQ(camera.aspect, c.expected) << c.view_aspect << " " << c.viewport_width;
        // Width and height are those of the whole target even when the viewport covers half of it;
        // the rectangle carries the fraction.
        EXPECT_EQ(camera.width, 1280.0f);
        EXPECT_EQ(camera.height, 720.0f);
        EXPECT_EQ(camera.viewport[2], c.viewport_width) << "the layer set-up reads the rectangle from the camera";
    }
}

TEST_F(RenderWorldViewTest, VisibleObjectsAreRecordedByJobsOfFiftyWithAContextEachAndNoSearchWithoutOccluders)
{
    auto s = scene(2, 120);
    const MeshGeometry &g = s->geometry(0x05000020);
    for (u32 i = 0; i < 120; ++i) {
        // A grid of ten columns, x from -5 to 4, and twelve rows, y from 20 to 31. With half
        // extents of 0.3 and a spacing of 1 the boxes do not touch, and all 120 are in view.
        s->graph.world[i] = at(f32(i % 10) - 5.0f, 20.0f + f32(i / 10), 0.0f);
        s->mesh(i, RENDER_CULLING_VIEWPORT_VISIBLE, g, 0.3f);
    }
    s->render();
    const RenderWorld::ViewStatistics &stats = s->world.view_statistics();
    // 120 items are cut into two full jobs of 50 and a rest of 20.
    EXPECT_EQ(std::vector<u32>(stats.job_items.begin(), stats.job_items.end()), (std::vector<u32>{50, 50, 20}));
    EXPECT_EQ(stats.occluder_searches, 0u);
    EXPECT_EQ(stats.occlusion_launches, 0u);
    ASSERT_EQ(s->device.drawn.size(), 120u);
    // The layer set-up's context first, then one per job, each with its own items.
    EXPECT_EQ(s->device.dispatched_contexts, 4u);
    // Context 0 stays at zero because it holds no render jobs. The jobs' contexts keep the order
    // of the jobs, whichever of the two workers finishes first.
    u32 per_context[4] = {};
    for (const Drawn &d : s->device.drawn)
        ++per_context[d.context];
    EXPECT_EQ(std::vector<u32>(per_context, per_context + 4), (std::vector<u32>{0, 50, 50, 20}));
}

// A skinned mesh's drawn job holds its bone set's palette, transpose(offset x world[node] x inverse(world)), at every
// declaration of the template's "bones" and last frame's at "last_bones", each cut to its declared count: the words
// after them keep the material's values.
TEST_F(RenderWorldViewTest, ASkinnedMeshsJobHoldsItsPalettesCutToTheDeclaredCounts)
{
    auto s = scene(0, 4);
    // world at 0, bones[2] at 64, a sentinel vector at 192, last_bones[1] at 208, a sentinel at 272, bones[1] again at
    // 288 and a last sentinel at 352 (of 368).
    ShaderTemplateDesc &desc = s->shader_desc;
    // The layout is enlarged before the first mesh is made. The block already points at this
    // layout, so it needs no new pointers.
    desc.layout.data_size = 368;
    desc.constant_buffer_layouts[0].size = 368;
    auto &variables = desc.constant_buffer_layouts[0].variables;
    // The fields are type, element count, name, byte offset and element size: two matrices of 64
    // bytes fill bytes 64 to 191, which puts the next variable at 192.
    variables.push_back({SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, IdString32("bones").id, 64, 64});
    variables.push_back({SHADER_VARIABLE_VECTOR4, 1, IdString32("tint").id, 192, 16});
    variables.push_back({SHADER_VARIABLE_MATRIX4X4_ARRAY, 1, IdString32("last_bones").id, 208, 64});
    variables.push_back({SHADER_VARIABLE_VECTOR4, 1, IdString32("tint_after").id, 272, 16});
    variables.push_back({SHADER_VARIABLE_MATRIX4X4_ARRAY, 1, IdString32("bones").id, 288, 64});
    variables.push_back({SHADER_VARIABLE_VECTOR4, 1, IdString32("tint_last").id, 352, 16});
    s->mapping.build(desc);
    // The bone set has three bones but no array declares more than two. A palette copied whole
    // would run on over the vector behind the array and change these sevens.
    const f32 sentinel[4] = {7, 7, 7, 7};
    std::memcpy(s->block_data + 192, sentinel, 16);
    std::memcpy(s->block_data + 272, sentinel, 16);
    std::memcpy(s->block_data + 352, sentinel, 16);

    SkinData skin(m_locked);
    // Each bone gets its own scale, offset and node, so a palette entry taken from the wrong bone
    // cannot match. Node 0 is left to the mesh, so bone b uses node b + 1.
    for (u32 b = 0; b < 3; ++b) {
        Matrix4x4 offset = at(0.5f * f32(b), 0, -1);
        offset.m[0] = 1.0f + f32(b);
        skin.offsets.push_back(offset);
        skin.nodes.push_back(b + 1);
    }
    skin.bone_sets.resize(1);
    // The set lists the bones out of order, so its first entry is bone 2. Code that copied bones
    // 0, 1, 2 straight through would fail the checks below.
    for (u32 b : {2u, 0u, 1u})
        skin.bone_sets[0].push_back(b);
    s->skin = &skin;
    s->graph.world[0] = at(1, 20, 2);
    for (u32 i = 1; i < 4; ++i)
        s->graph.world[i] = at(f32(i), 20 + f32(i), 0);
    // Its one batch draws with bone set 0.
    s->mesh(0, RENDER_CULLING_VIEWPORT_VISIBLE, s->geometry(0x05000041));
    s->render();
    ASSERT_EQ(s->device.drawn.size(), 1u);
    const std::vector<f32> &c = s->device.drawn[0].constants;
    ASSERT_EQ(c.size(), 92u);

    // Nothing moved since the graph was made: the last frame's matrices are this frame's.
    const Matrix4x4 inverse = Matrix4x4::inverse(s->graph.world[0]);
    // Takes the position as a word index, the declared byte offset divided by 4. The indices on
    // the two sides are swapped because the constants hold the transposed matrix.
    const auto expect_bone = [&](u32 word, u32 bone) {
        const Matrix4x4 m =
            matrix_product(matrix_product(skin.offsets[bone], s->graph.world[skin.nodes[bone]]), inverse);
        for (u32 i = 0; i < 4; ++i)
            for (u32 j = 0; j < 4; ++j)
                EXPECT_NEAR(c[word + 4 * j + i], m.m[4 * i + j], 1e-5f) << "word " << word << ", bone " << bone;
    };
    // Words 16 and 32 are the two elements of the first array (bytes 64 and 128), word 52 is last
    // frame's array at byte 208 and word 72 the repeated declaration at byte 288. The arrays of
    // one element hold the set's first bone, 2.
    expect_bone(16, 2);
    expect_bone(32, 0);
    expect_bone(52, 2);
    expect_bone(72, 2);
    // The words of the three sentinel vectors: bytes 192, 272 and 352 divided by 4.
    for (u32 w : {48u, 68u, 88u})
        EXPECT_EQ(std::vector<f32>(c.begin() + w, c.begin() + w + 4), std::vector<f32>(sentinel, sentinel + 4))
            << "the third bone stays out of the words after " << w;
}

TEST_F(RenderWorldViewTest, ALodObjectDrawsItsChosenStepsShownMeshesAsTheCameraMovesAway)
{
    const u32 near_vb = 0x05000031, far_vb = 0x05000032;
    // The same scene is built twice and differs in the distance alone: 5 units must choose the
    // first step, 200 units the second.
    for (auto [distance, vb] : {std::tuple{5.0f, near_vb}, std::tuple{200.0f, far_vb}}) {
        auto s = scene(0, 1);
        s->graph.world[0] = at(0, distance, 0);
        // In no culling set: only the LOD object draws them.
        const u32 flags = RENDER_CULLING_VIEWPORT_VISIBLE | RENDER_CULLING_DISABLED;
        s->mesh(0, flags, s->geometry(near_vb));
        s->mesh(0, flags, s->geometry(far_vb));
        s->mesh(0, flags, s->geometry(0x05000033), 1.0f, 0); // hidden, in the near step
        LODDescription description(m_locked);
        description.culling_flags = RENDER_CULLING_VIEWPORT_VISIBLE;
        const f32 volume[7] = {-1, -1, -1, 1, 1, 1, 1};
        std::memcpy(description.bounding_volume, volume, sizeof volume);
        description.steps.resize(2);
        // The two steps meet at 0.05 and together cover 0 to 1. The value compared with them
        // shrinks with distance, so the step from 0 to 0.05 is the far one.
        description.steps[0].upper_bound = 1.0f;
        description.steps[0].lower_bound = 0.05f;
        description.steps[0].meshes.push_back(0);
        // Mesh 2 belongs to the chosen near step but has visibility 0. If the step drew it anyway,
        // the count of 1 below would become 2.
        description.steps[0].meshes.push_back(2);
        description.steps[1].upper_bound = 0.05f;
        description.steps[1].lower_bound = 0.0f;
        description.steps[1].meshes.push_back(1);
        LODObject lod(description);
        lod.scene_graph = &s->graph;
        lod.handle = i32(s->next_handle++);
        // The steps name meshes by position in this array, so it keeps the order in which the
        // meshes were made: 0 near, 1 far, 2 hidden.
        Array<MeshObject *> unit(m_locked);
        for (auto &m : s->meshes)
            unit.push_back(m.get());
        // Still the record that holds the three meshes, so the LOD object is created after them in
        // the same update.
        StateReflectionStream &st = s->stream();
        st.post_create(u32(lod.handle), RENDER_OBJECT_TYPE_LOD_OBJECT,
                       st.render_allocator->make_new<RenderLODObject>(*st.render_allocator, lod, unit));
        s->render();
        ASSERT_EQ(s->device.drawn.size(), 1u) << distance;
        EXPECT_EQ(s->device.drawn[0].handles[0], vb) << distance;
    }
}

// Light records are built from the description alone; the values divide by at least 0.0001.
TEST(FrustumLightRecords, OnlyLitOmniAndSpotLightsGetFiniteRecords)
{
    // All lights share one pose and one colour, so a case differs by its type, intensity, flags,
    // falloff and spot angles.
    const auto light = [](u32 type, f32 intensity, u32 flags, f32 start, f32 end, f32 a0, f32 a1) {
        LightDescription d;
        d.type = type;
        d.intensity = intensity;
        d.flags = flags;
        d.falloff_start = start;
        d.falloff_end = end;
        d.spot_angle_start = a0;
        d.spot_angle_end = a1;
        d.color[0] = 1.0f;
        d.color[1] = 0.5f;
        d.color[2] = 0.0f;
        return RenderLight(d, at(1, 2, 3));
    };
    struct Case {
        const char *what;
        RenderLight light;
        bool recorded;
    };
    // The recorded cases include the two that would divide by zero, equal falloffs and equal spot
    // angles. A falloff of 3 to 3 still gives a record, while 0 to 0 has no reach and gives none.
    Case cases[] = {
        {"omni", light(LIGHT_TYPE_OMNI, 2.0f, 0, 1.0f, 5.0f, 0, 0), true},
        {"spot", light(LIGHT_TYPE_SPOT, 1.0f, 0, 0.0f, 4.0f, 0.5f, 1.0f), true},
        {"equal falloffs", light(LIGHT_TYPE_OMNI, 1.0f, 0, 3.0f, 3.0f, 0, 0), true},
        {"equal spot angles", light(LIGHT_TYPE_SPOT, 1.0f, 0, 0.0f, 4.0f, 0.7f, 0.7f), true},
        {"disabled", light(LIGHT_TYPE_OMNI, 1.0f, LIGHT_DISABLED, 0.0f, 4.0f, 0, 0), false},
        {"zero intensity", light(LIGHT_TYPE_OMNI, 0.0f, 0, 0.0f, 4.0f, 0, 0), false},
        {"box", light(LIGHT_TYPE_BOX, 1.0f, 0, 0.0f, 4.0f, 0, 0), false},
        {"directional", light(LIGHT_TYPE_DIRECTIONAL, 1.0f, 0, 0.0f, 4.0f, 0, 0), false},
        {"no reach", light(LIGHT_TYPE_OMNI, 1.0f, 0, 0.0f, 0.0f, 0, 0), false},
        {"end before start", light(LIGHT_TYPE_OMNI, 1.0f, 0, 5.0f, 4.0f, 0, 0), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Array<FrustumLightRecord> out(*default_allocator());
        const RenderLight *list[1] = {&c.light};
        build_frustum_light_records(list, 1, out);
        ASSERT_EQ(out.size(), c.recorded ? 1u : 0u);
        if (!c.recorded)
            continue;
        const FrustumLightRecord &r = out[0];
        f32 words[16];
        // Reads the first 16 words of the record as floats, so an infinity or NaN in any of those
        // fields is caught without naming the field.
        std::memcpy(words, &r, sizeof words);
        for (f32 w : words)
            EXPECT_TRUE(std::isfinite(w));
        EXPECT_EQ(r.position[0], 1.0f);
        EXPECT_EQ(r.position[2], 3.0f);
        // The light shines along the second row of its pose, like the cameras; the pose here is
        // unrotated, so that is +y.
        EXPECT_EQ(r.direction[1], 1.0f);
        const LightDescription &d = c.light.description;
        EXPECT_EQ(r.spot, d.type == LIGHT_TYPE_SPOT ? 1.0f : 0.0f);
        EXPECT_EQ(r.color[0], d.intensity);
        EXPECT_EQ(r.color[1], 0.5f * d.intensity);
        EXPECT_EQ(r.falloff_start, d.falloff_start);
        // With falloffs of 3 and 3 the difference is 0 and is raised to 0.0001, which gives a
        // scale of about 10000 instead of infinity. For 1 to 5 the scale is 0.25.
        const f32 falloff = std::max(d.falloff_end - d.falloff_start, 0.0001f);
        EXPECT_FLOAT_EQ(r.falloff_scale, 1.0f / falloff);
        if (d.type == LIGHT_TYPE_SPOT) {
            // The angles are full cone angles, so the cosines are taken of their halves. Equal
            // angles make c1 - c0 zero, raised to 0.0001, and the scale comes to about 1 - 10000 =
            // -9999.
            const f32 c0 = std::cos(d.spot_angle_start * 0.5f), c1 = std::cos(d.spot_angle_end * 0.5f);
            EXPECT_FLOAT_EQ(r.spot_start, 1.0f - c0);
            EXPECT_FLOAT_EQ(r.spot_scale, 1.0f - 1.0f / std::max(c1 - c0, 0.0001f));
        } else {
            EXPECT_EQ(r.spot_start, 0.0f);
            EXPECT_EQ(r.spot_scale, 0.0f);
        }
    }
}

// A drawing callback that keeps the view's reflection-probe array as the kernel's draw context shows it.
struct ProbeSpy {
    std::vector<f32> probes;
    u32 draws = 0;
};

// Returns the test's own spy as the object's user data, which is how spy_draw gets it back as its
// first argument.
void *spy_create(const CallbackCreateContext &context)
{
    return context.user_argument;
}

// The object has no bounds to test, so it asks to be drawn whatever the camera sees.
void spy_culling(void *, CullingInfo *info)
{
    info->culling_flags = RENDER_CULLING_ALWAYS_DRAWN;
}

void spy_draw(void *user, void *draw_context, const u32 *, u32)
{
    auto &spy = *static_cast<ProbeSpy *>(user);
    const auto &draw = *static_cast<const RenderDrawContext *>(draw_context);
    ++spy.draws;
    // A view block that does not declare the array gives a negative index. The probes then stay
    // empty and the test stops at its size check.
    const i32 index = draw.variables->find(SHADER_VARIABLE_VECTOR4_ARRAY, REFLECTION_PROBES_VARIABLE);
    if (index < 0)
        return;
    const auto *values = static_cast<const f32 *>(draw.variables->value_pointer(SHADER_VARIABLE_VECTOR4_ARRAY, index));
    // Two records of 24 floats, that is 12 vectors of four. The values are copied because the test
    // reads them after the render has ended.
    spy.probes.assign(values, values + 2 * 24);
}

TEST_F(RenderWorldViewTest, VisibleLightsWithAReflectionMapGiveProbeRecordsBeforeTheClosingOne)
{
    auto s = scene(0, 1);
    s->graph.world[0] = at(0, 10, 0);
    // The view's block declares room for two records (6 vectors each).
    s->variables.add_variable({SHADER_VARIABLE_VECTOR4_ARRAY, 12, REFLECTION_PROBES_VARIABLE});
    // The layout has to be complete before the render looks the variable up and writes into it, so
    // this follows the last add_variable.
    s->variables.finalize_layout();
    StateReflectionStream &st = s->stream();
    auto *probe_material = st.render_allocator->make_new<RenderMaterial>(*st.render_allocator);
    // Names and handles are parallel arrays: the reflection map's name at index 0 goes with the
    // texture handle at index 0.
    probe_material->override_names.push_back(REFLECTION_MAP_RESOURCE);
    probe_material->override_handles.push_back(0x03000042);
    const u32 material = s->next_handle++;
    st.post_create(material, RENDER_OBJECT_TYPE_MATERIAL, probe_material);
    auto *light = st.render_allocator->make_new<RenderLight>(0, GRAPH_HANDLE);
    // The light reaches its reflection map through this material; without an override of that name
    // it would give no probe record.
    light->material_handle = material;
    st.post_create(s->next_handle++, RENDER_OBJECT_TYPE_LIGHT, light);
    ProbeSpy spy;
    CallbackObject description;
    description.create = spy_create;
    description.culling_info = spy_culling;
    description.draw = spy_draw;
    st.post_create(s->next_handle++, RENDER_OBJECT_TYPE_CALLBACK_OBJECT,
                   st.render_allocator->make_new<CallbackRenderObject>(description, *st.render_allocator, nullptr,
                                                                       &spy));
    s->render();
    ASSERT_EQ(spy.draws, 1u);
    ASSERT_EQ(s->world.visible_lights.size(), 1u);
    ASSERT_EQ(spy.probes.size(), 48u);
    u32 handle;
    // The handle is stored as raw bits in a float slot, so it is copied out byte by byte.
    // Converting the float to an integer would give another number.
    std::memcpy(&handle, &spy.probes[0], 4);
    EXPECT_EQ(handle, 0x03000042u);
    // Word 0 of a record is the handle, words 1 to 16 the pose and word 17 the squared radius. The
    // pose's m[13] is therefore at 1 + 13.
    EXPECT_EQ(spy.probes[1 + 13], 10.0f) << "the light's pose";
    // The omni light's volume is the cube of its falloff end (8): the larger squared corner is 3 x 64.
    EXPECT_EQ(spy.probes[17], 192.0f);
    std::memcpy(&handle, &spy.probes[24], 4);
    EXPECT_EQ(handle, 0xffffffu) << "the closing record: no global specular map";
    // The second record starts at word 24. It carries the identity pose, a 1 on the diagonal and
    // no translation, and a radius of 0.
    EXPECT_EQ(spy.probes[24 + 1], 1.0f);
    EXPECT_EQ(spy.probes[24 + 1 + 13], 0.0f);
    EXPECT_EQ(spy.probes[24 + 17], 0.0f);
}

TEST_F(RenderWorldViewTest, AViewWithoutAnOutputSizeOrViewportIsSkippedWithAWarning)
{
    for (u32 which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        auto s = scene(0, 1);
        s->graph.world[0] = at(0, 10, 0);
        s->mesh(0, RENDER_CULLING_VIEWPORT_VISIBLE, s->geometry(0x05000040));
        // The three cases are a target without height, a handle that no object has (the scene uses
        // 0 to 3), and a viewport without an output.
        if (which == 0)
            s->target.height = 0;
        else if (which == 1)
            s->view.viewport_handle = 77;
        else
            s->viewport_template.output_render_target = 0;
        // mesh() has already made the first record and with it the render viewport, so changing
        // the template comes too late for it. The record is applied first and the output is then
        // cleared on the render object itself.
        if (which == 2) {
            s->apply();
            static_cast<RenderViewport *>(s->world.object_by_handle(VIEWPORT_HANDLE))->output_render_target = 0;
        }
        // Counted just before the render, so the check below asks for exactly one new warning and
        // ignores those that came before.
        const size_t warned = warnings().size();
        s->render();
        EXPECT_TRUE(s->device.drawn.empty());
        EXPECT_EQ(s->device.dispatched_contexts, 0u);
        ASSERT_EQ(warnings().size(), warned + 1);
        EXPECT_EQ(warnings().back().category, "RenderWorld");
    }
}

TEST_F(RenderWorldViewTest, TheSameViewRecordsTheSameContextsWithoutWorkersAndWithEight)
{
    std::vector<Drawn> drawn[2];
    for (u32 run = 0; run < 2; ++run) {
        // Zero workers in the first run and eight in the second; the rest of the scene comes from
        // the same calls with the same values.
        auto s = scene(run == 0 ? 0 : 8, 400);
        const MeshGeometry &g = s->geometry(0x05000050);
        for (u32 i = 0; i < 400; ++i) {
            const f32 a = f32(i) * 0.37f;
            s->graph.world[i] = at(30.0f * std::sin(a), 5.0f + f32(i % 40) * 2.0f, 10.0f * std::cos(a * 1.3f));
            // Every 37th mesh, eleven of the 400, is a larger box that both hides others and is
            // drawn, so the comparison covers the occluder search as well.
            const u32 flags = i % 37 == 0 ? RENDER_CULLING_OCCLUDER | RENDER_CULLING_VIEWPORT_VISIBLE
                                          : RENDER_CULLING_VIEWPORT_VISIBLE;
            s->mesh(i, flags, g, i % 37 == 0 ? 3.0f : 0.4f);
        }
        s->render();
        drawn[run] = s->device.drawn;
        // More than two jobs means that over 100 objects were visible, so the second run has
        // several jobs to share among its workers.
        EXPECT_GT(s->world.view_statistics().job_items.size(), 2u);
    }
    // Two empty lists would compare equal, so the comparison below proves something only when the
    // view has drawn objects.
    ASSERT_FALSE(drawn[0].empty());
    EXPECT_EQ(drawn[0], drawn[1]);
}

} // namespace render_world_view_test
} // namespace ironfern
