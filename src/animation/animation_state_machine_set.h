// A world's animation state machines: makes them from its own allocator, updates them in creation order once per
// frame and gathers their event records (AnimationEventRecord, tag 0x15b691b2) in one byte array, which the
// blender system appends to as well and the world walks and empties after the animation step. Made and destroyed by
// its world; main thread only.
#pragma once

#include "animation/animation_state_machine.h"
#include "foundation/array.h"
#include "foundation/instance_counter.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class AnimationStateMachineSet : public InstanceCounter<AnimationStateMachineSet> {
public:
    static constexpr u32 EVENT_TAG = AnimationEventRecord::TAG;

    explicit AnimationStateMachineSet(ResourceManager *resource_manager);
    // Destroys the machines still in the set.
    ~AnimationStateMachineSet();
    AnimationStateMachineSet(const AnimationStateMachineSet &) = delete;
    AnimationStateMachineSet &operator=(const AnimationStateMachineSet &) = delete;

    // A machine set up with the set's resource manager; bones must fit the resource (state_machine_fits_bones).
    AnimationStateMachine *create(const AnimationStateMachineResource *resource, AnimationBlender &blender, Unit *unit,
                                  SceneGraph *graph, const BonesResource *bones, const RagdollActors &ragdoll = {});
    // machine is one of the set's; the others keep their order.
    void destroy(AnimationStateMachine *machine);
    void update(f32 dt);

    u32 count() const { return m_machines.size(); }
    AnimationStateMachine *machine(u32 i) const { return m_machines[i]; }
    // Records of this frame; the world empties it.
    Array<u8> &event_buffer() { return m_records; }

private:
    ProxyAllocator m_allocator;
    ResourceManager *m_resource_manager;
    Array<AnimationStateMachine *> m_machines;
    Array<u8> m_records;
};

} // namespace ironfern
