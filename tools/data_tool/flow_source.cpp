#include "flow_source.h"

#include "foundation/id_string.h"
#include "writers/flow_writer.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace ironfern::data_tool {
namespace flow_source_detail {

constexpr u32 MAX_NODES = 0x10000;
constexpr u32 MAX_TEMPLATE = 0x1000000;

struct Node {
    const test::FlowNodeType *type = nullptr;
    std::vector<u32> output_offsets; // data offset of each output port
};

struct Compiler {
    SourceText &source;
    const std::vector<test::FlowNodeType> &types;
    std::map<std::string, u32> names;
    std::vector<Node> nodes;
    test::FlowDesc flow;
    // {data offset, bytes} of each constant input value.
    std::vector<std::pair<u32, std::vector<u8>>> constants;

    // "node.port" -> the node's index and the port's text; false (reported at key) when not of that form or the
    // node is unknown.
    bool endpoint(const ConfigValue &object, const std::string &path, const char *key, u32 &out_node,
                  std::string &out_port)
    {
        std::string text;
        if (!source.text(object, path, key, true, text))
            return false;
        const size_t dot = text.rfind('.');
        const std::string at = key_path(path, key);
        if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
            source.fail(at, "\"" + text + "\" is not \"<node>.<port>\"");
            return false;
        }
        const auto found = names.find(text.substr(0, dot));
        if (found == names.end()) {
            source.fail(at, "no node named \"" + text.substr(0, dot) + "\"");
            return false;
        }
        out_node = found->second;
        out_port = text.substr(dot + 1);
        return nodes[out_node].type != nullptr;
    }

    static i32 index_of(const std::vector<std::string> &list, const std::string &name)
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == name)
                return i32(i);
        return -1;
    }
    static i32 port_of(const std::vector<test::FlowPortType> &list, const std::string &name)
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name)
                return i32(i);
        return -1;
    }

    bool port_error(const std::string &at, const char *kind, const std::string &port, u32 node)
    {
        source.fail(at, std::string("no ") + kind + " \"" + port + "\" on node type \"" + nodes[node].type->name +
                            "\"");
        return false;
    }

    void declare(const ConfigValue *list, const std::string &path)
    {
        static const char *const NODE_KEYS[] = {"name", "type", "inputs", "values", "flow", nullptr};
        u32 cursor = 40;
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            nodes.emplace_back();
            flow.nodes.emplace_back();
            if (!entry.is_object()) {
                source.fail(at, "a node is an object ({ name = \"...\", type = \"...\" })");
                continue;
            }
            source.only_keys(entry, at, "a node", NODE_KEYS);
            std::string name, type_name;
            if (source.text(entry, at, "name", true, name) && !names.emplace(name, i).second)
                source.fail(key_path(at, "name"), "a second node named \"" + name + "\"");
            if (!source.text(entry, at, "type", true, type_name))
                continue;
            const test::FlowNodeType *type = test::find_flow_node_type(types, type_name);
            if (!type) {
                source.fail(key_path(at, "type"), "unknown node type \"" + type_name + "\"");
                continue;
            }
            nodes[i].type = type;
            test::FlowNodeDesc &node = flow.nodes[i];
            node.type = type->id;
            // The engine reaches its event nodes by their type id.
            if (type->engine_event)
                flow.externals.push_back({type->id, test::flow_reference(i, 0)});
            if (type->listener >= 0 && type->listener < i32(flow.listeners.size()))
                flow.listeners[u32(type->listener)].push_back(i);
            node.slots.assign(type->inputs.size(), test::FLOW_WRITER_UNCONNECTED);
            for (const test::FlowPortType &output : type->outputs) {
                nodes[i].output_offsets.push_back(cursor);
                node.slots.push_back(cursor);
                cursor += (test::flow_value_type_size(output.value_type) + 3) & ~3u;
            }
            declare_values(entry, at, i, cursor);
            if (cursor > MAX_TEMPLATE)
                source.fail(at, "the flow's instance data grows past " + std::to_string(MAX_TEMPLATE) + " bytes");
            node.static_block.assign(type->static_size, 0);
            node.output_events.resize(type->output_events.size());
            std::string resource;
            const bool named = source.text(entry, at, "flow", type->subflow, resource);
            if (type->subflow && named) {
                node.static_block = test::flow_subflow_prefix(IdString64(resource.c_str()).id, {});
                if (type->static_size > node.static_block.size())
                    node.static_block.resize(type->static_size, 0);
                flow.subflows.push_back(i);
            } else if (!type->subflow && entry.find_member("flow")) {
                source.fail(key_path(at, "flow"), "node type \"" + type_name + "\" drives no sub-flow");
            }
        }
        flow.instance_template.assign(cursor, 0);
        for (const auto &[offset, bytes] : constants)
            if (offset + bytes.size() <= flow.instance_template.size())
                std::memcpy(flow.instance_template.data() + offset, bytes.data(), bytes.size());
    }

    // A spawn node's interface names its two ports, kept behind it in the static block, by their offsets in the
    // written flow: the node's static block is where a first writing of the flow puts it (its contents do not move
    // it). No input events: the node's input 0 spawns, 1 unspawns.
    void point_spawn_interfaces()
    {
        std::map<std::string, u32> offsets;
        for (u32 i = 0; i < nodes.size(); ++i) {
            const i32 at = nodes[i].type ? nodes[i].type->spawn_interface : -1;
            std::vector<u8> &block = flow.nodes[i].static_block;
            if (at < 0 || block.size() < u32(at) + 40)
                continue;
            if (offsets.empty())
                offsets = test::write_flow(flow).offsets;
            const u32 ports = offsets.at("node[" + std::to_string(i) + "].static") + u32(at) + 32;
            const u32 words[10] = {0, ports, 2, ports, 0, 0, 0, 0, 0xfffeu, 0xffffu};
            std::memcpy(block.data() + at, words, sizeof words);
        }
    }

    // Constant input values ({ port = value }): each gets its own place in the instance data holding the value; an
    // input that an output also feeds reads the output.
    void declare_values(const ConfigValue &entry, const std::string &at, u32 i, u32 &cursor)
    {
        const ConfigValue *values = source.object(entry, at, "values");
        if (!values)
            return;
        for (const auto &member : *values->object()) {
            const std::string key = key_path(key_path(at, "values"), member.key.c_str());
            const i32 port = port_of(nodes[i].type->inputs, member.key.c_str());
            if (port < 0) {
                port_error(key, "input port", member.key.c_str(), i);
                continue;
            }
            const u32 type = nodes[i].type->inputs[u32(port)].value_type;
            std::vector<u8> bytes;
            if (!constant_bytes(member.value, type, bytes)) {
                source.fail(key, "no constant of value type " + std::to_string(type) + " reads this value");
                continue;
            }
            flow.nodes[i].slots[u32(port)] = cursor;
            constants.emplace_back(cursor, bytes);
            cursor += (u32(bytes.size()) + 3) & ~3u;
        }
    }

    // A number for floats and integers, true or false for bools, a text for strings and ids (hashed), an array of
    // three or four numbers for vectors and rotations.
    static bool constant_bytes(const ConfigValue &value, u32 type, std::vector<u8> &out)
    {
        const auto put = [&out](const void *data, size_t n) {
            const u8 *b = static_cast<const u8 *>(data);
            out.insert(out.end(), b, b + n);
        };
        switch (type) {
        case 5: {
            if (!value.is_number())
                return false;
            const f32 f = f32(value.number());
            put(&f, 4);
            return true;
        }
        case 10: {
            if (!value.is_number())
                return false;
            const i32 n = i32(value.number());
            put(&n, 4);
            return true;
        }
        case 6: {
            if (!value.is_bool())
                return false;
            const u32 b = value.bool_value() ? 1 : 0;
            put(&b, 4);
            return true;
        }
        case 7: {
            if (!value.is_string() || value.string_length() > 127)
                return false;
            out.assign(132, 0);
            std::memcpy(out.data() + 4, value.c_str(), value.string_length());
            return true;
        }
        case 8: {
            if (!value.is_string())
                return false;
            const u32 flag = 1, padding = 0;
            const u64 id = IdString64(value.c_str()).id;
            put(&flag, 4);
            put(&padding, 4);
            put(&id, 8);
            return true;
        }
        case 15: {
            if (!value.is_string())
                return false;
            const u32 id = IdString32(value.c_str()).id;
            put(&id, 4);
            return true;
        }
        case 4:
        case 9: {
            const u32 n = type == 4 ? 3 : 4;
            if (value.array_size() != n)
                return false;
            for (u32 k = 0; k < n; ++k) {
                const ConfigValue &c = (*value.array())[k];
                if (!c.is_number())
                    return false;
                const f32 f = f32(c.number());
                put(&f, 4);
            }
            return true;
        }
        default: return false;
        }
    }

    void connect_inputs(const ConfigValue *list, const std::string &path)
    {
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            if (!entry.is_object() || !nodes[i].type)
                continue;
            const ConfigValue *inputs = source.object(entry, at, "inputs");
            if (!inputs)
                continue;
            for (const auto &member : *inputs->object()) {
                const std::string key = key_path(key_path(at, "inputs"), member.key.c_str());
                const i32 port = port_of(nodes[i].type->inputs, member.key.c_str());
                if (port < 0) {
                    port_error(key, "input port", member.key.c_str(), i);
                    continue;
                }
                u32 feeder = 0;
                std::string output;
                if (!endpoint(*inputs, key_path(at, "inputs"), member.key.c_str(), feeder, output))
                    continue;
                const i32 from = port_of(nodes[feeder].type->outputs, output);
                if (from < 0) {
                    port_error(key, "output port", output, feeder);
                    continue;
                }
                const u32 wanted = nodes[i].type->inputs[u32(port)].value_type;
                const u32 given = nodes[feeder].type->outputs[u32(from)].value_type;
                if (wanted != given) {
                    source.fail(key, "an input of value type " + std::to_string(wanted) +
                                         " cannot read an output of value type " + std::to_string(given));
                    continue;
                }
                test::FlowNodeDesc &node = flow.nodes[i];
                node.slots[u32(port)] = nodes[feeder].output_offsets[u32(from)];
                const u32 reference = test::flow_reference(feeder, test::FLOW_WRITER_PULLED);
                if (feeder != i && std::find(node.inputs.begin(), node.inputs.end(), reference) == node.inputs.end())
                    node.inputs.push_back(reference);
            }
        }
    }

    void events(const ConfigValue *list, const std::string &path)
    {
        static const char *const EVENT_KEYS[] = {"from", "to", nullptr};
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            if (!entry.is_object()) {
                source.fail(at, "an event is an object ({ from = \"node.event\", to = \"node.event\" })");
                continue;
            }
            source.only_keys(entry, at, "an event", EVENT_KEYS);
            u32 from_node = 0, to_node = 0;
            std::string from_port, to_port;
            const bool from_ok = endpoint(entry, at, "from", from_node, from_port);
            const bool to_ok = endpoint(entry, at, "to", to_node, to_port);
            if (!from_ok || !to_ok)
                continue;
            const i32 out = index_of(nodes[from_node].type->output_events, from_port);
            const i32 in = index_of(nodes[to_node].type->input_events, to_port);
            if (out < 0)
                port_error(key_path(at, "from"), "output event", from_port, from_node);
            if (in < 0)
                port_error(key_path(at, "to"), "input event", to_port, to_node);
            if (out >= 0 && in >= 0)
                flow.nodes[from_node].output_events[u32(out)].push_back(test::flow_reference(to_node, u32(in)));
        }
    }

    void externals(const ConfigValue *list, const std::string &path)
    {
        static const char *const EXTERNAL_KEYS[] = {"event", "to", nullptr};
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            if (!entry.is_object()) {
                source.fail(at, "an external is an object ({ event = \"...\", to = \"node.event\" })");
                continue;
            }
            source.only_keys(entry, at, "an external", EXTERNAL_KEYS);
            std::string event, port;
            u32 node = 0;
            const bool named = source.text(entry, at, "event", true, event);
            if (!endpoint(entry, at, "to", node, port) || !named)
                continue;
            const i32 in = index_of(nodes[node].type->input_events, port);
            if (in < 0)
                port_error(key_path(at, "to"), "input event", port, node);
            else
                flow.externals.push_back({IdString32(event.c_str()).id, test::flow_reference(node, u32(in))});
        }
    }

    void outputs(const ConfigValue *list, const std::string &path)
    {
        static const char *const OUTPUT_KEYS[] = {"name", "from", nullptr};
        std::map<u32, std::string> ids;
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            if (!entry.is_object()) {
                source.fail(at, "a named output is an object ({ name = \"...\", from = \"node.port\" })");
                continue;
            }
            source.only_keys(entry, at, "a named output", OUTPUT_KEYS);
            std::string name, port;
            u32 node = 0;
            const bool named = source.text(entry, at, "name", true, name);
            if (named && !ids.emplace(IdString32(name.c_str()).id, name).second)
                source.fail(key_path(at, "name"), "a second output named \"" + name + "\"");
            if (!endpoint(entry, at, "from", node, port) || !named)
                continue;
            const i32 from = port_of(nodes[node].type->outputs, port);
            if (from < 0) {
                port_error(key_path(at, "from"), "output port", port, node);
                continue;
            }
            flow.outputs.push_back({IdString32(name.c_str()).id, nodes[node].output_offsets[u32(from)],
                                    nodes[node].type->outputs[u32(from)].value_type,
                                    i32(test::flow_reference(node, 0))});
        }
    }
};

} // namespace flow_source_detail

bool compile_flow_object(SourceText &source, const ConfigValue &object, const std::string &path,
                         const std::vector<test::FlowNodeType> &types, std::vector<u8> &out)
{
    static const char *const FLOW_KEYS[] = {"nodes", "events", "externals", "outputs", nullptr};
    if (!object.is_object()) {
        source.fail(path.empty() ? std::string("nodes") : path, "a flow is an object of nodes and what joins them");
        return false;
    }
    const bool was_ok = source.ok();
    source.only_keys(object, path, "a flow", FLOW_KEYS);
    flow_source_detail::Compiler compiler{source, types, {}, {}, {}, {}};
    const ConfigValue *nodes = source.array(object, path, "nodes");
    if (nodes && nodes->array_size() > flow_source_detail::MAX_NODES) {
        source.fail(key_path(path, "nodes"), "a flow holds at most 65536 nodes");
        return false;
    }
    compiler.declare(nodes, key_path(path, "nodes"));
    compiler.connect_inputs(nodes, key_path(path, "nodes"));
    compiler.events(source.array(object, path, "events"), key_path(path, "events"));
    compiler.externals(source.array(object, path, "externals"), key_path(path, "externals"));
    compiler.outputs(source.array(object, path, "outputs"), key_path(path, "outputs"));
    if (!was_ok || !source.ok())
        return false;
    compiler.point_spawn_interfaces();
    out = test::write_flow(compiler.flow).bytes;
    return true;
}

bool compile_flow_source(const std::string &relative, std::vector<u8> &in_out_bytes,
                         const std::vector<test::FlowNodeType> &types)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    std::vector<u8> out;
    if (!compile_flow_object(source, source.root(), "", types, out))
        return false;
    in_out_bytes = std::move(out);
    return true;
}

std::vector<u8> flow_template_of(const std::vector<u8> &flow)
{
    if (flow.size() < 0x6c)
        return {};
    u32 offset = 0, size = 0;
    std::memcpy(&offset, flow.data() + 0x64, 4);
    std::memcpy(&size, flow.data() + 0x68, 4);
    if (u64(offset) + size > flow.size())
        return {};
    return std::vector<u8>(flow.begin() + offset, flow.begin() + offset + size);
}

} // namespace ironfern::data_tool
