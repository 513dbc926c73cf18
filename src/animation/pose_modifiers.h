// The pose modifiers an animation state machine hangs on the blender animations of its states: aim turns a chain of
// bones so that an end bone points at a constraint target, reach pulls bones towards one. Both work in the unit's
// scene-graph space with a PoseModifierContext, made at the machine's set-up and freed with it. The callbacks run in
// the blender job, one thread per unit; creation, destruction and make_pose_modifier_callback run on the main thread.
#pragma once

#include "animation/pose_view.h"
#include "foundation/array.h"
#include "scene/bit_array.h"

namespace ironfern {

class AnimationStateMachine;
class SceneGraph;
struct BonesResource;

struct PoseModifierContext {
    // A working copy of the unit's graph (same node count, parent-graph matrices, locals, worlds, links, dirty
    // bits), overwritten by every reach call, and the nodes that call moved (bit 0 any, bit n + 1 node n).
    Allocator *allocator;
    SceneGraph *scratch;
    BitArray changed;
    u32 bone_count;
    // The first node named like bone i, or -1; the last bone naming node n, or -1. Fixed at creation.
    Array<i32> bone_nodes;
    Array<i32> node_bones;

    PoseModifierContext(Allocator &allocator, const SceneGraph &graph, const BonesResource &bones);
    ~PoseModifierContext();
    PoseModifierContext(const PoseModifierContext &) = delete;
    PoseModifierContext &operator=(const PoseModifierContext &) = delete;

    static PoseModifierContext *create(Allocator &allocator, const SceneGraph &graph, const BonesResource &bones);
    // Nothing for null.
    static void destroy(PoseModifierContext *context);
};

// World matrix of node n with the bones of pose in place of their nodes' locals (bone 0 keeps the graph's local).
Matrix4x4 pose_node_world(u32 node, const PoseView &pose, const SceneGraph &graph, const i32 *node_bones);
// The rotation looking from p to q with z up; the zero quaternion when the points are nearer than 1e-4.
Quaternion look_rotation(const Vector3 &p, const Vector3 &q);

// Callback of modifier index of the machine's modifier data: aim (kind 1) or reach (kind 0), with the context block
// {record, context, machine}; any other kind (or no context) gives a callback without a function.
BlendCallback make_pose_modifier_callback(const Array<u8> &modifier_data, u32 index, PoseModifierContext *context,
                                          AnimationStateMachine *machine);
void aim_modifier(void *block, const PoseView &sampled, PoseView &layered, f32 weight);
void reach_modifier(void *block, const PoseView &sampled, PoseView &layered, f32 weight);

} // namespace ironfern
