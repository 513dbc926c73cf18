// A world's "flow" component: each instance may run one "flow" resource with its own instance data (the resource's
// template, then its sub-flows' data), owned by the component on its "flow" proxy. Its input-polling nodes are
// registered with the world; "entity_spawned" and "entity_unspawned" reach it with the entity as their value, and
// every event the component sends is followed at once by a flush of the world's immediate flow events.
// The world makes it, updates it each frame and destroys it. Main thread only. A flow that destroys its own entity
// while the component runs it keeps its data until the outermost call returns. Nothing is reported but a resource
// whose template cannot hold the parent link ("FlowComponent"); such an instance, and one whose resource is not
// loaded, stays without flow.
#pragma once

#include "entity/flow_component.h"
#include "foundation/array.h"

namespace ironfern {

class ResourceManager;
class World;
struct FlowResource;

// How the component reaches the flow runtime; each defaults to the runtime's own call. A test or tool may replace
// them to watch what runs.
struct FlowComponentActions {
    const FlowResource *(*find_resource)(void *user, ResourceManager &resources, u64 name);
    void (*set_variable)(void *user, const FlowInstance &instance, u32 id, u32 type, const void *value);
    void (*trigger_event)(void *user, const FlowInstance &instance, u32 event);
    void *(*get_output)(void *user, const FlowInstance &instance, u32 name, u32 &out_type);
    void *user;
};
FlowComponentActions default_flow_component_actions();

class FlowComponentManager : public FlowComponent {
public:
    // resources: where "flow" resources are found (null: never).
    FlowComponentManager(World &world, ResourceManager *resources, Allocator &backing);
    ~FlowComponentManager() override;

    u32 component_type() const override { return m_type; }
    // "flow" with a string sets the instance's flow ("" removes it); anything else is ignored.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32, u32, Allocator &) override { return PropertyValue::none(); }
    // data: one u64 flow resource name per instance (0: none).
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;
    void on_spawn_complete(const Entity *entities, u32 count) override { send_entity_spawned(entities, count); }

    void trigger_flow_event(u32 instance, u32 event) override;
    void send_entity_spawned(const Entity *entities, u32 count) override;
    void send_entity_unspawned(Entity entity) override;
    void *flow_variable(u32 instance, u32 name, u32 &out_type) override;
    u32 link_to_caller(const FlowInstance &caller_link, FlowInstance &out_reference, u32 value, u32 instance,
                       u32 node) override;
    void set_parent_flow(u32 instance, const void *parent_resource, void *parent_data, void *parent_context,
                         u32 node) override;
    void update() override { gc_step(); }
    // Clears the parent link of every flow hung under a flow whose data lies in [begin, end): that flow's owner is
    // going, and a later output port or refresh must not follow the link into its freed data.
    void unlink_callers_in(const u8 *begin, const u8 *end);
    void reserved() override {}

    // The instance's flow from the "flow" resource name (0: none), the old one torn down first.
    void set_flow(u32 instance, u64 name);
    const FlowResource *flow_resource(u32 instance) const
    {
        return instance_in_use(instance) ? m_resource[instance] : nullptr;
    }
    u8 *instance_data(u32 instance) const { return instance_in_use(instance) ? m_data[instance] : nullptr; }
    void set_actions(const FlowComponentActions &actions) { m_actions = actions; }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override { set_flow(instance, 0); }
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 16; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    // Holds the component "running" for its life; the outermost one frees the data blocks of flows torn down
    // meanwhile.
    class RunScope;

    static void entity_destroyed(ComponentManager *manager, Entity entity);
    FlowInstance reference(u32 instance) const;
    void send_entity_event(Entity entity, u32 event);
    void free_instance_data(u8 *data);
    // Drops the world's queued events into the block, then frees it.
    void release_instance_data(u8 *data);

    World *m_world;
    ResourceManager *m_resources;
    u32 m_type;
    u32 m_manager_id = 0;
    const FlowResource **m_resource = nullptr;
    u8 **m_data = nullptr;
    FlowComponentActions m_actions;
    u32 m_run_depth = 0;
    // Whether a flow may hang under another (set by each link, recomputed by each unlink walk).
    bool m_may_have_links = false;
    Array<u8 *> m_deferred_frees;
};

} // namespace ironfern
