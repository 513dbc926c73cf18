/*
 * Keeps lists of the flow nodes that wait for input or level events and runs them when those
 * happen. Registering a flow sorts its nodes and its sub-flows' nodes into lists per kind; update
 * polls the devices for the input records, and broadcast sends a level event to the flows of one
 * list. Since a running node can add or remove flows, records are only marked dead while a walk is
 * on, and the outermost walk sweeps them out at its end. Records point into instance data, so a
 * flow must be registered after its data is built and removed before it is freed.
 */
#include "world/flow_input_listeners.h"

#include "flow/flow_node_routines.h"
#include "foundation/log.h"
#include "input/input_device.h"
#include "input/input_device_lookup.h"
#include "input/touch_panel.h"
#include "world/world.h"

namespace ironfern {
namespace flow_input_listeners_detail {

// The slots of node `index` over the instance's data: their count, and slot i's data (null when unconnected, past
// the count, or when fewer than `bytes` bytes of the instance's own data lie behind it).
struct NodeSlots {
    const u8 *node = nullptr;
    u32 count = 0;

    NodeSlots(const FlowInstance &instance, u32 index)
    {
        if (!instance.resource || !instance.instance_data || index >= instance.resource->node_count())
            return;
        node = instance.resource->node(index);
        count = flow_read_u32(node + 8) & 0xffu;
    }
    u8 *slot(const FlowInstance &instance, u32 i, u32 bytes) const
    {
        if (i >= count)
            return nullptr;
        const u32 offset = flow_read_u32(node + 12 + 4 * i);
        // The sum is 64-bit so that an offset near the 32-bit limit cannot wrap past the check. An
        // offset of 96 with 4 bytes needs a template of at least 100.
        if (offset == FLOW_UNCONNECTED || u64(offset) + bytes > instance.resource->instance_template_size())
            return nullptr;
        return instance.instance_data + offset;
    }
    // The node's output event lists, just past its slots and static block.
    const u8 *output_events() const
    {
        // The low 8 bits count the slots and the upper 24 give the static block's size in bytes.
        // With 0x1003 there are 3 slots and 16 static bytes, so the lists start at node + 12 + 12
        // + 16, that is node + 40.
        const u32 packed = flow_read_u32(node + 8);
        return node + 12 + 4 * (packed & 0xffu) + (packed >> 8);
    }
    // Whether output event list k holds a target: the lists are bounded by the checked data.
    bool has_targets(const FlowInstance &instance, u32 k) const
    {
        const u8 *begin = instance.resource->bytes(), *end = begin + instance.resource->checked_size();
        const u8 *list = output_events();
        if (list < begin || list > end)
            return false;
        // Each list is a count followed by that many 4-byte targets, the lists back to back. For
        // counts 2, 0, 1 and k = 2 the walk skips 12 and then 4 bytes and reads the 1 at byte 16,
        // so the answer is true.
        for (u32 i = 0;; ++i) {
            if (end - list < 4)
                return false;
            const u32 n = flow_read_u32(list);
            // Tested before list moves, by dividing the remaining bytes instead of multiplying n,
            // so the walk stays inside the checked data even with a bad count.
            if (u64(end - list - 4) / 4 < n)
                return false;
            if (i == k)
                return n != 0;
            list += 4 + 4ull * n;
        }
    }
};

// A float slot holding an index, truncated toward zero and clamped.
i32 index_slot(const u8 *slot)
{
    return flow_float_to_int(read_flow_slot<f32>(slot));
}

// An owner with a unit owns every record of that unit; otherwise the data address decides, and a
// record with a unit never matches. Sub-flows are searched too because register_nodes files their
// nodes under their own data address.
template <class Record> bool belongs(const Record &record, const FlowInstance &owner)
{
    if (owner.unit)
        return record.instance.unit == owner.unit;
    if (record.instance.unit || !owner.instance_data)
        return false;
    if (record.instance.instance_data == owner.instance_data)
        return true;
    if (!owner.resource)
        return false;
    for (u32 i = 0; i < owner.resource->subflow_count(); ++i) {
        const FlowInstance sub = owner.subflow_instance(i);
        if (sub.resource && record.instance.instance_data == sub.instance_data)
            return true;
    }
    return false;
}

// Marks the owner's records dead; answers whether any was.
template <class Record> bool mark(Array<Record> &list, const FlowInstance &owner)
{
    bool any = false;
    for (Record &record : list)
        if (!record.dead && belongs(record, owner)) {
            record.dead = true;
            any = true;
        }
    return any;
}

// Drops dead records, the others keeping their order.
template <class Record> void sweep(Array<Record> &list)
{
    // kept never passes i, so a record is read before its place is overwritten: with record 1 of 4
    // dead, records 2 and 3 move to 1 and 2 and the size becomes 3.
    u32 kept = 0;
    for (u32 i = 0; i < list.size(); ++i)
        if (!list[i].dead)
            list[kept++] = list[i];
    list.resize(kept);
}

template <class Record> u32 live(const Array<Record> &list)
{
    u32 n = 0;
    for (const Record &record : list)
        n += record.dead ? 0 : 1;
    return n;
}

// Writes the contact's index into the touch node's slot 1 and fires output event k.
void fire_touch(const FlowTouchListener &record, u32 contact, u32 k)
{
    FlowInstance instance = record.instance;
    const NodeSlots slots(instance, record.node);
    if (!slots.node)
        return;
    write_flow_slot<f32>(slots.slot(instance, 1, 4), f32(contact));
    instance.fire_output_list(slots.output_events(), k);
}

} // namespace flow_input_listeners_detail

namespace fild = flow_input_listeners_detail;

struct FlowInputListeners::Walk {
    FlowInputListeners &listeners;
    explicit Walk(FlowInputListeners &l) : listeners(l) { ++listeners.m_walk_depth; }
    ~Walk()
    {
        // A broadcast can start from a node that poll runs, so walks nest. Sweeping only at depth
        // 0 keeps the outer walks' indices on the same records.
        if (--listeners.m_walk_depth == 0 && listeners.m_removed_during_walk)
            listeners.compact();
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
};

FlowInputListeners::FlowInputListeners(World &world, InputManager *input) : FlowInputListeners(world.allocator(), input)
{
    m_world = &world;
}

FlowInputListeners::FlowInputListeners(Allocator &allocator, InputManager *input)
    : m_input(input), m_world(nullptr), m_buttons(allocator), m_held_buttons(allocator),
      m_axes(allocator), m_touches{Array<FlowTouchListener>(allocator), Array<FlowTouchListener>(allocator),
                                   Array<FlowTouchListener>(allocator), Array<FlowTouchListener>(allocator)},
      m_level_events{Array<FlowLevelEventListener>(allocator), Array<FlowLevelEventListener>(allocator),
                     Array<FlowLevelEventListener>(allocator)}
{}

void FlowInputListeners::register_nodes(const FlowInstance &instance)
{
    if (!instance.resource || !instance.instance_data)
        return;
    register_flow(instance);
    for (u32 i = 0; i < instance.resource->subflow_count(); ++i) {
        const FlowInstance sub = instance.subflow_instance(i);
        if (sub.resource && sub.instance_data)
            register_flow(sub);
    }
}

void FlowInputListeners::register_flow(const FlowInstance &instance)
{
    const FlowResource &resource = *instance.resource;
    const auto list_node = [&](u32 kind, u32 i) { return flow_read_u32(resource.listener_list(kind) + 4 * i); };

    // Buttons.
    for (u32 i = 0; i < resource.listener_count(0); ++i) {
        const u32 node = list_node(0, i);
        const fild::NodeSlots slots(instance, node);
        // Slot 0 is the controller type, slot 1 its index and slot 2 the key, with 0 standing for
        // any key.
        const u8 *type_slot = slots.slot(instance, 0, 4), *index_slot = slots.slot(instance, 1, 4);
        const u32 type = read_flow_slot<u32>(type_slot);
        if (!slots.node || type == 0 || !index_slot)
            continue;
        FlowButtonListener record{instance, node, type, fild::index_slot(index_slot), false, false, 0};
        const u32 key = read_flow_slot<u32>(slots.slot(instance, 2, 4));
        const InputDevice *device = find_input_device(type, record.controller_index, m_input);
        // A node whose controller is not found now is not recorded, and poll runs recorded nodes
        // only, so it takes another registration to bring it in.
        if (!device)
            continue;
        if (key == 0) {
            record.any_key = true;
        } else if (device->has_button(key)) {
            record.button_index = device->button_index(key);
        } else {
            log_warning("Flow", format_message("Flow button node key value #ID[%08x] is invalid for controller `%s`",
                                               key, device->name()));
            continue;
        }
        // Held buttons get a second record only when output event 2 leads somewhere, which spares
        // poll the test and the run for nodes that would reach no target.
        if (slots.has_targets(instance, 2))
            m_held_buttons.push_back(record);
        m_buttons.push_back(record);
    }

    // Axes.
    for (u32 i = 0; i < resource.listener_count(1); ++i) {
        const u32 node = list_node(1, i);
        const fild::NodeSlots slots(instance, node);
        const u8 *index_slot = slots.slot(instance, 1, 4);
        const u32 type = read_flow_slot<u32>(slots.slot(instance, 0, 4));
        const u32 axis = read_flow_slot<u32>(slots.slot(instance, 2, 4));
        if (!slots.node || type == 0 || !index_slot || axis == 0)
            continue;
        const i32 index = fild::index_slot(index_slot);
        const InputDevice *device = find_input_device(type, index, m_input);
        if (!device || !device->has_axis(axis))
            continue;
        // The last field points straight at slot 3 in the instance data, which poll reads as the
        // axis's last value. The record must therefore go before the data does.
        m_axes.push_back(
            {instance, node, type, index, device->axis_index(axis), false, slots.slot(instance, 3, sizeof(Vector3))});
    }

    // Touches: every node in the first list, and in the present, moving and still lists when the node's output event
    // of that kind has targets.
    for (u32 i = 0; i < resource.listener_count(2); ++i) {
        const u32 node = list_node(2, i);
        const fild::NodeSlots slots(instance, node);
        const u8 *panel_slot = slots.slot(instance, 0, 4);
        if (!slots.node || !panel_slot)
            continue;
        const FlowTouchListener record{instance, node, fild::index_slot(panel_slot), false};
        m_touches[0].push_back(record);
        // List k goes with output event k + 1, as events 0 and 1, for began and ended, share the
        // first list: list 1 needs targets on event 2, list 3 on event 4.
        for (u32 k = 1; k < 4; ++k)
            if (slots.has_targets(instance, k + 1))
                m_touches[k].push_back(record);
    }

    // Level events: one record per instance, since the broadcast runs an external event that reaches every node
    // of the type in that flow.
    for (u32 kind = 3; kind < 6; ++kind)
        for (u32 i = 0; i < resource.listener_count(kind); ++i) {
            const u32 node = list_node(kind, i);
            if (node >= resource.node_count())
                continue;
            m_level_events[kind - 3].push_back({instance, node, false});
            break;
        }
}

void FlowInputListeners::update()
{
    // Owners that the nodes destroy are freed once the outermost flow run is over, so no record copy outlives its
    // flow data while it runs.
    if (!m_world)
        return poll();
    const World::FlowRunScope running(*m_world);
    poll();
}

void FlowInputListeners::poll()
{
    const Walk walk(*this);
    // Records are copied before their node runs: a node may spawn listening owners, which grows the lists.
    for (u32 i = 0; i < m_buttons.size(); ++i) {
        // This reference holds only until a node runs, since the list may then be reallocated;
        // after that the code goes through m_buttons[i] or the copy. The size is read anew each
        // round, so records added during the walk are visited too.
        const FlowButtonListener &at = m_buttons[i];
        if (at.dead)
            continue;
        const InputDevice *device = find_input_device(at.controller_type, at.controller_index, m_input);
        if (!device)
            continue;
        const bool pressed = at.any_key ? device->any_pressed() : device->pressed(at.button_index);
        const bool released = at.any_key ? device->any_released() : device->released(at.button_index);
        if (!pressed && !released)
            continue;
        const FlowButtonListener record = at;
        // A quick tap can be pressed and released in the same poll, and then both events run, the
        // press first.
        if (pressed)
            FlowInstance::node_event(record.instance, record.node);
        // The event number sits above the low 16 bits: node 5 gives 0x00010005 for released, and
        // 0x00020005 for held further down. The fresh look at dead stops the release when the
        // press removed the flow.
        if (released && !m_buttons[i].dead)
            FlowInstance::node_event(record.instance, record.node | 1u << 16);
    }
    for (u32 i = 0; i < m_held_buttons.size(); ++i) {
        const FlowButtonListener &at = m_held_buttons[i];
        if (at.dead)
            continue;
        const InputDevice *device = find_input_device(at.controller_type, at.controller_index, m_input);
        if (!device || !(at.any_key ? device->any_down() : device->button_value(at.button_index) != 0.0f))
            continue;
        const FlowButtonListener record = at;
        FlowInstance::node_event(record.instance, record.node | 2u << 16);
    }
    for (u32 i = 0; i < m_axes.size(); ++i) {
        const FlowAxisListener &at = m_axes[i];
        if (at.dead)
            continue;
        const InputDevice *device = find_input_device(at.controller_type, at.controller_index, m_input);
        if (!device)
            continue;
        const Vector3 value = device->axis(at.axis_index);
        bool fire = value.x != 0.0f || value.y != 0.0f || value.z != 0.0f;
        if (!fire) {
            // Once more after the axis comes back, so the node's output returns to zero too.
            const Vector3 last = read_flow_slot<Vector3>(at.last_value);
            fire = last.x != 0.0f || last.y != 0.0f || last.z != 0.0f;
        }
        if (!fire)
            continue;
        const FlowAxisListener record = at;
        FlowInstance::node_event(record.instance, record.node);
    }
    // One list is finished before the next begins, so the began and ended events of a poll come
    // before the present, moving and still ones.
    for (u32 k = 0; k < 4; ++k)
        for (u32 i = 0; i < m_touches[k].size(); ++i) {
            if (m_touches[k][i].dead)
                continue;
            const FlowTouchListener record = m_touches[k][i];
            const TouchPanel *panel = select_touch_panel(m_input, record.panel_index);
            if (!panel)
                continue;
            for (u32 c = 0; c < TouchPanel::CONTACT_SLOTS && !m_touches[k][i].dead; ++c) {
                const TouchContact &contact = panel->contact(c);
                if (!contact.active)
                    continue;
                // A contact is either moving or still within one poll: a delta of {0, 2.5} fires
                // event 3, a delta of {0, 0} event 4.
                const bool moving = contact.delta[0] != 0.0f || contact.delta[1] != 0.0f;
                switch (k) {
                case 0:
                    if (contact.began)
                        fild::fire_touch(record, c, 0);
                    if (contact.ended && !m_touches[k][i].dead)
                        fild::fire_touch(record, c, 1);
                    break;
                case 1: fild::fire_touch(record, c, 2); break;
                case 2:
                    if (moving)
                        fild::fire_touch(record, c, 3);
                    break;
                default:
                    if (!moving)
                        fild::fire_touch(record, c, 4);
                    break;
                }
            }
        }
}

void FlowInputListeners::broadcast(List list, u32 event)
{
    if (!m_world)
        return run_broadcast(list, event);
    const World::FlowRunScope running(*m_world);
    run_broadcast(list, event);
}

void FlowInputListeners::run_broadcast(List list, u32 event)
{
    const Walk walk(*this);
    // list must be one of the three level values; its distance from LEVEL_UPDATE is the index, as
    // is kind - 3 in register_flow.
    Array<FlowLevelEventListener> &records = m_level_events[list - LEVEL_UPDATE];
    for (u32 i = 0; i < records.size(); ++i) {
        if (records[i].dead)
            continue;
        const FlowLevelEventListener record = records[i];
        FlowInstance::trigger_event(record.instance, event);
    }
}

void FlowInputListeners::remove_owner(const FlowInstance &owner)
{
    bool any = fild::mark(m_buttons, owner);
    // The |= evaluates its right side each time, where || would stop at the first hit and leave
    // the later lists unmarked.
    any |= fild::mark(m_held_buttons, owner);
    any |= fild::mark(m_axes, owner);
    for (Array<FlowTouchListener> &list : m_touches)
        any |= fild::mark(list, owner);
    for (Array<FlowLevelEventListener> &list : m_level_events)
        any |= fild::mark(list, owner);
    if (!any)
        return;
    // During a walk the records must stay in place, so the sweep is left to the end of the
    // outermost one; the mark alone already keeps them from running.
    if (m_walk_depth != 0)
        m_removed_during_walk = true;
    else
        compact();
}

void FlowInputListeners::compact()
{
    m_removed_during_walk = false;
    fild::sweep(m_buttons);
    fild::sweep(m_held_buttons);
    fild::sweep(m_axes);
    for (Array<FlowTouchListener> &list : m_touches)
        fild::sweep(list);
    for (Array<FlowLevelEventListener> &list : m_level_events)
        fild::sweep(list);
}

// Dead records still waiting for the sweep are left out, so a removed owner stops counting at
// once, even during a walk.
u32 FlowInputListeners::count(List list) const
{
    switch (list) {
    case BUTTONS: return fild::live(m_buttons);
    case HELD_BUTTONS: return fild::live(m_held_buttons);
    case AXES: return fild::live(m_axes);
    case TOUCHES:
    case TOUCHES_PRESENT:
    case TOUCHES_MOVING:
    case TOUCHES_STILL: return fild::live(m_touches[list - TOUCHES]);
    case LEVEL_UPDATE:
    case LEVEL_LOADED:
    case LEVEL_SHUTDOWN: return fild::live(m_level_events[list - LEVEL_UPDATE]);
    default: return 0;
    }
}

} // namespace ironfern
