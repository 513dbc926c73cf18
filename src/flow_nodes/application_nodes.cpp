/*
 * Trigger routines that let a graph ask about the running application or end it. Those that need
 * the application go through one shared pointer, g_application, which bind_flow_application sets
 * and which is looked up at each call, so nodes may be registered before or after an application
 * is bound. While it is null, the queries answer with defaults and a quit does nothing.
 * flow_window_resolution gives C++ callers the same answer as the resolution node.
 */
#include "flow_nodes/application_nodes.h"

#include "flow_nodes/flow_slot_bounds.h"
#include "foundation/platform_names.h"

namespace ironfern {
namespace application_nodes_detail {

// Borrowed, not owned: whoever bound it has to bind null before it is destroyed, or the next node
// call goes through a dangling pointer.
FlowApplication *g_application = nullptr;

constexpr u32 DEFAULT_WIDTH = 1280, DEFAULT_HEIGHT = 720;

// Each slot is written only when connected.
void window_resolution(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    u32 width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT;
    if (g_application)
        g_application->window_resolution(width, height);
    if (count >= 1)
        write_flow_slot<f32>(slots[0], f32(width));
    if (count >= 2)
        write_flow_slot<f32>(slots[1], f32(height));
}

void build_configuration(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count >= 1)
        write_flow_text(instance, slots[0], "release");
}

// The platform the game data is built for, the first of the platform table.
void platform_name(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count >= 1)
        write_flow_text(instance, slots[0], ironfern::platform_name(0));
}

void application_time(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    // The f64 sum is narrowed to f32, whose steps grow with the value: from 131072 seconds (about
    // 36 hours) on, neighbouring values lie 1/64 second apart.
    if (count >= 1)
        write_flow_slot<f32>(slots[0], g_application ? f32(g_application->running_time()) : 0.0f);
}

void quit_application(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    // Slot 0 is an input here, unlike in the nodes above; without it the exit code is 0.
    const i32 code = count >= 1 ? flow_float_to_int(read_flow_slot<f32>(slots[0])) : 0;
    if (g_application)
        g_application->request_quit(code);
}

} // namespace application_nodes_detail

void flow_window_resolution(u32 &out_width, u32 &out_height)
{
    out_width = application_nodes_detail::DEFAULT_WIDTH;
    out_height = application_nodes_detail::DEFAULT_HEIGHT;
    if (application_nodes_detail::g_application)
        application_nodes_detail::g_application->window_resolution(out_width, out_height);
}

void bind_flow_application(FlowApplication *application)
{
    application_nodes_detail::g_application = application;
}

void register_application_nodes()
{
    namespace d = application_nodes_detail;
    namespace t = application_node_types;
    set_flow_node_trigger(t::WINDOW_RESOLUTION, d::window_resolution);
    set_flow_node_trigger(t::BUILD_CONFIGURATION, d::build_configuration);
    set_flow_node_trigger(t::PLATFORM_NAME, d::platform_name);
    set_flow_node_trigger(t::PLATFORM_NAME_ALIAS, d::platform_name);
    set_flow_node_trigger(t::APPLICATION_TIME, d::application_time);
    set_flow_node_trigger(t::QUIT_APPLICATION, d::quit_application);
}

void unregister_application_nodes() {}

} // namespace ironfern
