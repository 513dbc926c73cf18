// Writes one blender's result into the nodes of a scene graph, bone by bone through a node map fixed when it is
// made, as the engine has it before animation exists: no blender ever has a pose, so write changes nothing. Made
// and owned by the blender's user, which rebuilds it when the graph is replaced; main thread. Nothing fails.
// The animation subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class AnimationBlender;
class SceneGraph;
struct BonesResource;

class AnimationBlenderToSceneGraph : public InstanceCounter<AnimationBlenderToSceneGraph> {
public:
    // graph may be null: every bone then maps to no node.
    AnimationBlenderToSceneGraph(AnimationBlender &blender, SceneGraph *graph, const BonesResource *bones)
        : m_blender(&blender), m_graph(graph), m_bones(bones)
    {}

    // apply_root: the root bone's motion moves the root node too.
    void write(bool) {}

    AnimationBlender &blender() const { return *m_blender; }
    SceneGraph *scene_graph() const { return m_graph; }
    const BonesResource *bones() const { return m_bones; }

private:
    AnimationBlender *m_blender;
    SceneGraph *m_graph;
    const BonesResource *m_bones;
};

} // namespace ironfern
