// The compiled "flow" resource, used in place once its load has checked it. The input is the resource's bytes,
// loaded through the type's load callback as the loader thread does; what it accepts is run: every external event
// and variable, every named output, and an event and a pull of every node, through node types 0 to 3 that fire
// output events and read and write their slots, and through the node library's engine events, gates, level-wide
// events and sub-flow outputs, the input and application nodes; and the world's input listeners file its listening
// nodes and run a frame of scripted input and the level broadcasts over them. Tables, lists, records and slots must
// stay inside the data and the instance data, which the address sanitizer sees.
#include "checked_allocator.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/application_nodes.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/input_nodes.h"
#include "flow_nodes/unit_nodes.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/scripted_input.h"
#include "world/flow_input_listeners.h"

#include <cstring>
#include <vector>

namespace ironfern::flow_resource_fuzz {

// Each run dispatches at most this many callbacks: a graph that fans out in a cycle is legal and would run long.
constexpr u32 BUDGET = 20000;
u32 g_calls = 0;

void touch_slots(void **slots, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if (!slots[i])
            continue;
        u32 value;
        std::memcpy(&value, slots[i], 4);
        value += 1;
        std::memcpy(slots[i], &value, 4);
    }
}

void node_run(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (++g_calls > BUDGET)
        return;
    touch_slots(slots, count);
    instance->fire_output_event(context, context->input_event & 3u);
}

void node_variable(FlowInstance *, void **slots, u32, const void *) { touch_slots(slots, 1); }

void node_nested(FlowInstance *, FlowInstance *, void **) {}

const FlowResource *itself(void *user, u64) { return static_cast<const FlowResource *>(user); }

} // namespace ironfern::flow_resource_fuzz

IRONFERN_FUZZ_TARGET(flow_resource)
{
    using namespace ironfern;
    namespace f = flow_resource_fuzz;
    constexpr const char *NAME = "flow_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = load_flow_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    {
        std::vector<u8> copy(data, data + size);
        FUZZ_CHECK(NAME, (loaded != nullptr) == validate_flow_resource(copy.data(), size, "fuzz"));
    }
    if (!loaded)
        return;
    const FlowResource &resource = *static_cast<const FlowResource *>(loaded);
    create_flow_node_descriptor_table();
    for (u32 type = 0; type < 4; ++type) {
        set_flow_node_trigger(type, f::node_run);
        set_flow_node_event(type, f::node_run);
        set_flow_node_set_variable(type, f::node_variable);
        set_flow_node_set_nested(type, f::node_nested);
    }
    register_engine_event_nodes();
    register_input_nodes();
    register_application_nodes();
    register_unit_nodes();
    // A sub-flow naming any resource finds this one, which includes itself: every node stays inert.
    const u32 extra = FlowResource::resolve_subflows(resource, f::itself, const_cast<FlowResource *>(&resource));
    FUZZ_CHECK(NAME, extra == 0);
    std::vector<u64> instance_data((resource.instance_template_size() + 7) / 8 + 1, 0);
    u8 *bytes = reinterpret_cast<u8 *>(instance_data.data());
    std::memcpy(bytes, resource.instance_template(), resource.instance_template_size());
    // As every owner does: the header's pointers never come from the resource.
    clear_flow_data_header(bytes);
    FlowInstance instance{&resource, bytes};
    f::g_calls = 0;
    const u32 externals = resource.word(FlowResource::EXTERNAL_COUNT);
    const u8 *external_table = resource.bytes() + resource.word(FlowResource::EXTERNALS);
    const f32 value = 1.0f;
    for (u32 i = 0; i < externals; ++i) {
        instance.trigger_event(flow_read_u32(external_table + 8 * i));
        instance.set_variable(flow_read_u32(external_table + 8 * i), 5, &value);
    }
    const u32 outputs = resource.word(FlowResource::OUTPUT_COUNT);
    const u8 *output_table = resource.bytes() + resource.word(FlowResource::OUTPUTS);
    for (u32 i = 0; i < outputs; ++i) {
        u32 type = 0;
        instance.get_output(flow_read_u32(output_table + 16 * i), &type);
    }
    instance.refresh_outputs();
    for (u32 node = 0; node <= resource.node_count() && node < 256; ++node) {
        instance.node_event(node | 2u << 16);
        instance.evaluate_node(node | 0xffffu << 16);
        instance.set_node_variable(node, 5, &value);
    }
    for (u32 i = 0; i < resource.subflow_count(); ++i)
        FUZZ_CHECK(NAME, instance.subflow_instance(i).resource == nullptr);
    {
        // A frame of input: a key and a pad button down, a stick off centre, contacts of every kind.
        test::ScriptedInput input;
        input.keyboard->set_button(0, 1.0f);
        input.pads[0]->set_button(1, 1.0f);
        input.pads[0]->set_axis(0, {0.5f, -0.5f, 0.0f});
        input.virtual_panel->contact(3) = {true, 1, 0, {1, 2}, {0, 0}, 1, 1};
        input.virtual_panel->contact(9) = {true, 0, 1, {3, 4}, {1, 0}, 1, 8};
        FlowInputListeners listeners(allocator, &input.manager);
        f::g_calls = 0;
        listeners.register_nodes(instance);
        listeners.update();
        listeners.broadcast_level_loaded();
        listeners.broadcast_level_update();
        listeners.broadcast_level_shutdown();
        input.end_frame();
        listeners.update();
        listeners.remove_owner(instance);
        FUZZ_CHECK(NAME, listeners.count(FlowInputListeners::BUTTONS) == 0);
    }
    destroy_flow_node_descriptor_table();
    allocator.deallocate(loaded);
}
