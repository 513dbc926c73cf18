/*
 * Checks how a blended pose reaches a scene graph, and how a system runs several blenders
 * together. The WriterTest cases fill one blender's accumulator by hand and call the writer
 * directly, so no blending takes part and each expected number follows from the pose set in the
 * fixture. The SystemTest cases create blenders through the system, each with its own graph, and
 * let one update advance, blend, write and clean up. Events take a separate path: they gather on
 * the blenders until emit_events turns them into byte records.
 */
#include "animation/animation_blender.h"
#include "animation/animation_blender_system.h"
#include "animation/animation_blender_to_scene_graph.h"
#include "blender_test_rig.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern {
namespace animation_blender_system_test {

constexpr f32 EPS = 1e-5f;

void expect_vector(const Vector3 &v, const Vector3 &e)
{
    EXPECT_NEAR(v.x, e.x, EPS);
    EXPECT_NEAR(v.y, e.y, EPS);
    EXPECT_NEAR(v.z, e.z, EPS);
}

// A blender over 7 bones whose accumulator the test fills by hand; the graph has one node per bone.
struct WriterTest : ::testing::Test {
    WriterTest()
    {
        // Set by hand because no blending runs here; with it false the writer leaves the graph
        // alone.
        blender.has_pose = true;
        for (u32 b = 0; b < 7; ++b) {
            // Bone b has z = b, so a node's z tells which bone it was written from. Rotation and
            // scale differ from a fresh node's identity, so an unwanted write shows.
            blender.accumulator.positions()[b] = {1.0f, 0.0f, f32(b)};
            blender.accumulator.rotations()[b] = test::about_z_axis(0.5f);
            blender.accumulator.scales()[b] = {2.0f, 2.0f, 2.0f};
        }
        // The root node faces along y: its own frame's x is the world's y.
        node.graph.local[0].rotation = Matrix3x3::from_quaternion(test::about_z_axis(1.5707964f));
        // A start away from the origin tells motion added to the root (10 stays in x) from a
        // position that overwrites it.
        node.graph.local[0].position = {10.0f, 0.0f, 0.0f};
    }
    const LocalTransform &local(u32 n) const { return node.graph.local[n]; }

    // Members are initialised in the order declared, and the blender's initialiser uses both jobs
    // and bones: keep these two above it.
    test::BlenderJobs jobs;
    std::vector<u32> bones = test::bones_words(7);
    AnimationBlender blender{jobs.players, test::as_bones(bones), nullptr};
    test::NamedGraph node{7};
};

// The pose's root motion (1, 0, 0) is turned by the root's quarter turn into (0, 1, 0), so two
// writes take (10, 0, 0) to (10, 2, 0). Moving along the world's x instead would give (12, 0, 0).
TEST_F(WriterTest, RootModesMoveTheRootNodeInItsOwnFrameAndIgnoreScale)
{
    struct Case {
        u32 root_mode;
        bool apply_root;
        Vector3 position; // of the root after two writes
        bool rotated;
    };
    const Case cases[] = {
        {0, true, {10, 0, 0}, false},
        {AnimationBlender::POSITION, false, {10, 0, 0}, false},
        {AnimationBlender::POSITION, true, {10, 2, 0}, false},
        {AnimationBlender::POSITION | AnimationBlender::SCALE, true, {10, 2, 0}, false},
        {AnimationBlender::ROTATION, true, {10, 0, 0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root_mode);
        // A new graph for each case, since root motion adds up and would carry over into the next.
        test::NamedGraph fresh(7);
        fresh.graph.local[0] = node.graph.local[0];
        AnimationBlenderToSceneGraph writer(blender, &fresh.graph, test::as_bones(bones));
        blender.root_mode = c.root_mode;
        blender.bone_mode = 0;
        // Cleared so that a set bit afterwards can come only from the two writes.
        fresh.graph.dirty.clear_all();
        writer.write(c.apply_root);
        writer.write(c.apply_root);
        expect_vector(fresh.graph.local[0].position, c.position);
        expect_vector(fresh.graph.local[0].scale, {1, 1, 1});
        // Rotated twice by a half radian after its own quarter turn, or not at all.
        const Matrix3x3 &r = fresh.graph.local[0].rotation;
        // m[0] is the cosine of the angle about z: a quarter turn plus 2 * 0.5 gives about -0.84,
        // the quarter turn alone 0.
        EXPECT_NEAR(r.m[0], c.rotated ? std::cos(1.5707964f + 1.0f) : 0.0f, EPS);
        // Bone mode 0 writes no bone's node, yet bit 1 is set once the root has moved: the mark
        // reaches past the root itself. A root mode without apply_root marks nothing.
        EXPECT_EQ(fresh.graph.dirty.test(1), c.root_mode != 0 && c.apply_root);
        // Bone mode 0 leaves every other node as it was.
        expect_vector(fresh.graph.local[3].position, {0, 0, 0});
    }
}

TEST_F(WriterTest, BoneModesWriteOnlyTheirPartsOfTheBonesBelowTheLod)
{
    struct Case {
        u32 bone_mode;
        u32 lod;
        bool position, rotation, scale;
    };
    const Case cases[] = {
        {AnimationBlender::POSITION | AnimationBlender::ROTATION | AnimationBlender::SCALE, 7, true, true, true},
        {AnimationBlender::ROTATION, 7, false, true, false},
        {AnimationBlender::POSITION | AnimationBlender::SCALE, 5, true, false, true},
        {AnimationBlender::POSITION, 0, false, false, false},
    };
    for (const Case &c : cases) {
        // Joins both inputs in one number, so a failure names its case: the LOD is the last two
        // digits.
        SCOPED_TRACE(c.bone_mode * 100 + c.lod);
        test::NamedGraph fresh(7);
        AnimationBlenderToSceneGraph writer(blender, &fresh.graph, test::as_bones(bones));
        blender.bone_mode = c.bone_mode;
        blender.bones_lod = c.lod;
        blender.root_mode = AnimationBlender::POSITION;
        writer.write(true);
        for (u32 n = 1; n < 7; ++n) {
            SCOPED_TRACE(n);
            // The LOD is an exclusive bound: with 5, nodes 1 to 4 are written and 5 and 6 keep
            // their identity transform.
            const bool written = n < c.lod;
            const LocalTransform &l = fresh.graph.local[n];
            EXPECT_EQ(l.position.z, written && c.position ? f32(n) : 0.0f);
            EXPECT_EQ(l.scale.x, written && c.scale ? 2.0f : 1.0f);
            // A half radian about z makes m[0] about 0.88, while an unwritten rotation keeps
            // exactly 1.
            EXPECT_EQ(l.rotation.m[0] != 1.0f, written && c.rotation);
        }
        // Bone 0 is root motion, never a bone; with LOD 0 not even that.
        EXPECT_EQ(fresh.graph.local[0].position.x, c.lod > 0 ? 1.0f : 0.0f);
        EXPECT_EQ(fresh.graph.local[0].position.z, 0.0f);
    }
}

TEST_F(WriterTest, NothingIsWrittenWithoutAPoseOrForUnnamedBones)
{
    blender.root_mode = AnimationBlender::POSITION;
    AnimationBlenderToSceneGraph writer(blender, &node.graph, test::as_bones(bones));
    // Cleared after the writer was made: the flag is read at each write, not when the writer is
    // constructed.
    blender.has_pose = false;
    writer.write(true);
    expect_vector(local(0).position, {10, 0, 0});
    expect_vector(local(2).position, {0, 0, 0});

    // A graph naming only bones 0 to 2: the others map to no node and are skipped.
    test::NamedGraph small(3);
    AnimationBlenderToSceneGraph partial(blender, &small.graph, test::as_bones(bones));
    EXPECT_EQ(partial.nodes()[2], 2);
    EXPECT_EQ(partial.nodes()[5], -1);
    blender.has_pose = true;
    partial.write(true);
    // The bone mode was left at its default, which writes positions, so node 2 holds bone 2's (1,
    // 0, 2).
    expect_vector(small.graph.local[2].position, {1, 0, 2});
    AnimationBlenderToSceneGraph no_graph(blender, nullptr, test::as_bones(bones));
    // Passes by returning: a writer without a graph must not reach for one.
    no_graph.write(true);
}

struct SystemTest : ::testing::Test {
    test::BlenderJobs jobs;
    // Takes references into jobs, which therefore has to be declared first.
    AnimationBlenderSystem system{jobs.jobs, jobs.players};
    std::vector<u32> bones = test::bones_words(3);
    test::NamedGraph graphs[3] = {test::NamedGraph(3), test::NamedGraph(3), test::NamedGraph(3)};
    // Made-up addresses, 0x1000, 0x2000 and 0x3000, that serve as distinct identities; no Unit
    // lives there, so they may be stored and compared but not dereferenced.
    Unit *unit(u32 i) { return reinterpret_cast<Unit *>(uintptr_t(0x1000 * (i + 1))); }
};

TEST_F(SystemTest, DestroyingMovesTheLastBlenderAndItsWriterIntoTheSlot)
{
    AnimationBlender *made[3];
    for (u32 i = 0; i < 3; ++i)
        made[i] = system.create(graphs[i].graph, *test::as_bones(bones), unit(i));
    EXPECT_EQ(made[1]->unit(), unit(1));
    system.destroy(made[0]);
    ASSERT_EQ(system.count(), 2u);
    // The pointers from create survive the removal: blender 2 changes its slot, not its address.
    // Its writer has to move along, or slot 0 would pair it with the graph of the destroyed one.
    EXPECT_EQ(system.blender(0), made[2]);
    EXPECT_EQ(&system.writer(0)->blender(), made[2]);
    EXPECT_EQ(system.writer(0)->scene_graph(), &graphs[2].graph);
    EXPECT_EQ(system.blender(1), made[1]);
}

TEST_F(SystemTest, AnUpdateBlendsWritesAndDropsFinishedAnimationsOfEveryBlender)
{
    test::TestAllocator allocator;
    AnimationPose pose(allocator, 3, 0, nullptr);
    test::fill_pose(pose, 5.0f);
    AnimationBlender *blenders[3];
    for (u32 i = 0; i < 3; ++i) {
        blenders[i] = system.create(graphs[i].graph, *test::as_bones(bones), unit(i));
        blenders[i]->root_mode = AnimationBlender::POSITION;
    }
    // Blend time 0 gives full weight at once, so the update writes this pose unmixed.
    blenders[0]->crossfade_pose(pose.view(), 0, 0.0f, nullptr, 0);
    blenders[1]->crossfade_pose(pose.view(), 0, 0.0f, nullptr, 0);
    // The fade lasts as long as the update below, so the weight reaches 0 within it. The third
    // blender gets no animation at all.
    blenders[1]->fade_out_layer(0, 0.5f);
    system.update(0.5f);
    // The pose puts bone i at (5 + i, 0, 0), hence 7 for bone 2.
    expect_vector(graphs[0].graph.local[2].position, {7, 0, 0});
    expect_vector(graphs[0].graph.local[0].position, {5, 0, 0}); // moved by the root bone's motion
    // Finished animations and their emptied layers go in the same update that ends them.
    EXPECT_TRUE(blenders[1]->layers().empty());
    expect_vector(graphs[1].graph.local[2].position, {0, 0, 0}); // faded out: no pose this update
    expect_vector(graphs[2].graph.local[2].position, {0, 0, 0});
}

TEST_F(SystemTest, LayersMergeLargeCurveTablesOnTheJobsThreads)
{
    // 40 curves a pose: more than a scratch allocator holds inline.
    test::TestAllocator allocator;
    std::vector<u64> even, odd;
    for (u64 k = 0; k < 40; ++k) {
        // Even keys 0 to 78 and odd keys 1 to 79 share none, so the merged table must hold 80.
        even.push_back(2 * k);
        odd.push_back(2 * k + 1);
    }
    AnimationPose low(allocator, 3, 40, even.data()), high(allocator, 3, 40, odd.data());
    for (u32 i = 0; i < 40; ++i) {
        low.curves().set_value(i, 4.0f);
        high.curves().set_value(i, 8.0f);
    }
    std::vector<AnimationBlender *> blenders;
    for (u32 i = 0; i < 3; ++i) {
        blenders.push_back(system.create(graphs[i].graph, *test::as_bones(bones), unit(i)));
        blenders[i]->crossfade_pose(low.view(), 0, 0.0f, nullptr, 0);
        // Fading in over 1 s, layer 1 has weight 0.25 after the update of 0.25 s.
        blenders[i]->crossfade_pose(high.view(), 1, 1.0f, nullptr, 0);
    }
    system.update(0.25f);
    for (AnimationBlender *b : blenders) {
        const CurveValueTable &curves = b->accumulator.curves();
        ASSERT_EQ(curves.count(), 80u);
        for (u32 i = 0; i < 80; ++i) {
            EXPECT_EQ(curves.key(i), u64(i));
            // A curve missing from one layer counts as 0 there: even keys keep 0.75 * 4 = 3 from
            // the lower layer, odd keys get 0.25 * 8 = 2 from the upper.
            EXPECT_NEAR(curves.value(i), i % 2 ? 0.25f * 8.0f : 0.75f * 4.0f, EPS) << i;
        }
    }
}

TEST_F(SystemTest, CollectedEventsBecomeRecordsBlenderByBlenderAndAreEmptied)
{
    AnimationBlender *a = system.create(graphs[0].graph, *test::as_bones(bones), unit(0));
    AnimationBlender *b = system.create(graphs[1].graph, *test::as_bones(bones), unit(1));
    a->events.push_back(7);
    a->events.push_back(8);
    b->events.push_back(9);
    test::TestAllocator allocator;
    Array<u8> records(allocator);
    records.resize(3); // what was there stays
    system.emit_events(records);
    ASSERT_EQ(records.size(), 3u + 3 * 24);
    const u32 ids[3] = {7, 8, 9};
    for (u32 r = 0; r < 3; ++r) {
        // A record is four u32 and a 64-bit owner, 24 bytes. The 3 bytes in front leave it
        // unaligned, so the fields are copied out rather than read through a cast pointer.
        const u8 *at = records.data() + 3 + 24 * r;
        u32 head[4];
        u64 owner;
        std::memcpy(head, at, 16);
        std::memcpy(&owner, at + 16, 8);
        EXPECT_EQ(head[0], 16u);
        EXPECT_EQ(head[1], 0x15b691b2u);
        EXPECT_EQ(head[2], ids[r]);
        EXPECT_EQ(head[3], 0u);
        // The first two records come from a, the third from b: the blenders' order, then the order
        // of pushing.
        EXPECT_EQ(owner, reinterpret_cast<u64>(unit(r < 2 ? 0 : 1)));
    }
    EXPECT_TRUE(a->events.empty());
    EXPECT_TRUE(b->events.empty());
}

} // namespace animation_blender_system_test
} // namespace ironfern
