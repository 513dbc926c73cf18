#include "flow_nodes/engine_event_nodes.h"

#include "flow/flow_node_routines.h"
#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {
namespace engine_event_nodes_detail {

namespace types = engine_event_node_types;

// Input event 0 enables the node; any other, a pull among them, disables it.
void switchable_trigger(FlowInstance *, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count >= 1)
        write_flow_slot<u32>(slots[0], context->input_event != 0 ? 1u : 0u);
}

// The external entry's input event picks the output event, so one node can serve several entries.
void switchable_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count >= 1 && read_flow_slot<u32>(slots[0]) != 0)
        return;
    instance->refresh_from_parent();
    instance->fire_output_event(context, context->input_event);
}

// The owners pass the value with its type: compiled data may route another kind of value (a physics payload) to
// any node, and only a unit may be read as one.
constexpr u32 UNIT_VALUE_TYPE = 0xe0a48d0bu;   // IdString32 of "unit"
constexpr u32 ENTITY_VALUE_TYPE = 0x9831ca89u; // IdString32 of "entity"

// The value is the Unit itself; its handle is what the slot keeps, so a later read sees a dead unit as such.
void unit_set_variable(FlowInstance *, void **slots, u32 type, const void *value)
{
    if (value && type == UNIT_VALUE_TYPE)
        write_flow_slot<u32>(slots[0], static_cast<const Unit *>(value)->handle);
}

// The value points to the u32 entity handle.
void entity_set_variable(FlowInstance *, void **slots, u32 type, const void *value)
{
    if (value && type == ENTITY_VALUE_TYPE)
        write_flow_slot<u32>(slots[0], read_flow_slot<u32>(value));
}

void subject_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    instance->refresh_from_parent();
    fire_flow_output(instance, context, 0, 1);
}

// The levels before `visited`'s survivors are done: visited levels stay at the front in their order (levels are
// appended and removed in place), so the next one to run is the first that is not among them.
u32 next_level(const World &world, const Array<const Level *> &visited)
{
    u32 at = 0, v = 0;
    while (at < world.level_count() && v < visited.size()) {
        if (world.level(at) == visited[v])
            ++at;
        ++v;
    }
    return at;
}

// Handlers may load and destroy levels: the list is looked at afresh after each one. A level destroyed meanwhile
// keeps its memory until the walk is over, so no level loaded later can take its address and pass for it.
void trigger_level_event(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    World *world = instance->context ? instance->context->world : nullptr;
    if (!world || count < 1)
        return;
    const World::FlowRunScope running(*world);
    const u32 event = read_flow_slot<u32>(slots[0]);
    TempAllocator temp;
    Array<const Level *> visited(temp);
    for (u32 at = 0; at < world->level_count(); at = next_level(*world, visited)) {
        Level *level = world->level(at);
        visited.push_back(level);
        level->trigger_flow_event(event);
    }
}

void raise_subflow_output(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    FlowInstance parent;
    if (!instance->parent_instance(parent))
        return;
    FlowDataHeader header;
    std::memcpy(&header, instance->instance_data, sizeof header);
    instance->refresh_outputs();
    parent.source_resource = instance->resource;
    parent.source_data = instance->instance_data;
    const u32 port = count >= 1 ? read_flow_slot<u32>(slots[0]) & 0xffffu : 0;
    parent.node_event((header.node_index & 0xffffu) | (port << 16));
}

void gate_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 1)
        return;
    const i32 open = read_flow_slot<i32>(slots[0]);
    switch (context->input_event) {
    case 0:
        if (open != 0)
            fire_flow_output(instance, context, 0, 1);
        break;
    case 1: write_flow_slot<i32>(slots[0], 1); break;
    case 2: write_flow_slot<i32>(slots[0], 0); break;
    case 3: write_flow_slot<i32>(slots[0], open == 0 ? 1 : 0); break;
    default: break;
    }
}

} // namespace engine_event_nodes_detail

void register_engine_event_nodes()
{
    namespace d = engine_event_nodes_detail;
    namespace t = engine_event_node_types;
    for (u32 type : {t::LEVEL_LOADED_EVENT, t::LEVEL_SHUTDOWN_EVENT, t::LEVEL_UPDATE_EVENT, t::EXTERNAL_EVENT_A,
                     t::EXTERNAL_EVENT_B, t::EXTERNAL_EVENT_C, t::EXTERNAL_EVENT_D}) {
        set_flow_node_trigger(type, d::switchable_trigger);
        set_flow_node_event(type, d::switchable_event);
    }
    for (u32 type : {t::UNIT_SPAWNED_EVENT, t::UNIT_UNSPAWNED_EVENT, t::UNIT_EVENT_A, t::UNIT_EVENT_B}) {
        set_flow_node_event(type, d::subject_event);
        set_flow_node_set_variable(type, d::unit_set_variable);
    }
    for (u32 type : {t::ENTITY_SPAWNED_EVENT, t::ENTITY_UNSPAWNED_EVENT, t::ENTITY_EVENT_A, t::ENTITY_EVENT_B}) {
        set_flow_node_event(type, d::subject_event);
        set_flow_node_set_variable(type, d::entity_set_variable);
    }
    set_flow_node_trigger(t::TRIGGER_LEVEL_EVENT, d::trigger_level_event);
    set_flow_node_trigger(t::RAISE_SUBFLOW_OUTPUT_A, d::raise_subflow_output);
    set_flow_node_trigger(t::RAISE_SUBFLOW_OUTPUT_B, d::raise_subflow_output);
    set_flow_node_trigger(t::GATE, d::gate_trigger);
}

void unregister_engine_event_nodes() {}

} // namespace ironfern
