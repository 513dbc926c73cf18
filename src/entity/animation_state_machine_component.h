// The "animation_state_machine" component: one AnimationStateMachine per entity, driving the entity's blender in
// the blender component (made there when the entity has none). Each world owns one over its resource manager,
// scene-graph and blender components; the component owns its state machines (from its allocator) and drops or
// rebuilds one whenever the blender it drives goes or is replaced, or its graph is replaced. Main thread only. A
// "state_machine" or "bones" resource that cannot be had is a warning ("AnimationStateMachineComponent"): the names
// are kept, nothing is made; spawn data that does not hold what it claims is an error and the rest is skipped.
// It must go before the blender component it was made with (a world destroys them in that order).
#pragma once

#include "entity/single_instance_component_manager.h"

namespace ironfern {

class AnimationBlenderComponent;
class AnimationStateMachine;
class ResourceManager;
class SceneGraph;
class SceneGraphComponent;

class AnimationStateMachineComponent : public SingleInstanceComponentManager {
public:
    static constexpr u32 TYPE = 0x0d694773u; // IdString32("animation_state_machine")
    static constexpr u32 SPAWN_ENTRY_SIZE = 16;

    AnimationStateMachineComponent(ResourceManager *resource_manager, SceneGraphComponent *scene_graphs,
                                   AnimationBlenderComponent &blenders, Allocator &backing);
    ~AnimationStateMachineComponent() override;

    u32 component_type() const override { return TYPE; }
    // "state_machine" and "bones" (strings): set_state_machine with that name and the other kept.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32, u32, Allocator &) override { return PropertyValue::none(); }
    // Per instance: u64 "state_machine" resource name, u64 "bones" resource name.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // Keeps both names and builds the state machine from them; the entity's blender instance is made with these
    // bones when it has none (an existing blender keeps its bones).
    void set_state_machine(u32 instance, u64 state_machine_name, u64 bones_name);
    // Every state machine of a live entity steps, in index order.
    void update(f32 dt);

    AnimationStateMachine *state_machine(u32 instance) const
    {
        return instance_in_use(instance) ? m_machines[instance] : nullptr;
    }
    u64 state_machine_name(u32 instance) const { return instance_in_use(instance) ? m_machine_names[instance] : 0; }
    u64 bones_name(u32 instance) const { return instance_in_use(instance) ? m_bones_names[instance] : 0; }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 24; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    static void on_blender_changed(void *user, Entity entity, bool made);
    static void on_graph_released(void *user, Entity entity, SceneGraph *graph);
    // The state machine from the kept names, when both resources can be had and the entity has a blender.
    void build(u32 instance);
    void destroy_machine(u32 instance);

    ResourceManager *m_resource_manager;
    SceneGraphComponent *m_scene_graphs;
    AnimationBlenderComponent *m_blenders;
    AnimationStateMachine **m_machines = nullptr;
    u64 *m_machine_names = nullptr;
    u64 *m_bones_names = nullptr;
    // Set while build runs: the blender it makes must not start another build.
    bool m_building = false;
    u32 m_state_machine_key, m_bones_key;
};

} // namespace ironfern
