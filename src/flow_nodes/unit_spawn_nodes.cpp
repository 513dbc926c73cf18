/*
 * Runs the flow nodes that spawn a unit, destroy it, link it to another and exchange values and
 * events with the flow inside it. The nodes that drive a unit's flow carry an interface in their
 * static block, which maps the node's ports and values onto that flow. Inputs go down through
 * drive; events raised inside the unit come back through unit_flow_event, for which spawn sets the
 * callback context on the new unit. spawn also records in the unit's flow data who the spawner is,
 * and spawner_lives later judges from that record whether the parent still exists.
 */
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/unit_nodes.h"

#include "foundation/temp_allocator.h"
#include "scene/matrix_product.h"
#include "script/script_call.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {
namespace unit_spawn_nodes_detail {

namespace types = unit_node_types;

constexpr u32 UNIT_VALUE_TYPE = 0xe0a48d0bu; // IdString32 of "unit"

// Who spawned a unit, as its flow's data header keeps it: the kind in the top two bits, the identity below.
constexpr u32 OWNER_UNIT = 0x40000000u, OWNER_LEVEL = 0x80000000u, OWNER_ENTITY = 0xc0000000u;
// Unit handle 0x123 is kept as 0x40000123: masking with OWNER_KIND gives OWNER_UNIT back, and
// masking with OWNER_VALUE gives 0x123.
constexpr u32 OWNER_KIND = 0xc0000000u, OWNER_VALUE = 0x3fffffffu;

bool level_lives(const Level &level, u32 serial)
{
    // The recorded serial has lost its top two bits to the kind, so the level's own serial is
    // masked the same way before comparing.
    if ((level.serial() & OWNER_VALUE) == serial)
        return true;
    for (u32 i = 0; i < level.nested_level_count(); ++i)
        if (level_lives(*level.nested_level(i), serial))
            return true;
    return false;
}

// The spawner's data lives exactly as long as its owner: a unit by its handle, a level among its world's levels, an
// entity while its world owns it.
bool spawner_lives(FlowInstance &parent, const FlowInstance &child, u32 owner)
{
    const u32 value = owner & OWNER_VALUE;
    World *world = child.context ? child.context->world : nullptr;
    switch (owner & OWNER_KIND) {
    case OWNER_UNIT: {
        UnitManager *manager = unit_manager();
        Unit *unit = manager ? manager->lookup(value) : nullptr;
        // The handle must still resolve, and to the very unit the parent instance points at. The
        // parent then takes over the checked handle, which spawner_of reads from an instance.
        if (!unit || unit != parent.unit)
            return false;
        parent.unit_handle = value;
        return true;
    }
    case OWNER_LEVEL:
        if (!world)
            return false;
        for (u32 i = 0; i < world->level_count(); ++i)
            if (level_lives(*world->level(i), value))
                return true;
        return false;
    case OWNER_ENTITY: return world && world->owns_entity(value);
    default: return false;
    }
}

// The order decides the owner when several could apply: a unit's flow is recorded under its unit
// even if its context also has a level.
u32 spawner_of(const FlowInstance &instance)
{
    if (instance.unit)
        return OWNER_UNIT | (instance.unit_handle & OWNER_VALUE);
    if (instance.entity != 0)
        return OWNER_ENTITY | (instance.entity & OWNER_VALUE);
    if (instance.context && instance.context->level)
        return OWNER_LEVEL | (instance.context->level->serial() & OWNER_VALUE);
    // A world's own flows go with the world, and with it every unit.
    return 0;
}

// The static block of a node of the instance's flow, from its record (callbacks that are not given the node's slot
// count find it there).
const u8 *static_block_of(const FlowResource &resource, u32 node, u32 &out_size)
{
    out_size = 0;
    if (node >= resource.node_count())
        return nullptr;
    const u8 *record = resource.node(node);
    // The word at byte 8 packs two numbers: the low byte counts the 4-byte words between the
    // 12-byte head and the block, the rest is the block's size. 0x4003 means a 64-byte block after
    // 3 words, at 12 + 12 = 24.
    const u32 packed = flow_read_u32(record + 8);
    out_size = packed >> 8;
    return record + 12 + 4 * (packed & 0xffu);
}

// Where a unit-flow type keeps its interface in its static block.
u32 interface_offset(u32 type) { return type == types::SPAWN_UNIT_AT_POSE ? 64 : 0; }

bool read_interface(const u8 *block, u32 block_size, u32 type, FlowSubflowInterface &out)
{
    // SPAWN_UNIT_AT_POSE has its 4x4 pose at the start of the block, 16 floats of 4 bytes, so its
    // interface follows at 64.
    const u32 at = interface_offset(type);
    if (!block || u64(at) + sizeof out > block_size)
        return false;
    std::memcpy(&out, block + at, sizeof out);
    return true;
}

bool interface_of(const FlowNodeContext *context, void **slots, u32 count, FlowSubflowInterface &out)
{
    // The entry just past the node's slots points to its static block.
    return read_interface(static_cast<const u8 *>(slots[count]), flow_static_size(slots, count, context),
                          context->type, out);
}

// Entry i of a u32 table at a resource offset, when it lies in the checked data.
bool table_word(const FlowResource &resource, u32 table, u32 i, u32 &out)
{
    // Computed in 64 bits so a large offset cannot wrap past the check. Entry 3 of a table at 100
    // lies at 112 and needs a checked size of at least 116.
    const u64 at = u64(table) + 4ull * i;
    if (at + 4 > resource.checked_size())
        return false;
    out = resource.word(u32(at));
    return true;
}

void call_flow_callback(World &world, const char *name, Unit *unit)
{
    LuaEnvironment *environment = world.lua_environment();
    if (environment && world.flow_callback_object() != NO_SCRIPT_OBJECT_REF)
        call_script_callback(*environment, world.flow_callback_object(), name,
                             {UNIT_CALLBACK_CONTEXT, unit, unit->handle});
}

// Destroys the unit unless the callback already did, or its destruction is under way.
void destroy_if_alive(UnitHandle handle)
{
    UnitManager *manager = unit_manager();
    Unit *unit = manager ? manager->lookup(handle) : nullptr;
    if (unit && !unit->destroying)
        unit->world().destroy_unit(unit);
}

// Hands the node's inputs down before anything else, so the unit's flow sees current values when
// the event is raised. A pull then fetches its outputs; any other event below input_event_count is
// an index into the table of the unit's own event ids, and one beyond it raises nothing.
void drive(FlowInstance *instance, u32 input_event, Unit &unit, const FlowSubflowInterface &interface)
{
    FlowInstance child = unit.flow_instance();
    instance->push_values(&child, &interface);
    if (input_event == FLOW_PULLED) {
        instance->pull_values(&child, &interface);
    } else if (input_event < interface.input_event_count) {
        u32 event = 0;
        if (table_word(*instance->resource, interface.input_events, input_event, event))
            unit.flow_event(event);
    }
}

void spawn(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count,
           const FlowSubflowInterface &interface)
{
    World *world = instance->context ? instance->context->world : nullptr;
    if (!world)
        return;
    Matrix4x4 pose = Matrix4x4::identity();
    if (context->type == types::SPAWN_UNIT) {
        Quaternion rotation = Quaternion::identity();
        Vector3 position{0, 0, 0};
        read_wide_flow_slot(instance, count > 2 ? slots[2] : nullptr, rotation);
        read_wide_flow_slot(instance, count > 1 ? slots[1] : nullptr, position);
        const Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
        // The 3x3 rotation goes into the upper left of the 4x4 pose, so the strides differ: row 1,
        // column 2 moves from index 5 to 6. The position fills the fourth row.
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                pose.m[4 * row + column] = r.m[3 * row + column];
        pose.m[12] = position.x, pose.m[13] = position.y, pose.m[14] = position.z;
    } else {
        pose = read_flow_static<Matrix4x4>(slots[count], flow_static_size(slots, count, context), 0,
                                           Matrix4x4::identity());
    }
    // The node's pose is relative to its level, so the level's pose is applied before the unit is
    // placed in the world.
    if (Level *level = instance->context->level) {
        Matrix4x4 placed;
        matrix_product(pose.m, level->pose().m, placed.m);
        pose = placed;
    }
    u64 name = 0;
    if (count < 1 || !read_flow_slot_id64(instance, slots[0], name) || name == 0)
        return;
    Unit *unit = world->spawn_unit(IdString64::from_id(name), IdString64(), pose, 0, nullptr, false, IdString64());
    if (!unit)
        return;
    // Kept apart from the pointer, because the calls further down run flow and script code that
    // may destroy the unit.
    const UnitHandle handle = unit->handle;
    const u32 out = context->type == types::SPAWN_UNIT ? 3 : 1;
    // Written before any event fires, so nodes that run from the output already find the new unit
    // in the slot.
    if (count > out)
        write_flow_slot<u32>(slots[out], handle);
    // The context and the owner record are set before the spawned trigger, so events that the
    // unit's flow raises from there on can find their way to this node.
    unit->set_flow_callback_context(const_cast<FlowResource *>(instance->resource), instance->instance_data,
                                    instance->context, instance->unit, i32(context->node));
    // A unit whose flow data is smaller than the header has no place for the owner, and none is
    // recorded.
    if (unit->flow_data_size() >= sizeof(FlowDataHeader)) {
        const u32 owner = spawner_of(*instance);
        std::memcpy(unit->flow_data() + offsetof(FlowDataHeader, parent_owner), &owner, 4);
    }
    trigger_unit_spawned(&unit, 1);
    // The last two outputs belong to the node itself: with a count of 5, index 3 fires here and
    // index 4 in unspawn.
    fire_flow_output(instance, context, interface.output_event_count - 2, interface.output_event_count);
    if (UnitManager *manager = unit_manager(); manager && manager->lookup(handle) == unit)
        call_flow_callback(*world, "spawn_unit", unit);
}

void unspawn(FlowInstance *instance, const FlowNodeContext *context, Unit &unit, const FlowSubflowInterface &interface)
{
    // Taken before the callback, which may destroy the unit and leave the reference dangling.
    const UnitHandle handle = unit.handle;
    call_flow_callback(unit.world(), "unspawn_unit", &unit);
    destroy_if_alive(handle);
    fire_flow_output(instance, context, interface.output_event_count - 1, interface.output_event_count);
}

// The unit's own input ports come first, then spawn, then unspawn: with 2 ports, events 0 and 1 go
// to drive, 2 spawns and 3 unspawns. Spawning again puts the new handle in the slot and leaves the
// earlier unit in the world.
void spawn_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    FlowSubflowInterface interface;
    if (!interface_of(context, slots, count, interface))
        return;
    const u32 out = context->type == types::SPAWN_UNIT ? 3 : 1;
    Unit *unit = count > out ? flow_slot_unit(slots[out]) : nullptr;
    const u32 n = interface.input_event_count, e = context->input_event;
    if (e != FLOW_PULLED && e == n)
        spawn(instance, context, slots, count, interface);
    else if (e != FLOW_PULLED && n != FLOW_PULLED && e == n + 1) {
        if (unit)
            unspawn(instance, context, *unit, interface);
    } else if (unit)
        drive(instance, e, *unit, interface);
}

// A port the unit's flow raised, its outputs pulled in first while the unit lives.
void unit_flow_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    FlowSubflowInterface interface;
    if (!interface_of(context, slots, count, interface))
        return;
    u32 found = ~0u;
    for (u32 k = 0; k < interface.output_event_count; ++k) {
        u32 port = 0;
        if (!table_word(*instance->resource, interface.output_events, k, port))
            break;
        // Only the low 16 bits of an entry name the port. The index of the entry, not the port, is
        // the output to fire.
        if ((port & 0xffffu) == context->input_event)
            found = k;
    }
    if (found == ~0u)
        return;
    const u32 slot = context->type == types::SPAWN_UNIT ? 3 : context->type == types::SPAWN_UNIT_AT_POSE ? 1 : 0;
    if (Unit *unit = count > slot ? flow_slot_unit(slots[slot]) : nullptr) {
        FlowInstance child = unit->flow_instance();
        instance->pull_values(&child, &interface);
    }
    fire_flow_output(instance, context, found, interface.output_event_count);
}

// Pushes the parent's current values into the child's flow. The child's data header tells which
// parent node it hangs on, in the low 16 bits of node_index; that node's record supplies the type
// and the interface, as no node context is passed in.
void unit_flow_set_nested(FlowInstance *parent, FlowInstance *child, void **)
{
    if (!parent || !parent->resource || !child || !child->instance_data)
        return;
    FlowDataHeader header;
    std::memcpy(&header, child->instance_data, sizeof header);
    u32 size = 0;
    const u32 node = header.node_index & 0xffffu;
    const u8 *block = static_block_of(*parent->resource, node, size);
    FlowSubflowInterface interface;
    if (block && read_interface(block, size, flow_read_u32(parent->resource->node(node)), interface))
        parent->push_values(child, &interface);
}

// Slot 0 holds a unit that already exists, so there are no spawn or unspawn ports and every input
// goes to drive.
void unit_flow_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    FlowSubflowInterface interface;
    Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    if (unit && interface_of(context, slots, count, interface))
        drive(instance, context->input_event, *unit, interface);
}

void unit_flow_set_variable(FlowInstance *, void **slots, u32 type, const void *value)
{
    // The slot gets the handle rather than the pointer, so later lookups can notice that the unit
    // is gone.
    if (value && type == UNIT_VALUE_TYPE)
        write_flow_slot<u32>(slots[0], static_cast<const Unit *>(value)->handle);
}

// Does not destroy the unit itself: it queues an event for this node with no delay and fires its
// output at once, so the nodes behind the output run ahead of the destruction in
// unspawn_unit_event. Without a world in the instance's context, the unit's own world takes the
// event.
void unspawn_unit_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    if (!unit)
        return;
    World *world = instance->context && instance->context->world ? instance->context->world : &unit->world();
    world->queue_flow_event(0.0f, *instance, context->node);
    fire_flow_output(instance, context, 0, 1);
}

void unspawn_unit_event(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    instance->refresh_from_parent();
    // Looked up anew, since the unit may have gone between the queueing and this event.
    Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    if (!unit)
        return;
    const UnitHandle handle = unit->handle;
    call_flow_callback(unit->world(), "unspawn_unit", unit);
    destroy_if_alive(handle);
}

// A node id of 0 is the root; an id the graph lacks gives -1.
i32 link_node(const Unit &unit, u32 id)
{
    return id == 0 ? 0 : unit.scene_graph.node_index(IdString32::from_id(id));
}

// Input 0 links the child in slot 0 to the parent in slot 1, and any other input unlinks the
// child. The output has the number of the input, so 0 fires after linking and 1 after unlinking. A
// missing unit or scene graph node ends the call without an output.
void link_unit_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Unit *child = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    if (!child)
        return;
    const u32 input = context->input_event;
    if (input == 0) {
        Unit *parent = count >= 2 ? flow_slot_unit(slots[1]) : nullptr;
        if (!parent)
            return;
        const u32 size = flow_static_size(slots, count, context);
        // The static block starts with two node ids, the child's at byte 0 and the parent's at
        // byte 4.
        const i32 child_node = link_node(*child, read_flow_static<u32>(slots[count], size, 0));
        const i32 parent_node = link_node(*parent, read_flow_static<u32>(slots[count], size, 4));
        if (child_node < 0 || parent_node < 0)
            return;
        child->world().link_unit(child, u32(child_node), parent, u32(parent_node));
    } else {
        child->world().unlink_unit(child);
    }
    fire_flow_output(instance, context, input, 2);
}

void trigger_unit_flow_event(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    if (unit && count >= 2 && slots[1])
        unit->flow_event(read_flow_slot<u32>(slots[1]));
}

void is_unit_alive(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    if (count >= 2)
        write_flow_slot<u32>(slots[1], flow_slot_unit(slots[0]) ? 1u : 0u);
}

void is_unit_of_resource(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 3)
        return;
    u32 result = 0;
    Unit *unit = flow_slot_unit(slots[0]);
    u64 name = 0;
    // A unit that is gone or a name that cannot be read gives 0, the same answer as a different
    // resource.
    if (unit && read_flow_slot_id64(instance, slots[1], name))
        result = name == Unit::resource_name(unit).id ? 1u : 0u;
    write_flow_slot<u32>(slots[2], result);
}

} // namespace unit_spawn_nodes_detail

// Entry point for all unit nodes: it also calls the registrations of the object and transform
// nodes. Both spawn types share their callbacks, which tell them apart by the type in the context
// or the node's record.
void register_unit_nodes()
{
    namespace d = unit_spawn_nodes_detail;
    namespace t = unit_node_types;
    for (u32 type : {t::SPAWN_UNIT, t::SPAWN_UNIT_AT_POSE}) {
        set_flow_node_trigger(type, d::spawn_trigger);
        set_flow_node_event(type, d::unit_flow_event);
        set_flow_node_set_nested(type, d::unit_flow_set_nested);
    }
    set_flow_node_trigger(t::UNIT_FLOW, d::unit_flow_trigger);
    set_flow_node_event(t::UNIT_FLOW, d::unit_flow_event);
    set_flow_node_set_variable(t::UNIT_FLOW, d::unit_flow_set_variable);
    set_flow_node_set_nested(t::UNIT_FLOW, d::unit_flow_set_nested);
    set_flow_node_trigger(t::UNSPAWN_UNIT, d::unspawn_unit_trigger);
    set_flow_node_event(t::UNSPAWN_UNIT, d::unspawn_unit_event);
    set_flow_node_trigger(t::LINK_UNIT, d::link_unit_trigger);
    set_flow_node_trigger(t::TRIGGER_UNIT_FLOW_EVENT, d::trigger_unit_flow_event);
    set_flow_node_trigger(t::IS_UNIT_ALIVE, d::is_unit_alive);
    set_flow_node_trigger(t::IS_UNIT_OF_RESOURCE, d::is_unit_of_resource);
    register_unit_object_nodes();
    register_unit_transform_nodes();
    set_flow_parent_check(d::spawner_lives);
}

void unregister_unit_nodes() {}

} // namespace ironfern
