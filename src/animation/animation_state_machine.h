// One state machine driving one blender from a "state_machine" resource, as the engine has it before animation
// exists: update changes nothing and raises no event. Made and owned by its user (the state-machine component,
// from its own allocator), which must destroy it before the blender it drives goes; main thread. Nothing fails.
// The animation subsystem that replaces this keeps these names.
#pragma once

#include "foundation/array.h"
#include "foundation/instance_counter.h"

namespace ironfern {

class AnimationBlender;
class ResourceManager;
class SceneGraph;
class Unit;
struct BonesResource;

class AnimationStateMachine : public InstanceCounter<AnimationStateMachine> {
public:
    static constexpr u64 RESOURCE_TYPE = 0xa486d4045106165cull; // IdString64("state_machine")

    // graph may be null.
    AnimationStateMachine(ResourceManager *resource_manager, const void *resource, AnimationBlender &blender,
                          Unit *unit, SceneGraph *graph, const BonesResource *bones)
        : m_resource_manager(resource_manager), m_resource(resource), m_blender(&blender), m_unit(unit), m_graph(graph),
          m_bones(bones)
    {}

    // Appends the event records of this frame to events.
    void update(f32, Array<u8> &) {}

    const void *resource() const { return m_resource; }
    AnimationBlender &blender() const { return *m_blender; }
    SceneGraph *scene_graph() const { return m_graph; }
    const BonesResource *bones() const { return m_bones; }
    ResourceManager *resource_manager() const { return m_resource_manager; }
    Unit *unit() const { return m_unit; }

private:
    ResourceManager *m_resource_manager;
    const void *m_resource;
    AnimationBlender *m_blender;
    Unit *m_unit;
    SceneGraph *m_graph;
    const BonesResource *m_bones;
};

} // namespace ironfern
