/*
 * Adjusts a blended pose so that bones aim at or reach for a constraint target.
 * make_pose_modifier_callback packs a record, a context and the machine into a callback; when it
 * runs, aim_modifier or reach_modifier unpacks them, takes the graph, target and per-bone weights
 * from the machine and writes into the layered pose. Aim derives world matrices on demand through
 * pose_node_world, while reach rebuilds them in the context's scratch graph. That scratch graph
 * and the changed bits are overwritten by each reach call, so one context cannot serve two such
 * calls at once.
 */
#include "animation/pose_modifiers.h"

#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace pose_modifiers_detail {

// Travels by memcpy through the callback's context bytes. It holds bare pointers, so the modifier
// data, context and machine must outlive the callback, and the data must not move.
struct Block {
    const u8 *record;
    PoseModifierContext *context;
    AnimationStateMachine *machine;
};
static_assert(sizeof(Block) <= sizeof(BlendCallback::context), "the modifier block fits a callback");

// Words read here: 0 the kind, 1 the blend set, 2 the constraint target, 3 aim's end bone. The
// copy lets a record start at any byte offset.
u32 record_word(const u8 *record, u32 i)
{
    u32 value;
    std::memcpy(&value, record + 4 * i, 4);
    return value;
}

// q0 towards q1 by share k on q0's hemisphere, normalised; the identity when the mix has no length.
Quaternion mix(const Quaternion &q0, const Quaternion &q1, f32 k)
{
    const f32 dot = q0.x * q1.x + q0.y * q1.y + q0.z * q1.z + q0.w * q1.w;
    Quaternion r;
    if (dot >= 0.0f)
        r = {q0.x + (q1.x - q0.x) * k, q0.y + (q1.y - q0.y) * k, q0.z + (q1.z - q0.z) * k, q0.w + (q1.w - q0.w) * k};
    else
        r = {(q1.x + q0.x) * k - q0.x, (q1.y + q0.y) * k - q0.y, (q1.z + q0.z) * k - q0.z, (q1.w + q0.w) * k - q0.w};
    const f32 length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    if (length == 0.0f)
        return Quaternion::identity();
    return {r.x / length, r.y / length, r.z / length, r.w / length};
}

Vector3 translation(const Matrix4x4 &m) { return {m.m[12], m.m[13], m.m[14]}; }

Matrix4x4 scaled_local(const Matrix3x3 &rotation, const Vector3 &position, const Vector3 &scale)
{
    const f32 s[3] = {scale.x, scale.y, scale.z};
    Matrix4x4 m;
    for (int r = 0; r < 3; ++r) {
        // Scale multiplies whole rows, which hold the local axes; the translation sits in elements
        // 12 to 14.
        for (int c = 0; c < 3; ++c)
            m.m[4 * r + c] = rotation.m[3 * r + c] * s[r];
        m.m[4 * r + 3] = 0.0f;
    }
    m.m[12] = position.x;
    m.m[13] = position.y;
    m.m[14] = position.z;
    m.m[15] = 1.0f;
    return m;
}

Matrix4x4 node_local(u32 node, const PoseView &pose, const SceneGraph &graph, const i32 *node_bones)
{
    const i32 bone = node_bones[node];
    // The signed test comes first, because -1 (no bone) would turn into a huge index as u32. Nodes
    // without a bone, bone 0 and bones past the pose all use the graph's local.
    if (bone >= 1 && u32(bone) < pose.bone_count)
        return scaled_local(Matrix3x3::from_quaternion(pose.rotations[bone]), pose.positions[bone],
                            pose.scales[bone]);
    const LocalTransform &local = graph.local[node];
    return scaled_local(local.rotation, local.position, local.scale);
}

const f32 *blend_set(const AnimationStateMachine &machine, const u8 *record)
{
    return machine.resource()->blend_sets[record_word(record, 1)].data();
}

} // namespace pose_modifiers_detail

namespace pmd = pose_modifiers_detail;

PoseModifierContext::PoseModifierContext(Allocator &a, const SceneGraph &graph, const BonesResource &bones)
    : allocator(&a), scratch(a.make_new<SceneGraph>(graph, a)), changed(a), bone_count(bones.bone_count()),
      bone_nodes(a), node_bones(a)
{
    changed.resize(BitArray::bits_for_nodes(graph.node_count));
    bone_nodes.resize(bone_count);
    node_bones.resize(graph.node_count);
    // Every node starts without a bone, since the loop below only writes the nodes that a bone
    // names.
    for (u32 n = 0; n < graph.node_count; ++n)
        node_bones[n] = -1;
    for (u32 b = 0; b < bone_count; ++b) {
        bone_nodes[b] = graph.node_index(IdString32::from_id(bones.bone_name(b)));
        if (bone_nodes[b] >= 0)
            node_bones[u32(bone_nodes[b])] = i32(b);
    }
}

PoseModifierContext::~PoseModifierContext() { allocator->make_delete(scratch); }

PoseModifierContext *PoseModifierContext::create(Allocator &allocator, const SceneGraph &graph,
                                                 const BonesResource &bones)
{
    return allocator.make_new<PoseModifierContext>(allocator, graph, bones);
}

void PoseModifierContext::destroy(PoseModifierContext *context)
{
    if (context)
        context->allocator->make_delete(context);
}

Matrix4x4 pose_node_world(u32 node, const PoseView &pose, const SceneGraph &graph, const i32 *node_bones)
{
    // Products are taken child first: (local(n) x local(parent)) x ... equals the nested definition.
    Matrix4x4 world = pmd::node_local(node, pose, graph, node_bones);
    u32 n = node;
    for (;;) {
        // Kind 1 links to a node of this graph, and the walk goes on; kind 2 ends it with a matrix
        // from parent_world, if there is one.
        const u32 kind = graph.link_kind_of(n), parent = graph.parent_of(n);
        if (kind == 2 && graph.parent_world)
            return matrix_product(world, graph.parent_world[parent]);
        // Parents precede their children; anything else would not end.
        if (kind != 1 || parent >= n)
            return world;
        world = matrix_product(world, pmd::node_local(parent, pose, graph, node_bones));
        n = parent;
    }
}

Quaternion look_rotation(const Vector3 &p, const Vector3 &q)
{
    const Vector3 d = {q.x - p.x, q.y - p.y, q.z - p.z};
    const f32 dl = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Written as a negated test so that a NaN length also gives the zero quaternion, which
    // aim_modifier takes as its signal to stop.
    if (!(dl >= 1e-4f))
        return {0.0f, 0.0f, 0.0f, 0.0f};
    const Vector3 f = {d.x / dl, d.y / dl, d.z / dl};
    // The z axis minus its part along f, which makes up perpendicular to f. Looking along x gives
    // (0, 0, 1); looking straight up or down leaves no length, and up becomes zero below.
    Vector3 up = {-f.x * f.z, -f.y * f.z, 1.0f - f.z * f.z};
    const f32 ul = std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z);
    up = ul >= 1e-4f ? Vector3{up.x / ul, up.y / ul, up.z / ul} : Vector3{0.0f, 0.0f, 0.0f};
    return Quaternion::from_axes(f, up);
}

BlendCallback make_pose_modifier_callback(const Array<u8> &modifier_data, u32 index, PoseModifierContext *context,
                                          AnimationStateMachine *machine)
{
    BlendCallback callback;
    u32 offset;
    // Word 0 of the data is skipped and the offsets follow it: index 2 reads bytes 12 to 15. An
    // offset counts from the start of the data.
    std::memcpy(&offset, modifier_data.data() + 4 * (u64(index) + 1), 4);
    const pmd::Block block = {modifier_data.data() + offset, context, machine};
    std::memcpy(callback.context, &block, sizeof block);
    if (!context)
        return callback;
    const u32 kind = pmd::record_word(block.record, 0);
    if (kind == POSE_MODIFIER_AIM)
        callback.function = aim_modifier;
    else if (kind == POSE_MODIFIER_REACH)
        callback.function = reach_modifier;
    return callback;
}

// For each weighted bone, takes the turn from its sampled direction to the end bone (r1) to its
// layered direction to the target (r2), applies it to the sampled world rotation and mixes the
// layered one towards that by x times the weight. End and ws come from the sampled pose, which
// stays fixed, while wp and wq are computed anew for each bone because they must include the turns
// already written to layered.
void aim_modifier(void *context_block, const PoseView &sampled, PoseView &layered, f32 x)
{
    pmd::Block block;
    std::memcpy(&block, context_block, sizeof block);
    const PoseModifierContext &c = *block.context;
    const SceneGraph *graph = block.machine->scene_graph();
    // node_bones is indexed by this graph's nodes, so a graph of another size cannot be used with
    // it.
    if (!graph || graph->node_count != c.node_bones.size())
        return;
    const i32 *node_bones = c.node_bones.data();
    const u32 end_bone = pmd::record_word(block.record, 3);
    const i32 end_node = end_bone < c.bone_count ? c.bone_nodes[end_bone] : -1;
    // A bone without a node has nowhere to aim from or at: such bones are passed over.
    if (end_node < 0)
        return;
    const Vector3 end = pmd::translation(pose_node_world(u32(end_node), sampled, *graph, node_bones));
    const Vector3 target =
        pmd::translation(block.machine->constraint_targets()[pmd::record_word(block.record, 2)]);
    const f32 *weights = pmd::blend_set(*block.machine, block.record);
    const u32 bones = c.bone_count < layered.bone_count ? c.bone_count : layered.bone_count;
    for (u32 i = 1; i < bones; ++i) {
        if (weights[i] == 0.0f || c.bone_nodes[i] < 0)
            continue;
        const u32 n = u32(c.bone_nodes[i]);
        const u32 parent = graph->parent_of(n);
        const Matrix4x4 ws = pose_node_world(n, sampled, *graph, node_bones);
        const Matrix4x4 wp = pose_node_world(n, layered, *graph, node_bones);
        const Matrix4x4 wq =
            parent < graph->node_count ? pose_node_world(parent, layered, *graph, node_bones) : Matrix4x4::identity();
        const Quaternion r1 = look_rotation(pmd::translation(ws), end);
        // A bone at the end point has no direction to it. The end bone itself is such a case, so a
        // weight on it ends the loop here; bones turned earlier keep their result.
        if (r1.x == 0.0f && r1.y == 0.0f && r1.z == 0.0f && r1.w == 0.0f)
            return;
        const Quaternion r2 = look_rotation(pmd::translation(wp), target);
        const Quaternion goal = Quaternion::product(Quaternion::product(r2, Quaternion::inverse(r1)), Matrix4x4::rotation(ws));
        const Quaternion turned = pmd::mix(Matrix4x4::rotation(wp), goal, x * weights[i]);
        // The mix is a world rotation, while the pose stores locals, so the parent's layered
        // rotation is taken out again.
        layered.rotations[i] = Quaternion::product(Quaternion::inverse(Matrix4x4::rotation(wq)), turned);
    }
}

// Works in three passes: put the layered pose into the scratch graph and update its worlds, pull
// the weighted nodes towards the target in world space, then turn the affected worlds back into
// locals. The unit's own graph is only read.
void reach_modifier(void *context_block, const PoseView &, PoseView &layered, f32 x)
{
    pmd::Block block;
    std::memcpy(&block, context_block, sizeof block);
    PoseModifierContext &c = *block.context;
    const SceneGraph *graph = block.machine->scene_graph();
    SceneGraph &s = *c.scratch;
    // The maps follow the graph the machine was set up with; a graph of another size is left alone.
    if (!graph || graph->node_count != s.node_count)
        return;
    const u32 nodes = s.node_count;
    s.parent_world = graph->parent_world;
    std::memcpy(static_cast<void *>(s.local), graph->local, u64(nodes) * sizeof(LocalTransform));
    std::memcpy(static_cast<void *>(s.world), graph->world, u64(nodes) * sizeof(Matrix4x4));
    std::memcpy(s.links, graph->links, u64(nodes) * 4);
    std::memcpy(s.dirty.words(), graph->dirty.words(), u64(s.dirty.word_count()) * 4);
    // Bit n + 1 stands for node n, so the array needs one bit more than there are nodes.
    if (c.changed.bit_count() < nodes + 1)
        c.changed.resize(BitArray::bits_for_nodes(nodes));
    c.changed.clear_all();

    const u32 bones = c.bone_count < layered.bone_count ? c.bone_count : layered.bone_count;
    for (u32 i = 0; i < bones; ++i) {
        const i32 n = c.bone_nodes[i];
        // Skips node 0 as well as bones without a node, so that node keeps the graph's local.
        if (n <= 0)
            continue;
        LocalTransform &local = s.local[n];
        local.rotation = Matrix3x3::from_quaternion(layered.rotations[i]);
        local.position = layered.positions[i];
        local.scale = layered.scales[i];
        s.mark_dirty(u32(n));
    }
    // The worlds must follow the layered locals before the next loop, or the pull would start from
    // the graph's pose instead of the blended one.
    s.update();

    const Vector3 target =
        pmd::translation(block.machine->constraint_targets()[pmd::record_word(block.record, 2)]);
    const f32 *weights = pmd::blend_set(*block.machine, block.record);
    for (u32 i = 1; i < bones; ++i) {
        const i32 n = c.bone_nodes[i];
        const f32 h = x * weights[i];
        // The negated test also passes over negative and NaN shares.
        if (n < 0 || !(h > 0.0f))
            continue;
        // Elements 12 to 14 are the world position. With x = 0.5 and a weight of 0.5, h is 0.25,
        // so a coordinate at 0 with its target at 8 moves to 2.
        f32 *row = s.world[n].m + 12;
        row[0] = (1.0f - h) * row[0] + h * target.x;
        row[1] = (1.0f - h) * row[1] + h * target.y;
        row[2] = (1.0f - h) * row[2] + h * target.z;
        c.changed.set(u32(n) + 1);
        c.changed.set(0);
    }
    // Runs after all the pulls, because a local depends on the final world of both the node and
    // its parent.
    for (u32 i = 0; i < bones; ++i) {
        const i32 n = c.bone_nodes[i];
        if (n <= 0)
            continue;
        const u32 kind = s.link_kind_of(u32(n)), parent = s.parent_of(u32(n));
        // A node that stayed in place under a moved parent needs a new local to remain there.
        // Testing the direct parent is enough: if neither world moved, the local between them
        // still holds.
        const bool parent_moved = kind == 1 && parent < nodes && c.changed.test(parent + 1);
        if (!c.changed.test(u32(n) + 1) && !parent_moved)
            continue;
        // A world is local x parent world, so multiplying by the parent's inverse gives back the
        // local.
        const Matrix4x4 local = kind == 1 && parent < nodes
                                    ? matrix_product(s.world[n], Matrix4x4::inverse(s.world[parent]))
                                    : s.world[n];
        layered.positions[i] = pmd::translation(local);
        layered.scales[i] = signed_row_scale(local);
        // rotation() takes the mirroring out itself.
        layered.rotations[i] = Matrix4x4::rotation(local);
    }
}

} // namespace ironfern
