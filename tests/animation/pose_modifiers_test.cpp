// Aim and reach modifiers on a three-bone chain (bone i on node i: root, then two unit steps along x), made from a
// state machine's modifier data and called as a blender calls them.
#include "animation/pose_modifiers.h"
#include "scene/scene_graph_update_kernels.h"
#include "state_machine_test_rig.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace pose_modifiers_test {

using namespace test;

constexpr u64 CLIP = 0xc1;

// Builds the machine, lays out the scene nodes and both poses to match, then makes the callback
// under test. weights holds one blend weight per bone, and end_bone is the bone that an aim points
// at the target.
struct Chain {
    explicit Chain(std::vector<f32> weights, u32 kind, u32 end_bone = 2)
        : rig(machine(std::move(weights), kind, end_bone), {{CLIP, clip_with_events(1.0f)}}, 3)
    {
        SceneGraph &g = rig.graph.graph;
        // Nodes 1 and 2 link to the node before them. The world matrices are written by hand to
        // agree with the local steps, so node i stands at x = i.
        for (u32 i = 0; i < 3; ++i) {
            g.local[i] = LocalTransform::identity();
            g.links[i] = i ? make_link(1, i - 1) : 0;
            if (i)
                g.local[i].position = {1.0f, 0.0f, 0.0f};
            g.world[i] = Matrix4x4::identity();
            g.world[i].m[12] = f32(i);
        }
        AnimationStateMachine &m = rig.start();
        // Elements 12 and 13 are the x and y translation, which puts the target at (0, 5, 0).
        m.constraint_targets()[0].m[12] = 0.0f;
        m.constraint_targets()[0].m[13] = 5.0f;
        callback = make_pose_modifier_callback(rig.resource()->modifier_data, 0, m.modifier_context(), &m);
        // Both poses take the nodes' local positions, so the chain lies straight along x before a
        // modifier runs.
        for (AnimationPose *p : {&sampled, &layered})
            for (u32 i = 0; i < 3; ++i)
                p->positions()[i] = g.local[i].position;
    }
    // Static because it is called while rig, the first member, is still being initialised.
    static StateMachineDesc machine(std::vector<f32> weights, u32 kind, u32 end_bone)
    {
        StateMachineDesc d;
        d.layers = {{{clip_state(CLIP)}, 0}};
        d.blend_sets = {std::move(weights)};
        d.constraint_target_names = {0x71};
        d.constraint_target_positions = {{}};
        d.modifier_data = write_pose_modifiers({{kind, 0, 0, end_bone}});
        return d;
    }
    // Composes the node's world matrix from the layered pose, where run leaves its result, and
    // returns the translation.
    Vector3 world_of(u32 node)
    {
        const PoseView view = layered.view();
        const Matrix4x4 w =
            pose_node_world(node, view, rig.graph.graph, rig.machine->modifier_context()->node_bones.data());
        return {w.m[12], w.m[13], w.m[14]};
    }
    // The sampled pose is the input and the layered view is changed in place. weight is the
    // layer's share and scales the effect of the bone weights.
    void run(f32 weight)
    {
        PoseView view = layered.view();
        callback.function(callback.context, sampled.view(), view, weight);
    }

    StateMachineRig rig;
    BlendCallback callback;
    AnimationPose sampled{*default_allocator(), 3, 0, nullptr};
    AnimationPose layered{*default_allocator(), 3, 0, nullptr};
};

TEST(PoseModifiers, LookRotationLooksAlongItsYAxisWithZUp)
{
    const Quaternion q = look_rotation({1.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.00005f});
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.w, 0.0f) << "points nearer than 1e-4 give the zero quaternion";
    const Matrix3x3 r = Matrix3x3::from_quaternion(look_rotation({0.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}));
    EXPECT_NEAR(r.m[3], 1.0f, 1e-6f) << "row 1 is the direction";
    EXPECT_NEAR(r.m[8], 1.0f, 1e-6f) << "row 2 is up";
}

// Bone 1 moves from (1, 0, 0) to (0, 5, 0). That alone would carry its child to (1, 5, 0), so the
// child's local transform has to change for it to stay at (2, 0, 0).
TEST(PoseModifiers, ReachPutsAFullyWeightedBoneOnTheTargetAndKeepsItsChildInPlace)
{
    Chain chain({0.0f, 1.0f, 0.0f}, POSE_MODIFIER_REACH);
    ASSERT_NE(chain.callback.function, nullptr);
    chain.run(1.0f);
    const Vector3 bone = chain.world_of(1), child = chain.world_of(2);
    EXPECT_NEAR(bone.x, 0.0f, 1e-5f);
    EXPECT_NEAR(bone.y, 5.0f, 1e-5f);
    EXPECT_NEAR(child.x, 2.0f, 1e-5f);
    EXPECT_NEAR(child.y, 0.0f, 1e-5f);
    EXPECT_NEAR(chain.layered.scales()[2].x, 1.0f, 1e-5f);
    // Half the layer weight moves it half way.
    Chain half({0.0f, 1.0f, 0.0f}, POSE_MODIFIER_REACH);
    // Half way from (1, 0) to (0, 5) is (0.5, 2.5).
    half.run(0.5f);
    EXPECT_NEAR(half.world_of(1).x, 0.5f, 1e-5f);
    EXPECT_NEAR(half.world_of(1).y, 2.5f, 1e-5f);
}

TEST(PoseModifiers, AimTurnsTheChainSoTheEndBonePointsAtTheTarget)
{
    Chain chain({0.0f, 1.0f, 0.0f}, POSE_MODIFIER_AIM);
    ASSERT_NE(chain.callback.function, nullptr);
    chain.run(1.0f);
    // Bone 1 sits at x = 1 and the end one step further; the target is at (0, 5, 0).
    const Vector3 end = chain.world_of(2);
    // The direction from bone 1 is (-1, 5) with length sqrt(26), about 5.099, so the last step,
    // one unit long, ends near (0.804, 0.981).
    const f32 dx = 0.0f - 1.0f, dy = 5.0f;
    const f32 n = std::sqrt(dx * dx + dy * dy);
    EXPECT_NEAR(end.x, 1.0f + dx / n, 1e-4f);
    EXPECT_NEAR(end.y, dy / n, 1e-4f);
    EXPECT_NEAR(chain.world_of(1).x, 1.0f, 1e-6f) << "positions do not move";

    // A weighted bone on the end bone itself has no direction to turn: nothing changes.
    Chain on_end({0.0f, 0.0f, 1.0f}, POSE_MODIFIER_AIM);
    on_end.run(1.0f);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(on_end.layered.rotations()[i].w, 1.0f) << i;
}

// A kind that gives no modifier still builds a whole chain, but the function pointer is null, so
// run must not be called on it.
TEST(PoseModifiers, OtherKindsGiveACallbackWithoutAFunction)
{
    Chain chain({0.0f, 1.0f, 0.0f}, 7);
    EXPECT_EQ(chain.callback.function, nullptr);
}

} // namespace pose_modifiers_test
} // namespace ironfern
