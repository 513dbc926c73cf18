// The render world proxy over a render interface whose device only records, with the renderer thread running:
// handles, the create and destroy messages and the order of the record's lists, callback objects, the per-frame
// hand-off, the frame memory a record holds, and update lists written by parallel jobs.
#include "render/render_world_proxy.h"

#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/callback_object.h"
#include "render/frame_tag.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_mesh_object.h"
#include "render/render_interface.h"
#include "render/render_material.h"
#include "render/render_object_manager.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/state_reflection_stream.h"
#include "scene/scene_graph.h"
#include "support/state_reflection_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace render_world_proxy_test {

// Passed through RenderInterfaceSetup::create_device, so the interface drives a recording device
// made on the allocator it supplies.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

// Element k of numbered(n) is 100 * n + k, so numbered(3).m[5] is 305. Matrices of different n
// differ in every element, and the values used here are small enough to be exact in a float.
Matrix4x4 numbered(u32 n)
{
    Matrix4x4 m;
    for (int k = 0; k < 16; ++k)
        m.m[k] = f32(100 * n + k);
    return m;
}

// Reduces pointers of different types to const void * so that EXPECT_EQ can compare and print
// them.
const void *address(const void *p) { return p; }

// Culled objects in the viewport and shadow-caster sets.
u32 round_flags() { return 0x1 | 0x2; }

// Supplies the thread registry and pool that a render interface needs, and owns the scene graphs.
// The tests create the interface and its worlds themselves, and release the worlds before the
// interface goes.
class ProxyTest : public test::ThreadingTest {
protected:
    // With rendering false the setup still names make_device, so that one flag is the only
    // difference between a rendering and a non-rendering interface.
    RenderInterfaceSetup setup(bool rendering)
    {
        RenderInterfaceSetup s;
        s.rendering = rendering;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        return s;
    }

    // A graph of n nodes whose world matrices are numbered(first + i).
    SceneGraph &graph(u32 n, u32 first = 0)
    {
        // Each graph is allocated on its own, so references handed out earlier stay valid when the
        // vector grows.
        m_graphs.push_back(std::make_unique<SceneGraph>(n, m_locked));
        SceneGraph &g = *m_graphs.back();
        for (u32 i = 0; i < n; ++i)
            g.world[i] = numbered(first + i);
        return g;
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    std::vector<std::unique_ptr<SceneGraph>> m_graphs;
};

// Follows handles through their whole cycle: given out in ascending order, still taken after a
// destroy is posted, and free again once the render side has applied it.
TEST_F(ProxyTest, HandlesAreSharedByEveryKindAndAreReusedOnlyOnceGivenBackLastFirst)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);
    SceneGraph &a = graph(2), &b = graph(1);
    CallbackObject callback;
    proxy.create_scene_graph(a);
    proxy.create_callback_object(callback, nullptr);
    proxy.create_scene_graph(b);
    EXPECT_EQ(a.render_handle, 0u);
    EXPECT_EQ(callback.handle, 1);
    EXPECT_EQ(b.render_handle, 2u);
    // Objects link to the proxy's slot and not to the current record, which is replaced at a
    // hand-off.
    EXPECT_EQ(address(a.reflection_stream), address(proxy.stream_slot()));
    EXPECT_EQ(address(callback.stream_link), address(proxy.stream_slot()));

    proxy.create_scene_graph(a);
    proxy.create_callback_object(callback, nullptr);
    EXPECT_EQ(a.render_handle, 0u) << "a second create changes nothing";
    EXPECT_EQ(test::decode_stream(*proxy.current_stream()).size(), 3u) << "and posts nothing";

    // Handles 0 and 2 are destroyed in this order, which decides the order of reuse below.
    proxy.destroy_object(a.render_handle);
    proxy.destroy_object(b.render_handle);
    SceneGraph &c = graph(1);
    proxy.create_scene_graph(c);
    EXPECT_EQ(c.render_handle, 3u) << "destroyed handles stay taken until the render side gives them back";

    // render_world hands the record to the renderer and finish waits until it is applied. Only
    // then may the main thread read the free handles and the object count.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(proxy.free_handle_count(), 2u);
    EXPECT_EQ(render_world.object_count(), 2u) << "the callback object and c";
    SceneGraph &d = graph(1), &e = graph(1), &f = graph(1);
    proxy.create_scene_graph(d);
    proxy.create_scene_graph(e);
    proxy.create_scene_graph(f);
    // Handles 0 and 2 came back in that order, so 2 is reused first and 0 next. With none left, f
    // gets the new handle 4, which makes five handles in total.
    EXPECT_EQ(d.render_handle, 2u) << "the last given back first";
    EXPECT_EQ(e.render_handle, 0u);
    EXPECT_EQ(f.render_handle, 4u);
    EXPECT_EQ(proxy.handle_count(), 5u);
    // The worlds are taken down and the renderer drained before the interface is destroyed at the
    // end of the scope.
    worlds.release_all(ri);
    ri.finish();
}

// A mesh's destroy gives the handle back, so spawning and destroying meshes does not make the handle table grow.
TEST_F(ProxyTest, AMeshDestroyedAndMadeAgainTakesBackItsHandle)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);
    for (u32 round = 0; round < 3; ++round) {
        // A fresh mesh per round. Its destroy is posted and applied before it leaves the scope.
        MeshObject mesh(m_locked);
        proxy.create_mesh_object(mesh);
        EXPECT_EQ(mesh.handle, 0) << round;
        ri.render_world(world, 0.0f, 0.0f, 0);
        ri.finish();
        EXPECT_EQ(render_world.object_count(), 1u) << round;
        proxy.destroy_mesh_object(mesh);
        ri.render_world(world, 0.0f, 0.0f, 0);
        ri.finish();
        EXPECT_EQ(render_world.object_count(), 0u) << round;
        // The handle has to be back before the next round, or the next mesh would get handle 1.
        EXPECT_EQ(proxy.free_handle_count(), 1u) << round;
    }
    // Three meshes, one after another, needed a single handle.
    EXPECT_EQ(proxy.handle_count(), 1u);
    worlds.release_all(ri);
    ri.finish();
}

// A mesh registers its materials before itself and its render side carries their handles; its destroy posts the
// materials' destroys before its own, and the render world takes them all down.
TEST_F(ProxyTest, AMeshsMaterialsAreCreatedAndDestroyedAheadOfIt)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);
    MeshGeometry geometry(m_locked);
    geometry.material_slots.push_back(0x100);
    geometry.material_slots.push_back(0x101);
    // The batches use the materials crosswise: batch 0 ends up with material handle 1 and batch 1
    // with handle 0. Assigning materials by batch order would therefore be noticed.
    geometry.batches.push_back({1, 0, 1, 0});
    geometry.batches.push_back({0, 1, 1, 0});
    MeshObject mesh(m_locked);
    mesh.flags = 0x1;
    mesh.geometry = &geometry;
    for (u32 i = 0; i < 2; ++i)
        mesh.materials.push_back(m_locked.make_new<Material>(m_locked));
    // Registers the two materials first, so they take handles 0 and 1 and the mesh takes 2.
    proxy.create_mesh_object(mesh);
    EXPECT_EQ(mesh.materials[0]->handle, 0);
    EXPECT_EQ(mesh.materials[1]->handle, 1);
    EXPECT_EQ(mesh.handle, 2);
    // The record is decoded before the hand-off, while the proxy still owns it.
    std::vector<test::DecodedMessage> posted = test::decode_stream(*proxy.current_stream());
    std::vector<std::pair<std::string, u32>> creates;
    for (const test::DecodedMessage &m : posted)
        if (m.list == "create")
            creates.push_back({m.list, m.handle()});
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0].second, 0u);
    EXPECT_EQ(creates[1].second, 1u);
    EXPECT_EQ(creates[2].second, 2u);
    EXPECT_EQ(posted.back().sub_operation(), u32(MESH_SET_MATERIALS)) << "the render side posts the materials";

    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    ASSERT_EQ(render_world.object_count(), 3u);
    // The cast relies on handle 2 being the mesh, as checked at its creation.
    auto *render_side = static_cast<RenderMeshObject *>(render_world.object_by_handle(2));
    ASSERT_NE(render_side, nullptr);
    ASSERT_EQ(render_side->batches.size(), 2u);
    EXPECT_EQ(render_side->batches[0].material_handle, 1u);
    EXPECT_EQ(render_side->batches[1].material_handle, 0u);
    // Besides the handle, the batch holds the render material itself, which must be the object the
    // render world keeps under that handle.
    EXPECT_EQ(render_side->batches[0].render_material, render_world.object_by_handle(1));

    proxy.destroy_mesh_object(mesh);
    std::vector<u32> destroyed;
    for (const test::DecodedMessage &m : test::decode_stream(*proxy.current_stream()))
        if (m.list == "final")
            destroyed.push_back(m.handle());
    // Destroys are decoded from the final list in posting order: materials 0 and 1, then mesh 2.
    EXPECT_EQ(destroyed, (std::vector<u32>{0, 1, 2}));
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(render_world.object_count(), 0u);
    EXPECT_EQ(proxy.free_handle_count(), 3u);
    worlds.release_all(ri);
    ri.finish();
}

// The create callback counts its calls; nothing else of it may run for a proxy that does not render.
std::atomic<int> g_creates{0};

// Handles are numbered 0, 1, 2 as in a rendering world and the objects are linked to the slot, so
// game code sees no difference. What is left out is the messages and the render-side objects.
TEST_F(ProxyTest, ADisabledProxyHandsOutHandlesAndPostsNothing)
{
    struct Case {
        const char *name;
        bool device;
        bool world_renders;
    };
    const Case cases[] = {
        {"no render device", false, true},
        {"a world that is not drawn", true, false},
    };
    for (const Case &c : cases) {
        // The counter is shared by both cases, so it starts again for each.
        g_creates = 0;
        RenderInterface ri(setup(c.device));
        test::FrameWorlds worlds;
        RenderWorldProxy &proxy = worlds.add(ri, c.world_renders)->render_world();
        // A disabled proxy still has a record; it merely stays empty.
        ASSERT_NE(proxy.current_stream(), nullptr) << c.name;
        EXPECT_FALSE(proxy.rendering_enabled()) << c.name;
        SceneGraph &a = graph(1), &b = graph(1);
        CallbackObject callback;
        callback.create = [](const CallbackCreateContext &) -> void * {
            ++g_creates;
            return nullptr;
        };
        proxy.create_scene_graph(a);
        proxy.create_callback_object(callback, nullptr);
        proxy.create_scene_graph(b);
        EXPECT_EQ(a.render_handle, 0u) << c.name;
        EXPECT_EQ(callback.handle, 1) << c.name;
        EXPECT_EQ(b.render_handle, 2u) << c.name;
        EXPECT_EQ(address(b.reflection_stream), address(proxy.stream_slot())) << c.name;
        proxy.destroy_object(a.render_handle);
        // Callers that write updates have to expect null here, because nothing is reserved when
        // the proxy does not render.
        EXPECT_EQ(proxy.reserve_update_lists(1), nullptr) << c.name;
        EXPECT_EQ(proxy.last_update_list(), nullptr) << c.name;
        EXPECT_TRUE(proxy.current_stream()->is_empty()) << c.name;
        EXPECT_EQ(g_creates, 0) << c.name << ": no render side is built";
        worlds.release_all(ri);
        ri.finish();
    }
    // A proxy that belongs to no world or interface accepts creates and destroys as well, and
    // gives out handle 0.
    RenderWorldProxy bare;
    SceneGraph &g = graph(1);
    bare.create_scene_graph(g);
    EXPECT_EQ(g.render_handle, 0u);
    bare.destroy_object(g.render_handle);
    EXPECT_EQ(bare.reserve_update_lists(2), nullptr);
}

// Checks the bytes of the create and destroy messages and the order in which a record is read: the
// create list, the update lists by index, then the final list. The posting order across the lists
// has no influence.
TEST_F(ProxyTest, CreateAndDestroyMessagesAreFortyEightBytesAndTheListsComeInApplyOrder)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    StateReflectionStream &stream = *proxy.current_stream();
    SceneGraph &g = graph(3);

    // Posted in an order unlike the one they are applied in.
    StateReflectionStream::write_world_transforms_of(stream.update_lists[0], g, nullptr, 0);
    proxy.create_scene_graph(g);
    // List 0 is in use already, so the two reserved lists are update 1 and update 2. They are
    // filled in reverse to show that the index decides and not the time of writing.
    MessageList *reserved = proxy.reserve_update_lists(2);
    ASSERT_NE(reserved, nullptr);
    const u32 nodes[3] = {0, 1, 2};
    StateReflectionStream::write_world_transforms_of(reserved[1], g, &nodes[2], 1);
    StateReflectionStream::write_world_transforms_of(reserved[0], g, &nodes[1], 1);
    proxy.destroy_object(g.render_handle);
    // Written after the destroy was posted, yet applied before it, because the destroy waits in
    // the final list.
    StateReflectionStream::write_world_transforms_of(stream.update_lists[0], g, &nodes[0], 1);
    CallbackObject callback;
    proxy.create_callback_object(callback, nullptr);
    // The handle 0xffffffff stands for no object, so this call posts nothing.
    proxy.destroy_object(0xffffffffu);

    const std::vector<test::DecodedMessage> messages = test::decode_stream(stream);
    // Two creates, three updates and one destroy. The write with zero nodes and the destroy of no
    // object left no message.
    ASSERT_EQ(messages.size(), 6u);
    const char *lists[] = {"create", "create", "update 0", "update 1", "update 2", "final"};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(messages[i].list, lists[i]) << i;

    // The first eight bytes link to the next message of the same list: the scene graph's create
    // points to the callback object's create, and the last one of each list holds 0. Sub-operation
    // 0 creates and 1 destroys.
    struct Expected {
        u32 index;
        u64 next;
        u32 sub_operation, handle, kind;
    };
    const Expected expected[] = {
        {0, u64(reinterpret_cast<uintptr_t>(messages[1].bytes)), 0, 0, RENDER_OBJECT_TYPE_SCENE_GRAPH},
        {1, 0, 0, 1, RENDER_OBJECT_TYPE_CALLBACK_OBJECT},
        {5, 0, 1, 0, 0xffffffffu},
    };
    for (const Expected &e : expected) {
        const test::DecodedMessage &m = messages[e.index];
        EXPECT_EQ(m.field(0, 8), e.next) << e.index;
        EXPECT_EQ(m.sub_operation(), e.sub_operation) << e.index;
        EXPECT_EQ(m.size(), 48u) << e.index;
        EXPECT_EQ(m.u32_at(16), 24u) << e.index;
        // Type 0 is the render world itself, which takes the create and destroy messages. The
        // updates checked below carry the type of the object they change.
        EXPECT_EQ(m.type_id(), 0u) << e.index;
        EXPECT_EQ(m.handle(), e.handle) << e.index;
        EXPECT_EQ(m.u32_at(32), e.kind) << e.index;
    }
    // A create carries the address of the render-side object, built when the object was
    // registered. A destroy carries null there and 0xffffffff as its kind.
    const RenderObject *scene_side = reinterpret_cast<const RenderObject *>(messages[0].field(40, 8));
    const RenderObject *callback_side = reinterpret_cast<const RenderObject *>(messages[1].field(40, 8));
    ASSERT_NE(scene_side, nullptr);
    ASSERT_NE(callback_side, nullptr);
    EXPECT_EQ(scene_side->type_id, u32(RENDER_OBJECT_TYPE_SCENE_GRAPH));
    EXPECT_EQ(callback_side->type_id, u32(RENDER_OBJECT_TYPE_CALLBACK_OBJECT));
    EXPECT_EQ(messages[5].field(40, 8), 0u);
    for (u32 i = 2; i < 5; ++i) {
        EXPECT_EQ(messages[i].type_id(), u32(RENDER_OBJECT_TYPE_SCENE_GRAPH)) << i;
        EXPECT_EQ(messages[i].handle(), 0u) << i;
        // Node i was written to update list i, and the updates start at message 2, so message 3
        // has to name node 1.
        EXPECT_EQ(messages[i].world_transform_nodes(), std::vector<u32>{i - 2}) << i;
    }

    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    RenderWorld &render_world = *ri.find_render_world(world);
    EXPECT_EQ(render_world.messages_applied, 6u);
    EXPECT_EQ(render_world.object_by_handle(0), nullptr) << "created, changed and destroyed in one record";
    // The render world keeps the very object that the create message carried; nothing is copied on
    // the way.
    EXPECT_EQ(render_world.object_by_handle(1), callback_side);
    EXPECT_EQ(proxy.free_handle_count(), 1u);
    worlds.release_all(ri);
    ri.finish();
}

// What the callbacks of the callback object saw.
struct CallbackLog {
    // The counters are atomic because most of the callbacks run on the renderer thread. The plain
    // pointers are written either during registration on the main thread or by the destroy
    // callback, and the latter are read only after finish.
    std::atomic<int> creates{0}, resources_made{0}, resources_released{0}, destroys{0}, updates{0};
    Allocator *render_allocator = nullptr;
    RenderInterface *render_interface = nullptr;
    void *user_argument = nullptr;
    void *destroyed_data = nullptr;
    Allocator *destroy_allocator = nullptr;
};
// The callbacks are plain function pointers, so their lambdas cannot capture; they reach the
// test's log through this global.
CallbackLog *g_log = nullptr;

TEST_F(ProxyTest, ACallbackObjectsRenderSideTakesItsCreateCallbacksResultAndCallsBackUntilDestroyed)
{
    CallbackLog log;
    g_log = &log;
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    // Static, so that the lambdas without captures can take its address. The address alone serves
    // as the render side's data.
    static int user_data;
    int argument = 0;
    CallbackObject callback;
    callback.type_tag = 0x1234;
    // Whatever create returns becomes the user data that the other callbacks receive.
    callback.create = [](const CallbackCreateContext &context) -> void * {
        ++g_log->creates;
        g_log->render_allocator = context.render_allocator;
        g_log->render_interface = context.render_interface;
        g_log->user_argument = context.user_argument;
        return &user_data;
    };
    callback.destroy = [](void *data, Allocator *allocator) {
        ++g_log->destroys;
        g_log->destroyed_data = data;
        g_log->destroy_allocator = allocator;
    };
    callback.create_resources = [](void *, RenderResourceContext *) { ++g_log->resources_made; };
    callback.release_resources = [](void *, RenderResourceContext *) { ++g_log->resources_released; };
    // Counts a call only if it brings both the data made by create and the sub-operation posted
    // below, so a call with a wrong argument shows up as a missing count.
    callback.update = [](void *data, u32 sub_operation, const void *, const RenderObjectLookup *) {
        if (data == &user_data && sub_operation == 7)
            ++g_log->updates;
    };
    callback.draw = [](void *, void *, const u32 *, u32) {};
    // These two values are set on the game side to show that the render-side description does not
    // take them over: its flags start at 0 and its user data is what create returned.
    callback.culling_flags = 0x55;
    callback.user_data = &argument;
    proxy.create_callback_object(callback, &argument);
    EXPECT_EQ(log.creates, 1) << "on the game thread, at registration";
    EXPECT_EQ(log.render_allocator, proxy.current_stream()->render_allocator);
    EXPECT_STREQ(log.render_allocator->name(), "RenderWorld");
    EXPECT_EQ(log.render_interface, &ri);
    EXPECT_EQ(log.user_argument, &argument);
    // The callback object's create is the first message of the record, and its field at offset 40
    // is the render-side object.
    const auto *render_side = reinterpret_cast<const CallbackRenderObject *>(
        test::decode_stream(*proxy.current_stream())[0].field(40, 8));
    EXPECT_EQ(render_side->description.type_tag, 0x1234u);
    EXPECT_EQ(render_side->description.handle, callback.handle);
    EXPECT_EQ(render_side->description.draw, callback.draw);
    EXPECT_EQ(render_side->description.culling_flags, 0u) << "the render side's own";
    EXPECT_EQ(render_side->description.user_data, &user_data);

    MessageList *list = proxy.reserve_update_lists(1);
    // Sub-operation 7 is the number the update callback above looks for.
    list->append(RENDER_OBJECT_TYPE_CALLBACK_OBJECT, u32(callback.handle), 7, 0);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    // Applying the create makes the resources once, and the update from the same record follows
    // it.
    EXPECT_EQ(log.resources_made, 1);
    EXPECT_EQ(log.updates, 1);
    EXPECT_EQ(log.destroys, 0);

    ri.frame_update(0.016f);
    proxy.destroy_object(u32(callback.handle));
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    // The resources are released and the data destroyed when the destroy message is applied, not
    // when destroy_object is called.
    EXPECT_EQ(log.resources_released, 1);
    EXPECT_EQ(log.destroys, 1);
    EXPECT_EQ(log.destroyed_data, &user_data);
    // The data goes back to the allocator that create was given, so a pair of callbacks may
    // allocate and free with it.
    EXPECT_EQ(log.destroy_allocator, log.render_allocator);
    EXPECT_EQ(proxy.free_handle_count(), 1u);
    worlds.release_all(ri);
    ri.finish();
    // The log is a local variable, so the global must not outlive it. The object is destroyed by
    // now and makes no further calls.
    g_log = nullptr;
}

// Tests the record alone, without a proxy or renderer. A record is reused, so a reset must clear
// its messages and frame number but keep the update lists it has grown.
TEST(StateReflectionStreamRecord, ReservedListsFollowTheCountAndAResetEmptiesThemKeepingTheirRoom)
{
    ProxyAllocator pool("pool", *default_allocator(), 1);
    // Frame memory that goes as a whole, as the tagged heap's does.
    StaticAllocator frame("frame", *default_allocator(), 4096, 0);
    StateReflectionStream stream(pool);
    EXPECT_TRUE(stream.is_empty());
    EXPECT_EQ(stream.frame_number, -1);
    // List 0 always counts, so a new record has one update list and is still empty.
    EXPECT_EQ(stream.update_list_count, 1u);
    EXPECT_EQ(stream.update_lists.size(), 1u);
    EXPECT_EQ(stream.update_lists.capacity(), 10u);
    EXPECT_STREQ(stream.create_destroy_allocator.name(), "create_destroy");
    EXPECT_STREQ(stream.update_allocator.name(), "update");
    stream.attach(&frame);

    // Returns the index of the first reserved list. Three more after list 0 start at 1 and make
    // the count 4; twelve more then start at 4 and make it 16.
    EXPECT_EQ(stream.reserve_update_lists(3), 1u);
    EXPECT_EQ(stream.update_list_count, 4u);
    EXPECT_FALSE(stream.is_empty()) << "reserved lists count, messages or not";
    EXPECT_EQ(stream.reserve_update_lists(12), 4u);
    const u32 capacity = stream.update_lists.capacity();
    EXPECT_GE(capacity, 16u);
    // Lists added after the attach must receive the frame's allocator too, or a job writing to one
    // would have no memory to write into.
    for (const MessageList &list : stream.update_lists)
        EXPECT_EQ(list.allocator, &frame);
    for (u32 i = 0; i < stream.update_list_count; ++i)
        stream.update_lists[i].append(RENDER_OBJECT_TYPE_SCENE_GRAPH, i, 0, 0);
    stream.frame_number = 3;

    stream.reset();
    EXPECT_TRUE(stream.is_empty());
    EXPECT_EQ(stream.frame_number, -1) << "never taken for already handed off this frame";
    // The count falls back but the 16 list objects stay, so the next frame can reserve as many
    // without growing the vector.
    EXPECT_EQ(stream.update_lists.size(), 16u);
    EXPECT_EQ(stream.update_lists.capacity(), capacity);
    for (const MessageList &list : stream.update_lists)
        EXPECT_TRUE(list.empty());
    EXPECT_EQ(stream.last_update_list().allocator, nullptr) << "until attached again";
    // The call to last_update_list just above raised this count: with only list 0 counted, it
    // reserves list 1 and returns that.
    EXPECT_EQ(stream.update_list_count, 2u) << "a scene-graph writer outside the jobs reserves past list 0";

    // One message in any list makes the record non-empty.
    stream.reset();
    stream.attach(&frame);
    EXPECT_EQ(stream.update_lists[15].allocator, &frame) << "lists past the count as well";
    // The pointers stay valid through the loop because a reset does not move the update lists.
    for (MessageList *list : {&stream.create_list, &stream.update_lists[0], &stream.final_list}) {
        list->append(RENDER_OBJECT_TYPE_MESH, 0, 0, 0);
        EXPECT_FALSE(stream.is_empty());
        stream.reset();
        stream.attach(&frame);
        EXPECT_TRUE(stream.is_empty());
    }
}

// A message lies in the memory of the frame it was written in, and a record may outlive that
// frame. The record therefore holds a reference to each frame tag it has written under, and drops
// it on reset or destruction.
TEST_F(ProxyTest, ARecordHoldsTheFrameMemoryItWroteInUntilItIsReset)
{
    TaggedHeap heap(m_locked, 128, 0x10000);
    {
        StateReflectionStream stream(m_locked);
        FrameTag *first = FrameTag::create(heap, m_locked);
        stream.attach(first->allocator(), first);
        // One reference belongs to the creator of the tag and one to the record.
        EXPECT_EQ(first->references(), 2u);
        SceneGraph &g = graph(2);
        StateReflectionStream::write_world_transforms(stream.update_lists[0], g);
        FrameTag *second = FrameTag::create(heap, m_locked);
        stream.attach(second->allocator(), second);
        // Attaching a second frame does not give up the first while the record holds a message in
        // its memory.
        EXPECT_EQ(first->references(), 2u) << "the record still holds a message in the first frame";
        EXPECT_EQ(second->references(), 2u);
        first->release(); // the first frame ends
        // The creator's reference is gone, so the record's alone keeps the message readable for
        // the decode below.
        EXPECT_GT(heap.bytes_in_use(), 0u);
        EXPECT_EQ(test::decode_stream(stream)[0].world_transform_nodes(), (std::vector<u32>{0, 1}));

        stream.reset();
        EXPECT_EQ(heap.bytes_in_use(), 0u) << "the first frame's memory goes with the record's reset";
        // A reset detaches the record as well, so it is attached again. Nothing is written this
        // time, which is what lets the next attach drop the second frame.
        stream.attach(second->allocator(), second);
        FrameTag *third = FrameTag::create(heap, m_locked);
        stream.attach(third->allocator(), third);
        EXPECT_EQ(second->references(), 1u) << "an empty record lets go of the frame it left";
        second->release();
        // Only the creator's reference goes here; the record still holds the third tag until the
        // end of this block.
        third->release();
        // The record's destruction lets go of the third frame.
    }
    EXPECT_EQ(heap.bytes_in_use(), 0u);
}

TEST_F(ProxyTest, AnIdleWorldHandsOffOncePerFrameAndItsRecordsComeFromThePool)
{
    {
        RenderInterface ri(setup(true));
        test::FrameWorlds worlds;
        test::FrameWorld *world = worlds.add(ri);
        RenderWorld &render_world = *ri.find_render_world(world);
        // There is no earlier frame to wait for in the first round.
        i32 fence = -1;
        for (u32 frame = 0; frame < 10; ++frame) {
            ri.render_world(world, 0.0f, 0.0f, 0);
            // The world was already handed off in this frame and has no changes, so this second
            // request must not send another record.
            ri.render_all_worlds(0);
            ri.frame_update(0.016f);
            // Waits for the frame before and then marks the current one, so the main thread runs
            // about one frame ahead of the renderer.
            ri.wait_fence(fence);
            fence = ri.insert_fence();
        }
        ri.wait_fence(fence);
        EXPECT_EQ(render_world.frame_states_applied, 9u) << "the first record was handed out in frame 0";
        EXPECT_EQ(render_world.messages_applied, 0u);
        // The one record still lent out is the proxy's current one. Ten frames were served by at
        // most three records, because they return to the pool.
        EXPECT_EQ(render_world.streams_lent(), 1u);
        EXPECT_LE(render_world.streams_made(), 3u);
        worlds.release_all(ri);
        ri.finish();
    }
    RenderInterface ri(setup(false));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorld &render_world = *ri.find_render_world(world);
    for (u32 round = 0; round < 5; ++round) {
        // A change makes the world hand off again although no frame_update separates the rounds.
        test::FrameWorlds::change(*world);
        ri.render_world(world, 0.0f, 0.0f, 0);
        EXPECT_EQ(render_world.streams_lent(), 1u) << "without a device the record goes back at once";
        // Two records take turns over the five rounds: one is the proxy's while the other has gone
        // back.
        EXPECT_EQ(render_world.streams_made(), 2u) << "and is lent out again";
    }
    EXPECT_EQ(render_world.frame_states_applied, 0u);
    worlds.release_all(ri);
}

// A change posted after the world's hand-off (in the script's render callback, or by post-render steps) reaches the
// renderer with the next frame's record, after the frame whose memory it was written in has ended.
TEST_F(ProxyTest, ChangesPostedAfterTheHandOffAreReadSafelyInSerialAndRenderParallelFrames)
{
    // Both variants wait for the fence of the frame before. The parallel one does so before its
    // hand-off, the serial one at the end, after frame_update.
    for (bool parallel : {false, true}) {
        RenderInterface ri(setup(true));
        test::FrameWorlds worlds;
        test::FrameWorld *world = worlds.add(ri);
        RenderWorldProxy &proxy = world->render_world();
        SceneGraph &g = graph(4);
        proxy.create_scene_graph(g);
        const u32 last_node = 3;
        i32 fence = -1;
        for (u32 frame = 0; frame < 100; ++frame) {
            if (parallel)
                ri.wait_fence(fence);
            ri.render_world(world, 0.0f, 0.0f, 0);
            g.world[3] = numbered(frame);
            // The list is fetched anew for each write, because a hand-off in between may have
            // replaced the record it belongs to.
            StateReflectionStream::write_world_transforms_of(*proxy.last_update_list(), g, &last_node, 1);
            ri.render_all_worlds(0);
            // Each frame writes node 3 twice, and the later write must win: in frame 99 that is
            // numbered(1099).
            g.world[3] = numbered(1000 + frame);
            StateReflectionStream::write_world_transforms_of(*proxy.last_update_list(), g, &last_node, 1);
            ri.frame_update(0.016f);
            if (!parallel)
                ri.wait_fence(fence);
            fence = ri.insert_fence();
        }
        ri.wait_fence(fence);
        // One more hand-off is needed, since the changes of the last frame were posted after that
        // frame's own.
        ri.render_world(world, 0.0f, 0.0f, 0);
        ri.finish();
        const auto *render_side = static_cast<const RenderSceneGraph *>(ri.find_render_world(world)->object_by_handle(0));
        ASSERT_NE(render_side, nullptr);
        EXPECT_EQ(std::memcmp(render_side->current[3].m, numbered(1099).m, sizeof(Matrix4x4)), 0) << parallel;
        worlds.release_all(ri);
        ri.finish();
    }
}

// Render-side callbacks count on the renderer thread; the main thread reads the counts after a fence.
std::atomic<int> g_callback_objects_made{0}, g_callback_objects_gone{0};

// Creates and destroys one graph and one attached callback object per frame while the renderer is
// still applying the frame before. It then checks that the counts balance and that handles are
// reused.
TEST_F(ProxyTest, AThousandFramesOfMainThreadCreationAndDestructionAppliedOnTheRenderer)
{
    RenderInterface ri(setup(true));
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);
    g_callback_objects_made = 0;
    g_callback_objects_gone = 0;
    // An object lives LIFE frames; its slot is taken again SLOTS frames after it was made.
    constexpr u32 SLOTS = 6, LIFE = 3, FRAMES = 1000;
    SceneGraph *graphs[SLOTS];
    CallbackObject callbacks[SLOTS];
    RenderAttachment attachments[SLOTS];
    for (u32 i = 0; i < SLOTS; ++i)
        graphs[i] = &graph(2, i);
    CallbackObject description;
    // The render side's data is simply the attachment passed at creation, which culling_info then
    // hands to the culling sets.
    description.create = [](const CallbackCreateContext &c) { return c.user_argument; };
    description.create_resources = [](void *, RenderResourceContext *) { ++g_callback_objects_made; };
    description.destroy = [](void *, Allocator *) { ++g_callback_objects_gone; };
    // Registers the object in both the viewport and the shadow-caster set and ties its pose to the
    // attachment's node.
    description.culling_info = [](void *data, CullingInfo *info) {
        info->culling_flags = 0x1 | 0x2;
        info->attachment = static_cast<RenderAttachment *>(data);
    };

    i32 fence = -1;
    for (u32 frame = 0; frame < FRAMES; ++frame) {
        // In frame 7 slot 1 is filled and slot (7 + 6 - 3) % 6 = 4 is emptied, which was filled in
        // frame 4. Adding SLOTS first keeps the unsigned difference from wrapping in the early
        // frames.
        const u32 made = frame % SLOTS, gone = (frame + SLOTS - LIFE) % SLOTS;
        if (frame >= LIFE) {
            // The callback object is destroyed before the graph that its attachment refers to.
            proxy.destroy_object(u32(callbacks[gone].handle));
            proxy.destroy_object(graphs[gone]->render_handle);
            // destroy_object sees only the handle, so the graph's own must be cleared here.
            // Otherwise the next create for this slot would do nothing, and the loop below would
            // go on writing updates for a dead object.
            graphs[gone]->render_handle = SceneGraph::NO_RENDER_HANDLE;
        }
        proxy.create_scene_graph(*graphs[made]);
        // Attaches to node 1, the one whose matrix changes every frame. The slot may be rewritten
        // because its previous object was destroyed three frames ago, and the main thread does not
        // get that far ahead of the renderer.
        attachments[made] = {1, graphs[made]->render_handle, nullptr};
        // Copying the unregistered description also resets the handle, so the create below is not
        // taken for a repeated one.
        callbacks[made] = description;
        proxy.create_callback_object(callbacks[made], &attachments[made]);
        for (SceneGraph *g : graphs)
            if (g->render_handle != SceneGraph::NO_RENDER_HANDLE) {
                g->world[1] = numbered(frame);
                StateReflectionStream::write_world_transforms(*proxy.last_update_list(), *g);
            }
        // Render-parallel: the renderer applies this frame while the main thread writes the next.
        ri.render_world(world, 0.0f, 0.016f, 0);
        ri.frame_update(0.016f);
        ri.wait_fence(fence);
        fence = ri.insert_fence();
    }
    ri.wait_fence(fence);
    // Three callback objects and their three graphs are alive after the last frame.
    EXPECT_EQ(render_world.object_count(), 2 * LIFE);
    EXPECT_EQ(render_world.viewport_set().store().live_count(), LIFE);
    const CullableObject last = render_world.viewport_set().store().get(0);
    EXPECT_EQ(last.pose.m[0], numbered(FRAMES - 1).m[0]) << "every object follows its graph's node";

    // The last callback objects go by message, the last graphs with the world (render command 6).
    for (u32 k = 0; k < LIFE; ++k)
        proxy.destroy_object(u32(callbacks[(FRAMES - 1 - k) % SLOTS].handle));
    ri.render_world(world, 0.0f, 0.016f, 0);
    ri.finish();
    // The three graphs remain, as only the callback objects were destroyed.
    EXPECT_EQ(render_world.object_count(), LIFE);
    EXPECT_EQ(render_world.ignored_messages, 0u);
    // An object sits in both sets, so both must be empty once the callback objects are gone.
    EXPECT_EQ(render_world.viewport_set().store().live_count() + render_world.shadow_caster_set().store().live_count(),
              0u);
    EXPECT_EQ(g_callback_objects_made, int(FRAMES));
    EXPECT_EQ(g_callback_objects_gone, int(FRAMES));
    // Six handles are live at a time and a few more are on their way back, so 24 leaves room for
    // the renderer's delay yet is far below the 2000 objects created.
    EXPECT_LE(proxy.handle_count(), 4 * SLOTS) << "handles come back and are reused";
    worlds.release_all(ri);
    ri.finish();
}

// Drives a render world by hand, with no renderer thread, and leaves objects in three states:
// destroyed by message, alive at shutdown, and created in a record that is never applied. Taking
// the world down has to free them all.
TEST_F(ProxyTest, AWorldShutDownAndDestroyedLeavesNoBlockInTheRenderInterfacesAllocator)
{
    RenderInterface ri(setup(false));
    StaticAllocator frame("frame", m_locked, 0x4000, 1);
    // Taken before the world is made, so the comparison at the end covers the world, its records
    // and its render objects.
    const u64 before = ri.allocator().live_blocks();
    RenderWorld *world = ri.allocator().make_new<RenderWorld>(&ri, nullptr, nullptr);
    RenderWorldProxy proxy;
    world->proxy = &proxy;
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
    SceneGraph &g = graph(3);
    for (u32 round = 0; round < 3; ++round) {
        StateReflectionStream *s = world->acquire_state_stream(round, &frame);
        Allocator &render = *s->render_allocator;
        const u32 base = 10 * round;
        s->post_create(base, RENDER_OBJECT_TYPE_SCENE_GRAPH, render.make_new<RenderSceneGraph>(g, render));
        // This description ends with the round while the render object lives on, which works
        // because the render side keeps a description of its own.
        CallbackObject d;
        d.culling_info = [](void *, CullingInfo *info) { info->culling_flags = round_flags(); };
        s->post_create(base + 1, RENDER_OBJECT_TYPE_CALLBACK_OBJECT,
                       render.make_new<CallbackRenderObject>(d, render, nullptr, nullptr));
        // Writes to the second of the two reserved lists and leaves the first empty, so the record
        // must cope with a reserved list nobody used.
        StateReflectionStream::write_world_transforms(s->update_lists[s->reserve_update_lists(2) + 1], g);
        if (round == 1)
            s->post_destroy(0);
        // Applies the record on this thread; only then may it be released for the next round.
        world->update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, true);
        world->release_state_stream(s);
    }
    // The proxy's current record, never applied: its creation goes with the world.
    StateReflectionStream *current = world->acquire_state_stream(3, &frame);
    current->post_create(30, RENDER_OBJECT_TYPE_SCENE_GRAPH,
                         current->render_allocator->make_new<RenderSceneGraph>(g, *current->render_allocator));
    // Three rounds create six objects and round 1 destroys handle 0. The creation in the unapplied
    // record does not count yet.
    EXPECT_EQ(world->object_count(), 5u);
    world->release_gpu_resources(nullptr);
    EXPECT_EQ(world->object_count(), 0u);
    ri.allocator().make_delete(world);
    EXPECT_EQ(ri.allocator().live_blocks(), before);
}

// Each job writes its own reserved list; the lists share only the frame's tagged heap.
void write_list(JobDecl *slice)
{
    // Parameter 0 is the job's own list and parameter 1 the graph of its item. No lock is needed
    // as long as no two jobs get the same list.
    MessageList &list = *slice->at<MessageList>(0, 0);
    const SceneGraph &g = **slice->at<SceneGraph *>(1, 0);
    for (u32 k = 0; k < 200; ++k)
        StateReflectionStream::write_world_transforms(list, g);
}

TEST_F(ProxyTest, FourJobsWriteTheirOwnUpdateListsOfOneRecord)
{
    ThreadPool pool(m_locked, 4, m_registry, 0);
    // The pool numbers thread indices anew; the main thread, which helps run the jobs, takes the next one as the
    // application's does, so that no two threads share a cursor of the tagged heap.
    assign_thread_index();
    JobManager jobs(m_locked, pool);
    TaggedHeap heap(m_locked, 128, 0x10000);
    FrameTag *tag = FrameTag::create(heap, m_locked);
    {
        StateReflectionStream stream(m_locked);
        stream.attach(tag->allocator(), tag);
        SceneGraph *graphs[4];
        for (u32 j = 0; j < 4; ++j) {
            // Node count and handle both depend on j, so each message shows which job wrote it:
            // handle 12 belongs to j = 2 and lists four nodes.
            graphs[j] = &graph(2 + j);
            graphs[j]->render_handle = 10 + j;
        }
        // The lists are reserved before the jobs start, because reserving may move the vector that
        // the job parameter points into.
        const u32 first = stream.reserve_update_lists(4);
        JobDecl decl("update_list_writers");
        decl.set_kernel(write_list);
        decl.set_parameter(0, {&stream.update_lists[first], sizeof(MessageList)}, JOB_PARAMETER_PER_JOB);
        decl.set_parameter(1, {graphs, sizeof(SceneGraph *)}, 0);
        decl.set_item_count(4);
        const JobSplit split{4, 1, 1};
        // Four items in four jobs pair list j with graph j. Any other split would break the checks
        // below, so the test stops here.
        ASSERT_EQ(JobManager::job_count(4, split), 4u);
        // The lists may be decoded only after every job has finished writing.
        jobs.wait(jobs.run(decl, split));

        u32 counts[4] = {};
        for (const test::DecodedMessage &m : test::decode_stream(stream)) {
            // A handle below 10 would wrap to a huge unsigned number and be caught by the bound
            // check before it is used as an index.
            const u32 j = m.handle() - 10;
            ASSERT_LT(j, 4u);
            EXPECT_EQ(m.list, "update " + std::to_string(first + j));
            EXPECT_EQ(m.world_transform_nodes().size(), 2u + j);
            ++counts[j];
        }
        for (u32 j = 0; j < 4; ++j)
            EXPECT_EQ(counts[j], 200u) << j;
    }
    // The record is gone by now and has dropped its reference, so this release is the last one and
    // frees the frame's memory.
    tag->release();
    EXPECT_EQ(heap.bytes_in_use(), 0u);
}

// Kind ids are shared by the whole process, so the test ends by registering the engine kinds
// again, which leaves the count at 16 for whatever runs next.
TEST(RenderObjectManager, TheEngineKindsAreNumberedInTheirOrderAndFurtherKindsContinueTheCount)
{
    RenderObjectManager::register_kinds();
    EXPECT_EQ(RenderObjectManager::kind_count(), 16u);
    EXPECT_EQ(RenderObjectManager::type_id(RENDER_OBJECT_TYPE_RENDER_WORLD), 0u);
    EXPECT_EQ(RenderObjectManager::type_id(RENDER_OBJECT_TYPE_SCENE_GRAPH), 1u);
    EXPECT_EQ(RenderObjectManager::type_id(RENDER_OBJECT_TYPE_CALLBACK_OBJECT), 13u);
    EXPECT_EQ(RenderObjectManager::type_id(RENDER_OBJECT_TYPE_APEX_RENDERABLES), 15u);
    // The engine kinds take ids 0 to 15, so the first further kind gets 16.
    EXPECT_EQ(RenderObjectManager::register_kind(), 16u);
    EXPECT_EQ(RenderObjectManager::register_kind(), 17u);
    RenderObjectManager::register_kinds();
    EXPECT_EQ(RenderObjectManager::kind_count(), 16u) << "a new start numbers from 0 again";
}

} // namespace render_world_proxy_test
} // namespace ironfern
