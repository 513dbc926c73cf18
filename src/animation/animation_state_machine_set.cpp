/*
 * Owns a list of state machines, each from its creation until destroy or the end of the set. An
 * update walks the list in order and hands every machine the same record array, which it does not
 * empty first.
 */
#include "animation/animation_state_machine_set.h"

#include "foundation/assert.h"
#include "foundation/memory.h"

namespace ironfern {

// m_allocator is declared before both arrays, so it already exists when they take it.
AnimationStateMachineSet::AnimationStateMachineSet(ResourceManager *resource_manager)
    : m_allocator("animation_blenders", *default_allocator(), 1), m_resource_manager(resource_manager),
      m_machines(m_allocator), m_records(m_allocator)
{}

AnimationStateMachineSet::~AnimationStateMachineSet()
{
    // Machines go first, while the allocator that made them still exists.
    for (AnimationStateMachine *machine : m_machines)
        m_allocator.make_delete(machine);
    m_machines.set_capacity(0);
    m_records.set_capacity(0);
}

AnimationStateMachine *AnimationStateMachineSet::create(const AnimationStateMachineResource *resource,
                                                        AnimationBlender &blender, Unit *unit, SceneGraph *graph,
                                                        const BonesResource *bones, const RagdollActors &ragdoll)
{
    AnimationStateMachine *machine =
        m_allocator.make_new<AnimationStateMachine>(m_resource_manager, resource, blender, unit, graph, bones, ragdoll);
    m_machines.push_back(machine);
    return machine;
}

void AnimationStateMachineSet::destroy(AnimationStateMachine *machine)
{
    u32 i = 0;
    while (i < m_machines.size() && m_machines[i] != machine)
        ++i;
    IRONFERN_ASSERT(i < m_machines.size(), "Animation", "destroy of a state machine from another set");
    // Keeps an unknown machine from being deleted if the assert does not stop execution.
    if (i == m_machines.size())
        return;
    // Shifting keeps creation order: removing B from A, B, C leaves A, C.
    for (; i + 1 < m_machines.size(); ++i)
        m_machines[i] = m_machines[i + 1];
    m_machines.pop_back();
    m_allocator.make_delete(machine);
}

void AnimationStateMachineSet::update(f32 dt)
{
    for (AnimationStateMachine *machine : m_machines)
        machine->update(dt, m_records);
}

} // namespace ironfern
