// The nodes of the flow-control group that lean on the owning world: `Delay` and `Timer` queue timed flow events
// (which the world drops when the unit whose flow queued them is gone), `DeltaTime` reads the frame's step. A flow
// whose context names no world does nothing here.
#include "flow/flow_node_routines.h"
#include "flow_nodes/flow_control_nodes.h"
#include "foundation/log.h"
#include "world/world.h"

namespace ironfern {
namespace flow_control_nodes_detail {

World *world_of(const FlowInstance &instance) { return instance.context ? instance.context->world : nullptr; }

// The node again, reached through input event 0.
u32 own_event(const FlowNodeContext *context) { return u32(context->node); }

void delay_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    World *world = world_of(*instance);
    if (!world)
        return;
    const f32 delay = count >= 1 && slots[0] ? read_flow_slot<f32>(slots[0]) : 1.0f;
    world->queue_flow_event(delay, *instance, own_event(context));
}

void delay_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    instance->refresh_from_parent();
    fire_flow_output(instance, context, 0, 1);
}

// Trigger and event alike: 1 starts, 2 stops, any other input (the timer's own queued tick) ticks while running.
void timer(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < 4)
        return;
    instance->refresh_from_parent();
    if (context->input_event == 1) {
        write_flow_slot<u32>(slots[2], 1);
    } else if (context->input_event == 2) {
        write_flow_slot<u32>(slots[2], 0);
        write_flow_slot<f32>(slots[3], 0.0f);
        return;
    }
    if (read_flow_slot<u32>(slots[2]) == 0)
        return;
    f32 period = slots[0] ? read_flow_slot<f32>(slots[0]) : 1.0f;
    if (!(period > 0.0f)) {
        log_error("Flow", format_message("Flow Timer Node requires strictly positive time value, current %f",
                                         double(period)));
        period = 1.0f;
    }
    write_flow_slot<f32>(slots[3], read_flow_slot<f32>(slots[3]) + 1.0f);
    if (read_flow_slot<u32>(slots[1]) != 0)
        if (World *world = world_of(*instance))
            world->queue_flow_event(period, *instance, own_event(context));
    fire_flow_output(instance, context, 0, 1);
}

void delta_time(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const World *world = world_of(*instance);
    if (count >= 1)
        write_flow_slot<f32>(slots[0], world ? world->delta_time() : 0.0f);
}

void register_flow_timed_nodes()
{
    namespace t = flow_control_node_types;
    set_flow_node_trigger(t::DELAY, delay_trigger);
    set_flow_node_event(t::DELAY, delay_event);
    set_flow_node_trigger(t::TIMER, timer);
    set_flow_node_event(t::TIMER, timer);
    set_flow_node_trigger(t::DELTA_TIME, delta_time);
}

} // namespace flow_control_nodes_detail
} // namespace ironfern
