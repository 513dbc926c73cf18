// What scripts, flow nodes and levels call of a world's "flow" component: events triggered on an instance's flow,
// the address of a flow output, and the links that hang an instance's flow under a calling flow or a level's flow.
// The world holds the one implementation (FlowComponentManager); callers never own it. Main thread only. Event,
// name and value-type arguments are IdString32 values. Instance 0, an instance not in use and an instance without
// a flow are ignored by every operation here: nothing runs, null or 0 is answered.
#pragma once

#include "entity/multi_instance_component_manager.h"

namespace ironfern {

struct FlowInstance;

class FlowComponent : public MultiInstanceComponentManager {
public:
    // The instance's flow gets the event; the world's immediate flow events are flushed after.
    virtual void trigger_flow_event(u32 instance, u32 event) = 0;
    // "entity_spawned" to every flow of each entity, in the order given.
    virtual void send_entity_spawned(const Entity *entities, u32 count) = 0;
    // "entity_unspawned" to every flow of the entity; its instances stay.
    virtual void send_entity_unspawned(Entity entity) = 0;
    // The storage of the flow's output name (its node evaluated first) with its type, or null and type 0.
    virtual void *flow_variable(u32 instance, u32 name, u32 &out_type) = 0;
    // Hangs the instance's flow under caller_link's flow at node and sets out_reference to the instance's flow (value
    // in its entity field); answers node, or 0 (out_reference untouched) when the instance has no flow.
    virtual u32 link_to_caller(const FlowInstance &caller_link, FlowInstance &out_reference, u32 value, u32 instance,
                               u32 node) = 0;
    // Hangs the instance's flow under a parent flow at node (the level does it for its entities).
    virtual void set_parent_flow(u32 instance, const void *parent_resource, void *parent_data, void *parent_context,
                                 u32 node) = 0;
    // Once per frame: one compaction step.
    virtual void update() = 0;
    // Does nothing.
    virtual void reserved() = 0;

protected:
    FlowComponent(const char *name, Allocator &backing) : MultiInstanceComponentManager(name, backing) {}
};

} // namespace ironfern
