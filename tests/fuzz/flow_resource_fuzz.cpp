// The compiled "flow" resource, used in place once its load has checked it. The input is the resource's bytes,
// loaded through the type's load callback as the loader thread does; what it accepts is run: every external event
// and variable, every named output, and an event and a pull of every node, through node types 0 to 3 that fire
// output events and read and write their slots, and through the node library's engine events, gates, level-wide
// events and sub-flow outputs, the input and application nodes, its value nodes (conversions, scalar, vector and
// quaternion math, math expressions), its variable, control and sub-flow nodes (in a context of their own, without a
// world), the entity, unit and physics nodes (entity-flow blocks read without entities to reach, object slots without
// a physics world to hold their objects), the animation, story and sound nodes (no unit, level or sound to reach), the
// camera, light, material and particle nodes (no world whose units could hold the objects their slots name) and
// its script nodes in a Lua state of their own; and the world's input listeners file its listening nodes and run a
// frame of scripted input and the level broadcasts over them. Tables, lists, records, static blocks, texts and slots
// must stay inside the data and the instance data, which the address sanitizer sees.
// The script nodes run Lua text from the input (chunks): the state keeps only the functions the seeds name, runs
// interpreted, and stops every call after a budget of instructions, so that fuzzed text reaches no file or program
// and cannot loop for ever. That state lives for the process and is reset before each input that uses it.
#include "checked_allocator.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/animation_nodes.h"
#include "flow_nodes/application_nodes.h"
#include "flow_nodes/conversion_nodes.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/entity_nodes.h"
#include "flow_nodes/flow_control_nodes.h"
#include "flow_nodes/flow_variable_nodes.h"
#include "flow_nodes/input_nodes.h"
#include "flow_nodes/math_nodes.h"
#include "flow_nodes/physics_nodes.h"
#include "flow_nodes/render_nodes.h"
#include "flow_nodes/script_nodes.h"
#include "flow_nodes/subflow_node.h"
#include "flow_nodes/unit_nodes.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "support/scripted_input.h"
#include "world/flow_input_listeners.h"

#include <cstring>
#include <lua.hpp>
#include <unordered_map>
#include <vector>

namespace ironfern::flow_resource_fuzz {

// Each run dispatches at most this many callbacks: a graph that fans out in a cycle is legal and would run long.
constexpr u32 BUDGET = 20000;
u32 g_calls = 0;
// Loop nodes run at most this many times a run: each may iterate 16384 times, cheaply once the budget is spent, but
// a graph of loops nested in loops would multiply that.
constexpr u32 LOOP_BUDGET = 2;
u32 g_loops = 0;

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

// The library's triggers and events, each call counted against the same budget: its loops fire up to 16384 times a
// trigger, which a mutated graph nests and fans out.
struct Library {
    std::unordered_map<u32, FlowTriggerFunction> triggers, events;
};
Library &library()
{
    static Library wrapped;
    return wrapped;
}
void counted_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const bool loop = context->type == flow_control_node_types::FOR_LOOP ||
                      context->type == flow_control_node_types::WHILE_LOOP;
    if (loop && ++g_loops > LOOP_BUDGET)
        return;
    if (++g_calls <= BUDGET)
        library().triggers.at(context->type)(instance, context, slots, count);
}
void counted_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (++g_calls <= BUDGET)
        library().events.at(context->type)(instance, context, slots, count);
}
// Registers the library and puts the counting callbacks in front of every trigger and event it installed. The
// library's callbacks are read once: the table is made anew for each input, the maps are kept (no allocation per
// input, which the leak check would look into).
void register_counted_library()
{
    register_engine_event_nodes();
    register_flow_variable_nodes();
    register_flow_control_nodes();
    register_subflow_node();
    Library &wrapped = library();
    if (wrapped.triggers.empty()) {
        const FlowNodeDescriptorTable &table = *flow_node_descriptor_table();
        for (u32 i = 0; i < table.slot_count(); ++i) {
            if (!table.slot_in_use(i) || table.entry(i).key < 4)
                continue;
            const FlowNodeDescriptor &descriptor = table.value(i);
            if (descriptor.trigger)
                wrapped.triggers[table.entry(i).key] = descriptor.trigger;
            if (descriptor.event)
                wrapped.events[table.entry(i).key] = descriptor.event;
        }
    }
    for (const auto &entry : wrapped.triggers)
        set_flow_node_trigger(entry.first, counted_trigger);
    for (const auto &entry : wrapped.events)
        set_flow_node_event(entry.first, counted_event);
}

void node_nested(FlowInstance *, FlowInstance *, void **) {}

const FlowResource *itself(void *user, u64) { return static_cast<const FlowResource *>(user); }

// Makes the state's globals what the seeds' script nodes call and nothing else, strings without methods; kept in
// the registry, so that every input starts from the same globals whatever an earlier one's Lua did.
const char SANDBOX[] = R"(
local pairs, globals, string_methods = pairs, _G, getmetatable("")
return function()
    for name in pairs(globals) do globals[name] = nil end
    globals.f = function(inputs, area) return { n = 1.5, k = "key", more = true, Out = false } end
    globals.T = { f = globals.f }
    string_methods.__index = {}
end
)";

bool has_script_nodes(const FlowResource &resource)
{
    namespace types = script_node_types;
    for (u32 i = 0; i < resource.node_count(); ++i) {
        const u32 type = flow_read_u32(resource.node(i));
        if (type == types::LUA_FUNCTION || type == types::LUA_CALL_FUNCTION || type == types::LUA_CHUNK ||
            type == types::WORLD_CALLBACK)
            return true;
    }
    return false;
}

// The script nodes' triggers behind a budget of their own: each call runs Lua, and a graph that cycles through them
// would call them 65,536 times per event.
constexpr u32 SCRIPT_BUDGET = 500;
u32 g_script_calls = 0;
constexpr u32 SCRIPT_TYPES[] = {script_node_types::LUA_FUNCTION, script_node_types::LUA_CALL_FUNCTION,
                                script_node_types::LUA_CHUNK, script_node_types::WORLD_CALLBACK};
FlowTriggerFunction g_script_triggers[4] = {};

void budgeted_script_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (++g_script_calls > SCRIPT_BUDGET)
        return;
    for (u32 i = 0; i < 4; ++i)
        if (SCRIPT_TYPES[i] == context->type)
            g_script_triggers[i](instance, context, slots, count);
}

void register_budgeted_script_nodes()
{
    register_script_nodes();
    for (u32 i = 0; i < 4; ++i) {
        g_script_triggers[i] = find_flow_node_descriptor(SCRIPT_TYPES[i])->trigger;
        set_flow_node_trigger(SCRIPT_TYPES[i], budgeted_script_trigger);
    }
}

void out_of_budget(lua_State *state, lua_Debug *) { luaL_error(state, "instruction budget spent"); }

// One state for the process (making one costs milliseconds), interpreted only, reset for each input: its globals,
// and the instruction budget, which a new hook starts afresh.
LuaEnvironment *sandboxed_environment()
{
    static LuaEnvironment *environment = nullptr;
    static int reset = LUA_NOREF;
    if (!environment) {
        environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
        lua_State *state = environment->state();
        luaJIT_setmode(state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        if (luaL_dostring(state, SANDBOX) != 0 || !lua_isfunction(state, -1))
            fuzz::fuzz_fail("flow_resource", "the sandbox does not load");
        reset = luaL_ref(state, LUA_REGISTRYINDEX);
    }
    lua_State *state = environment->state();
    lua_sethook(state, nullptr, 0, 0);
    lua_settop(state, 0);
    lua_rawgeti(state, LUA_REGISTRYINDEX, reset);
    if (lua_pcall(state, 0, 0, 0) != 0)
        fuzz::fuzz_fail("flow_resource", "the sandbox does not reset");
    lua_sethook(state, out_of_budget, LUA_MASKCOUNT, 100000);
    return environment;
}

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
    register_input_nodes();
    register_application_nodes();
    register_conversion_nodes();
    register_no_op_nodes();
    register_math_nodes();
    register_entity_nodes();
    register_unit_nodes();
    register_animation_nodes();
    register_physics_nodes();
    register_render_nodes();
    // After the nodes above, so that their triggers and events count against the budget too; the script nodes
    // have a budget of their own.
    f::register_counted_library();
    f::register_budgeted_script_nodes();
    // A unit manager with no unit: the unit nodes resolve every handle the data holds to none.
    const bool own_units = unit_manager() == nullptr;
    if (own_units)
        create_unit_manager();
    // Only inputs with script nodes get the Lua state (without one, those nodes do nothing).
    LuaEnvironment *environment = f::has_script_nodes(resource) ? f::sandboxed_environment() : nullptr;
    // A sub-flow naming any resource finds this one, which includes itself: every node stays inert.
    const u32 extra = FlowResource::resolve_subflows(resource, f::itself, const_cast<FlowResource *>(&resource));
    FUZZ_CHECK(NAME, extra == 0);
    std::vector<u64> instance_data((resource.instance_template_size() + 7) / 8 + 1, 0);
    u8 *bytes = reinterpret_cast<u8 *>(instance_data.data());
    std::memcpy(bytes, resource.instance_template(), resource.instance_template_size());
    // As every owner does: the header's pointers never come from the resource.
    clear_flow_data_header(bytes);
    FlowCallbackContext context(allocator);
    context.lua_state = environment ? environment->state() : nullptr;
    FlowInstance instance{&resource, bytes, &context};
    f::g_calls = 0;
    f::g_script_calls = 0;
    f::g_loops = 0;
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
    FUZZ_CHECK(NAME, current_flow_callback_context() == nullptr);
    FUZZ_CHECK(NAME, !environment || lua_gettop(environment->state()) == 0);
    context.destroy();
    if (own_units)
        destroy_unit_manager();
    destroy_flow_node_descriptor_table();
    allocator.deallocate(loaded);
}
