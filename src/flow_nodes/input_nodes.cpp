/*
 * Supplies the bodies of the flow nodes that read buttons, axes and touch contacts, and enters
 * them in the node table. Each call looks its device or panel up again through the world's input
 * manager, from a slot index, and nothing is kept between calls. Button and axis bodies are
 * installed as events and fire an output after reading. The touch readers are installed as
 * triggers and just write a value, built from a short-lived Touch; the simulated panel action
 * fires output 0 as well.
 */
#include "flow_nodes/input_nodes.h"

#include "flow_nodes/flow_slot_bounds.h"
#include "input/input_device.h"
#include "input/input_device_lookup.h"
#include "input/input_manager.h"
#include "input/touch_panel.h"
#include "world/world.h"

#include <cmath>

namespace ironfern {
namespace input_nodes_detail {

InputManager *input_of(const FlowInstance *instance)
{
    // Null when the instance has no context or the context no world, so a body can run outside a
    // world and find no input.
    World *world = instance->context ? instance->context->world : nullptr;
    return world ? world->input_manager() : nullptr;
}

InputDevice *device_of(const FlowInstance *instance, void **slots, u32 count)
{
    // Slots 0 and 1 are both read below, and count is the one bound on the slot array.
    if (count < 2)
        return nullptr;
    return find_input_device(read_flow_slot<u32>(slots[0]), flow_float_to_int(read_flow_slot<f32>(slots[1])),
                             input_of(instance));
}

void input_button(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    instance->refresh_from_parent();
    const InputDevice *device = device_of(instance, slots, count);
    if (count >= 4) {
        // Starts at 0 so that a missing device or unknown button replaces the last reading instead
        // of leaving a button looking held.
        f32 value = 0.0f;
        const u32 button = read_flow_slot<u32>(slots[2]);
        // The button is looked up by name first; button_index is asked just for a button the
        // device has.
        if (device && slots[2] && device->has_button(button))
            value = device->button_value(device->button_index(button));
        write_flow_slot<f32>(slots[3], value);
    }
    fire_flow_output(instance, context, context->input_event, 3);
}

// A device that went away since the node was filed leaves the value as it was and still fires.
void input_axis(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    instance->refresh_from_parent();
    const InputDevice *device = device_of(instance, slots, count);
    if (device && count >= 4) {
        const u32 axis = read_flow_slot<u32>(slots[2]);
        // Unlike the button node, an unknown axis writes nothing here and slot 3 keeps its earlier
        // value.
        if (device->has_axis(axis))
            write_wide_flow_slot<Vector3>(instance, slots[3], device->axis(device->axis_index(axis)));
    }
    fire_flow_output(instance, context, 0, 1);
}

// The node's panel and contact: null when there is no panel or the contact index lies outside the slots.
struct Touch {
    const TouchPanel *panel = nullptr;
    const TouchContact *contact = nullptr;
    // Stays 0 when a contact index is refused, so it means something only while contact is set.
    i32 index = 0;

    Touch(const FlowInstance *instance, void **slots, u32 count, bool with_contact)
    {
        if (count < 1)
            return;
        panel = select_touch_panel(input_of(instance), flow_float_to_int(read_flow_slot<f32>(slots[0])));
        if (!panel || !with_contact)
            return;
        // With no second slot the node reads contact 0.
        const f32 value = count >= 2 ? read_flow_slot<f32>(slots[1]) : 0.0f;
        const f32 truncated = std::trunc(value);
        // The negated form also refuses NaN, for which both comparisons are false, before the cast
        // to i32, which is undefined for it. With 64 slots, 63.9 becomes 63 and passes, 64.0 is
        // refused, and -0.5 becomes -0, which counts as contact 0.
        if (!(truncated >= 0.0f && truncated < f32(TouchPanel::CONTACT_SLOTS)))
            return;
        index = i32(truncated);
        contact = &panel->contact(u32(index));
    }
};

void touch_contact_count(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // No contact is asked for, because slot 1 is this node's output and must not be read as a
    // contact index.
    const Touch touch(instance, slots, count, false);
    if (count >= 2)
        write_flow_slot<f32>(slots[1], touch.panel ? f32(touch.panel->contact_count()) : 0.0f);
}

void touch_contact_location(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Touch touch(instance, slots, count, true);
    // The two panel coordinates become x and y with z at 0. No contact gives the same zero vector
    // as a contact at the origin, so a graph that must tell them apart needs another node.
    if (count >= 3)
        write_wide_flow_slot<Vector3>(instance, slots[2],
                                      touch.contact ? Vector3{touch.contact->location[0], touch.contact->location[1], 0}
                                                    : Vector3{0, 0, 0});
}

void touch_contact_delta(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Touch touch(instance, slots, count, true);
    if (count >= 3)
        write_wide_flow_slot<Vector3>(instance, slots[2],
                                      touch.contact ? Vector3{touch.contact->delta[0], touch.contact->delta[1], 0}
                                                    : Vector3{0, 0, 0});
}

void touch_contact_pressure(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Touch touch(instance, slots, count, true);
    if (count >= 3)
        write_flow_slot<f32>(slots[2], touch.contact ? touch.contact->pressure : 0.0f);
}

void touch_contact_edge(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // Checked up front because the text is written to slot 2 on every path below.
    if (count < 3)
        return;
    const Touch touch(instance, slots, count, true);
    // Kept for a missing contact and for an edge outside the four below; it is lower case while
    // the edges are upper case, which matters to graphs comparing the text.
    const char *text = "none";
    if (touch.contact)
        switch (touch.contact->edge) {
        case TouchPanel::EDGE_TOP: text = "TOP"; break;
        case TouchPanel::EDGE_BOTTOM: text = "BOTTOM"; break;
        case TouchPanel::EDGE_LEFT: text = "LEFT"; break;
        case TouchPanel::EDGE_RIGHT: text = "RIGHT"; break;
        default: break;
        }
    write_flow_text(instance, slots[2], text);
}

void is_primary_touch_contact(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Touch touch(instance, slots, count, true);
    // Contact is tested first: without it index is still 0 and could match a primary contact 0,
    // and panel may be null.
    if (count >= 3)
        write_flow_slot<u32>(slots[2], touch.contact && touch.index == touch.panel->primary_contact() ? 1u : 0u);
}

void enable_simulated_touch_panel(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    InputManager *input = input_of(instance);
    // With no slot 0 the panel is disabled, the same as for a value of 0.
    if (input && input->devices.virtual_touch_panel)
        input->devices.virtual_touch_panel->set_enabled(count >= 1 && read_flow_slot<u32>(slots[0]) != 0);
    fire_flow_output(instance, context, 0, 1);
}

} // namespace input_nodes_detail

void register_input_nodes()
{
    namespace d = input_nodes_detail;
    namespace t = input_node_types;
    // Several node types share one body, which takes the device from its slots and not from the
    // type.
    for (u32 type : t::INPUT_BUTTON)
        set_flow_node_event(type, d::input_button);
    for (u32 type : t::INPUT_AXIS)
        set_flow_node_event(type, d::input_axis);
    set_flow_node_trigger(t::TOUCH_CONTACT_COUNT, d::touch_contact_count);
    set_flow_node_trigger(t::TOUCH_CONTACT_LOCATION, d::touch_contact_location);
    set_flow_node_trigger(t::TOUCH_CONTACT_DELTA, d::touch_contact_delta);
    set_flow_node_trigger(t::TOUCH_CONTACT_PRESSURE, d::touch_contact_pressure);
    set_flow_node_trigger(t::TOUCH_CONTACT_EDGE, d::touch_contact_edge);
    set_flow_node_trigger(t::IS_PRIMARY_TOUCH_CONTACT, d::is_primary_touch_contact);
    set_flow_node_trigger(t::ENABLE_SIMULATED_TOUCH_PANEL, d::enable_simulated_touch_panel);
}

void unregister_input_nodes() {}

} // namespace ironfern
