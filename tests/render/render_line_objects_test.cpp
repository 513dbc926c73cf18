// Line objects from a manager to the render side: the ranges set_lines keeps per line object, the screen-space
// matrices, line messages through a render interface whose device only records (registration, the always-drawn
// entry, the device resources), the draw recorded into a render context, and the render world's debug line drawer.
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/line_object_manager.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_interface.h"
#include "render/render_line_objects.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "scene/line_object.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ironfern {
namespace render_line_objects_test {

RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    // The user data is ignored: the device keeps its own record of packets, which the tests reach
    // through `active_device()`.
    return allocator.make_new<test::RecordingRenderDevice>();
}

// This mirrors one stored vertex byte for byte: three floats and a colour, 16 bytes in all. The
// helpers and the packet check copy and compare raw memory, so the layout must match the drawer's
// stride of 16.
struct Vertex {
    f32 x, y, z;
    u32 colour;
    bool operator==(const Vertex &) const = default;
};

std::vector<Vertex> vertices_of(const RenderLineObjects &lines)
{
    std::vector<Vertex> out(lines.vertex_count());
    // With no vertices the copy is skipped, as the array's data pointer may then be null.
    if (!out.empty())
        std::memcpy(out.data(), lines.vertices().data(), out.size() * sizeof(Vertex));
    return out;
}

// n lines whose coordinates and colours all carry base, so each dispatch is told apart.
std::vector<Line> lines(u32 n, f32 base)
{
    std::vector<Line> out;
    // `lines(2, 10)` gives lines at x = 10 and 11 with colours 10 and 11. The bases used are 10
    // apart and no set has more than four lines, so no two sets share a value.
    for (u32 i = 0; i < n; ++i)
        out.push_back({{base + i, 0, 0}, {base + i, 1, 0}, u32(base) + i});
    return out;
}

std::vector<Vertex> as_vertices(const std::vector<Line> &in)
{
    std::vector<Vertex> out;
    // Each line becomes two vertices, start then end, both with the line's colour, so two lines
    // give four vertices.
    for (const Line &l : in) {
        out.push_back({l.from.x, l.from.y, l.from.z, l.colour});
        out.push_back({l.to.x, l.to.y, l.to.z, l.colour});
    }
    return out;
}

// The parts are joined in the order given, and that order is part of what the comparisons check.
std::vector<Vertex> joined(std::initializer_list<std::vector<Line>> parts)
{
    std::vector<Vertex> out;
    for (const std::vector<Line> &p : parts) {
        std::vector<Vertex> v = as_vertices(p);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// A point through world, view and projection (row vectors), divided by w.
Vector3 clip_of(const Vector3 &p, const Matrix4x4 &world, const Matrix4x4 &view, const Matrix4x4 &projection)
{
    f32 v[4] = {p.x, p.y, p.z, 1.0f};
    for (const Matrix4x4 *m : {&world, &view, &projection}) {
        f32 out[4] = {};
        // Row r of the matrix is weighted by component r of the point, so a translation sits in
        // elements 12 to 14. Using the transposed index would mix translation into w.
        for (u32 c = 0; c < 4; ++c)
            for (u32 r = 0; r < 4; ++r)
                out[c] += v[r] * m->m[4 * r + c];
        // The result replaces the input before the next matrix is applied; the division by w waits
        // until all three are done.
        std::memcpy(v, out, sizeof v);
    }
    return {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
}

TEST(RenderLineObjects, SetLinesOverwritesInPlaceOrMovesTheRangeToTheEnd)
{
    test::TestAllocator allocator{"lines"};
    {
        RenderLineObjects drawer(allocator, false, 0.5f, nullptr);
        drawer.create_resources(nullptr);
        // The counts 2, 3 and 1 give ranges of 4, 6 and 2 vertices, 12 in total. Different sizes
        // make a wrongly moved range visible.
        const std::vector<Line> a = lines(2, 10), b = lines(3, 20), c = lines(1, 30);
        drawer.set_lines(0, 2, a.data());
        drawer.set_lines(1, 3, b.data());
        drawer.set_lines(2, 1, c.data());
        ASSERT_EQ(vertices_of(drawer), joined({a, b, c}));

        // The rows build on each other: each starts from the array that the row before it left, so
        // their order cannot be changed on its own.
        struct Case {
            const char *name;
            u32 id;
            std::vector<Line> lines;
            std::vector<std::vector<Line>> expected; // the objects' lines in array order afterwards
            std::vector<u32> ids;
        };
        const std::vector<Line> b2 = lines(3, 40), a2 = lines(4, 50);
        const Case cases[] = {
            {"same count: in place", 1, b2, {a, b2, c}, {0, 1, 2}},
            {"another count: removed and appended", 0, a2, {b2, c, a2}, {1, 2, 0}},
            {"none: the range goes", 2, {}, {b2, a2}, {1, 0}},
            {"an unknown id with none: nothing", 7, {}, {b2, a2}, {1, 0}},
        };
        for (const Case &k : cases) {
            // In the second row object 0 goes from two lines to four. Its range at the front is
            // removed, objects 1 and 2 move down to vertices 0 to 6 and 6 to 8, and the new lines
            // are appended at 8 to 16.
            drawer.set_lines(k.id, u32(k.lines.size()), k.lines.data());
            std::vector<Vertex> expected;
            for (const std::vector<Line> &part : k.expected) {
                std::vector<Vertex> v = as_vertices(part);
                expected.insert(expected.end(), v.begin(), v.end());
            }
            EXPECT_EQ(vertices_of(drawer), expected) << k.name;
            ASSERT_EQ(drawer.ranges().size(), k.ids.size()) << k.name;
            // Starting at 0 and taking each range's end as the next one's start proves that there
            // are no gaps or overlaps. The last end must then equal the vertex count.
            u32 first = 0;
            for (u32 i = 0; i < k.ids.size(); ++i) {
                const RenderLineObjects::Range &r = drawer.ranges()[i];
                EXPECT_EQ(r.id, k.ids[i]) << k.name;
                EXPECT_EQ(r.first_vertex, first) << k.name << ": ranges stay packed";
                first = r.end_vertex;
            }
            EXPECT_EQ(first, drawer.vertex_count()) << k.name;
            // The draw record and the buffer description must follow each change. After the second
            // row there are 16 vertices, so 8 lines; a stale count would draw too few lines or
            // read past the array.
            EXPECT_EQ(drawer.draw_record()->primitive_count, drawer.vertex_count() / 2) << k.name;
            EXPECT_EQ(drawer.draw_record()->vertex_count, drawer.vertex_count()) << k.name;
            EXPECT_EQ(drawer.vertex_buffer().count, drawer.vertex_count()) << k.name;
        }
        EXPECT_EQ(drawer.draw_record()->primitive_type, u32(PRIMITIVE_LINE_LIST));
        EXPECT_EQ(drawer.draw_record()->instance_count, 1u);

        // This pairs with `create_resources` above and comes before the drawer is destroyed.
        drawer.release_resources(nullptr);
    }
    {
        // Render-side line objects reach the array only through update_line_objects; destroying one takes its range.
        RenderLineObjects drawer(allocator, true, 0.0f, nullptr);
        LineObject *own = drawer.create_line_object();
        LineObject *other = drawer.create_line_object();
        own->add_line({1, 2, 3}, {4, 5, 6}, 0xff00ff00u);
        other->add_line({1, 1, 1}, {2, 2, 2}, 1);
        other->add_line({3, 3, 3}, {4, 4, 4}, 2);
        // `add_line` only changes the line object, so the drawer still has nothing to draw.
        EXPECT_EQ(drawer.vertex_count(), 0u);
        drawer.update_line_objects();
        // One line and two lines make three, two vertices each.
        EXPECT_EQ(drawer.vertex_count(), 6u);
        // The drawer made this object and also frees it, so `own` must not be used afterwards. Its
        // two vertices leave the array and the four of `other` remain.
        drawer.destroy_line_object(own);
        EXPECT_EQ(vertices_of(drawer), as_vertices({other->lines.begin(), other->lines.end()}));
        // One left behind goes with the drawer.
    }
    // Both drawers are gone by now, so a zero total also shows that the line object left
    // undestroyed was freed along with its drawer.
    EXPECT_EQ(allocator.total_allocated(), 0u);
}

TEST(RenderLineObjects, ScreenSpaceLinesSpanTheViewportFromBottomLeftToTopRight)
{
    struct Case {
        Vector3 pixel;
        f32 x, y;
    };
    const f32 w = 1280.0f, h = 720.0f;
    const Case cases[] = {
        {{0, 0, 0}, -1.0f, -1.0f},
        {{w, 0, h}, 1.0f, 1.0f},
        {{w / 2, 99, h / 2}, 0.0f, 0.0f}, // y is ignored
        {{w, 0, 0}, 1.0f, -1.0f},
    };
    Matrix4x4 world, view, projection;
    // The horizontal position comes from x and the vertical one from z. Each is mapped from 0 up
    // to the viewport's size onto -1 to 1, so pixel 640 of 1280 lands at 0.
    RenderLineObjects::screen_space_matrices(w, h, world, view, projection);
    for (const Case &c : cases) {
        const Vector3 clip = clip_of(c.pixel, world, view, projection);
        EXPECT_NEAR(clip.x, c.x, 1e-5f) << c.pixel.x << ", " << c.pixel.z;
        EXPECT_NEAR(clip.y, c.y, 1e-5f) << c.pixel.x << ", " << c.pixel.z;
        // Depth must come out as 0 in each case, including the one with y = 99, so y cannot push a
        // line out of the visible range.
        EXPECT_NEAR(clip.z, 0.0f, 1e-5f);
    }
}

class LineObjectsTest : public test::ThreadingTest {
protected:
    RenderInterfaceSetup setup()
    {
        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        return s;
    }

    u32 packets(test::RecordingRenderDevice &device, u32 kind)
    {
        // This counts since the device was made, so a test that cares about one step compares it
        // with a count taken earlier. It is called after `finish`, when the renderer is no longer
        // adding packets.
        return u32(std::count_if(device.packets.begin(), device.packets.end(),
                                 [&](const test::RecordedPacket &p) { return p.kind == kind; }));
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
};

// A template with one pass drawn in layer config 0, and a context set to draw that config in render layer 0.
struct DrawBench {
    DrawBench() : desc(*default_allocator())
    {
        desc.layout.data_size = 16;
        shader.handle = 0x0a000007;
        // The shader and the data block keep the addresses of other members, so a DrawBench must
        // not be copied or moved once it is built.
        shader.desc = &desc;
        block = {&desc.layout, data, 0, nullptr};
        desc.passes.resize(1);
        desc.passes.back().slots[0] = {0, LAYER_SORT_EXPLICIT, 1};
        context.set_packet_allocator(packets);
        context.set_layer_config(&config, nullptr);
        context.set_render_layer_index(0);
    }
    ~DrawBench()
    {
        // The context's packets come from this heap, so nothing may read them once the bench is
        // gone.
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    alignas(16) char data[64] = {};
    ShaderDataBlock block;
    // Declaration order matters from here on: the heap is built over `backing`, and `packets` is
    // acquired from the heap in its own initialiser.
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    LayerConfigSetEntry config{*default_allocator()};
    RenderContext context{*default_allocator()};
};

TEST_F(LineObjectsTest, DispatchedLinesReachTheRenderSideAndAreDrawnAsOneLineList)
{
    RenderInterface ri(setup());
    // The cast holds because `make_device` creates exactly this type.
    auto &device = static_cast<test::RecordingRenderDevice &>(ri.active_device());
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);
    ri.finish();
    // The render world's own debug line drawer made its resources when the world was registered.
    const u32 buffers_before = packets(device, CREATE_VERTEX_BUFFER);
    const u32 descriptions_before = packets(device, CREATE_VERTEX_DESCRIPTION);

    // The arguments checked further down are `false` for screen space and 0.95 for the sort depth;
    // both have to arrive unchanged at the render side.
    LineObjectManager manager(m_locked, false, 0.95f, 0);
    LineObject *first = manager.create_line_object();
    LineObject *second = manager.create_line_object();
    manager.dispatch(proxy, *first);
    EXPECT_TRUE(proxy.current_stream()->update_lists[0].empty()) << "nothing is posted before registration";
    // The handle is there as soon as this call returns, before the renderer has seen the new
    // object, so dispatches may follow at once.
    proxy.create_line_objects(manager);
    ASSERT_NE(manager.render_handle(), LineObjectManager::NO_RENDER_HANDLE);
    first->add_line({0, 0, 0}, {1, 0, 0}, 0xffff0000u);
    first->add_line({0, 0, 0}, {0, 1, 0}, 0xff00ff00u);
    second->add_line({0, 0, 0}, {0, 0, 1}, 0xff0000ffu);
    manager.dispatch(proxy, *first);
    manager.dispatch(proxy, *second);
    const MessageHeader *message = proxy.current_stream()->update_lists[0].first;
    ASSERT_NE(message, nullptr);
    // A message is 44 bytes followed by 28 per line: two points of 12 bytes each and a 4-byte
    // colour. The first object has two lines, so its message is 100 bytes.
    EXPECT_EQ(message->size, 44u + 28 * 2);
    // The posted messages take effect only when the world is rendered. After `finish` the renderer
    // is idle, so this thread can look at render-side objects directly.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();

    RenderObject *object = render_world.object_by_handle(manager.render_handle());
    ASSERT_NE(object, nullptr);
    // The type is asserted before the cast below, which has no check of its own.
    ASSERT_EQ(object->type_id, u32(RENDER_OBJECT_TYPE_LINE_OBJECTS));
    auto &drawer = *static_cast<RenderLineObjects *>(object);
    EXPECT_EQ(drawer.sort_depth(), 0.95f);
    EXPECT_FALSE(drawer.screen_space());
    const std::vector<Vertex> expected = {{0, 0, 0, 0xffff0000u}, {1, 0, 0, 0xffff0000u}, {0, 0, 0, 0xff00ff00u},
                                          {0, 1, 0, 0xff00ff00u}, {0, 0, 0, 0xff0000ffu}, {0, 0, 1, 0xff0000ffu}};
    EXPECT_EQ(vertices_of(drawer), expected);
    EXPECT_EQ(first->lines.size(), 2u) << "the game side keeps its lines";
    ASSERT_EQ(render_world.always_drawn().size(), 1u);
    EXPECT_EQ(render_world.always_drawn()[0].type_word, u32(RENDER_OBJECT_TYPE_LINE_OBJECTS));
    EXPECT_EQ(render_world.always_drawn()[0].flags, 7u);
    // Two line objects were dispatched but only one buffer is added: all objects of a manager
    // share one drawer and its vertex buffer.
    EXPECT_EQ(packets(device, CREATE_VERTEX_BUFFER), buffers_before + 1);
    EXPECT_EQ(packets(device, CREATE_VERTEX_DESCRIPTION), descriptions_before + 1);
    EXPECT_NE(drawer.vertex_buffer().handle & 0xffffff, 0xffffffu);

    // The draw: the vertex buffer's update from the array, then one line-list job over exactly those vertices.
    DrawBench bench;
    // The drawer only stores pointers to the bench's shader and block. They are removed again
    // right after the draw, because the drawer must not keep them past the bench's lifetime.
    drawer.shader().layers.push_back({&bench.shader, &bench.block});
    RenderCamera camera;
    drawer.render(bench.context, camera, nullptr, nullptr, nullptr);
    drawer.shader().layers.clear();
    const Array<RenderContextEntry> &entries = bench.context.entries();
    // The upload must come before the job, or the draw would use the buffer's earlier contents.
    ASSERT_EQ(entries.size(), 2u);
    RenderPacket *update = entries[0].packet;
    ASSERT_EQ(update->kind, u32(PACKET_UPDATE_VERTEX_BUFFER));
    VertexBufferDescription sent;
    std::memcpy(&sent, update->payload(), sizeof sent);
    const char *data;
    // The packet carries a pointer to the vertices, found 40 bytes into the payload, and not the
    // vertices themselves. It is copied out so that no alignment has to be assumed.
    std::memcpy(&data, update->payload() + 40, sizeof data);
    EXPECT_EQ(sent.handle, drawer.vertex_buffer().handle);
    // The count is asserted and not merely expected, as the comparison below reads six vertices
    // through `data`.
    ASSERT_EQ(sent.count, 6u);
    EXPECT_EQ(sent.stride, 16u);
    EXPECT_EQ(std::memcmp(data, expected.data(), 6 * sizeof(Vertex)), 0);
    RenderPacket *job_packet = entries[1].packet;
    ASSERT_EQ(job_packet->kind, u32(PACKET_RENDER_JOB));
    DrawRecord job;
    std::memcpy(&job, job_packet->payload(), sizeof job);
    EXPECT_EQ(job.primitive_type, u32(PRIMITIVE_LINE_LIST));
    EXPECT_EQ(job.primitive_count, 3u);
    EXPECT_EQ(job.vertex_count, 6u);
    u32 handles[2];
    // The handles are found at an offset the job itself gives, counted from the start of the
    // payload: the vertex buffer first, then its description.
    std::memcpy(handles, job_packet->payload() + job.handle_offset, sizeof handles);
    EXPECT_EQ(handles[0], drawer.vertex_buffer().handle);
    EXPECT_EQ(handles[1], drawer.vertex_description().handle);

    // Dispatched empty, an object's lines go; destroying the render side releases both resources.
    first->clear_lines();
    manager.dispatch(proxy, *first);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(drawer.vertex_count(), 2u);
    // This too is only posted and takes effect with the next rendered world. From then on `object`
    // and `drawer` point to a destroyed object, so the checks below look only at the world and the
    // device.
    manager.destroy_render_side(proxy);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(render_world.always_drawn().size(), 0u);
    // One release each is exact, without a baseline: the world's own debug line drawer still holds
    // its resources until the worlds are released below.
    EXPECT_EQ(packets(device, RELEASE_VERTEX_BUFFER), 1u);
    EXPECT_EQ(packets(device, RELEASE_VERTEX_DESCRIPTION), 1u);
    worlds.release_all(ri);
    ri.finish();
    EXPECT_TRUE(errors().empty());
}

TEST_F(LineObjectsTest, TheRenderWorldDrawsItsTwoDebugLineSetsAndFreesThemAtShutdown)
{
    RenderInterface ri(setup());
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorld &render_world = *ri.find_render_world(world);
    ri.finish();
    ASSERT_NE(render_world.debug_lines(), nullptr) << "made when the world is registered";
    ASSERT_NE(render_world.debug_line_set(0), nullptr);
    ASSERT_NE(render_world.debug_line_set(1), nullptr);
    EXPECT_NE(render_world.debug_line_set(0), render_world.debug_line_set(1));
    // Only 0 and 1 are valid; an index past them gives null.
    EXPECT_EQ(render_world.debug_line_set(2), nullptr);
    // Each set gets one line, so the total below shows whether both were collected.
    render_world.debug_line_set(0)->add_line({0, 0, 0}, {1, 1, 1}, 1);
    render_world.debug_line_set(1)->add_line({0, 0, 0}, {2, 2, 2}, 2);

    DrawBench bench;
    RenderLineObjects &drawer = *render_world.debug_lines();
    drawer.shader().layers.push_back({&bench.shader, &bench.block});
    // Nothing has moved the two lines into the drawer's array yet, so this call must do so before
    // it draws: two lines, four vertices.
    render_world.render_debug_lines(bench.context, RenderCamera(), nullptr, nullptr, nullptr);
    // As above, the pointers into the bench must go before the bench does, and the render world
    // outlives this call.
    drawer.shader().layers.clear();
    EXPECT_EQ(drawer.vertex_count(), 4u);
    // Two entries, one upload and one job, mean that both sets are drawn together; drawing them
    // separately would give more.
    ASSERT_EQ(bench.context.entries().size(), 2u);
    // The worlds are released while the interface is still alive, and `finish` lets the renderer
    // complete the shutdown before the errors are read.
    worlds.release_all(ri);
    ri.finish();
    EXPECT_TRUE(errors().empty());
}

} // namespace render_line_objects_test
} // namespace ironfern
