#include "flow_nodes/script_nodes.h"

#include "flow/flow_globals.h"
#include "flow/flow_node_routines.h"
#include "flow/flow_value.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "script/lua_resource_loader.h"
#include "script/luajit_layout.h"
#include "script/script_call.h"
#include "world/world.h"

#include <cstring>
#include <lua.hpp>
#include <optional>

namespace ironfern {
namespace script_nodes_detail {

namespace types = script_node_types;

const char *type_name(u32 type)
{
    switch (type) {
    case types::LUA_FUNCTION: return "LuaFunction";
    case types::LUA_CALL_FUNCTION: return "LuaCallFunction";
    case types::LUA_CHUNK: return "LuaChunk";
    default: return "WorldCallback";
    }
}

[[gnu::cold]] void refuse(const FlowNodeContext *context, const char *reason)
{
    log_error("Flow", format_message("Flow node %u (`%s`) refused: %s", u32(context->node), type_name(context->type),
                                     reason));
}

// The environment of the flow's Lua state; null when the context has none that is alive.
LuaEnvironment *environment_of(const FlowInstance &instance)
{
    if (!instance.context || !LuaEnvironment::is_live_state(instance.context->lua_state))
        return nullptr;
    return LuaEnvironment::from_state(instance.context->lua_state);
}

// The checked bytes of the instance's resource, through which every resource offset of a static block is read.
struct ResourceBytes {
    const u8 *bytes;
    u32 size;

    explicit ResourceBytes(const FlowInstance &instance)
        : bytes(instance.resource->bytes()), size(instance.resource->checked_size())
    {
    }
    bool fits(u64 offset, u64 length) const { return offset <= size && length <= size - offset; }
    // The NUL-terminated text at offset and its length, or null when it does not end inside the resource.
    const char *text(u64 offset, u64 *out_length = nullptr) const
    {
        if (offset >= size)
            return nullptr;
        const u8 *const start = bytes + offset;
        const u64 left = size - offset;
        // Names are short: a plain scan finds their end before a call to memchr would.
        const u64 near = left < SHORT_TEXT ? left : SHORT_TEXT;
        u64 length = 0;
        while (length < near && start[length] != 0)
            ++length;
        if (length == near) {
            const void *end = left > near ? std::memchr(start + near, 0, left - near) : nullptr;
            if (!end)
                return nullptr;
            length = u64(static_cast<const u8 *>(end) - start);
        }
        if (out_length)
            *out_length = length;
        return reinterpret_cast<const char *>(start);
    }
    static constexpr u64 SHORT_TEXT = 32;
};

// flow_value_size, inline: it is asked for every input and output at every trigger.
inline u32 value_size(u32 type)
{
    static constexpr u8 SIZES[] = {0, 4, 8, 8, 12, 4, 4, sizeof(FlowString), 16, 16, 4, 8, 8, 8, 8, 4, 4};
    return type < sizeof SIZES ? SIZES[type] : 0;
}

// Whether [offset, offset + length) of the instance data lies in the flow's own data past its header.
bool in_data(const FlowInstance &instance, u64 offset, u64 length)
{
    return offset >= FlowResource::PARENT_LINK_SIZE && offset + length <= instance.resource->instance_template_size();
}

// The same for a typed value, which flows keep at multiples of 4: the script layer reads texts in place.
bool value_in_data(const FlowInstance &instance, u64 offset, u64 length)
{
    return offset % 4 == 0 && in_data(instance, offset, length);
}

// The value at a typed data offset as a script value: unconnected, type 0 and types without storage give nil.
// False when the value does not lie inside the instance data.
bool typed_value(const FlowInstance &instance, u32 type, u32 offset, ScriptValueType &out_type, const void *&out)
{
    out_type = ScriptValueType::Nil;
    out = nullptr;
    const u32 size = value_size(type);
    if (type == FLOW_VALUE_NONE || offset == FLOW_UNCONNECTED || size == 0)
        return true;
    if (!value_in_data(instance, offset, size))
        return false;
    out_type = ScriptValueType(type);
    out = instance.instance_data + offset;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// LuaFunction

struct LuaFunctionBlock {
    u32 area, cache, function_count, functions, input_count, inputs, output_count, outputs, event_count, events;
};

struct FunctionReference {
    u8 kind;
    const char *first;
    const char *second; // kind 1 only
};

// Walks the packed references to entry `which`; false when any part of the way lies outside the resource or the
// kind is unknown.
bool function_reference(const ResourceBytes &resource, u32 offset, u32 which, FunctionReference &out)
{
    u64 at = offset;
    for (u32 i = 0;; ++i) {
        if (!resource.fits(at, 1))
            return false;
        out.kind = resource.bytes[at];
        if (out.kind > 2)
            return false;
        u64 length = 0;
        out.first = resource.text(at + 1, &length);
        if (!out.first)
            return false;
        at += 2 + length;
        out.second = nullptr;
        if (out.kind == 1) {
            out.second = resource.text(at, &length);
            if (!out.second)
                return false;
            at += 1 + length;
        }
        if (i == which)
            return true;
    }
}

// The cache record of one input event: {function reference, reserved, "lua" generation}.
struct CacheRecord {
    u8 *at;
    i32 reference() const
    {
        i32 value;
        std::memcpy(&value, at, 4);
        return value;
    }
    u32 generation() const { return flow_read_u32(at + 8); }
    void set(i32 reference, u32 generation) const
    {
        std::memcpy(at, &reference, 4);
        std::memcpy(at + 8, &generation, 4);
    }
};

[[gnu::cold]] void log_not_a_function(const FunctionReference &reference)
{
    if (reference.kind == 0)
        log_error("Flow", format_message("Flow Lua reference is not a function: `%s`", reference.first));
    else if (reference.kind == 1)
        log_error("Flow",
                  format_message("Flow Lua reference is not a function: `%s.%s`", reference.first, reference.second));
    else
        log_error("Flow", format_message("Flow Lua code did not return a function:\n\n%s", reference.first));
}

bool table_allowed(const FunctionReference &reference)
{
    const FlowSecurityOptions &options = flow_security_options();
    const u32 count = options.custom_script_table_count < FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY
                          ? options.custom_script_table_count
                          : FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY;
    if (count == 0)
        return true;
    const u64 table = IdString64(reference.kind == 1 ? reference.first : "").id;
    for (u32 i = 0; i < count; ++i)
        if (options.custom_script_tables[i] == table)
            return true;
    return false;
}

// Pushes the function a reference names and answers its key in the context's private table, or
// LUA_FUNCTION_FAILED (reported, unless the table list refuses it).
i32 resolve_function(LuaEnvironment &environment, FlowCallbackContext &context, const FunctionReference &reference)
{
    if (!table_allowed(reference))
        return LUA_FUNCTION_FAILED;
    lua_State *state = environment.state();
    const i32 top = lua_gettop(state);
    bool loaded = true;
    if (reference.kind == 2) {
        const LuaStack chunk = environment.run_string(reference.first, false);
        loaded = !chunk.error;
        if (loaded) {
            LuaStack result;
            pcall_with_traceback(environment, result, state, false, 0, 1);
            loaded = !result.error;
        }
    } else {
        resolve_script_function(environment, reference.kind == 1 ? reference.first : nullptr,
                                reference.kind == 1 ? reference.second : reference.first);
    }
    if (!loaded || lua_gettop(state) != top + 1 || !lua_isfunction(state, -1)) {
        lua_settop(state, top);
        log_not_a_function(reference);
        return LUA_FUNCTION_FAILED;
    }
    const i32 key = context.ref_lua_value();
    lua_settop(state, top);
    return key < 0 ? LUA_FUNCTION_FAILED : key;
}

// Whether every output lies inside the instance data, and the outputs and the output event ids inside the resource.
bool results_fit(const FlowInstance &instance, const ResourceBytes &resource, const LuaFunctionBlock &block)
{
    if (!resource.fits(block.outputs, 12ull * block.output_count) ||
        !resource.fits(block.events, 4ull * block.event_count))
        return false;
    for (u32 i = 0; i < block.output_count; ++i) {
        const u8 *entry = resource.bytes + block.outputs + 12ull * i;
        const u32 size = value_size(flow_read_u32(entry));
        if (size && !value_in_data(instance, flow_read_u32(entry + 4), size))
            return false;
    }
    return true;
}

// One bool per output event: false, or true for the two default ids. Small nodes keep them on the stack.
class EventResults {
public:
    // Only a node with more events than the stack keeps makes the allocator for them.
    EventResults(const ResourceBytes &resource, const LuaFunctionBlock &block) : m_count(block.event_count)
    {
        m_results = m_local;
        if (m_count > LOCAL) {
            m_more_allocator.emplace();
            m_more.emplace(*m_more_allocator);
            m_more->resize(m_count);
            m_results = m_more->data();
        }
        for (u32 k = 0; k < m_count; ++k) {
            const u32 id = flow_read_u32(resource.bytes + block.events + 4ull * k);
            m_results[k] = id == LUA_FUNCTION_DEFAULT_EVENT_A || id == LUA_FUNCTION_DEFAULT_EVENT_B;
        }
    }
    bool &operator[](u32 k) { return m_results[k]; }
    u32 count() const { return m_count; }

private:
    static constexpr u32 LOCAL = 32;
    bool m_local[LOCAL];
    std::optional<TempAllocator> m_more_allocator;
    std::optional<Array<bool>> m_more;
    bool *m_results;
    u32 m_count;
};

// The output or output event a result field's key names (its IdString32); false when it names neither. An output
// with a type of no size is no output.
struct ResultTarget {
    bool output;
    u32 index;
    u32 type;
};
inline bool result_target(const ResourceBytes &resource, const LuaFunctionBlock &block, u32 event_count, u32 id,
                          ResultTarget &out)
{
    for (u32 i = 0; i < block.output_count; ++i) {
        const u8 *entry = resource.bytes + block.outputs + 12ull * i;
        const u32 type = flow_read_u32(entry);
        if (flow_read_u32(entry + 8) == id && value_size(type) != 0) {
            out = {true, i, type};
            return true;
        }
    }
    for (u32 k = 0; k < event_count; ++k)
        if (flow_read_u32(resource.bytes + block.events + 4ull * k) == id) {
            out = {false, k, 0};
            return true;
        }
    return false;
}

// read_results over the table's own slots, when LuaJIT's layout is known and every key of the table on top of the
// stack is a string (a number key is named by its text, which only the API makes): the same fields in the same
// order as lua_next gives them, each value read from a copy pushed above the table. False, with nothing read, for
// any other table.
bool read_results_raw(const FlowInstance &instance, const ResourceBytes &resource, const LuaFunctionBlock &block,
                      EventResults &events, lua_State *state)
{
    namespace layout = luajit_layout;
    layout::RawValue table;
    if (!layout::layout_known() || !layout::stack_has_room(state, 1) || !layout::stack_value(state, -1, table) ||
        layout::raw_kind(table) != layout::RawKind::Table)
        return false;
    const u8 *object = layout::raw_object(table);
    const layout::RawValue *array = layout::table_array(object);
    for (u32 i = 0, n = layout::table_array_size(object); i < n; ++i)
        if (!layout::raw_is_nil(array[i]))
            return false;
    const layout::RawNode *nodes = layout::table_nodes(object);
    const u32 mask = layout::table_hash_mask(object);
    for (u32 i = 0; i <= mask; ++i)
        if (!layout::raw_is_nil(nodes[i].value) && layout::raw_kind(nodes[i].key) != layout::RawKind::String)
            return false;
    const LuaStack stack{state, 0, 0};
    for (u32 i = 0; i <= mask; ++i) {
        const layout::RawValue value = nodes[i].value;
        if (layout::raw_is_nil(value))
            continue;
        const layout::RawValue key = nodes[i].key;
        ResultTarget target;
        if (!result_target(resource, block, events.count(),
                           IdString32::from_data(layout::string_length(key), layout::string_data(key)).id, target))
            continue;
        if (!target.output) {
            // Lua truth: all but nil and false.
            events[target.index] = ~layout::raw_tag(value) > 1u;
            continue;
        }
        u8 *out = instance.instance_data + flow_read_u32(resource.bytes + block.outputs + 12ull * target.index + 4);
        if (ScriptValueType(target.type) == ScriptValueType::Number &&
            layout::raw_kind(value) == layout::RawKind::Number) {
            const f32 number = f32(layout::raw_number(value));
            std::memcpy(out, &number, 4);
            continue;
        }
        // The table anchors the value: a copy on the stack owes the collector nothing.
        layout::push_stack_value(state, value);
        stack.read_script_value(-1, ScriptValueType(target.type), out);
        lua_settop(state, -2);
    }
    return true;
}

// Each field of the result table on top of the stack whose key's IdString32 names an output sets it by the
// output's type, or else one naming an output event sets its result; other fields are ignored. The outputs were
// checked by results_fit.
void read_results(const FlowInstance &instance, const ResourceBytes &resource, const LuaFunctionBlock &block,
                  EventResults &events, lua_State *state)
{
    const i32 table = lua_gettop(state);
    const LuaStack stack{state, 0, 0};
    lua_pushnil(state);
    while (lua_next(state, table)) {
        // A number key is converted on a copy: converting the key itself would break the traversal.
        const i32 key_type = lua_type(state, -2);
        if (key_type == LUA_TNUMBER)
            lua_pushvalue(state, -2);
        else
            lua_pushnil(state);
        size_t length = 0;
        const char *text = key_type == LUA_TSTRING   ? lua_tolstring(state, -3, &length)
                           : key_type == LUA_TNUMBER ? lua_tolstring(state, -1, &length)
                                                     : nullptr;
        if (text) {
            const u32 id = IdString32::from_data(u32(length), text).id;
            bool found = false;
            for (u32 i = 0; i < block.output_count && !found; ++i) {
                const u8 *entry = resource.bytes + block.outputs + 12ull * i;
                const u32 type = flow_read_u32(entry);
                if (flow_read_u32(entry + 8) != id || value_size(type) == 0)
                    continue;
                stack.read_script_value(-2, ScriptValueType(type), instance.instance_data + flow_read_u32(entry + 4));
                found = true;
            }
            for (u32 k = 0; k < events.count() && !found; ++k) {
                if (flow_read_u32(resource.bytes + block.events + 4ull * k) != id)
                    continue;
                events[k] = lua_toboolean(state, -2) != 0;
                found = true;
            }
        }
        lua_pop(state, 2);
    }
}

// Pushes a new table holding every connected input under its name; false (nothing pushed) when a descriptor, a
// name or a value lies outside the resource or the instance data.
bool push_inputs(const FlowInstance &instance, const ResourceBytes &resource, const LuaFunctionBlock &block,
                 lua_State *state)
{
    const i32 top = lua_gettop(state);
    lua_createtable(state, 0, i32(block.input_count < 64 ? block.input_count : 64));
    const LuaStack stack = LuaStack::from_top(state);
    u64 at = block.inputs;
    for (u32 i = 0; i < block.input_count; ++i) {
        u64 length = 0;
        const char *name = resource.fits(at, 8) ? resource.text(at + 8, &length) : nullptr;
        ScriptValueType type;
        const void *value;
        if (!name || !typed_value(instance, flow_read_u32(resource.bytes + at), flow_read_u32(resource.bytes + at + 4),
                                  type, value)) {
            lua_settop(state, top);
            return false;
        }
        at = (at + 8 + length + 1 + 3) & ~u64(3);
        if (type == ScriptValueType::Nil)
            continue;
        // The new table has no metatable: a raw set does what setting the field would, with the name's length known.
        lua_pushlstring(state, name, length);
        stack.push_script_value(type, value);
        lua_rawset(state, -3);
    }
    return true;
}

void lua_function_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const u8 *static_block = static_cast<const u8 *>(slots[count]);
    if (flow_static_size(slots, count, context) < LUA_FUNCTION_STATIC_SIZE) {
        refuse(context, "its static block is too short");
        return;
    }
    LuaFunctionBlock block;
    std::memcpy(&block, static_block, sizeof block);
    const u32 event = context->input_event == FLOW_PULLED ? 0 : context->input_event;
    if (event >= block.function_count)
        return;
    LuaEnvironment *environment = environment_of(*instance);
    if (!environment)
        return;
    if (!in_data(*instance, block.cache, u64(LUA_FUNCTION_CACHE_RECORD_SIZE) * block.function_count)) {
        refuse(context, "its function cache lies outside the instance data");
        return;
    }
    const CacheRecord cache{instance->instance_data + block.cache + LUA_FUNCTION_CACHE_RECORD_SIZE * event};
    ResourceManager *resources = environment->resource_manager();
    const u32 generation = resources ? resources->type_generation(lua_resource_type()) : 0;
    i32 reference = cache.reference();
    if (cache.generation() != generation) {
        if (reference != LUA_FUNCTION_UNRESOLVED && reference != LUA_FUNCTION_FAILED)
            instance->context->unref_lua_value(reference);
        reference = LUA_FUNCTION_UNRESOLVED;
        cache.set(reference, generation);
    }
    if (reference == LUA_FUNCTION_FAILED)
        return;

    const ResourceBytes resource(*instance);
    FunctionReference function;
    if (!function_reference(resource, block.functions, event, function) || !in_data(*instance, block.area, 0) ||
        !results_fit(*instance, resource, block)) {
        refuse(context, "a function reference, an output or its private area lies outside its data");
        cache.set(LUA_FUNCTION_FAILED, generation);
        return;
    }
    // A chunk is Lua text from the flow's data, which the switch keeps from running; it is not remembered as a
    // failure, so that switching the nodes on again lets it resolve.
    if (function.kind == 2 && !flow_security_options().script_nodes_enabled)
        return;
    if (reference == LUA_FUNCTION_UNRESOLVED) {
        reference = resolve_function(*environment, *instance->context, function);
        cache.set(reference, generation);
        if (reference == LUA_FUNCTION_FAILED)
            return;
    }

    lua_State *state = environment->state();
    const i32 top = lua_gettop(state);
    // The message handler, the context's private table and the function above it: the protected call finds its
    // handler in place, and the stack is cut back to top once the results are read.
    push_script_error_handler(*environment, state);
    const FlowCallbackContext &owner = *instance->context;
    if (owner.lua_reference == FlowCallbackContext::NO_LUA_REFERENCE) {
        lua_pushnil(state);
        lua_pushnil(state);
    } else {
        lua_rawgeti(state, LUA_REGISTRYINDEX, owner.lua_reference);
        lua_rawgeti(state, -1, reference);
    }
    if (!push_inputs(*instance, resource, block, state)) {
        lua_settop(state, top);
        refuse(context, "an input lies outside its data");
        instance->context->unref_lua_value(reference);
        cache.set(LUA_FUNCTION_FAILED, generation);
        return;
    }
    lua_pushlightuserdata(state, instance->instance_data + block.area);
    LuaStack result;
    {
        const FlowCallbackContextScope current(instance);
        pcall_with_handler_at(*environment, result, state, top + 1, false, 2, 1);
    }
    EventResults events(resource, block);
    if (!result.error && lua_istable(state, -1) && !read_results_raw(*instance, resource, block, events, state))
        read_results(*instance, resource, block, events, state);
    lua_settop(state, top);
    const u8 *lists = static_block + LUA_FUNCTION_STATIC_SIZE;
    for (u32 k = 0; k < events.count(); ++k)
        if (events[k])
            instance->fire_output_list(lists, k);
}

// ---------------------------------------------------------------------------------------------------------------
// LuaCallFunction and LuaChunk

struct Arguments {
    u32 count = 0;
    ScriptValueType types[LUA_CALL_ARGUMENTS];
    const void *values[LUA_CALL_ARGUMENTS];
};

// The five descriptors at byte 8 of the block: as many arguments as up to the last of a type other than 0.
bool read_arguments(const FlowInstance &instance, const u8 *block, Arguments &out)
{
    for (u32 i = 0; i < LUA_CALL_ARGUMENTS; ++i)
        if (flow_read_u32(block + 8 + 8 * i) != FLOW_VALUE_NONE)
            out.count = i + 1;
    for (u32 i = 0; i < out.count; ++i)
        if (!typed_value(instance, flow_read_u32(block + 8 + 8 * i), flow_read_u32(block + 12 + 8 * i), out.types[i],
                         out.values[i]))
            return false;
    return true;
}

void lua_call_function_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (!flow_security_options().script_nodes_enabled)
        return;
    const u8 *block = static_cast<const u8 *>(slots[count]);
    if (flow_static_size(slots, count, context) < LUA_CALL_STATIC_SIZE) {
        refuse(context, "its static block is too short");
        return;
    }
    const ResourceBytes resource(*instance);
    const u32 table_at = flow_read_u32(block), function_at = flow_read_u32(block + 4);
    const char *table = table_at ? resource.text(table_at) : "";
    const char *function = resource.text(function_at);
    Arguments arguments;
    if (!table || !function || !read_arguments(*instance, block, arguments)) {
        refuse(context, "a name or an argument lies outside its data");
        return;
    }
    if (LuaEnvironment *environment = environment_of(*instance)) {
        const FlowCallbackContextScope current(instance);
        call_script_function_with_values(*environment, table, function, arguments.count, arguments.types,
                                         arguments.values);
    }
    fire_flow_output(instance, context, 0, 1);
}

void lua_chunk_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (!flow_security_options().script_nodes_enabled)
        return;
    const u8 *block = static_cast<const u8 *>(slots[count]);
    if (flow_static_size(slots, count, context) < LUA_CALL_STATIC_SIZE) {
        refuse(context, "its static block is too short");
        return;
    }
    const u32 cache_at = flow_read_u32(block + 4);
    Arguments arguments;
    if (!in_data(*instance, cache_at, 4) || !read_arguments(*instance, block, arguments)) {
        refuse(context, "its cache or an argument lies outside its data");
        return;
    }
    LuaEnvironment *environment = environment_of(*instance);
    if (!environment)
        return;
    u8 *cache = instance->instance_data + cache_at;
    i32 reference;
    std::memcpy(&reference, cache, 4);
    lua_State *state = environment->state();
    const i32 top = lua_gettop(state);
    if (reference == LUA_FUNCTION_UNRESOLVED) {
        const char *text = ResourceBytes(*instance).text(flow_read_u32(block));
        if (!text) {
            refuse(context, "its text lies outside the flow resource");
            return;
        }
        const LuaStack loaded = environment->run_string(text, false);
        reference = loaded.error ? LUA_FUNCTION_FAILED : instance->context->ref_lua_value();
        if (reference < 0)
            reference = LUA_FUNCTION_FAILED;
        lua_settop(state, top);
        std::memcpy(cache, &reference, 4);
    }
    if (reference == LUA_FUNCTION_FAILED)
        return;
    instance->context->push_lua_value(reference);
    const LuaStack stack = LuaStack::from_top(state);
    for (u32 i = 0; i < arguments.count; ++i)
        stack.push_script_value(arguments.types[i], arguments.values[i]);
    {
        const FlowCallbackContextScope current(instance);
        LuaStack result;
        pcall_with_traceback(*environment, result, state, false, i32(arguments.count), 0);
    }
    lua_settop(state, top);
    fire_flow_output(instance, context, 0, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// WorldCallback

void world_callback_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (!flow_security_options().script_nodes_enabled || count < 1 || !slots[0])
        return;
    const UnitHandle unit = read_flow_slot<u32>(slots[0]);
    if (!unit_manager() || !unit_manager()->lookup(unit))
        return;
    const u32 name_at = read_flow_static<u32>(slots[count], flow_static_size(slots, count, context), 0);
    if (name_at == 0)
        return;
    const char *name = ResourceBytes(*instance).text(name_at);
    if (!name) {
        refuse(context, "its method name lies outside the flow resource");
        return;
    }
    World *world = instance->context ? instance->context->world : nullptr;
    LuaEnvironment *environment = environment_of(*instance);
    if (world && environment) {
        const FlowCallbackContextScope current(instance);
        call_script_callback(*environment, world->flow_callback_object(), name,
                             ScriptCallbackContext{UNIT_CALLBACK_CONTEXT, nullptr, unit});
    }
    fire_flow_output(instance, context, 0, 1);
}

} // namespace script_nodes_detail

void register_script_nodes()
{
    namespace d = script_nodes_detail;
    namespace t = script_node_types;
    set_flow_node_trigger(t::LUA_FUNCTION, d::lua_function_trigger);
    set_flow_node_trigger(t::LUA_CALL_FUNCTION, d::lua_call_function_trigger);
    set_flow_node_trigger(t::LUA_CHUNK, d::lua_chunk_trigger);
    set_flow_node_trigger(t::WORLD_CALLBACK, d::world_callback_trigger);
}

void unregister_script_nodes() {}

} // namespace ironfern
