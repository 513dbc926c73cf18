/*
 * Copies the leading bones of a blender's accumulated pose into scene-graph nodes, using node
 * indices looked up once in the constructor. write treats bone 0 apart: its value is a motion
 * applied on top of the root node, while the other bones overwrite parts of their node's local
 * transform. It must follow the blender's own steps, since has_pose and the accumulator come from
 * them.
 */
#include "animation/animation_blender_to_scene_graph.h"

#include "animation/animation_blender.h"
#include "animation/bones_resource.h"
#include "foundation/memory.h"
#include "scene/local_transform.h"
#include "scene/scene_graph.h"

namespace ironfern {

AnimationBlenderToSceneGraph::AnimationBlenderToSceneGraph(AnimationBlender &blender, SceneGraph *graph,
                                                           const BonesResource *bones)
    : m_allocator("animation_blender_to_scene_graph", *default_allocator(), 1), m_blender(&blender), m_graph(graph),
      m_bones(bones), m_nodes(m_allocator)
{
    const u32 n = bones ? bones->bone_count() : 0;
    m_nodes.resize(n);
    for (u32 b = 0; b < n; ++b)
        m_nodes[b] = graph ? graph->node_index(IdString32::from_id(bones->bone_name(b))) : -1;
}

void AnimationBlenderToSceneGraph::write(bool apply_root)
{
    const AnimationBlender &blender = *m_blender;
    if (!blender.has_pose || !m_graph)
        return;
    const AnimationPose &pose = blender.accumulator;
    // The map and the pose share the bones resource's count; the smaller bound keeps a clamp in one place.
    u32 lod = blender.bones_lod;
    if (lod > m_nodes.size())
        lod = m_nodes.size();
    if (lod > pose.bone_count())
        lod = pose.bone_count();

    const i32 root = lod > 0 ? m_nodes[0] : -1;
    if (root >= 0 && apply_root && blender.root_mode != 0) {
        LocalTransform delta = LocalTransform::identity();
        if (blender.root_mode & AnimationBlender::POSITION)
            delta.position = pose.positions()[0];
        if (blender.root_mode & AnimationBlender::ROTATION)
            delta.rotation = Matrix3x3::from_quaternion(pose.rotations()[0]);
        // The motion is combined with the node's current transform instead of replacing it, so a
        // second write for the same update would move the root twice. Scale is never taken from
        // bone 0.
        m_graph->local[root] = LocalTransform::multiply(delta, m_graph->local[root]);
        m_graph->mark_dirty(u32(root));
    }

    const u32 mode = blender.bone_mode;
    if (mode == 0)
        return;
    // Starts at 1 because bone 0 holds motion, not a pose: with a lod of 20, bones 1 to 19 are
    // written. Components whose bit is off keep what the node had.
    for (u32 b = 1; b < lod; ++b) {
        const i32 node = m_nodes[b];
        if (node < 0)
            continue;
        LocalTransform &local = m_graph->local[node];
        if (mode & AnimationBlender::POSITION)
            local.position = pose.positions()[b];
        if (mode & AnimationBlender::ROTATION)
            local.rotation = Matrix3x3::from_quaternion(pose.rotations()[b]);
        if (mode & AnimationBlender::SCALE)
            local.scale = pose.scales()[b];
        m_graph->mark_dirty(u32(node));
    }
}

} // namespace ironfern
