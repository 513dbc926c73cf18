/*
 * Handles the script nodes of a flow at two moments of its compilation. While nodes are declared,
 * script_node_type refuses misplaced keys and gives a LuaFunction a type of its own, with the
 * ports and events from its source. Once inputs and events are connected, finish_script_node
 * replaces the declared node with a compiled one and appends its cache bytes to the end of the
 * instance template. Both rely on slots holding the inputs first and the outputs after them.
 */
#include "flow_script_nodes.h"

#include "writers/script_node_writer.h"

#include <cstring>

namespace ironfern::data_tool {
namespace flow_script_nodes_detail {

// Zeroed bytes appended behind a LuaFunction's cache; the node receives their offset as desc.area.
constexpr u32 PRIVATE_AREA_SIZE = 16;

struct ValueTypeName {
    const char *name;
    u32 value_type;
};
// The names an output may be declared with. No entry uses 0, which script_node_type takes to mean
// that no name matched.
const ValueTypeName VALUE_TYPES[] = {{"unit", 1},    {"vector3", 4},     {"float", 5},    {"bool", 6},
                                     {"string", 7},  {"id64", 8},        {"quaternion", 9}, {"integer", 10},
                                     {"id32", 15},   {"entity", 16}};

// The keys each script type takes beyond the common ones.
bool takes(u32 id, const char *key)
{
    const std::string k = key;
    switch (id) {
    case test::LUA_FUNCTION_NODE:
        return k == "function" || k == "chunk" || k == "outputs" || k == "output_events";
    case test::LUA_CALL_FUNCTION_NODE: return k == "function";
    case test::LUA_CHUNK_NODE: return k == "chunk";
    case test::WORLD_CALLBACK_NODE: return k == "method";
    default: return false;
    }
}

// Pads with zeros to a multiple of 4 and returns the new size, which is the offset of whatever is
// appended next: 13 bytes become 16, and 16 stay 16.
u32 align4(std::vector<u8> &bytes)
{
    bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
    return u32(bytes.size());
}

// "T.f" -> kind 1, "f" -> kind 0.
test::LuaFunctionReference named_function(const std::string &text)
{
    // The first dot splits the text, so "a.b.c" gives "a" and "b.c".
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        return {0, text};
    return {1, text.substr(0, dot), text.substr(dot + 1)};
}

} // namespace flow_script_nodes_detail

namespace fsd = flow_script_nodes_detail;

// The closing nullptr ends the loop in script_node_type; a new key goes before it and into
// takes().
const char *const SCRIPT_NODE_KEYS[] = {"function", "chunk", "outputs", "output_events", "method", nullptr};

const test::FlowNodeType *script_node_type(SourceText &source, const ConfigValue &entry, const std::string &at,
                                           const test::FlowNodeType *type, std::deque<test::FlowNodeType> &own_types)
{
    // A misplaced key is reported without leaving the loop, so one run names all of them.
    for (const char *const *key = SCRIPT_NODE_KEYS; *key; ++key)
        // A math expression's "function" is its program, which the flow compiler reads.
        if (entry.find_member(*key) && !(type->script_node && fsd::takes(type->id, *key)) &&
            !(type->expression && std::string(*key) == "function"))
            source.fail(key_path(at, *key), "node type \"" + type->name + "\" takes no " + *key);
    if (type->id != test::LUA_FUNCTION_NODE)
        return type;
    // The copy leaves the shared type unchanged. Nodes keep pointers to these types, and a deque's
    // emplace_back does not move the elements already in it.
    test::FlowNodeType &own = own_types.emplace_back(*type);
    // Ports take the order of the source's members, and that order fixes their slot numbers. Value
    // type 0 lets connect_inputs accept an output of any type.
    if (const ConfigValue *inputs = source.object(entry, at, "inputs"))
        for (const auto &member : *inputs->object())
            own.inputs.push_back({member.key.c_str(), 0});
    if (const ConfigValue *outputs = source.object(entry, at, "outputs")) {
        for (const auto &member : *outputs->object()) {
            const std::string key = key_path(key_path(at, "outputs"), member.key.c_str());
            // Stays 0 both for an unknown name and for a value that is not a string, so one
            // message serves both.
            u32 value_type = 0;
            for (const fsd::ValueTypeName &known : fsd::VALUE_TYPES)
                if (member.value.is_string() && std::strcmp(member.value.c_str(), known.name) == 0)
                    value_type = known.value_type;
            if (value_type == 0)
                source.fail(key, "an output's type is one of unit, vector3, float, bool, string, id64, quaternion, "
                                 "integer, id32, entity");
            else
                own.outputs.push_back({member.key.c_str(), value_type});
        }
    }
    if (const ConfigValue *events = source.array(entry, at, "output_events")) {
        for (u32 i = 0; i < events->array_size(); ++i) {
            const ConfigValue &event = (*events->array())[i];
            if (!event.is_string())
                source.fail(key_path(at, "output_events") + "[" + std::to_string(i) + "]", "an event is a name");
            else
                own.output_events.push_back(event.c_str());
        }
    }
    const bool named = entry.find_member("function") != nullptr, chunk = entry.find_member("chunk") != nullptr;
    // Equal flags mean that both keys are given or neither is.
    if (named == chunk)
        source.fail(at, "a LuaFunction names its function or gives a chunk, one of the two");
    return &own;
}

void finish_script_node(SourceText &source, const ConfigValue &entry, const std::string &at,
                        const test::FlowNodeType &type, test::FlowNodeDesc &node, std::vector<u8> &instance_template,
                        const std::function<u32(u32)> &value_type)
{
    std::string function, chunk, method;
    // A LuaFunction may have a chunk instead, so "function" is demanded only of LuaCallFunction;
    // script_node_type has already checked that a LuaFunction has exactly one of the two.
    const bool named = source.text(entry, at, "function", type.id == test::LUA_CALL_FUNCTION_NODE, function);
    source.text(entry, at, "chunk", type.id == test::LUA_CHUNK_NODE, chunk);
    source.text(entry, at, "method", type.id == test::WORLD_CALLBACK_NODE, method);
    // An input's value type is that of the output feeding it; an unconnected one passes nothing.
    auto input = [&](u32 port, u32 &out_type, u32 &out_offset) {
        // A port beyond the node's slots counts as unconnected and gets value type 0.
        out_offset = port < node.slots.size() ? node.slots[port] : test::FLOW_WRITER_UNCONNECTED;
        out_type = out_offset == test::FLOW_WRITER_UNCONNECTED ? 0 : value_type(out_offset);
    };
    test::FlowNodeDesc compiled;
    if (type.id == test::LUA_FUNCTION_NODE) {
        test::LuaFunctionNodeDesc desc;
        // Kind 2 marks the text as a Lua chunk, beside kinds 0 and 1 from named_function.
        desc.functions = {named ? fsd::named_function(function) : test::LuaFunctionReference{2, chunk}};
        for (u32 p = 0; p < type.inputs.size(); ++p) {
            test::LuaFunctionPort port;
            port.name = type.inputs[p].name;
            input(p, port.type, port.data_offset);
            desc.inputs.push_back(port);
        }
        // Outputs follow the inputs in slots: with two inputs, output 1 is slot 3.
        for (u32 q = 0; q < type.outputs.size(); ++q)
            desc.outputs.push_back({type.outputs[q].value_type, node.slots[type.inputs.size() + q],
                                    type.outputs[q].name});
        // Names and targets match by index; declare sized node.output_events from this same list
        // of names.
        desc.events = type.output_events;
        desc.event_targets = node.output_events;
        // The order matters here: align first, append the cache, then take the size as the area's
        // offset before growing the template by the area. A template of 42 bytes puts the cache at
        // 44.
        desc.cache = fsd::align4(instance_template);
        const std::vector<u8> cache = test::lua_function_cache(1);
        instance_template.insert(instance_template.end(), cache.begin(), cache.end());
        desc.area = u32(instance_template.size());
        instance_template.resize(instance_template.size() + fsd::PRIVATE_AREA_SIZE, 0);
        compiled = test::lua_function_node(desc);
    } else if (type.id == test::WORLD_CALLBACK_NODE) {
        compiled = test::world_callback_node(node.slots.empty() ? test::FLOW_WRITER_UNCONNECTED : node.slots[0],
                                             method, node.output_events.empty() ? std::vector<u32>{}
                                                                                 : node.output_events[0]);
    } else {
        test::LuaCallArguments arguments;
        // Stops at the shorter of the two lists; arguments without a port keep their defaults.
        for (u32 p = 0; p < arguments.size() && p < type.inputs.size(); ++p)
            input(p, arguments[p].type, arguments[p].data_offset);
        const std::vector<u32> done = node.output_events.empty() ? std::vector<u32>{} : node.output_events[0];
        if (type.id == test::LUA_CALL_FUNCTION_NODE) {
            const test::LuaFunctionReference reference = fsd::named_function(function);
            // For a global, named_function leaves the name in first, so it is passed as the
            // function with an empty table name.
            compiled = reference.kind == 1 ? test::lua_call_function_node(reference.first, reference.second,
                                                                          arguments, done)
                                           : test::lua_call_function_node("", reference.first, arguments, done);
        } else {
            const u32 cache = fsd::align4(instance_template);
            // Grows the template before data() is taken below, since growing may move the bytes.
            instance_template.resize(cache + 4, 0);
            const i32 unresolved = -2;
            std::memcpy(instance_template.data() + cache, &unresolved, 4);
            compiled = test::lua_chunk_node(chunk, cache, arguments, done);
        }
    }
    // The pull references that connect_inputs gathered are not among what the writers above were
    // given, so they are carried over before the declared node is overwritten.
    compiled.inputs = node.inputs;
    node = compiled;
}

} // namespace ironfern::data_tool
