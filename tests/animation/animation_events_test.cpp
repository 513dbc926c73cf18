/*
 * Checks the lookups of animation events by time and by id, and the validation of a skeleton's
 * bytes. The fixture writes its clips into byte vectors once per test and the lookups read them in
 * place. Tables of queries hold the arguments next to the expected event, and expect_event
 * compares both its id and its time. The skeleton test stands apart: it feeds raw words to the
 * check and also looks at what is logged.
 */
#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "blender_test_rig.h"
#include "support/log_lines.h"
#include "writers/animation_writer.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace animation_events_test {

// Events at 0.5 (id 1), 1.0 (id 2), 1.0 (id 3), 3.8 (id 1) in a clip of 4 s; a second clip of 4 s has events at
// 0.1 (id 5) and 2.0 (id 6).
struct EventsTest : ::testing::Test {
    EventsTest()
    {
        test::AnimationClipDesc d = test::animation_clip(1, 4.0f);
        d.events = {{0.5f, 1}, {1.0f, 2}, {1.0f, 3}, {3.8f, 1}};
        bytes = test::write_animation_clip(d);
        test::AnimationClipDesc empty = test::animation_clip(1, 4.0f);
        no_events = test::write_animation_clip(empty);
        test::AnimationClipDesc early = test::animation_clip(1, 4.0f);
        early.events = {{0.1f, 5}, {2.0f, 6}};
        early_events = test::write_animation_clip(early);
    }
    // Valid as long as the fixture's bytes stay unchanged, since it is a view of them and not a
    // copy.
    const AnimationResource &clip() const { return *reinterpret_cast<const AnimationResource *>(bytes.data()); }
    const AnimationResource &bare() const { return *reinterpret_cast<const AnimationResource *>(no_events.data()); }

    std::vector<u8> bytes;
    std::vector<u8> no_events;
    std::vector<u8> early_events;
};

// Input and expected result in one: the first two fields are passed to the lookup, the last two
// describe the event it must return. No event is id 0 at time 0.
struct Query {
    f32 time;
    bool loop;
    f32 event_time;
    u32 event_id; // 0: none
};

void expect_event(const AnimationEvent &e, const Query &q)
{
    EXPECT_EQ(e.id, q.event_id) << "t " << q.time << " loop " << q.loop;
    // Exact equality holds because lookups return the stored time, even for an event found across
    // the seam.
    EXPECT_EQ(e.time, q.event_time) << "t " << q.time << " loop " << q.loop;
}

TEST_F(EventsTest, NearestEventLooksAcrossTheLoopSeamOnlyWhenLooping)
{
    const Query queries[] = {
        {0.0f, false, 0.5f, 1},
        {0.8f, false, 1.0f, 2},  // the first of equals wins
        {0.75f, false, 0.5f, 1}, // a tie keeps the earlier
        {0.1f, false, 0.5f, 1},
        {0.1f, true, 3.8f, 1}, // the last event one length earlier is 0.3 away; returned with its stored time
        {2.0f, true, 1.0f, 2},
    };
    for (const Query &q : queries)
        expect_event(AnimationResource::nearest_event(clip(), q.time, q.loop), q);
    const AnimationResource &early = *reinterpret_cast<const AnimationResource *>(early_events.data());
    // Without looping the event at 2.0 wins though it is 1.9 s back.
    expect_event(AnimationResource::nearest_event(early, 3.9f, false), {3.9f, false, 2.0f, 6});
    // The first event one length later is 0.2 away.
    expect_event(AnimationResource::nearest_event(early, 3.9f, true), {3.9f, true, 0.1f, 5});
    // Looping over a clip without events must end with none rather than wrap around.
    expect_event(AnimationResource::nearest_event(bare(), 1.0f, true), {1.0f, true, 0.0f, 0});
}

TEST_F(EventsTest, NextEventIsTheFirstAtOrAfterTheTimeAndWrapsWhenLooping)
{
    // An event exactly at the time counts, so 1.0 finds id 2, the first of the two stored there,
    // while 1.01 has passed both. After the last event, 3.9 finds none unless it may wrap to 0.5.
    const Query queries[] = {
        {0.0f, false, 0.5f, 1}, {1.0f, false, 1.0f, 2}, {1.01f, false, 3.8f, 1},
        {3.9f, false, 0.0f, 0}, {3.9f, true, 0.5f, 1},
    };
    for (const Query &q : queries)
        expect_event(AnimationResource::next_event(clip(), q.time, q.loop), q);
    expect_event(AnimationResource::next_event(bare(), 0.0f, true), {0.0f, true, 0.0f, 0});
}

TEST_F(EventsTest, FindEventSearchesForwardFromTheTimeOnceAroundWhenLooping)
{
    struct Find {
        u32 id;
        Query q;
    };
    // Id 1 occurs twice, so the start time decides: 0.0 finds 0.5 and 0.6 finds 3.8. Id 9 is in no
    // event, which shows that a looping search stops after one round.
    const Find finds[] = {
        {1, {0.0f, false, 0.5f, 1}},
        {1, {0.6f, false, 3.8f, 1}},
        {3, {0.6f, false, 1.0f, 3}},
        {2, {1.5f, false, 0.0f, 0}},
        {2, {1.5f, true, 1.0f, 2}},  // wraps to the start
        {2, {3.8f, true, 1.0f, 2}},  // starts past the end
        {9, {0.0f, true, 0.0f, 0}},
    };
    for (const Find &f : finds)
        expect_event(AnimationResource::find_event(clip(), f.id, f.q.time, f.q.loop), f.q);
    expect_event(AnimationResource::find_event(bare(), 1, 0.0f, true), {0.0f, true, 0.0f, 0});
}

TEST(BonesResourceCheck, RefusesCountsTheBytesCannotHoldAndLodsLargerThanTheSkeleton)
{
    struct Case {
        const char *name;
        std::vector<u32> words;
        u32 cut; // bytes removed from the end
        bool accepted;
    };
    // The huge counts come with just 16 bytes, so a size computed from them must not wrap and seem
    // to fit.
    const Case cases[] = {
        {"whole", test::bones_words(3, {3, 1}), 0, true},
        {"no bones", test::bones_words(0), 0, true},
        {"short of a LOD", test::bones_words(3, {3, 1}), 1, false},
        {"short of the counts", {}, 0, false},
        {"huge counts", {0xffffffffu, 0xffffffffu, 1, 2}, 0, false},
        {"LOD over the bones", test::bones_words(2, {3}), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the lines counted below belong to this case alone.
        test::LogLines log;
        // In bytes, so a cut of 1 leaves the last LOD word incomplete.
        const u64 size = 4 * c.words.size() - c.cut;
        EXPECT_EQ(check_bones_resource(c.words.data(), size, "skeleton"), c.accepted);
        // A refusal logs exactly one error and an accepted skeleton none.
        ASSERT_EQ(log.errors.size(), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            // A result of 0 from rfind with position 0 means the line starts with the prefix.
            EXPECT_EQ(log.errors[0].rfind("Animation: ", 0), 0u) << log.errors[0];
            EXPECT_NE(log.errors[0].find("skeleton"), std::string::npos) << log.errors[0];
        }
    }
}

} // namespace animation_events_test
} // namespace ironfern
