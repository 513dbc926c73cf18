// Writes one blender's result into the nodes of a scene graph, bone by bone through a node map fixed when it is
// made (the node named like each bone, or none), and can move the root node by the root bone's motion. Made with
// its blender by the blender system, or by the blender component, which rebuilds it when the graph is replaced.
// write runs wherever the blender's update runs; nothing fails: an unmapped bone is not written.
#pragma once

#include "foundation/array.h"
#include "foundation/instance_counter.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class AnimationBlender;
class SceneGraph;
struct BonesResource;

class AnimationBlenderToSceneGraph : public InstanceCounter<AnimationBlenderToSceneGraph> {
public:
    // graph may be null: every bone then maps to no node.
    AnimationBlenderToSceneGraph(AnimationBlender &blender, SceneGraph *graph, const BonesResource *bones);

    // apply_root: the root bone's motion moves the root bone's node.
    void write(bool apply_root);

    AnimationBlender &blender() const { return *m_blender; }
    SceneGraph *scene_graph() const { return m_graph; }
    const BonesResource *bones() const { return m_bones; }
    // The node of each bone, -1 for none.
    const Array<i32> &nodes() const { return m_nodes; }

private:
    ProxyAllocator m_allocator;
    AnimationBlender *m_blender;
    SceneGraph *m_graph;
    const BonesResource *m_bones;
    Array<i32> m_nodes;
};

} // namespace ironfern
