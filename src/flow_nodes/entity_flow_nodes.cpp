/*
 * Lets a node drive the flows held by an entity's flow components as if they were its sub-flows. A
 * trigger parses the node's static block, finds the component filed under the input's key, copies
 * values into its flow and raises the mapped event there. When such a flow raises an output, the
 * event callback works out which component it came from, copies values back and fires the matching
 * output list. SpawnEntity shares this path, but holds the entity in its own slot 1 and has a
 * prefix before the block.
 */
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/flow_component.h"
#include "flow/flow_value.h"
#include "flow_nodes/entity_nodes.h"
#include "flow_nodes/flow_slot_bounds.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "world/world.h"

namespace ironfern {
namespace entity_flow_nodes_detail {

// SpawnEntity's words before its entity-flow block: spawn input, unspawn input, spawned output, one unread word.
constexpr u32 SPAWN_PREFIX = 16;

// The entity-flow block of one node, every count checked against the block and every table against the resource.
struct EntityFlowBlock {
    // The pointers here lead into the resource's own bytes, so the struct must not outlive the
    // resource. This one starts after any prefix.
    const u8 *block = nullptr;
    u32 input_count = 0, output_count = 0, record_count = 0;
    // One 4-byte key per input and per output, naming the flow component that the input goes to or
    // the output comes from.
    const u8 *input_keys = nullptr, *output_keys = nullptr;
    // Records vary in length (key, n, n interface ids, n mapped ids), so they can be walked but
    // not indexed.
    const u8 *records = nullptr, *records_end = nullptr;
    FlowSubflowInterface interface{};
    // The node's output event lists, after the interface.
    const u8 *output_lists = nullptr;
};

bool table_in_resource(const FlowResource &resource, u32 offset, u32 count, u32 entry_size)
{
    // Widened to 64 bits before the sum and product: in 32 bits a huge offset or count could wrap
    // round and pass.
    return u64(offset) + u64(count) * entry_size <= resource.checked_size();
}

// The static block of node index within the resource, or false.
bool static_block_of(const FlowResource &resource, u32 node_index, const u8 *&out_block, u32 &out_size)
{
    if (node_index >= resource.node_count())
        return false;
    const u8 *node = resource.node(node_index);
    const u8 *begin = resource.bytes(), *end = begin + resource.checked_size();
    // The word at node + 8 is read next, so 12 bytes must remain.
    if (node < begin || end - node < 12)
        return false;
    // The low byte counts the 4-byte words that follow the 12-byte node head, the upper 24 bits
    // give the static block's size. For example 0x3c02 means 2 words and 60 bytes, with the block
    // starting 12 + 8 = 20 bytes after the node.
    const u32 packed = flow_read_u32(node + 8), count = packed & 0xffu;
    const u64 at = u64(node - begin) + 12 + 4ull * count;
    if (at + (packed >> 8) > resource.checked_size())
        return false;
    out_block = begin + at;
    out_size = packed >> 8;
    return true;
}

// Walks the block in its stored order: three counts, input keys, output keys, id map records,
// interface, output lists. With 2 inputs, 1 output and one record of 3 ids, the keys start at 12,
// the record at 24 and the interface at 24 + 8 + 24 = 56. On false, out may be partly filled and
// must not be used.
bool parse_block(const FlowResource &resource, const u8 *block, u32 size, EntityFlowBlock &out)
{
    if (size < 12)
        return false;
    out.block = block;
    out.input_count = flow_read_u32(block);
    out.output_count = flow_read_u32(block + 4);
    out.record_count = flow_read_u32(block + 8);
    u64 at = 12 + 4ull * (u64(out.input_count) + out.output_count);
    if (at > size)
        return false;
    out.input_keys = block + 12;
    out.output_keys = out.input_keys + 4ull * out.input_count;
    out.records = block + at;
    // The record count needs no limit of its own: each record takes at least 8 bytes, so a count
    // too large runs out of block and fails.
    for (u32 r = 0; r < out.record_count; ++r) {
        if (at + 8 > size)
            return false;
        const u32 n = flow_read_u32(block + at + 4);
        // The test above ensures that at + 8 does not exceed size, so this unsigned subtraction
        // cannot wrap.
        if (u64(n) * 8 > size - at - 8)
            return false;
        at += 8 + 8ull * n;
    }
    out.records_end = block + at;
    if (at + sizeof(FlowSubflowInterface) > size)
        return false;
    // Copied out instead of read through a cast pointer, so the block's alignment does not matter.
    std::memcpy(&out.interface, block + at, sizeof out.interface);
    out.output_lists = block + at + sizeof(FlowSubflowInterface);
    const FlowSubflowInterface &i = out.interface;
    // Equal counts let one index serve both the block's keys and the interface's event tables;
    // later code checks it against just one of them.
    return i.input_event_count == out.input_count && i.output_event_count == out.output_count &&
           table_in_resource(resource, i.input_events, i.input_event_count, 4) &&
           table_in_resource(resource, i.output_events, i.output_event_count, 4) &&
           table_in_resource(resource, i.pushes, i.push_count, 12) &&
           table_in_resource(resource, i.pulls, i.pull_count, 12);
}

// One message per node, not one per call: the last node reported is remembered.
const FlowResource *g_reported_resource = nullptr;
u32 g_reported_node = ~0u;

// Skips prefix bytes before parsing and, if asked, copies them to out_prefix, which must have room
// for them. Callers give up on false, so a malformed node does nothing beyond the log line.
bool entity_flow_block(const FlowResource *resource, u32 node_index, u32 prefix, EntityFlowBlock &out,
                       u32 *out_prefix = nullptr)
{
    if (!resource)
        return false;
    const u8 *block = nullptr;
    u32 size = 0;
    // The size must be compared with the prefix first, or size - prefix would wrap for a short
    // block.
    if (static_block_of(*resource, node_index, block, size) && size >= prefix &&
        parse_block(*resource, block + prefix, size - prefix, out)) {
        if (out_prefix)
            std::memcpy(out_prefix, block, prefix);
        return true;
    }
    if (g_reported_resource != resource || g_reported_node != node_index) {
        g_reported_resource = resource;
        g_reported_node = node_index;
        log_error("Flow", format_message("Entity flow node %u: its static block of %u bytes does not hold the counts, "
                                         "id maps and interface it names; the node does nothing",
                                         node_index, size));
    }
    return false;
}

// Does no bounds check here: i must be below the count with which parse_block checked the table.
u32 word_at(const FlowResource &resource, u32 table, u32 i) { return resource.word(table + 4 * i); }

// The key's id map record, or null.
const u8 *id_map_of(const EntityFlowBlock &block, u32 key)
{
    // The walk needs no bounds tests because parse_block has already stepped over the same
    // records. If a key occurs twice, the first record answers.
    const u8 *record = block.records;
    for (u32 r = 0; r < block.record_count; ++r) {
        const u32 n = flow_read_u32(record + 4);
        if (flow_read_u32(record) == key)
            return record;
        record += 8 + 8ull * n;
    }
    return nullptr;
}

// Turns an interface id into the id used inside the component's flow. With n = 2, ids 10, 11 and
// mapped ids 70, 71, id 11 is found at j = 1 and gives 71. An id that is not listed, or a null
// record, passes through unchanged.
u32 map_id(const u8 *record, u32 id)
{
    if (!record)
        return id;
    const u32 n = flow_read_u32(record + 4);
    for (u32 j = 0; j < n; ++j)
        if (flow_read_u32(record + 8 + 4ull * j) == id)
            return flow_read_u32(record + 8 + 4ull * n + 4ull * j);
    return id;
}

// The interface id whose mapped id carries the port in its low half.
u32 unmap_port(const u8 *record, u32 port)
{
    if (!record)
        return port;
    // The reverse search of map_id, but comparing 16 bits: a mapped id of 0x00030007 answers to
    // port 7. A port that no entry carries is returned as it is.
    const u32 n = flow_read_u32(record + 4);
    for (u32 j = 0; j < n; ++j)
        if ((flow_read_u32(record + 8 + 4ull * n + 4ull * j) & 0xffffu) == port)
            return flow_read_u32(record + 8 + 4ull * j);
    return port;
}

FlowComponent *flow_components(const FlowInstance *instance)
{
    World *world = instance->context ? instance->context->world : nullptr;
    return world ? static_cast<FlowComponent *>(world->component_manager(World::FLOW_COMPONENT)) : nullptr;
}

// The flow of the entity's flow component filed under key, hung under this node; false when there is none.
bool component_flow(FlowInstance *instance, u32 node, Entity entity, u32 key, u32 &out_instance, FlowInstance &out)
{
    FlowComponent *flows = flow_components(instance);
    EntityComponentRegistry *registry = flow_entity_registry();
    if (!flows || !registry || entity == NO_ENTITY)
        return false;
    const ComponentInstanceRef found = registry->find_by_name(entity, key);
    // The registry finds components of other kinds too, so the manager must be the flow component
    // manager of this world before its id is used.
    if (found.manager != flows || found.id == 0)
        return false;
    out_instance = flows->lookup(entity, found.id);
    out = FlowInstance{};
    flows->link_to_caller(*instance, out, entity, out_instance, node);
    return out.resource != nullptr;
}

// Keeps value copies off the parent link at the start of the instance data and inside its end,
// using the width of the type that the component's variable reported.
bool own_slot(const FlowInstance &instance, u32 offset, u32 type)
{
    return offset >= FlowResource::PARENT_LINK_SIZE && instance.resource &&
           u64(offset) + flow_value_size(type) <= instance.resource->instance_template_size();
}

// Values go through the component's own lookup, which keeps the flow's data while its nodes run.
void push_mapped_values(FlowInstance *instance, FlowComponent &flows, u32 component, const EntityFlowBlock &block,
                        const u8 *record)
{
    const FlowResource &resource = *instance->resource;
    for (u32 i = 0; i < block.interface.push_count; ++i) {
        const u32 entry = block.interface.pushes + 12 * i;
        const u32 id = resource.word(entry), offset = resource.word(entry + 4), size = resource.word(entry + 8);
        // An unconnected input leaves the component's variable at the value it has.
        if (offset == FLOW_UNCONNECTED)
            continue;
        u32 type = 0;
        // The lookup also reports the variable's type; a null result means there is nothing to
        // copy to, and the entry is skipped.
        void *value = flows.flow_variable(component, map_id(record, id), type);
        if (value && own_slot(*instance, offset, type))
            copy_flow_value(type, size, instance->instance_data + offset, value);
    }
}

// The mirror of push_mapped_values: same ids and checks, with source and destination exchanged.
// Unusable offsets are left to own_slot to turn down.
void pull_mapped_values(FlowInstance *instance, FlowComponent &flows, u32 component, const EntityFlowBlock &block,
                        const u8 *record)
{
    const FlowResource &resource = *instance->resource;
    for (u32 i = 0; i < block.interface.pull_count; ++i) {
        const u32 entry = block.interface.pulls + 12 * i;
        const u32 id = resource.word(entry), offset = resource.word(entry + 4), size = resource.word(entry + 8);
        u32 type = 0;
        const void *value = flows.flow_variable(component, map_id(record, id), type);
        if (value && own_slot(*instance, offset, type))
            copy_flow_value(type, size, value, instance->instance_data + offset);
    }
}

// Input i selects both the event to raise and the key of the component to raise it in. An input
// out of range, or an entity without that flow, is ignored.
void forward_entity_input(FlowInstance *instance, u32 node, Entity entity, const EntityFlowBlock &block, u32 i)
{
    if (i >= block.input_count)
        return;
    const u32 event = word_at(*instance->resource, block.interface.input_events, i);
    const u32 key = flow_read_u32(block.input_keys + 4ull * i);
    u32 component = 0;
    FlowInstance flow;
    if (!component_flow(instance, node, entity, key, component, flow))
        return;
    // Cannot be null here, since component_flow succeeds only with a manager.
    FlowComponent &flows = *flow_components(instance);
    const u8 *record = id_map_of(block, key);
    // Values go in before the event is raised, so the nodes it starts read this node's current
    // inputs.
    push_mapped_values(instance, flows, component, block, record);
    flows.trigger_flow_event(component, map_id(record, event));
}

// Finds the output that a component's flow raised. If the record maps interface id 41 to 0x10005
// and the output events are 40, 41, then port 5 becomes id 41, output 1, and list 1 fires.
void deliver_entity_output(FlowInstance *instance, u32 node, u32 port, Entity entity, const EntityFlowBlock &block)
{
    for (u32 k = 0; k < block.output_count; ++k) {
        const u32 key = flow_read_u32(block.output_keys + 4ull * k);
        u32 component = 0;
        FlowInstance flow;
        // An entity can hold several flows, so the sender is recognised by both its resource and
        // its instance data; flows sharing a resource differ in the data.
        if (!component_flow(instance, node, entity, key, component, flow) ||
            flow.resource != instance->source_resource || flow.instance_data != instance->source_data)
            continue;
        const u8 *record = id_map_of(block, key);
        const u32 id = unmap_port(record, port);
        u32 output = 0;
        while (output < block.interface.output_event_count &&
               word_at(*instance->resource, block.interface.output_events, output) != id)
            ++output;
        if (output == block.interface.output_event_count)
            continue;
        // Pulled before firing, so that nodes on the output list see the values the component's
        // flow has just produced.
        pull_mapped_values(instance, *flow_components(instance), component, block, record);
        instance->fire_output_list(block.output_lists, output);
        return;
    }
}

// An input event is forwarded to one component. A pull instead exchanges values with each flow
// component of the entity and raises no event.
void entity_flow_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    EntityFlowBlock block;
    if (count < 1 || !entity_flow_block(instance->resource, context->node, 0, block))
        return;
    const Entity entity = read_flow_slot<u32>(slots[0]);
    if (context->input_event != FLOW_PULLED) {
        forward_entity_input(instance, context->node, entity, block, context->input_event);
        return;
    }
    FlowComponent *flows = flow_components(instance);
    if (!flows || entity == NO_ENTITY)
        return;
    // No key takes part here, so ids are used unmapped. When several components have the same
    // variable, the one visited last leaves its value in the slot.
    for (u32 component = flows->first_instance(entity); component != 0; component = flows->next_instance(component)) {
        FlowInstance flow;
        flows->link_to_caller(*instance, flow, entity, component, context->node);
        if (!flow.resource)
            continue;
        push_mapped_values(instance, *flows, component, block, nullptr);
        pull_mapped_values(instance, *flows, component, block, nullptr);
    }
}

// Here input_event carries the port raised by the component's flow, not an input of this node.
void entity_flow_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    EntityFlowBlock block;
    if (count >= 1 && entity_flow_block(instance->resource, context->node, 0, block))
        deliver_entity_output(instance, context->node, context->input_event, read_flow_slot<u32>(slots[0]), block);
}

// The value points to the entity handle; a node whose first slot lies outside its data has nothing to set.
void entity_flow_set_variable(FlowInstance *instance, void **slots, u32, const void *value)
{
    if (value && flow_slot_fits(instance, slots[0], 4))
        write_flow_slot<u32>(slots[0], read_flow_slot<u32>(value));
}

// The component flow asks for its inputs: the node's pushes, unmapped.
void push_into_child(FlowInstance *parent, FlowInstance *child, u32 prefix)
{
    // No node context is passed, so the node is taken from the header at the start of the child's
    // data, whose node_index holds it in the low 16 bits. That header must therefore be readable
    // before anything else is done.
    if (!parent || !child || !child->instance_data)
        return;
    FlowDataHeader header;
    std::memcpy(&header, child->instance_data, sizeof header);
    EntityFlowBlock block;
    if (entity_flow_block(parent->resource, header.node_index & 0xffffu, prefix, block))
        parent->push_values(child, &block.interface);
}

void entity_flow_set_nested(FlowInstance *parent, FlowInstance *child, void **) { push_into_child(parent, child, 0); }

// Slot 0 names what to spawn, slot 1 holds the spawned entity's handle between calls. Spawn and
// unspawn are handled here; other inputs go to the held entity's flows, and a pull does nothing.
void spawn_entity_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    EntityFlowBlock block;
    u32 prefix[4];
    if (count < 2 || !entity_flow_block(instance->resource, context->node, SPAWN_PREFIX, block, prefix))
        return;
    const u32 spawn_input = prefix[0], unspawn_input = prefix[1], spawned_output = prefix[2];
    const u32 event = context->input_event;
    const Entity held = read_flow_slot<u32>(slots[1]);
    if (event == spawn_input) {
        World *world = instance->context ? instance->context->world : nullptr;
        // With no readable name the held handle is cleared and no output fires.
        if (!slots[0] || !flow_slot_fits(instance, slots[0], sizeof(FlowId64))) {
            if (held != NO_ENTITY)
                write_flow_slot<u32>(slots[1], NO_ENTITY);
            return;
        }
        // A first word of 0 marks a text instead of a hashed id, and a text needs the whole
        // FlowString inside the data. Otherwise the node stops with the held handle untouched.
        if (read_flow_slot<u32>(slots[0]) == 0 && !flow_slot_fits(instance, slots[0], sizeof(FlowString)))
            return;
        Entity entity = NO_ENTITY;
        if (world)
            world->spawn_entity(entity, IdString64::from_id(flow_id64_of(slots[0])), Matrix4x4::identity());
        // The handle is stored before the output fires, so nodes downstream can already read it.
        // Without a world it is NO_ENTITY, and the output still fires.
        write_flow_slot<u32>(slots[1], entity);
        instance->fire_output_list(block.output_lists, spawned_output);
    } else if (event == unspawn_input) {
        if (held == NO_ENTITY)
            return;
        if (EntityManager *entities = entity_manager())
            entities->destroy(held);
        // Cleared before firing, so that downstream nodes do not read the destroyed entity's
        // handle.
        write_flow_slot<u32>(slots[1], NO_ENTITY);
        instance->fire_output_list(block.output_lists, unspawn_input);
    } else if (event != FLOW_PULLED && held != NO_ENTITY) {
        // The block's inputs are numbered without the spawn and unspawn inputs, so one is taken
        // off for each that lies below the event. With spawn 0 and unspawn 1, event 3 becomes
        // input 1; with spawn 2 and unspawn 0, event 1 becomes input 0.
        const u32 forwarded = event - (spawn_input < event ? 1 : 0) - (unspawn_input < event ? 1 : 0);
        forward_entity_input(instance, context->node, held, block, forwarded);
    }
}

void spawn_entity_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    EntityFlowBlock block;
    // The entity comes from slot 1, where the trigger stored it. The prefix is skipped without
    // being copied, as delivery needs none of its words.
    if (count >= 2 && entity_flow_block(instance->resource, context->node, SPAWN_PREFIX, block))
        deliver_entity_output(instance, context->node, context->input_event, read_flow_slot<u32>(slots[1]), block);
}

// The set-variable callback is not told the slot count: slot 1 is written only when it lies in the node's data
// (with one slot, the pointer there is the static block; with none, null).
void spawn_entity_set_variable(FlowInstance *instance, void **slots, u32, const void *value)
{
    if (value && flow_slot_fits(instance, slots[1], 4))
        write_flow_slot<u32>(slots[1], read_flow_slot<u32>(value));
}

void spawn_entity_set_nested(FlowInstance *parent, FlowInstance *child, void **)
{
    push_into_child(parent, child, SPAWN_PREFIX);
}

} // namespace entity_flow_nodes_detail

// Each type must get the callbacks written for its layout: the entity-flow ones would read
// SpawnEntity's prefix words as the block's counts, and take slot 0 for the entity.
void register_entity_flow_nodes()
{
    namespace d = entity_flow_nodes_detail;
    namespace t = entity_node_types;
    set_flow_node_trigger(t::ENTITY_FLOW, d::entity_flow_trigger);
    set_flow_node_event(t::ENTITY_FLOW, d::entity_flow_event);
    set_flow_node_set_variable(t::ENTITY_FLOW, d::entity_flow_set_variable);
    set_flow_node_set_nested(t::ENTITY_FLOW, d::entity_flow_set_nested);
    set_flow_node_trigger(t::SPAWN_ENTITY, d::spawn_entity_trigger);
    set_flow_node_event(t::SPAWN_ENTITY, d::spawn_entity_event);
    set_flow_node_set_variable(t::SPAWN_ENTITY, d::spawn_entity_set_variable);
    set_flow_node_set_nested(t::SPAWN_ENTITY, d::spawn_entity_set_nested);
}

} // namespace ironfern
