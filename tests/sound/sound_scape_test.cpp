// Sound scapes over the recording output: three instances per event and the hand-over to nearer sources, restarts,
// placement of a box source, groups and their records, and the check of a group's bytes from outside.
#include "sound/sound_scape.h"

#include "sound/sonella_world_interface.h"

#include "sonella_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ironfern::sound_scape_test {
namespace {

using test::SonellaRig;

constexpr u64 TONE = 0x1000;
constexpr u64 LOOP = 0x2000;

struct ScapeRig {
    SonellaRig rig;
    // Built on rig.system, so it must be gone before the rig is. The destructor resets it
    // explicitly.
    std::unique_ptr<SonellaWorldInterface> sound;

    // The bank and master have to be in place before the world interface is made over the started
    // system. The tone ends by itself while the drone loops, so tests that count instances over
    // several frames use the drone.
    ScapeRig()
    {
        rig.load_bank("sounds", {test::pcm_sound(TONE, 1000, 100), test::pcm_sound(LOOP, 1000, 100)});
        test::SoundMasterDescription master = test::base_master();
        master.nodes.push_back(test::sound_node(TONE));
        master.nodes.push_back(test::sound_node(LOOP, true));
        master.events.push_back(test::event("tone", {test::play(0)}));
        master.events.push_back(test::event("drone", {test::play(1)}));
        rig.start(master);
        sound = std::make_unique<SonellaWorldInterface>(rig.system.get(), false);
    }
    ~ScapeRig() { sound.reset(); }

    SoundScape &scape() { return *sound->sound_scape(); }
    // Only the translation, elements 12 to 14, changes. Until this has been called once, the scape
    // starts nothing.
    void listener(f32 x, f32 y, f32 z)
    {
        Matrix4x4 m = Matrix4x4::identity();
        m.m[12] = x;
        m.m[13] = y;
        m.m[14] = z;
        sound->set_listener(0, m);
    }
    // The world interface updates first and then the rig steps by the same time. A test that must
    // look at one update alone calls sound->update directly.
    void frame(f32 dt = 0.05f)
    {
        sound->update(dt);
        rig.step(dt);
    }
    // The records the event's instances are on, in instance order.
    std::vector<u32> instance_records(u32 entry)
    {
        std::vector<u32> records;
        const SoundScape::EventEntry &e = scape().entry(entry);
        for (u32 i = 0; i < e.instance_count; ++i)
            records.push_back(e.instances[i].record);
        return records;
    }
    // Reads the pose the sound system holds for the instance's source, so it shows what the scape
    // really handed over. EXPECT is used because ASSERT cannot be used in a function that returns
    // a value; a missing pose records a failure and yields the origin.
    Vector3 instance_position(u32 entry, u32 instance)
    {
        const Matrix4x4 *pose = rig.system->source_pose(scape().entry(entry).instances[instance].source);
        EXPECT_NE(pose, nullptr);
        return pose ? Vector3{pose->m[12], pose->m[13], pose->m[14]} : Vector3{0, 0, 0};
    }
};

SoundScapeSourceDescription sphere(const char *event, f32 x, f32 y, f32 z, f32 radius = 0.0f, f32 range = 20.0f)
{
    SoundScapeSourceDescription d;
    // Fields not set below stay zero, among them min_distance, which the box test fills in itself.
    // It also clears padding, since group_bytes copies the whole struct as raw bytes.
    std::memset(&d, 0, sizeof(d));
    d.event = IdString32(event).id;
    d.pose = Matrix4x4::identity();
    d.pose.m[12] = x;
    d.pose.m[13] = y;
    d.pose.m[14] = z;
    d.shape = SOUND_SCAPE_SPHERE;
    d.size[0] = radius;
    d.range = range;
    d.positioning = SOUND_SCAPE_CLOSEST_TO_LISTENER;
    d.max_distance = 10.0f;
    return d;
}

// Lays out a group block: a 32-bit count, then the records with no gap, so the first record starts
// at byte 4. An empty list gives only the count, and the copy is skipped because data() may then
// be null.
std::vector<u8> group_bytes(const std::vector<SoundScapeSourceDescription> &sources)
{
    std::vector<u8> bytes(4 + sources.size() * sizeof(SoundScapeSourceDescription));
    const u32 count = u32(sources.size());
    std::memcpy(bytes.data(), &count, 4);
    if (!sources.empty())
        std::memcpy(bytes.data() + 4, sources.data(), sources.size() * sizeof(SoundScapeSourceDescription));
    return bytes;
}

TEST(SoundScape, ThreeInstancesPlayAndAFourthTakesOverOnlyWhenClearlyNearer)
{
    ScapeRig s;
    const u32 near1 = s.scape().add_source(sphere("drone", 1, 0, 0));
    const u32 near2 = s.scape().add_source(sphere("drone", 2, 0, 0));
    const u32 far = s.scape().add_source(sphere("drone", 5, 0, 0));
    const u32 behind = s.scape().add_source(sphere("drone", -4, 0, 0));
    // Sources that share an event share one entry, and the limit of three instances applies to
    // that entry.
    ASSERT_EQ(s.scape().entry_count(), 1u);
    s.frame();
    EXPECT_EQ(s.scape().instance_count(), 0u) << "nothing before the listener is known";
    s.listener(0, 0, 0);
    // Three updates are enough for the three starts. The rest give the fourth source, at distance
    // 4, time to take over if it wrongly could.
    for (u32 i = 0; i < 6; ++i)
        s.frame();
    // One start per update (waits 0 still need the scape's time to pass), in record order; the fourth then sees
    // 4 × 1.25 = 5, not below the farthest's 5.
    EXPECT_EQ(s.instance_records(0), (std::vector<u32>{near1, near2, far}));
    for (u32 i = 0; i < 3; ++i)
        EXPECT_TRUE(s.sound->is_playing(s.scape().entry(0).instances[i].playing_id));

    // With this source off, the one added next is the only candidate for a hand-over.
    s.scape().set_source_state(behind, SOUND_SCAPE_OFF);
    const u32 nearer = s.scape().add_source(sphere("drone", -3.9f, 0, 0));
    // The new distance counts as 3.9 × 1.25 = 4.875, below 5, so the instance of the farthest
    // source moves over.
    for (u32 i = 0; i < 2; ++i)
        s.frame();
    EXPECT_EQ(s.instance_records(0), (std::vector<u32>{near1, near2, nearer})) << "3.9 × 1.25 < 5";
    EXPECT_NEAR(s.instance_position(0, 2).x, -3.9f, 1e-5f) << "the instance moved to its new source";
}

TEST(SoundScape, WithWaitsZeroAnEndedInstanceRestartsAtTheNextConsiderStep)
{
    ScapeRig s;
    s.scape().add_source(sphere("tone", 1, 0, 0));
    s.listener(0, 0, 0);
    s.frame();
    ASSERT_EQ(s.scape().instance_count(), 1u);
    const u32 first = s.scape().entry(0).instances[0].playing_id;
    u32 frames = 0;
    // Runs until the tone has ended, with a limit of ten frames so that a sound that never ends
    // fails the ASSERT below and does not hang the test.
    while (s.rig.system->is_playing(first) && frames++ < 10)
        s.frame();
    ASSERT_FALSE(s.rig.system->is_playing(first));
    s.sound->update(0.05f); // the maintenance finds it ended
    EXPECT_EQ(s.scape().instance_count(), 0u);
    // Ending and restarting take two updates: the one before clears the instance, leaving a count
    // of 0, and this one starts a new instance with a new playing id.
    s.sound->update(0.05f);
    ASSERT_EQ(s.scape().instance_count(), 1u);
    const u32 second = s.scape().entry(0).instances[0].playing_id;
    EXPECT_NE(second, first);
    EXPECT_TRUE(s.rig.system->is_playing(second));
}

TEST(SoundScape, ABoxClosestToTheListenerFollowsItsNearestPointAndInsideSitsAtTheMinimumDistance)
{
    ScapeRig s;
    SoundScapeSourceDescription box = sphere("drone", 10, 0, 0);
    box.shape = SOUND_SCAPE_BOX;
    // The sizes are half extents: around the centre at x = 10 the box spans 8 to 12 in x and -1 to
    // 1 in y and z.
    box.size[0] = 2.0f;
    box.size[1] = 1.0f;
    box.size[2] = 1.0f;
    box.min_distance = 0.5f;
    s.scape().add_source(box);
    struct Case {
        Vector3 listener, expected;
    };
    // Outside, the expected point is the listener clamped to the box on each axis: (5, 3, 0) gives
    // (8, 1, 0). Inside, the listener at x = 11 gets the source at 11 - 0.5 = 10.5. In the last
    // step the centre is exactly half a metre away, so the source lands on it.
    const Case walk[] = {
        {{5, 3, 0}, {8, 1, 0}},
        {{9, 3, 0}, {9, 1, 0}},
        {{11.5f, 3, 0.5f}, {11.5f, 1, 0.5f}},
        {{15, -3, 0}, {12, -1, 0}},
        {{10, 0, 4}, {10, 0, 1}},
        // Inside: half a metre from the listener toward the centre.
        {{11, 0, 0}, {10.5f, 0, 0}},
        {{10, 0.5f, 0}, {10, 0, 0}},
    };
    for (const Case &c : walk) {
        s.listener(c.listener.x, c.listener.y, c.listener.z);
        s.frame();
        // The count stays at 1 through the whole walk, so the source follows the listener without
        // a second instance being started.
        ASSERT_EQ(s.scape().instance_count(), 1u);
        const Vector3 p = s.instance_position(0, 0);
        EXPECT_NEAR(p.x, c.expected.x, 1e-5f) << c.listener.x << "," << c.listener.y << "," << c.listener.z;
        EXPECT_NEAR(p.y, c.expected.y, 1e-5f) << c.listener.x << "," << c.listener.y << "," << c.listener.z;
        EXPECT_NEAR(p.z, c.expected.z, 1e-5f) << c.listener.x << "," << c.listener.y << "," << c.listener.z;
    }
}

TEST(SoundScape, ShapeDistancesOfSpheresAndTurnedBoxes)
{
    SoundScapeSourceDescription ball = sphere("drone", 1, 2, 3, 2.0f);
    // The distance is measured to the surface: 5 from the centre less the radius 2 is 3. At the
    // centre it is negative, -2.
    EXPECT_NEAR(SoundScape::shape_distance(ball, {1, 2, 8}), 3.0f, 1e-6f);
    EXPECT_NEAR(SoundScape::shape_distance(ball, {1, 2, 3}), -2.0f, 1e-6f);
    // A box turned a quarter about z: its x axis points along world y.
    SoundScapeSourceDescription box = sphere("drone", 0, 0, 0);
    box.shape = SOUND_SCAPE_BOX;
    box.pose.m[0] = 0;
    box.pose.m[1] = 1;
    box.pose.m[4] = -1;
    box.pose.m[5] = 0;
    box.size[0] = 4.0f;
    box.size[1] = 1.0f;
    box.size[2] = 1.0f;
    // World y is the box's long axis, where the half extent is 4: 3 - 4 = -1, so the point is
    // inside. Without the turn it would lie 2 outside.
    EXPECT_NEAR(SoundScape::shape_distance(box, {0, 3, 0}), -1.0f, 1e-6f);
    // World x falls on the short axis: 3 - 1 = 2 outside.
    EXPECT_NEAR(SoundScape::shape_distance(box, {3, 0, 0}), 2.0f, 1e-6f);
    box.shape = 7;
    // An unknown shape gives exactly 0.
    EXPECT_EQ(SoundScape::shape_distance(box, {3, 0, 0}), 0.0f);
}

TEST(SoundScape, GroupsArePlacedMaskedSwitchedAndRemovedWithTheirInstances)
{
    ScapeRig s;
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 100.0f;
    const std::vector<u8> bytes =
        group_bytes({sphere("drone", 1, 0, 0), sphere("tone", 2, 0, 0, 0.0f, 0.5f), sphere("drone", 3, 0, 0)});
    // One byte per source in the group's order. A zero adds the record switched off and does not
    // leave it out, so the record count is still 3.
    const u8 mask[] = {1, 1, 0};
    const u32 group = s.scape().add_group(pose, bytes.data(), mask);
    ASSERT_EQ(s.scape().record_count(), 3u);
    // The group's pose is applied when it is added: 100 + 1 = 101.
    EXPECT_EQ(s.scape().record(0).description.pose.m[12], 101.0f);
    EXPECT_EQ(s.scape().record(2).state, u32(SOUND_SCAPE_OFF));
    s.scape().set_group_source_state(group, 3, SOUND_SCAPE_ACTIVE); // past the group: nothing
    // An id that names no group must change nothing, although source index 2 would be valid in the
    // real one.
    s.scape().set_group_source_state(group + 1, 2, SOUND_SCAPE_ACTIVE);
    EXPECT_EQ(s.scape().record(2).state, u32(SOUND_SCAPE_OFF));
    s.scape().set_group_source_state(group, 2, SOUND_SCAPE_ACTIVE);
    s.listener(100, 0, 0);
    // The drones start one per update, at distances 1 and 3. The tone lies 2 away with a range of
    // 0.5 and never qualifies.
    for (u32 i = 0; i < 3; ++i)
        s.frame();
    EXPECT_EQ(s.instance_records(0), (std::vector<u32>{0, 2})) << "the tone is out of its range";
    const u32 id = s.scape().entry(0).instances[0].playing_id;
    const u32 bindings = s.sound->binding_count();
    EXPECT_EQ(bindings, 2u);

    // No frame runs between the removal and the checks, so instances, playing sounds and bindings
    // must all be gone when the call returns.
    s.scape().remove_group(group);
    EXPECT_EQ(s.scape().instance_count(), 0u);
    EXPECT_FALSE(s.rig.system->is_playing(id));
    EXPECT_EQ(s.sound->binding_count(), 0u) << "their sources were released";
    // Freed records at the end of the array shrink it, here down to nothing.
    EXPECT_EQ(s.scape().record_count(), 0u);
    s.scape().remove_group(group); // already free
    EXPECT_EQ(s.scape().source_count(), 0u);
}

TEST(SoundScape, RemovingPartOfAGroupThenTheGroupKeepsLaterRecordsInsideTheArray)
{
    // Run under ASan: a freed record left on the free list past the shrunk array would be written out of bounds.
    ScapeRig s;
    // Takes record 0, so the group that follows occupies records 1 to 4.
    const u32 single = s.scape().add_source(sphere("drone", 0, 0, 0));
    const std::vector<u8> bytes = group_bytes(
        {sphere("drone", 1, 0, 0), sphere("drone", 2, 0, 0), sphere("drone", 3, 0, 0), sphere("drone", 4, 0, 0)});
    const u32 group = s.scape().add_group(Matrix4x4::identity(), bytes.data(), nullptr);
    // Removes one record from the middle of the group and then its last one, so remove_group meets
    // records that are already free. Only record 0 may be left afterwards.
    s.scape().remove_source(2);
    s.scape().remove_source(4);
    s.scape().remove_group(group);
    EXPECT_EQ(s.scape().record_count(), 1u);
    EXPECT_EQ(s.scape().add_source(sphere("tone", 9, 0, 0)), 1u) << "appended, not a freed index past the array";
    const u32 again = s.scape().add_group(Matrix4x4::identity(), bytes.data(), nullptr);
    // Two single records and four new ones make 6. The group lies at 2 to 5, and the three sources
    // added next bring the count to 9.
    EXPECT_EQ(s.scape().record_count(), 6u);
    for (u32 i = 0; i < 3; ++i) {
        const u32 added = s.scape().add_source(sphere("tone", 9, 0, 0));
        EXPECT_LT(added, s.scape().record_count());
    }
    EXPECT_EQ(s.scape().record_count(), 9u);
    EXPECT_EQ(s.scape().source_count(), 9u);
    s.scape().remove_source(single);
    // Record 0 is not at the end, so freeing it leaves a hole and the array keeps its length. If
    // the second call listed it again, two later sources would get the same index; instead the
    // next add returns 0 and the one after it appends at 9.
    s.scape().remove_source(single); // twice: once on the free list
    EXPECT_EQ(s.scape().add_source(sphere("tone", 9, 0, 0)), single);
    EXPECT_EQ(s.scape().add_source(sphere("tone", 9, 0, 0)), 9u);
    s.scape().remove_group(again);
    s.listener(0, 0, 0);
    for (u32 i = 0; i < 4; ++i)
        s.frame();
    // Only tones are left, six of them at the same place, and a single event may have three
    // instances at most.
    EXPECT_LE(s.scape().instance_count(), 3u);
}

TEST(SoundScape, GroupBytesFromOutsideAreCheckedBeforeTheyAreAdded)
{
    ScapeRig s;
    std::vector<u8> good = group_bytes({sphere("drone", 1, 0, 0), sphere("tone", 2, 0, 0)});
    std::vector<u8> long_count = good;
    // Raises the count to 3 while the block holds two records.
    long_count[0] = 3;
    SoundScapeSourceDescription cube = sphere("drone", 1, 0, 0);
    cube.shape = 2;
    std::vector<u8> bad_shape = group_bytes({sphere("drone", 1, 0, 0), cube});
    std::vector<u8> unknown_event = group_bytes({sphere("silence", 1, 0, 0)});
    std::vector<u8> huge = good;
    // Sets the top byte of the count, making it 0xff000002. A total size worked out in 32 bits
    // could wrap and seem to fit.
    huge[3] = 0xff;
    // The size is given apart from the vector so that a case can claim fewer bytes than the buffer
    // holds.
    struct Case {
        const std::vector<u8> *bytes;
        u64 size;
        bool fine;
        const char *why;
    };
    const Case cases[] = {
        {&good, good.size(), true, "two sources"},
        {&good, good.size() - 1, false, "the last record cut short"},
        {&good, 3, false, "no room for the count"},
        {&long_count, long_count.size(), false, "a count past the block"},
        {&huge, huge.size(), false, "a count near 2^32"},
        {&bad_shape, bad_shape.size(), false, "an unknown shape"},
        {&unknown_event, unknown_event.size(), false, "an event the master lacks"},
    };
    // A null result means no fault was found; otherwise the function returns a non-null fault.
    for (const Case &c : cases)
        EXPECT_EQ(sound_scape_group_fault(c.bytes->data(), c.size, *s.sound) == nullptr, c.fine) << c.why;
    // A null block of size 0 has no room for the count and must be refused without being read.
    EXPECT_NE(sound_scape_group_fault(nullptr, 0, *s.sound), nullptr);
}

} // namespace
} // namespace ironfern::sound_scape_test
