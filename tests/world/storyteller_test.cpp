// The world's storyteller over stories written by the level writer: time at the ends of the loop range in each mode,
// track keys passed by cursor and by wrap, speed changes and cursors, node groups written into a unit's scene graph
// (the sampler is absent, so the tests fill the sample slots), component channels on a recording manager, ids and
// stopping, levels that go with their stories and callbacks that destroy their level.
#include "world/world_storyteller.h"

#include "entity/component_manager.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "support/unit_resource_fixture.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/level_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace ironfern {
namespace storyteller_test {

using namespace test;

// Two names, because stories are looked up in a level block by name and one test puts two of them
// in the same block.
const u32 STORY = IdString32("story").id;
const u32 SECOND = IdString32("second").id;
// Node ids of the fixture unit's scene graph; root, middle and leaf sit at indices 0, 1 and 2 of
// its local transforms.
const u32 ROOT_NODE = 0x1001, MIDDLE_NODE = 0x1002, LEAF_NODE = 0x1003;

// Global because a callback is a plain function with a byte payload and has no way to reach the
// fixture. The fixture's constructor clears it, so markers do not leak from one test to the next.
std::vector<u32> g_fired;
void record_fire(void *payload)
{
    u32 marker;
    std::memcpy(&marker, payload, 4);
    g_fired.push_back(marker);
}

// The marker is copied into the start of the payload bytes, where record_fire copies it out again.
// A marker tells which callback fired, not which key, so tests with one callback count the
// entries.
EventCallback callback_with(u32 marker)
{
    EventCallback callback;
    callback.function = &record_fire;
    std::memcpy(callback.payload, &marker, 4);
    return callback;
}

LevelStoryDesc story_of(std::vector<LevelStoryTrackDesc> tracks, f32 start = 0, f32 end = 10)
{
    LevelStoryDesc story;
    story.name = STORY;
    story.start_time = start;
    story.end_time = end;
    story.tracks = std::move(tracks);
    return story;
}

// Type 9 is a quaternion and needs four floats per sample; the other node types used here are one
// number each: 0 is position x, 3 and 4 are scale, 6 and 8 are the angles about x and z.
LevelStoryChannelDesc node_channel(u32 node, u32 type, u32 unit_index = 0)
{
    LevelStoryChannelDesc channel;
    channel.kind = 0;
    channel.unit_index = unit_index;
    channel.node = node;
    channel.channel_type = type;
    channel.value_width = type == 9 ? 4 : 1;
    return channel;
}

// The channel type field carries the property key for this kind of channel. The component index
// picks an element and matters just for array properties.
LevelStoryChannelDesc component_channel(u64 key, u32 property, u32 component = 0)
{
    LevelStoryChannelDesc channel;
    channel.kind = 2;
    channel.component_key = key;
    channel.channel_type = property;
    channel.component_index = component;
    return channel;
}

// Properties by key; records every set.
class RecordingComponents : public ComponentManager {
public:
    u32 component_type() const override { return 0x5eed; }
    u32 create(Entity, u32) override { return 0; }
    void destroy_all(Entity) override {}
    void destroy(u32) override {}
    // An array value is only a pointer and a count, so its floats are copied while the caller's
    // memory is still valid. The stored properties are left untouched, so a later get still
    // returns the original value.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override
    {
        Set set{instance, key, value.type, value.bits, {}};
        if (value.type == PropertyType::FloatArray)
            set.floats.assign(value.floats, value.floats + value.count);
        sets.push_back(set);
    }
    // An unknown key gives none. An array is rebuilt from the stored floats, so the returned
    // pointer stays valid while the map entry does, and the allocator is not needed.
    PropertyValue get_property(u32, u32 key, Allocator &) override
    {
        const auto it = properties.find(key);
        if (it == properties.end())
            return PropertyValue::none();
        return it->second.type == PropertyType::FloatArray
                   ? PropertyValue::float_array(it->second.floats.data(), u32(it->second.floats.size()))
                   : it->second.value;
    }
    InstanceOwner instance_owner(u32) const override { return {}; }
    // Entity 5 with component id 1 is the single pair that resolves, to instance 9. The other
    // answers are 0.
    u32 lookup(Entity entity, u32 id) const override { return entity == 5 && id == 1 ? 9 : 0; }
    u32 first_instance(Entity) const override { return 0; }
    u32 next_instance(u32) const override { return 0; }
    void spawn(const Entity *, u32, const u32 *, const u32 *, const void *, u32) override {}
    void on_entities_spawned(const Entity *, u32, const u32 *) override {}
    void on_spawn_complete(const Entity *, u32) override {}

    // For an array the type here and the floats count; for other types the value is returned as it
    // is.
    struct Stored {
        PropertyType type;
        PropertyValue value;
        std::vector<f32> floats;
    };
    // Numbers and booleans are recorded as raw bits, arrays as copied floats, so each check looks
    // at one of the two.
    struct Set {
        u32 instance, key;
        PropertyType type;
        u32 bits;
        std::vector<f32> floats;
    };
    std::map<u32, Stored> properties;
    std::vector<Set> sets;
};

// A world without a resource manager, stories loaded from level blocks, and a unit with the three-node scene graph
// (spawned from a level block's embedded level unit).
class StorytellerTest : public ::testing::Test {
protected:
    StorytellerTest()
    {
        create_unit_manager();
        // Done before any test body runs, as the vector survives from earlier tests in the same
        // process.
        g_fired.clear();
        world = default_allocator()->make_new<World>(nullptr, job_manager, proxy, nullptr, &physics, nullptr, nullptr,
                                                     nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        teller = static_cast<WorldStoryteller *>(world->storyteller());
    }
    ~StorytellerTest() override
    {
        // Stories and units in the world refer to data in the level blocks, so the world is
        // deleted before the blocks are unloaded. The unit manager goes last because it was there
        // before the world.
        default_allocator()->make_delete(world);
        for (void *block : blocks)
            LevelResource::unload(block, *default_allocator(), nullptr);
        destroy_unit_manager();
    }

    // A level block holding the stories (and one unit record, which channels may name).
    void *level_block(std::vector<LevelStoryDesc> stories, u32 unit_records = 1)
    {
        LevelDesc desc;
        // Record ids start at 1 while channels name records by index from 0.
        for (u32 i = 0; i < unit_records; ++i) {
            LevelUnitDesc unit;
            unit.id = i + 1;
            desc.units.push_back(unit);
        }
        desc.level_unit = write_unit_resource(scene_graph_only_unit()).bytes;
        desc.stories = true;
        desc.story_list = std::move(stories);
        const std::vector<u8> bytes = write_level(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            default_allocator()->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *default_allocator());
        StreamReader reader(*default_allocator(), stream);
        void *block = LevelResource::load(IdString64("story_level").id, reader, *default_allocator(), nullptr);
        EXPECT_NE(block, nullptr);
        blocks.push_back(block);
        return block;
    }
    // Loads a new block for one story and returns the story's data inside it, valid until
    // teardown. The same pointer may be played several times.
    const u8 *story_data(const LevelStoryDesc &story, u32 unit_records = 1)
    {
        return LevelResource::find_story(level_block({story}, unit_records), story.name);
    }
    // Takes the unit of the newest block, so a story or level block must have been loaded first;
    // with none, blocks.back() has nothing to return.
    Unit *spawn_unit(const Matrix4x4 &pose = Matrix4x4::identity())
    {
        return world->spawn_unit_from_resource(LevelResource::level_unit(blocks.back()), IdString64(), pose, 0,
                                               nullptr, false, IdString64());
    }
    // Passes a list of exactly one unit, which may be null for stories without node channels. The
    // pose is the frame in which node positions are read. Without a component map an empty one is
    // used.
    u32 play(const u8 *data, Unit *unit = nullptr, const Matrix4x4 &pose = Matrix4x4::identity(),
             const StoryComponentMap *components = nullptr)
    {
        StoryComponentMap none(*default_allocator());
        return teller->play(nullptr, data, pose, 1, &unit, components ? *components : none);
    }
    u32 play_simple(f32 start = 0, f32 end = 10) { return play(story_data(story_of({}, start, end))); }

    // The order of these members is their order of construction, and the later ones hold
    // references to the earlier ones. Moving one up would hand out a reference to an object not
    // yet built.
    ProxyAllocator thread_allocator{"storyteller_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    World *world = nullptr;
    WorldStoryteller *teller = nullptr;
    std::vector<void *> blocks;
};

TEST_F(StorytellerTest, ANewStoryStartsAtTimeZeroAndRestsAtTheEndInModeNone)
{
    const u32 id = play_simple(2, 10);
    // Time begins at 0 even though the story's range starts at 2, while the length is the range
    // alone: 10 - 2 = 8.
    EXPECT_EQ(teller->time(id), 0.0f);
    EXPECT_EQ(teller->speed(id), 1.0f);
    EXPECT_EQ(teller->start_time(id), 2.0f);
    EXPECT_EQ(teller->end_time(id), 10.0f);
    EXPECT_EQ(teller->length(id), 8.0f);

    const u32 span = play_simple(0, 10);
    // The steps add up to 10.5, which is cut back to 10. The speed drops to 0 but the story stays
    // in the list, so it goes on answering by id until it is stopped.
    for (f32 dt : {4.0f, 4.0f, 2.5f})
        teller->update(dt);
    EXPECT_EQ(teller->time(span), 10.0f);
    EXPECT_EQ(teller->speed(span), 0.0f);
    EXPECT_TRUE(teller->is_playing(span));
    // The loop range moves; the length stays the data's.
    teller->set_loop_range(span, 1, 3);
    EXPECT_EQ(teller->length(span), 10.0f);
    EXPECT_EQ(teller->end_time(span), 3.0f);
}

// Going forward from 9.5 by 1 gives 10.5: none cuts to 10, loop takes off the length for 0.5,
// ping-pong mirrors to 10 - 0.5 = 9.5 and flips the speed. Going back from 0.5 gives -0.5, with
// the mirrored results. The long step goes from 5 to 30 and wraps once, to 20.
TEST_F(StorytellerTest, EachLoopModeWrapsReflectsOrStopsAtTheEndsOfItsRange)
{
    struct Case {
        u32 mode;
        f32 from, speed, dt;
        f32 time, speed_after;
    } cases[] = {
        {STORY_LOOP_NONE, 9.5f, 1, 1, 10, 0},    {STORY_LOOP, 9.5f, 1, 1, 0.5f, 1},
        {STORY_PING_PONG, 9.5f, 1, 1, 9.5f, -1}, {STORY_LOOP_NONE, 0.5f, -1, 1, 0, 0},
        {STORY_LOOP, 0.5f, -1, 1, 9.5f, -1},     {STORY_PING_PONG, 0.5f, -1, 1, 0.5f, 1},
        // Equal to an end passes nothing; a mode the player does not know changes nothing at the ends.
        {STORY_LOOP, 9.0f, 1, 1, 10, 1},         {7, 9.5f, 1, 1, 10.5f, 1},
        // One step wraps once, however long.
        {STORY_LOOP, 5.0f, 1, 25, 20, 1},
    };
    // A new story for each row keeps a changed speed or mode from carrying over to the next.
    for (const Case &c : cases) {
        const u32 id = play_simple();
        teller->set_loop_mode(id, c.mode);
        teller->set_time(id, c.from);
        teller->set_speed(id, c.speed);
        teller->update(c.dt);
        EXPECT_EQ(teller->time(id), c.time) << "mode " << c.mode << " from " << c.from << " speed " << c.speed;
        EXPECT_EQ(teller->speed(id), c.speed_after) << "mode " << c.mode << " from " << c.from;
    }
}

TEST_F(StorytellerTest, KeysFireOncePassedAndOnceEachWhenALoopWraps)
{
    LevelStoryTrackDesc track;
    track.id = 3;
    track.times = {0.25f, 5.0f, 9.75f};
    const u32 id = play(story_data(story_of({track})));
    teller->set_track_callback(id, 3, callback_with(1));
    teller->set_loop_mode(id, STORY_LOOP);
    // Setting the time while the story runs also moves the cursor, to the key at 9.75. The keys at
    // 0.25 and 5 are jumped over and do not fire for it.
    teller->set_time(id, 9.5f);
    // From 9.5 over the end to 0.5 covers two pieces, 9.5 to 10 and 0 to 0.5. The key at 5 lies in
    // neither, hence two fires and not three.
    teller->update(1);
    teller->apply();
    EXPECT_EQ(teller->time(id), 0.5f);
    EXPECT_EQ(g_fired, (std::vector<u32>{1, 1})); // 0.25 and 9.75
    g_fired.clear();
    teller->update(4.5f); // to 5: equal is not passed
    teller->apply();
    EXPECT_TRUE(g_fired.empty());
    // A key that was exactly reached fires on the following step, so landing on it delays it by a
    // frame but neither loses nor doubles it.
    teller->update(0.5f);
    teller->apply();
    EXPECT_EQ(g_fired, (std::vector<u32>{1}));

    // Backwards over the start: keys at or after the new time, and at or before the old one.
    g_fired.clear();
    teller->set_time(id, 0.5f);
    // Turning the direction seeks the cursor again, to the key at 0.25 below the current time. The
    // step to -0.5 wraps to 9.5 and passes 0.25 and 9.75.
    teller->set_speed(id, -1);
    teller->update(1);
    teller->apply();
    EXPECT_EQ(teller->time(id), 9.5f);
    EXPECT_EQ(g_fired, (std::vector<u32>{1, 1}));

    g_fired.clear();
    teller->set_speed(id, 0);
    // At speed 0 the step is multiplied away, so no time passes however large it is.
    teller->update(100);
    teller->apply();
    EXPECT_TRUE(g_fired.empty());
}

TEST_F(StorytellerTest, PingPongPointsACursorPastTheEndAtTheLastKeyWhichFiresAgain)
{
    LevelStoryTrackDesc track;
    track.id = 8;
    track.times = {9.0f};
    const u32 id = play(story_data(story_of({track})));
    teller->set_track_callback(id, 8, callback_with(2));
    teller->set_loop_mode(id, STORY_PING_PONG);
    teller->set_time(id, 8.5f);
    teller->update(0.5f); // 9.0: equal, not passed
    teller->apply();
    EXPECT_TRUE(g_fired.empty());
    // The cursor is the index of the next key to pass in the direction of play.
    EXPECT_EQ(teller->track_cursor(id, 0), 0);
    teller->update(0.5f); // 9.5: passed
    teller->apply();
    EXPECT_EQ(g_fired.size(), 1u);
    // One past the last index: going forward, no key is left.
    EXPECT_EQ(teller->track_cursor(id, 0), 1);
    teller->update(1); // reflected at 10 back to 9.5
    EXPECT_EQ(teller->time(id), 9.5f);
    EXPECT_EQ(teller->speed(id), -1.0f);
    // The reflection turns the cursor around during the update, from 1 to the last key at 0. Left
    // at 1 it would point at no key on the way back. The key at 9 does not fire yet, because time
    // 9.5 is still above it.
    EXPECT_EQ(teller->track_cursor(id, 0), 0);
    teller->apply();
    EXPECT_EQ(g_fired.size(), 1u);
    teller->update(1); // 8.5: passed again
    teller->apply();
    EXPECT_EQ(g_fired.size(), 2u);
    // Going backwards, -1 means no key is left.
    EXPECT_EQ(teller->track_cursor(id, 0), -1);
}

TEST_F(StorytellerTest, ASpeedChangeReseeksCursorsOnlyWhenTheDirectionTurnsOrStarts)
{
    LevelStoryTrackDesc track;
    track.times = {1, 2, 3};
    const LevelStoryDesc story = story_of({track});
    const u8 *data = story_data(story);
    // The cursor is deliberately stale at 0 while the time is 2.5. Speed 2 keeps the direction and
    // leaves it alone; -1 turns around and finds key 2 at index 1, the nearest one behind; 0 has
    // no direction to seek in.
    struct Case {
        f32 speed;
        i32 cursor;
    } cases[] = {{2, 0}, {-1, 1}, {0, 0}};
    for (const Case &c : cases) {
        const u32 id = play(data);
        teller->set_time(id, 0.5f); // cursor 0
        teller->update(2);          // time 2.5; no apply, so the cursor is still 0
        teller->set_speed(id, c.speed);
        EXPECT_EQ(teller->track_cursor(id, 0), c.cursor) << "speed " << c.speed;
    }
    // From rest a new speed re-seeks at once.
    const u32 id = play(data);
    teller->set_speed(id, 0);
    // At rest a new time leaves the cursor where it was, so the seek has to happen when the story
    // starts moving. It then finds the key at 3, index 2, as the next one after 2.5.
    teller->set_time(id, 2.5f);
    EXPECT_EQ(teller->track_cursor(id, 0), 0);
    teller->set_speed(id, 1);
    EXPECT_EQ(teller->track_cursor(id, 0), 2);
}

TEST_F(StorytellerTest, StopMovesTheLastStoryIntoTheFreedPlaceAndIdsWrapAfterTwoToThe24)
{
    const u32 a = play_simple(), b = play_simple(), c = play_simple();
    EXPECT_EQ((std::vector<u32>{a, b, c}), (std::vector<u32>{0, 1, 2}));
    // A time of its own marks this story, so the check after the stop can tell it from b.
    teller->set_time(c, 3);
    // The freed place is filled by c, the last story, so places change while ids do not. A place
    // must not be remembered across a stop; reading time 3 through c's id shows that the lookup
    // follows the move.
    teller->stop(a);
    EXPECT_EQ(teller->story_count(), 2u);
    EXPECT_FALSE(teller->is_playing(a));
    EXPECT_TRUE(teller->is_playing(c));
    EXPECT_EQ(teller->time(c), 3.0f);
    teller->stop(a); // gone already: nothing
    EXPECT_EQ(teller->story_count(), 2u);
    // Getters of an id no story has read 0, setters do nothing.
    teller->set_time(a, 4);
    // One sum covers five getters; it is 0 when they all return 0.
    EXPECT_EQ(teller->time(a) + teller->speed(a) + teller->length(a) + teller->start_time(a) + teller->end_time(a),
              0.0f);

    // Moves the counter to its last value so the wrap can be seen without starting millions of
    // stories. The next id after ID_LIMIT - 1 is 0.
    teller->set_next_id(WorldStoryteller::ID_LIMIT - 1);
    EXPECT_EQ(play_simple(), WorldStoryteller::ID_LIMIT - 1);
    EXPECT_EQ(play_simple(), 0u);
    EXPECT_EQ(play_simple(), 1u);
}

TEST_F(StorytellerTest, NodeGroupsWriteOnlyWhatTheyAnimateInTheFrameTheStoryStartedIn)
{
    LevelStoryDesc story = story_of({});
    // Group 1: position x of the middle node. Group 2: a node the unit lacks. Group 3: the leaf's angles and
    // quaternion. Group 4: the root's scale.
    story.channels = {node_channel(MIDDLE_NODE, 0), node_channel(0xbad, 1),      node_channel(LEAF_NODE, 8),
                      node_channel(LEAF_NODE, 9),   node_channel(ROOT_NODE, 3), node_channel(ROOT_NODE, 4)};
    const u8 *data = story_data(story);
    Unit *unit = spawn_unit();
    ASSERT_NE(unit, nullptr);
    SceneGraph &graph = unit->scene_graph;
    // Cleared so that the bits tested at the end can only come from the apply.
    graph.dirty.clear_all();
    const LocalTransform middle_before = graph.local[1];
    Matrix4x4 pose = Matrix4x4::identity();
    // The story is started 10 along x, so a sampled position x of 1 has to arrive as 11.
    pose.m[12] = 10;
    const u32 id = play(data, unit, pose);
    *teller->sample_value(id, 0) = 1.0f;
    *teller->sample_value(id, 1) = 7.0f;
    *teller->sample_value(id, 2) = 1.0f;
    const f32 h = std::sqrt(0.5f);
    f32 *q = teller->sample_value(id, 3);
    // The order is x, y, z, w; with x and w both the square root of one half, half the angle is 45
    // degrees.
    q[0] = h, q[1] = 0, q[2] = 0, q[3] = h; // 90 degrees about x overrides the z angle
    *teller->sample_value(id, 4) = 0.0f;
    *teller->sample_value(id, 5) = std::nanf("");
    teller->apply();

    const LocalTransform &middle = graph.local[1];
    EXPECT_NEAR(middle.position.x, 11.0f, 1e-5f);
    EXPECT_NEAR(middle.position.y, middle_before.position.y, 1e-5f);
    // The group animates position alone, so rotation and scale must keep their exact bits; taking
    // the transform apart and rebuilding it could round them.
    EXPECT_EQ(std::memcmp(&middle.rotation, &middle_before.rotation, sizeof middle.rotation), 0);
    EXPECT_EQ(std::memcmp(&middle.scale, &middle_before.scale, sizeof middle.scale), 0);
    // Three numbers per transformed axis: x stays, y goes to z and z goes to -y, a turn of 90
    // degrees about x with no trace of the z angle.
    const f32 expected_leaf[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_NEAR(graph.local[2].rotation.m[i], expected_leaf[i], 1e-6f) << i;
    // The sampled 0 and the sampled NaN both end up as 0.000001, which keeps the matrix invertible
    // and stops a NaN from spreading to the nodes below.
    EXPECT_FLOAT_EQ(graph.local[0].scale.x, 0.000001f);
    EXPECT_FLOAT_EQ(graph.local[0].scale.y, 0.000001f);
    for (u32 bit : {0u, 1u, 2u, 3u})
        EXPECT_TRUE(graph.dirty.test(bit)) << bit;
    // The write also keeps the unit marked as moving for five more frames and puts it on the
    // animated list.
    EXPECT_EQ(unit->moving_until_frame, world->frame() + 5);
    EXPECT_NE(unit->list_position(Unit::ANIMATED_LIST), Unit::NOT_LISTED);
}

TEST_F(StorytellerTest, AnglesCombineWithTheRotationAboutZActingFirst)
{
    LevelStoryDesc story = story_of({});
    story.channels = {node_channel(MIDDLE_NODE, 6), node_channel(MIDDLE_NODE, 8)};
    const u8 *data = story_data(story);
    Unit *unit = spawn_unit();
    const u32 id = play(data, unit);
    const f32 right_angle = 1.57079632679f;
    *teller->sample_value(id, 0) = right_angle;
    *teller->sample_value(id, 1) = right_angle;
    teller->apply();
    // Rz x Rx: the x axis turns to y under z, then y to z under x.
    const f32 expected[9] = {0, 0, 1, -1, 0, 0, 0, -1, 0};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_NEAR(unit->scene_graph.local[1].rotation.m[i], expected[i], 1e-6f) << i;

    // A destroyed unit's channels are skipped, frame after frame.
    world->destroy_unit(unit);
    teller->apply();
    teller->apply();
}

TEST_F(StorytellerTest, ComponentChannelsSetNumbersBooleansAndVectorElements)
{
    RecordingComponents components;
    components.properties[1] = {PropertyType::Bool, PropertyValue::boolean(false), {}};
    components.properties[2] = {PropertyType::Float, PropertyValue::from_float(0), {}};
    components.properties[3] = {PropertyType::FloatArray, {}, {1, 2, 3}};
    // The stored value was left empty, so its type is filled in to agree with the entry's own
    // type.
    components.properties[3].value.type = PropertyType::FloatArray;
    LevelStoryDesc story = story_of({});
    // The two channels on property 1 test the two sides of the boolean threshold; the two on
    // property 3 test an element inside the array of three and one beyond it.
    story.channels = {component_channel(40, 1), component_channel(40, 1), component_channel(40, 2),
                      component_channel(40, 3, 1), component_channel(40, 3, 5), component_channel(41, 2),
                      component_channel(42, 2)};
    const u8 *data = story_data(story);
    StoryComponentMap map(*default_allocator());
    // Key 40 leads to entity 5 and component id 1, which the recording manager resolves to
    // instance 9.
    map.get_or_insert(40) = {5, 1, &components};
    map.get_or_insert(42) = {5, 1, nullptr}; // no manager: skipped
    const u32 id = play(data, nullptr, Matrix4x4::identity(), &map);
    // One sample per channel, in channel order. They are written after the play call, as the slots
    // belong to the started story.
    const f32 samples[] = {0.6f, 0.5f, 4.25f, 9.0f, 9.0f, 1.0f, 1.0f};
    for (u32 j = 0; j < 7; ++j)
        *teller->sample_value(id, j) = samples[j];
    teller->apply();

    ASSERT_EQ(components.sets.size(), 5u); // key 41 is absent, key 42 has no manager
    for (const RecordingComponents::Set &set : components.sets)
        EXPECT_EQ(set.instance, 9u);
    // A boolean is on strictly above 0.5: the sample 0.6 gives 1 and 0.5 gives 0.
    EXPECT_EQ(components.sets[0].bits, 1u);
    EXPECT_EQ(components.sets[1].bits, 0u);
    EXPECT_EQ(components.sets[2].bits, std::bit_cast<u32>(4.25f));
    // One element cannot be set alone, so the array is read, element 1 is replaced by 9, and the
    // whole array is handed back. The next set starts from 1, 2, 3 again because the recorder does
    // not store what it is given.
    EXPECT_EQ(components.sets[3].floats, (std::vector<f32>{1, 9, 3}));
    EXPECT_EQ(components.sets[4].floats, (std::vector<f32>{1, 2, 3})); // no element 5: handed back as it was
}

// A level whose two stories each pass a key in the same frame; the first callback destroys the level.
struct DestroyingPayload {
    World *world;
    Level *level;
    // A pointer, because the payload is copied as bytes; a plain count would be raised in a copy
    // the test never sees.
    u32 *calls;
};
void destroy_level_on_fire(void *payload)
{
    DestroyingPayload p;
    // The payload is copied to the stack before anything else, as destroying the level also stops
    // the story whose callback is running.
    std::memcpy(&p, payload, sizeof p);
    ++*p.calls;
    p.world->destroy_level(p.level);
}

TEST_F(StorytellerTest, DestroyingALevelStopsItsStoriesAndSkipsTheirCollectedCallbacks)
{
    LevelStoryTrackDesc track;
    track.id = 1;
    track.times = {0.5f};
    LevelStoryDesc first = story_of({track}), second = story_of({track});
    second.name = SECOND;
    // No unit records are written, so both levels made from this block hold just their stories.
    void *block = level_block({first, second}, 0);
    Level *level = world->load_level(block, Matrix4x4::identity(), 0);
    // A second level from the same block: its story has the same data as the first level's, so
    // stopping by data and not by level would take it down too.
    Level *other = world->load_level(block, Matrix4x4::identity(), 1);
    const i32 a = level->play_story_at(0), b = level->play_story_at(1), kept = other->play_story_at(0);
    // The ids are signed and a negative one means no story was started, so this must hold before
    // the casts below.
    ASSERT_GE(a, 0);
    u32 calls = 0;
    EventCallback destroying;
    destroying.function = &destroy_level_on_fire;
    const DestroyingPayload payload{world, level, &calls};
    std::memcpy(destroying.payload, &payload, sizeof payload);
    teller->set_track_callback(u32(a), 1, destroying);
    teller->set_track_callback(u32(b), 1, destroying);
    teller->set_track_callback(u32(kept), 1, callback_with(6));
    // One step takes all three stories past their key at 0.5, so three callbacks are due in the
    // same apply.
    teller->update(1);
    teller->apply();
    // The first callback destroys the level that owns both a and b. The second would destroy it
    // again through a dangling pointer, so a count of 1 shows that it was skipped.
    EXPECT_EQ(calls, 1u);
    EXPECT_FALSE(teller->is_playing(u32(a)) || teller->is_playing(u32(b)));
    // Skipping is limited to the stopped stories: the callback of the other level still fires in
    // the same apply.
    EXPECT_EQ(g_fired, (std::vector<u32>{6}));
    EXPECT_TRUE(teller->is_playing(u32(kept)));
    EXPECT_EQ(world->level_count(), 1u);
}

TEST_F(StorytellerTest, TheWorldFrameAdvancesAndAppliesStories)
{
    const u32 id = play_simple();
    // The world's own update drives the storyteller, with no direct call to it here. The two steps
    // passed are equal, so the result does not depend on which of them the stories use.
    world->update(0.25f, 0.25f);
    EXPECT_EQ(teller->time(id), 0.25f);
}

} // namespace storyteller_test
} // namespace ironfern
