// The render side of a world applying records directly (no renderer thread): the order of the lists, the update
// lists run in the update job, the object table, the callback object's sets and lists, scene-graph transforms and
// their commit, material messages and the streaming manager, messages that address no object, and shutdown.
#include "render/render_world.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/static_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/callback_object.h"
#include "render/material.h"
#include "render/render_data_commands.h"
#include "render/render_globals.h"
#include "render/render_material.h"
#include "render/render_scene_graph.h"
#include "render/render_world_proxy.h"
#include "render/resource_streaming_manager.h"
#include "render/state_reflection_stream.h"
#include "scene/scene_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace render_world_test {

// A kind past the engine's, as a plug-in registers: it writes down every call it gets.
constexpr u32 RECORDING_KIND = 16;

// The log is shared by pointer and outlives the objects, so the last entry, written from the
// destructor, still has somewhere to go. It has no lock, so calls on objects that share one log
// must not overlap.
class RecordingObject final : public RenderObject {
public:
    RecordingObject(std::vector<std::string> &log, std::string name)
        : RenderObject(RECORDING_KIND), m_log(&log), m_name(std::move(name))
    {}
    ~RecordingObject() override { m_log->push_back(m_name + " destroyed"); }
    void create_resources(RenderResourceContext *) override { m_log->push_back(m_name + " created"); }
    void release_resources(RenderResourceContext *) override { m_log->push_back(m_name + " released"); }
    void apply(u32 sub_operation, const void *payload) override
    {
        u32 value;
        // The value sits behind the first 8 bytes of the payload, where post_change puts it.
        // Copying it out with memcpy makes no demand on the alignment of the payload.
        std::memcpy(&value, static_cast<const char *>(payload) + 8, 4);
        m_log->push_back(m_name + " " + std::to_string(sub_operation) + ":" + std::to_string(value));
        // Depends on the order of every change.
        state = state * 31 + value;
    }

    // A hash of the change history that wraps as unsigned arithmetic does. From 0, the values 10
    // then 11 give 10 * 31 + 11 = 321, while 11 then 10 give 351, so a swapped pair shows even
    // when no message is lost.
    u64 state = 0;

private:
    std::vector<std::string> *m_log;
    std::string m_name;
};

// Posts a change with one u32 as its data, in the layout RecordingObject::apply reads. The size
// given to append counts only the bytes written from offset 8 on, here 4.
void post_change(MessageList &list, u32 type, u32 handle, u32 sub_operation, u32 value)
{
    MessageHeader *m = list.append(type, handle, sub_operation, 4);
    std::memcpy(message_payload(m) + 8, &value, 4);
}

// A scene graph whose nodes all sit at the origin.
struct StillGraph : SceneGraph {
    // Identity matrices give each node a defined pose before a test moves one, so a previous
    // translation of 0 can be told from a later one.
    StillGraph(u32 n, Allocator &allocator) : SceneGraph(n, allocator)
    {
        for (u32 i = 0; i < n; ++i)
            world[i] = Matrix4x4::identity();
    }
};

// Elements 12 to 14 hold the translation and the rest stays identity. The pose checks below read
// the same elements.
Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// What the callbacks of a callback object saw, and the culling info it answers with.
struct CallbackTrace {
    // The culling_info callback hands these flags to the world, so they must be set before the
    // create message is applied.
    u32 flags = 0;
    // Handed out by address, so what the world writes into it can be read back here. The tests
    // that attach an object fill in a node, the handle of a graph and a null graph pointer.
    RenderAttachment attachment{0, 0xffffffffu, nullptr};
    bool attached = false;
    int resources_made = 0, resources_released = 0, destroyed = 0, attaches = 0, updates = 0;
    const RenderObjectLookup *lookup = nullptr;
};

// Members are destroyed in reverse order of declaration, so the world goes before the proxy it
// points to and before the log its objects write to. Keep log and proxy declared ahead of world.
class RenderWorldTest : public test::ThreadingTest {
protected:
    RenderWorldTest() { world.proxy = &proxy; }
    // The body runs before any member is destroyed, so the streams go back while both the world
    // and the frame memory they were acquired with still exist.
    ~RenderWorldTest() override
    {
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
    }

    // Each call takes a new stream under the next frame number. Streams are kept until the fixture
    // ends, so a test may hold several references at once.
    StateReflectionStream &stream()
    {
        StateReflectionStream *s = world.acquire_state_stream(frame++, &frame_memory);
        lent.push_back(s);
        return *s;
    }

    // Objects come from the stream's render allocator because the world takes them over once their
    // create message is applied, and destroys them itself.
    template <class T, class... Args> T *make(StateReflectionStream &s, Args &&...args)
    {
        return s.render_allocator->make_new<T>(std::forward<Args>(args)...);
    }

    // The returned pointer is for looking at the object only: it dangles once a destroy message
    // for the handle has been applied.
    RecordingObject *create_recording(StateReflectionStream &s, u32 handle, const char *name)
    {
        RecordingObject *object = make<RecordingObject>(s, log, name);
        s.post_create(handle, RECORDING_KIND, object);
        return object;
    }

    // The trace travels as the user argument: create returns it as the object's data, and the
    // other callbacks get that pointer back. The lambdas capture nothing, so this is their only
    // way to the trace, which must outlive the object.
    CallbackRenderObject *create_callback(StateReflectionStream &s, u32 handle, CallbackTrace &trace,
                                          bool culling_info = true)
    {
        CallbackObject d;
        d.handle = i32(handle);
        d.create = [](const CallbackCreateContext &c) { return c.user_argument; };
        d.destroy = [](void *data, Allocator *) { ++static_cast<CallbackTrace *>(data)->destroyed; };
        d.create_resources = [](void *data, RenderResourceContext *) {
            ++static_cast<CallbackTrace *>(data)->resources_made;
        };
        d.release_resources = [](void *data, RenderResourceContext *) {
            ++static_cast<CallbackTrace *>(data)->resources_released;
        };
        d.attach = [](void *data, RenderWorld *) { ++static_cast<CallbackTrace *>(data)->attaches; };
        d.update = [](void *data, u32, const void *, const RenderObjectLookup *lookup) {
            auto *t = static_cast<CallbackTrace *>(data);
            ++t->updates;
            t->lookup = lookup;
        };
        // Without this callback the object has no flags or bounds to report; the culling test
        // expects such an object to end up with flags 0x8 and in none of the lists or sets.
        if (culling_info)
            d.culling_info = [](void *data, CullingInfo *info) {
                auto *t = static_cast<CallbackTrace *>(data);
                info->culling_flags = t->flags;
                const f32 min[3] = {-1, -2, -3}, max[3] = {1, 2, 3};
                std::memcpy(info->min, min, sizeof min);
                std::memcpy(info->max, max, sizeof max);
                // A null attachment means the object is on no node. Otherwise the address of the
                // trace's own struct is given, which lets a test see the graph pointer the world
                // fills in.
                info->attachment = t->attached ? &t->attachment : nullptr;
            };
        auto *object = make<CallbackRenderObject>(s, d, *s.render_allocator, nullptr, &trace);
        s.post_create(handle, RENDER_OBJECT_TYPE_CALLBACK_OBJECT, object);
        return object;
    }

    // The handle goes into the graph itself because write_world_transforms gets only a list and a
    // graph, and has to address its message from that.
    RenderSceneGraph *create_graph(StateReflectionStream &s, u32 handle, SceneGraph &graph)
    {
        graph.render_handle = handle;
        auto *object = make<RenderSceneGraph>(s, graph, *s.render_allocator);
        s.post_create(handle, RENDER_OBJECT_TYPE_SCENE_GRAPH, object);
        return object;
    }

    void apply(StateReflectionStream &s)
    {
        // This world was made without a job manager and is updated without a streaming manager.
        // The tests read the results as soon as the call returns.
        world.update(0.0f, 0.0f, &s, nullptr, nullptr, device, nullptr, 0, commands, false);
    }

    std::vector<std::string> log;
    RenderWorldProxy proxy;
    RenderWorld world{nullptr, nullptr, nullptr};
    StaticAllocator frame_memory{"frame", m_locked, 0x10000, 1};
    std::vector<StateReflectionStream *> lent;
    u32 frame = 0;
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
};

// The log gives the order in which messages reach the object, whatever the order of posting:
// creates and changes of the create list, update lists by rising index, then destroys.
TEST_F(RenderWorldTest, TheCreateListThenTheUpdateListsInIndexOrderThenTheFinalList)
{
    StateReflectionStream &s = stream();
    // Posted in an order unlike the one they are applied in.
    post_change(s.update_lists[0], RECORDING_KIND, 4, 1, 10);
    create_recording(s, 4, "a");
    post_change(s.create_list, RECORDING_KIND, 4, 2, 20); // posted after the update-list change, applied before it
    s.post_destroy(4);
    // List 0 exists from the start, so the two new ones are 1 and 2. The higher one is filled
    // first to show that the index decides, not the time of writing.
    const u32 first = s.reserve_update_lists(2);
    post_change(s.update_lists[first + 1], RECORDING_KIND, 4, 3, 32);
    post_change(s.update_lists[first], RECORDING_KIND, 4, 3, 31);
    post_change(s.update_lists[0], RECORDING_KIND, 4, 1, 11);
    apply(s);

    const std::vector<std::string> expected = {"a created", "a 2:20",    "a 1:10",     "a 1:11",
                                               "a 3:31",    "a 3:32",    "a released", "a destroyed"};
    EXPECT_EQ(log, expected);
    // One create, one change in the create list, two changes in list 0, one in each reserved list
    // and one destroy make 7.
    EXPECT_EQ(world.messages_applied, 7u);
    EXPECT_EQ(world.ignored_messages, 0u);
}

// Feeds the same changes to a world without jobs and to one with a job manager, and compares both
// with a hash computed here. Any change applied out of order for its object alters the hash.
TEST_F(RenderWorldTest, EightUpdateListsInTheUpdateJobGiveTheStateOfASerialWalk)
{
    ThreadPool pool(m_locked, 4, m_registry, 0);
    JobManager jobs(m_locked, pool);
    RenderWorld parallel(nullptr, nullptr, &jobs);
    RenderWorldProxy parallel_proxy;
    parallel.proxy = &parallel_proxy;
    StateReflectionStream &serial_stream = stream();
    StateReflectionStream *parallel_stream = parallel.acquire_state_stream(0, &frame_memory);

    constexpr u32 OBJECTS = 5, LISTS = 8;
    std::vector<RecordingObject *> serial_objects, parallel_objects;
    for (u32 h = 0; h < OBJECTS; ++h) {
        serial_objects.push_back(create_recording(serial_stream, h, "s"));
        RecordingObject *p = make<RecordingObject>(*parallel_stream, log, "p");
        parallel_stream->post_create(h, RECORDING_KIND, p);
        parallel_objects.push_back(p);
    }
    // Seven reserved lists and the existing list 0 make eight. The result must be 1 for the loop
    // below to index the lists from 0 to 7.
    ASSERT_EQ(serial_stream.reserve_update_lists(LISTS - 1), 1u);
    ASSERT_EQ(parallel_stream->reserve_update_lists(LISTS - 1), 1u);
    std::vector<u64> expected(OBJECTS, 0);
    for (u32 l = 0; l < LISTS; ++l)
        for (u32 k = 0; k < 40; ++k) {
            // Within a list, k * 3 modulo 5 visits all five objects in turn, so each object gets 8
            // of the 40 changes and depends on every list. For l = 1 and k = 2 the object is 13 %
            // 5 = 3 and the value 1002; no value occurs twice.
            const u32 h = (l * 7 + k * 3) % OBJECTS, value = l * 1000 + k;
            post_change(serial_stream.update_lists[l], RECORDING_KIND, h, 0, value);
            post_change(parallel_stream->update_lists[l], RECORDING_KIND, h, 0, value);
            // The same step as RecordingObject::apply, taken in list order and then posting order,
            // which is the order of a serial walk.
            expected[h] = expected[h] * 31 + value;
        }

    apply(serial_stream);
    parallel.update(0.0f, 0.0f, parallel_stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    for (u32 h = 0; h < OBJECTS; ++h) {
        EXPECT_EQ(serial_objects[h]->state, expected[h]) << h;
        EXPECT_EQ(parallel_objects[h]->state, expected[h]) << h;
    }
    // 5 creates and 8 * 40 changes, 325 in all.
    EXPECT_EQ(parallel.messages_applied, OBJECTS + LISTS * 40);
    // The stream goes back before its world shuts down, and the shutdown runs while the proxy and
    // the job manager are still alive.
    parallel.release_state_stream(parallel_stream);
    parallel.shutdown(nullptr);
    EXPECT_EQ(jobs.group_count(), 0u);
}

// Each object has a handle, chosen by the poster, and a dense index, chosen by the world. The
// cases fix which index is reused after a destroy and that the handle returns to the proxy at that
// time.
TEST_F(RenderWorldTest, DenseIndicesAndHandlesAreGivenBackAndReused)
{
    struct Case {
        const char *name;
        std::vector<u32> created;   // handles, first frame
        // The order matters: destroying 2 and then 0 frees the indices in that order, and the next
        // object takes 0, the one freed last.
        std::vector<u32> destroyed; // handles, second frame
        u32 next_index;             // the index a new object then takes
        u32 freed_handles;
    };
    const Case cases[] = {
        {"the highest index", {0, 1, 2}, {2}, 2, 1},
        {"two freed: the last first", {0, 1, 2}, {2, 0}, 0, 2},
        {"the lowest index", {5, 6}, {5}, 0, 1},
        {"none freed", {0, 1}, {}, 2, 0},
    };
    for (const Case &c : cases) {
        // A fresh world and proxy for each case, so indices and the count of free handles start
        // from nothing.
        RenderWorldProxy handles;
        RenderWorld w(nullptr, nullptr, nullptr);
        w.proxy = &handles;
        StateReflectionStream *s = w.acquire_state_stream(0, &frame_memory);
        for (u32 h : c.created)
            s->post_create(h, RECORDING_KIND, s->render_allocator->make_new<RecordingObject>(log, "x"));
        w.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        w.release_state_stream(s);
        s = w.acquire_state_stream(1, &frame_memory);
        // Destroys go in a record of their own, applied before the new object is posted. In the
        // case of handles 5 and 6, these hold the indices 0 and 1, so destroying 5 frees index 0.
        for (u32 h : c.destroyed)
            s->post_destroy(h);
        w.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        EXPECT_EQ(handles.free_handle_count(), c.freed_handles) << c.name;
        w.release_state_stream(s);
        s = w.acquire_state_stream(2, &frame_memory);
        s->post_create(9, RECORDING_KIND, s->render_allocator->make_new<RecordingObject>(log, "new"));
        w.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        EXPECT_EQ(w.index_by_handle(9), c.next_index) << c.name;
        // The new object adds one: three created and two destroyed leave 3 - 2 + 1 = 2.
        EXPECT_EQ(w.object_count(), c.created.size() - c.destroyed.size() + 1) << c.name;
        for (u32 h : c.destroyed)
            EXPECT_EQ(w.object_by_handle(h), nullptr) << c.name;
        w.release_state_stream(s);
        w.shutdown(nullptr);
    }

    // Created and destroyed in one record: the create from the create list, the destroy from the final list.
    StateReflectionStream &s = stream();
    create_recording(s, 3, "once");
    s.post_destroy(3);
    apply(s);
    EXPECT_EQ(world.object_by_handle(3), nullptr);
    EXPECT_EQ(world.object_count(), 0u);
    EXPECT_EQ(proxy.free_handle_count(), 1u) << "the handle is free again";
    // The object had taken index 0 in an empty world. That index is now free and its type slot
    // holds 0xffffffff, so the slot matches no real type.
    EXPECT_EQ(world.free_indices().size(), 1u);
    EXPECT_EQ(world.types()[0], 0xffffffffu);
}

// One handle is created and destroyed once per case in the same world, so anything left behind by
// one case would upset the counts of the next.
TEST_F(RenderWorldTest, ACallbackObjectJoinsTheListsAndSetsItsCullingInfoNames)
{
    StillGraph graph(3, m_locked);
    graph.world[2] = translation(5, 6, 7);
    struct Case {
        const char *name;
        // As the cases show, 0x4 puts an object into the always-drawn lists in place of the
        // culling sets, and 0x8 keeps it out of both whatever else is set. Otherwise 0x1 leads to
        // the viewport set, 0x2 to the shadow casters and 0x10 to the occluders.
        u32 flags;
        bool culling_info;
        bool attached;
        u32 final_flags;
        bool always_drawn, always_drawn_shadow, viewport, shadow, occluder;
    };
    const Case cases[] = {
        {"always drawn casting shadows", 0x4 | 0x2, true, false, 0x6, true, true, false, false, false},
        {"always drawn", 0x4, true, false, 0x4, true, false, false, false, false},
        {"no culling-info callback", 0, false, false, 0x8, false, false, false, false, false},
        {"culling disabled", 0x8 | 0x4 | 0x1, true, false, 0xd, false, false, false, false, false},
        {"culled, on a node", 0x1 | 0x10, true, true, 0x11, false, false, true, false, true},
        {"culled casting shadows, free", 0x2, true, false, 0x2, false, false, false, true, false},
    };
    StateReflectionStream &first = stream();
    // The graph is applied in an earlier record and stays for all cases, so the attachment to
    // handle 0 can be resolved when the callback object is created.
    create_graph(first, 0, graph);
    apply(first);
    for (const Case &c : cases) {
        CallbackTrace trace;
        trace.flags = c.flags;
        trace.attached = c.attached;
        trace.attachment = {2, 0, nullptr};
        StateReflectionStream &s = stream();
        CallbackRenderObject *object = create_callback(s, 7, trace, c.culling_info);
        // The change may share a record with the create, since update lists run after the create
        // list. It must reach the update callback exactly once.
        post_change(s.update_lists[0], RENDER_OBJECT_TYPE_CALLBACK_OBJECT, 7, 3, 0);
        apply(s);
        const u32 index = world.index_by_handle(7);
        EXPECT_EQ(object->description.culling_flags, c.final_flags) << c.name;
        EXPECT_EQ(trace.resources_made, 1) << c.name;
        EXPECT_EQ(trace.attaches, 1) << c.name;
        EXPECT_EQ(trace.updates, 1) << c.name;
        EXPECT_EQ(trace.lookup, &world.lookup()) << c.name;
        EXPECT_EQ(world.always_drawn().size(), c.always_drawn ? 1u : 0u) << c.name;
        EXPECT_EQ(world.always_drawn_shadow_casters().size(), c.always_drawn_shadow ? 1u : 0u) << c.name;
        if (c.always_drawn) {
            EXPECT_EQ(world.always_drawn()[0].id, index) << c.name;
            EXPECT_EQ(world.always_drawn()[0].type_word, u32(RENDER_OBJECT_TYPE_CALLBACK_OBJECT)) << c.name;
            EXPECT_EQ(world.always_drawn()[0].flags, 7u) << c.name;
        }
        EXPECT_EQ(world.viewport_set().store().live_count(), c.viewport ? 1u : 0u) << c.name;
        EXPECT_EQ(world.shadow_caster_set().store().live_count(), c.shadow ? 1u : 0u) << c.name;
        EXPECT_EQ(world.occluder_set().store().live_count(), c.occluder ? 1u : 0u) << c.name;
        if (c.viewport) {
            const CullableObject record = world.viewport_set().store().get(0);
            EXPECT_EQ(record.id, index) << c.name;
            // Node 2 was moved to (5, 6, 7) before the graph was created, so an x of 5 can only
            // come from that node.
            EXPECT_EQ(record.pose.m[12], 5.0f) << c.name << ": the pose of the attachment's node";
            EXPECT_EQ(record.min.y, -2.0f) << c.name;
            EXPECT_EQ(record.max.z, 3.0f) << c.name;
            EXPECT_EQ(trace.attachment.scene_graph, world.object_by_handle(0)) << c.name;
        }

        StateReflectionStream &gone = stream();
        gone.post_destroy(7);
        apply(gone);
        EXPECT_EQ(trace.resources_released, 1) << c.name;
        EXPECT_EQ(trace.destroyed, 1) << c.name;
        EXPECT_TRUE(world.always_drawn().empty()) << c.name;
        EXPECT_TRUE(world.always_drawn_shadow_casters().empty()) << c.name;
        // Parked entries are added to the live ones, so an object that was merely set aside and
        // not removed would still be noticed.
        for (const CullableObjects *set : {&world.viewport_set(), &world.shadow_caster_set(), &world.occluder_set()})
            EXPECT_EQ(set->store().live_count() + set->parked().size(), 0u) << c.name;
    }
    EXPECT_EQ(world.ignored_messages, 0u);
}

// Applying transforms changes the current poses and lists the graph as changed; frame_update then
// takes the current poses over as previous ones and empties the list.
TEST_F(RenderWorldTest, SceneGraphTransformsMoveTheirObjectsAndAreCommittedOncePerFrameHoweverOftenListed)
{
    StillGraph graph(3, m_locked);
    CallbackTrace trace;
    trace.flags = 0x1;
    trace.attached = true;
    trace.attachment = {1, 0, nullptr};
    StateReflectionStream &s = stream();
    RenderSceneGraph *render_side = create_graph(s, 0, graph);
    create_callback(s, 1, trace);
    apply(s);
    EXPECT_EQ(world.changed_scene_graphs().size(), 0u) << "a creation is no change";

    // The graph's transforms come in two update lists of one record.
    StateReflectionStream &moved = stream();
    graph.world[1] = translation(1, 2, 3);
    const u32 list = moved.reserve_update_lists(2);
    StateReflectionStream::write_world_transforms(moved.update_lists[list], graph);
    // The node moves between the two writes, so the lists carry different poses and the later list
    // must win: x ends as 4, not 1.
    graph.world[1] = translation(4, 5, 6);
    StateReflectionStream::write_world_transforms(moved.update_lists[list + 1], graph);
    apply(moved);
    EXPECT_EQ(world.changed_scene_graphs().size(), 2u) << "listed once per list";
    EXPECT_EQ(render_side->current[1].m[12], 4.0f);
    // Still the pose of creation. Had applying a list moved the previous pose along, the second
    // list would have left 1 here.
    EXPECT_EQ(render_side->previous[1].m[12], 0.0f);
    EXPECT_EQ(world.viewport_set().store().get(0).pose.m[13], 5.0f) << "the object on the node moved with it";

    world.frame_update(12);
    EXPECT_EQ(world.frame_number, 12u);
    EXPECT_TRUE(world.changed_scene_graphs().empty());
    EXPECT_EQ(render_side->previous[1].m[12], 4.0f) << "committing twice is harmless";
    EXPECT_EQ(render_side->previous[1].m[13], 5.0f);

    // A graph destroyed in the frame it changed is no longer listed.
    StateReflectionStream &gone = stream();
    StateReflectionStream::write_world_transforms(gone.last_update_list(), graph);
    // The attached object goes before the graph, because its attachment points at the render-side
    // graph.
    gone.post_destroy(1);
    gone.post_destroy(0);
    apply(gone);
    EXPECT_TRUE(world.changed_scene_graphs().empty());
    // The commit runs after the graph is gone; an entry left in the changed list would make it
    // touch a destroyed object.
    world.frame_update(13);
}

// The pose scales each of the three axes to length 1 by itself and leaves the fourth column and
// the translation alone. Without a usable node it is the caller's own matrix.
TEST_F(RenderWorldTest, NodePosesHaveUnitAxesAndTheirTranslation)
{
    StillGraph graph(2, m_locked);
    StateReflectionStream &s = stream();
    Matrix4x4 scaled = translation(7, 8, 9);
    // Length 5, so the axis becomes (0.6, 0.8, 0). The 0.5 in element 3 is not divided by that
    // length.
    scaled.m[0] = 3.0f;            // x axis (3, 4, 0)
    scaled.m[1] = 4.0f;
    // An axis this short comes out as zero instead of being divided by its tiny length.
    scaled.m[5] = 0.00001f;        // y axis too short
    scaled.m[10] = -2.0f;          // z axis (0, 0, -2)
    scaled.m[3] = 0.5f;            // a fourth value is kept
    // Set before the graph is created, since no transform message follows that could bring it over
    // later.
    graph.world[1] = scaled;
    RenderSceneGraph *render_side = create_graph(s, 0, graph);
    apply(s);
    // A translation of -1 occurs in no node, so it tells the fallback from a node's matrix.
    const Matrix4x4 own = translation(-1, -1, -1);
    struct Case {
        const char *name;
        const RenderSceneGraph *graph;
        i32 node;
        f32 x0, x1, y1, z2, w0, tx;
    };
    const Case cases[] = {
        {"the node's matrix", render_side, 1, 0.6f, 0.8f, 0.0f, -1.0f, 0.5f, 7.0f},
        {"node -1: the own pose", render_side, -1, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, -1.0f},
        {"no graph", nullptr, 1, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, -1.0f},
        {"a node past the graph", render_side, 5, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, -1.0f},
    };
    for (const Case &c : cases) {
        const Matrix4x4 pose = normalized_node_pose(c.graph, c.node, own);
        EXPECT_FLOAT_EQ(pose.m[0], c.x0) << c.name;
        EXPECT_FLOAT_EQ(pose.m[1], c.x1) << c.name;
        EXPECT_FLOAT_EQ(pose.m[5], c.y1) << c.name;
        EXPECT_FLOAT_EQ(pose.m[10], c.z2) << c.name;
        EXPECT_FLOAT_EQ(pose.m[3], c.w0) << c.name;
        EXPECT_FLOAT_EQ(pose.m[12], c.tx) << c.name;
    }
}

// Watches what the render world tells the streaming manager.
class WatchedStreaming final : public ResourceStreamingManager {
public:
    explicit WatchedStreaming(Allocator &allocator) : ResourceStreamingManager(allocator, nullptr, nullptr, 0) {}
    // Notes the last handle and the count: texture 0x100 for material 1 in row 3 reads "add 3
    // 1:256x1". With a count of 0 the handle array is not read. The base class is not called, so
    // nothing is really streamed.
    void add_users(u32 row, u32 material, const u32 *handles, u32 count) override
    {
        calls.push_back("add " + std::to_string(row) + " " + std::to_string(material) + ":" +
                        std::to_string(count ? handles[count - 1] : 0) + "x" + std::to_string(count));
    }
    void remove_user(u32 row, u32 material) override
    {
        calls.push_back("remove " + std::to_string(row) + " " + std::to_string(material));
    }
    std::vector<std::string> calls;
};

// A material's textures are registered when it is created, taken out and registered anew when a
// message changes them, and taken out when it is destroyed.
TEST_F(RenderWorldTest, MaterialsTellTheStreamingManagerTheirTexturesAtCreationAtEachMessageAndAtDestruction)
{
    WatchedStreaming streaming(m_locked);
    // The fixture's apply passes no streaming manager, so this test updates the world itself; the
    // 3 is the row that comes back in each call.
    auto run = [&](StateReflectionStream &s) {
        world.update(0, 0, &s, nullptr, nullptr, device, &streaming, 3, commands, false);
    };
    StateReflectionStream &s = stream();
    // Keeps the material off index 0, so the 1 expected in the calls cannot be a zero left by
    // default.
    create_recording(s, 0, "first"); // takes index 0
    auto *material = make<RenderMaterial>(s, *s.render_allocator);
    // Set before the create is posted, so the first call already carries the texture.
    material->set_resource_override(0x55, 0x100);
    s.post_create(1, RENDER_OBJECT_TYPE_MATERIAL, material);
    run(s);
    ASSERT_EQ(streaming.calls, std::vector<std::string>{"add 3 1:256x1"});

    // A new texture for the override.
    StateReflectionStream &changed = stream();
    // The data is two u32, the name of the override and its new texture. The name is the one set
    // above, so the entry is replaced and their number stays 1.
    MessageHeader *m = changed.update_lists[0].append(RENDER_OBJECT_TYPE_MATERIAL, 1, MATERIAL_SET_RESOURCE, 8);
    const u32 data[2] = {0x55, 0x200};
    std::memcpy(message_payload(m) + 8, data, sizeof data);
    run(changed);
    ASSERT_EQ(material->override_handles.size(), 1u);
    EXPECT_EQ(material->override_handles[0], 0x200u);
    // The old use is removed before the new one is added, so the material is never entered twice.
    // 0x200 is noted as 512.
    const std::vector<std::string> refreshed = {"add 3 1:256x1", "remove 3 1", "add 3 1:512x1"};
    EXPECT_EQ(streaming.calls, refreshed);

    StateReflectionStream &gone = stream();
    gone.post_destroy(1);
    run(gone);
    EXPECT_EQ(streaming.calls.back(), "remove 3 1");
    EXPECT_EQ(streaming.calls.size(), 4u);
}

// A message counts only if its handle has a live object and its type is that object's. Each one
// that fails is dropped and adds 1 to ignored_messages.
TEST_F(RenderWorldTest, MessagesThatAddressNoLiveObjectOfTheirKindChangeNothingAndAreCounted)
{
    StillGraph graph(1, m_locked);
    StateReflectionStream &s = stream();
    RecordingObject *kept = create_recording(s, 2, "kept");
    create_graph(s, 0, graph);
    apply(s);
    // Drops the line written at creation, so an empty log below proves that no bad message reached
    // the object.
    log.clear();

    StateReflectionStream &bad = stream();
    post_change(bad.update_lists[0], RECORDING_KIND, 40, 1, 1);                  // a handle never created
    post_change(bad.update_lists[0], RENDER_OBJECT_TYPE_SCENE_GRAPH, 2, 0, 0);   // the wrong type id
    post_change(bad.update_lists[0], RECORDING_KIND, 0, 1, 1);                   // a scene graph's handle
    post_change(bad.update_lists[0], RECORDING_KIND, 0xffffffffu, 1, 1);         // past every table
    bad.post_destroy(41);                                                        // never created
    apply(bad);
    EXPECT_EQ(world.ignored_messages, 5u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(kept->state, 0u);
    EXPECT_EQ(proxy.free_handle_count(), 0u) << "no handle given back for an object never made";

    // A stale message: the object of handle 2 is gone and its dense index now belongs to handle 3's.
    StateReflectionStream &swap = stream();
    // A proper destroy, so the count of ignored messages stays at 5 and one handle becomes free.
    swap.post_destroy(2);
    apply(swap);
    StateReflectionStream &stale = stream();
    RecordingObject *other = create_recording(stale, 3, "other");
    // Posted for handle 2 while that handle's former index belongs to the object of handle 3. A
    // look-up through a remembered index would change the wrong object.
    post_change(stale.update_lists[0], RECORDING_KIND, 2, 1, 9);
    // The second destroy of handle 2 is ignored as well, which makes 7, and must not give the
    // handle back again: the free count stays 1.
    stale.post_destroy(2);
    apply(stale);
    EXPECT_EQ(world.index_by_handle(3), 0u) << "handle 2's old index";
    EXPECT_EQ(other->state, 0u);
    EXPECT_EQ(world.ignored_messages, 7u);
    EXPECT_EQ(proxy.free_handle_count(), 1u);

    // A create for a live handle is not the proxy's: its object goes, the live one stays.
    StateReflectionStream &twice = stream();
    // The rejected object still has to be destroyed, as its creator handed it over with the
    // message; the last log entry shows that it was.
    create_recording(twice, 3, "intruder");
    apply(twice);
    EXPECT_EQ(world.object_by_handle(3), other);
    EXPECT_EQ(world.ignored_messages, 8u);
    EXPECT_EQ(log.back(), "intruder destroyed");
}

// Fills the world with one object of each kind used here, so that the shutdown has lists, sets,
// materials and a changed graph to clear.
TEST_F(RenderWorldTest, ShutdownDestroysEveryObjectAndLeavesNoLiveBlock)
{
    {
        RenderWorld w(nullptr, nullptr, nullptr);
        StillGraph graph(2, m_locked);
        CallbackTrace drawn, culled;
        // 0x6 puts the first object into both always-drawn lists; 0x13 puts the second into the
        // viewport, shadow-caster and occluder sets.
        drawn.flags = 0x6;
        culled.flags = 0x13;
        culled.attached = true;
        culled.attachment = {1, 0, nullptr};
        StateReflectionStream *s = w.acquire_state_stream(0, &frame_memory);
        s->post_create(0, RENDER_OBJECT_TYPE_SCENE_GRAPH, s->render_allocator->make_new<RenderSceneGraph>(
                                                              graph, *s->render_allocator));
        for (u32 h = 1; h < 3; ++h) {
            // Only four callbacks are set. The ones for creating resources, attaching and updating
            // stay unset, and the world has to manage without them.
            CallbackObject d;
            d.create = [](const CallbackCreateContext &c) { return c.user_argument; };
            d.destroy = [](void *data, Allocator *) { ++static_cast<CallbackTrace *>(data)->destroyed; };
            d.release_resources = [](void *data, RenderResourceContext *) {
                ++static_cast<CallbackTrace *>(data)->resources_released;
            };
            d.culling_info = [](void *data, CullingInfo *info) {
                auto *t = static_cast<CallbackTrace *>(data);
                info->culling_flags = t->flags;
                info->attachment = t->attached ? &t->attachment : nullptr;
            };
            s->post_create(h, RENDER_OBJECT_TYPE_CALLBACK_OBJECT,
                           s->render_allocator->make_new<CallbackRenderObject>(d, *s->render_allocator, nullptr,
                                                                                h == 1 ? &drawn : &culled));
        }
        auto *material = s->render_allocator->make_new<RenderMaterial>(*s->render_allocator);
        material->set_resource_override(1, 2);
        s->post_create(3, RENDER_OBJECT_TYPE_MATERIAL, material);
        s->post_create(4, RECORDING_KIND, s->render_allocator->make_new<RecordingObject>(log, "r"));
        // Only the third reserved list gets a message, so two empty ones are walked first. No
        // frame_update follows, so the graph is still listed as changed at shutdown.
        const u32 list = s->reserve_update_lists(3);
        StateReflectionStream::write_world_transforms(s->update_lists[list + 2], graph);
        w.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        w.release_state_stream(s);
        ASSERT_EQ(w.object_count(), 5u);
        ASSERT_EQ(w.viewport_set().store().live_count(), 1u);

        // Called by hand because the traces and the graph are declared after the world and
        // destroyed before it; the destroy callbacks must run while the traces still exist.
        w.shutdown(nullptr);
        EXPECT_EQ(w.object_count(), 0u);
        EXPECT_EQ(drawn.resources_released + culled.resources_released, 2);
        EXPECT_EQ(drawn.destroyed + culled.destroyed, 2);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ((std::vector<std::string>{"r created", "r released", "r destroyed"}), log);
        EXPECT_EQ(w.materials().size(), 0u);
        for (const CullableObjects *set :
             {&w.viewport_set(), &w.shadow_caster_set(), &w.occluder_set(), &w.lights_set()})
            EXPECT_EQ(set->allocator().live_blocks(), 0u) << set->allocator().name();
        // The pool went too: its records were all back.
        EXPECT_EQ(w.state_reflection_allocator().live_blocks(), 0u);
        EXPECT_EQ(w.allocator().live_blocks(), 0u);
    }
}

TEST(RenderWorldDebugStates, AWorldRegistersTheFiveDebugStatesOfItsDrawing)
{
    // The worlds live in the inner scope, so they are gone before render_globals_shutdown takes
    // down the globals they registered with.
    render_globals_init();
    {
        RenderWorld world(nullptr, nullptr, nullptr);
        RenderWorld second(nullptr, nullptr, nullptr);
        Array<char> listing(*default_allocator());
        render_globals_list_debug_states(listing);
        const std::string text(listing.data(), listing.size());
        const char *const expected[][2] = {
            {"debug_draw_lights", "Enable/disable light debug drawing"},
            {"debug_draw_shadow_lights", "Enable/disable shadow light debug drawing"},
            {"debug_draw_culling", "Enable/disable culling debug drawing"},
            {"debug_draw_occluders", "Enable/disable occluders debug drawing"},
            {"debug_draw_occludees", "Enable/disable occludees debug drawing"},
        };
        for (const auto &state : expected) {
            // The backticks around the name make it match as a whole and not as part of a longer
            // one.
            EXPECT_NE(text.find(std::string("`") + state[0] + "`"), std::string::npos) << state[0];
            EXPECT_NE(text.find(state[1]), std::string::npos) << state[0];
            // The state is looked up by the 32-bit id of its name and must start switched off.
            EXPECT_FALSE(render_globals_debug_state(IdString32(state[0]).id)) << state[0];
        }
        size_t listed = 0;
        // Counts every entry with this prefix, searching on one character past each hit. Two
        // worlds that each added their own states would give 10.
        for (size_t at = text.find("`debug_draw_"); at != std::string::npos; at = text.find("`debug_draw_", at + 1))
            ++listed;
        EXPECT_EQ(listed, 5u) << "a second world registers nothing new";
    }
    render_globals_shutdown();
}

} // namespace render_world_test
} // namespace ironfern
