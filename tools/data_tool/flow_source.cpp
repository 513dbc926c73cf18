/*
 * Compiles the source form of a flow into the bytes of a flow resource. The passes of Compiler
 * share one state and run in a fixed order: declaring nodes and stored outputs moves cursor to
 * give each value its offset in the instance data, then the template is laid out at that size, and
 * only then are inputs, events, externals and outputs resolved to offsets and node references.
 * Script nodes are finished after that, as they append to the template, and spawn interfaces last,
 * as they need final positions. Faults go to the source while the passes carry on, and bytes are
 * written only if there were none.
 */
#include "flow_source.h"

#include "flow_script_nodes.h"
#include "foundation/id_string.h"
#include "writers/flow_writer.h"
#include "writers/math_expression_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

namespace ironfern::data_tool {
namespace flow_source_detail {

// A node reference keeps the node's index in 16 bits, so the highest index is 0xffff.
constexpr u32 MAX_NODES = 0x10000;
constexpr u32 MAX_TEMPLATE = 0x1000000;

// What later passes need to know of a declared node; it has the same index as its descriptor in
// flow.nodes.
struct Node {
    // Stays null when the entry was refused; the later passes skip such a node or, through
    // endpoint, any link to it.
    const test::FlowNodeType *type = nullptr;
    std::vector<u32> output_offsets; // data offset of each output port
};

// A named output that holds its own value (no node computes it), which scripts set and inputs read.
struct Stored {
    u32 offset;
    u32 value_type;
};

// Bytes the template holds at an offset other than zero: literal input values and initial output values.
struct TemplateBytes {
    u32 offset;
    std::vector<u8> bytes;
};

// An action node (one that takes input events and fires output events: loops, timers, script calls, spawns) leaves
// its outputs as it wrote them when it last ran: readers find them in place and do not pull the node, which would run
// it. Value nodes, getters that take an input event but fire none, sub-flow nodes (whose pull copies the sub-flow's
// outputs) and math expressions (whose pull runs their function; their one input event starts them again) are pulled.
bool pulled_for_data(const test::FlowNodeType &type)
{
    // A node with both input and output events that is neither a sub-flow nor an expression gives
    // false; having no events on one side is enough for true.
    return type.input_events.empty() || type.output_events.empty() || type.subflow || type.expression;
}

// Copies the value as it lies in memory, so the caller's cast decides the stored width: f32 gives
// 4 bytes, u64 gives 8.
template <class T> std::vector<u8> bytes_of_value(const T &value)
{
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The state of one compilation. compile_flow_object fills the first six members by position in a
// braced list, so a member added or moved among them changes what that list initialises.
struct Compiler {
    SourceText &source;
    const std::vector<test::FlowNodeType> &types;
    // Node name to index. When a name is repeated the first node keeps it, and the repeat is
    // reported.
    std::map<std::string, u32> names;
    // Runs parallel to flow.nodes and to the source's list: index i is the same node in all three.
    std::vector<Node> nodes;
    test::FlowDesc flow;
    // The node types of LuaFunction nodes, whose ports their sources give.
    std::deque<test::FlowNodeType> own_types;
    // Filled by stored_outputs before connect_inputs looks up bare names in it.
    std::map<std::string, Stored> stored = {};
    // The next free byte of the instance data, after its 40-byte header.
    u32 cursor = 40;
    // Held back until lay_out_template, because the template's size is not known while cursor
    // still moves.
    std::vector<TemplateBytes> template_bytes = {};

    // The bytes of a literal for an input of the value type: a number for floats and integers, a boolean (or a
    // number) for bools, a text for strings and identifiers (hashed), 3 or 4 numbers for vectors and quaternions, 16
    // for a matrix (its rows in order).
    bool literal(const ConfigValue &value, u32 value_type, const std::string &at, std::vector<u8> &out)
    {
        // A break leads to the shared "not a value of" message after the switch; cases that report
        // a fault of their own return false directly.
        switch (value_type) {
        case 5:
            if (!value.is_number())
                break;
            out = bytes_of_value(f32(value.number()));
            return true;
        case 10:
            // Converting to i32 and back must give the same number, which refuses fractions: 2.5
            // becomes 2 and no longer matches.
            if (!value.is_number() || value.number() != f64(i32(value.number())))
                break;
            out = bytes_of_value(i32(value.number()));
            return true;
        case 6:
            if (!value.is_bool() && !value.is_number())
                break;
            // Stored as four bytes holding 0 or 1; a number such as 0.5 counts as true.
            out = bytes_of_value(u32(value.is_bool() ? value.bool_value() : value.number() != 0.0));
            return true;
        case 7: {
            if (!value.is_string())
                break;
            // 127 characters and a closing zero fill the 128 bytes that follow the first four.
            if (value.string_length() > 127) {
                source.fail(at, "a text value holds at most 127 characters");
                return false;
            }
            // Zeroing all 132 bytes first leaves the leading word zero and ends the text, as the
            // copy writes the characters alone.
            out.assign(132, 0);
            std::memcpy(out.data() + 4, value.c_str(), value.string_length());
            return true;
        }
        case 8: {
            if (!value.is_string())
                break;
            // The value is 16 bytes: the flag at 0, padding at 4 and the 64-bit hash at 8.
            const u32 flag = 1, padding = 0;
            const u64 id = IdString64(value.c_str()).id;
            out = bytes_of_value(flag);
            const std::vector<u8> rest = bytes_of_value(padding), id_bytes = bytes_of_value(id);
            out.insert(out.end(), rest.begin(), rest.end());
            out.insert(out.end(), id_bytes.begin(), id_bytes.end());
            return true;
        }
        case 15:
            if (!value.is_string())
                break;
            out = bytes_of_value(IdString32(value.c_str()).id);
            return true;
        case 4:
        case 9:
        case test::FLOW_MATRIX4X4_LITERAL: {
            // With 4 bytes for each number this makes 12, 16 or 64 bytes.
            const u32 n = value_type == 4 ? 3 : value_type == 9 ? 4 : 16;
            if (!value.is_array() || value.array_size() != n)
                break;
            out.clear();
            for (u32 k = 0; k < n; ++k) {
                const ConfigValue &element = (*value.array())[k];
                if (!element.is_number()) {
                    // Here out may hold some of the elements already; the caller drops it on
                    // false.
                    source.fail(at, "a vector value is an array of numbers");
                    return false;
                }
                const std::vector<u8> bytes = bytes_of_value(f32(element.number()));
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
            return true;
        }
        // Types without a literal form, such as unit (1), end here, and so does the type 0 of a
        // LuaFunction's inputs: those can only be connected.
        default:
            source.fail(at, "an input of value type " + std::to_string(value_type) + " takes no value");
            return false;
        }
        if (value_type == test::FLOW_MATRIX4X4_LITERAL)
            source.fail(at, "not a matrix: an array of 16 numbers, the rows in order");
        else
            source.fail(at, "not a value of value type " + std::to_string(value_type));
        return false;
    }

    // The node's literal input values, each given a place in the instance data at cursor.
    void values(const ConfigValue &entry, const std::string &at, u32 node_index, u32 &cursor)
    {
        // The cursor parameter hides the member of that name; declare passes the member itself, so
        // the places taken here count for the whole flow.
        const ConfigValue *values = source.object(entry, at, "values");
        if (!values)
            return;
        const test::FlowNodeType &type = *nodes[node_index].type;
        for (const auto &member : *values->object()) {
            const std::string key = key_path(key_path(at, "values"), member.key.c_str());
            const i32 port = port_of(type.inputs, member.key.c_str());
            if (port < 0) {
                port_error(key, "input port", member.key.c_str(), node_index);
                // A bad member is skipped and the others are still placed, so all faults of the
                // object are reported together.
                continue;
            }
            std::vector<u8> bytes;
            if (!literal(member.value, type.inputs[u32(port)].value_type, key, bytes))
                continue;
            // The slot now holds an offset, which is how connect_inputs notices an input that has
            // both a literal and a connection to a node.
            flow.nodes[node_index].slots[u32(port)] = cursor;
            template_bytes.push_back({cursor, bytes});
            // Keeps cursor a multiple of 4. The sizes literal makes (4, 12, 16, 64 and 132)
            // already are, so a 12-byte vector at 40 leaves cursor at 52.
            cursor += (u32(bytes.size()) + 3) & ~3u;
        }
    }

    // "node.port" -> the node's index and the port's text; false (reported at key) when not of that form or the
    // node is unknown.
    bool endpoint(const ConfigValue &object, const std::string &path, const char *key, u32 &out_node,
                  std::string &out_port)
    {
        std::string text;
        if (!source.text(object, path, key, true, text))
            return false;
        // The last dot separates the port, so a node's name may contain dots: "door.left.open" is
        // port "open" of node "door.left".
        const size_t dot = text.rfind('.');
        const std::string at = key_path(path, key);
        // Refuses text without a dot, with nothing before it (".open") or with nothing after it
        // ("door.").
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
        // A node whose type was refused is known by name but has no ports to look up. That fault
        // is already reported, so this returns false without a second message.
        return nodes[out_node].type != nullptr;
    }

    // The position found is the event number that goes into references; -1 means there is no such
    // name.
    static i32 index_of(const std::vector<std::string> &list, const std::string &name)
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == name)
                return i32(i);
        return -1;
    }
    // The position is also the port's slot number for inputs, and its index into output_offsets
    // for outputs.
    static i32 port_of(const std::vector<test::FlowPortType> &list, const std::string &name)
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name)
                return i32(i);
        return -1;
    }

    // Returns false in every case. The node must have a type, since the message names it.
    bool port_error(const std::string &at, const char *kind, const std::string &port, u32 node)
    {
        source.fail(at, std::string("no ") + kind + " \"" + port + "\" on node type \"" + nodes[node].type->name +
                            "\"");
        return false;
    }

    // The first pass: checks each entry, places the node's outputs and literals, and fills its
    // descriptor. Connections wait for later passes, so a node may read one that is listed after
    // it.
    void declare(const ConfigValue *list, const std::string &path)
    {
        static const char *const NODE_KEYS[] = {"name",      "type",       "inputs",  "values",        "flow",
                                                "function",  "chunk",      "outputs", "output_events", "method",
                                                "variables", "initialize", nullptr};
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            // Both lists grow before the entry is checked, so a refused entry still takes its
            // index and the nodes after it keep theirs.
            nodes.emplace_back();
            flow.nodes.emplace_back();
            if (!entry.is_object()) {
                source.fail(at, "a node is an object ({ name = \"...\", type = \"...\" })");
                continue;
            }
            source.only_keys(entry, at, "a node", NODE_KEYS);
            std::string name, type_name;
            // The name is registered before the type is looked up, so links to a node of unknown
            // type are not reported as naming no node.
            if (source.text(entry, at, "name", true, name) && !names.emplace(name, i).second)
                source.fail(key_path(at, "name"), "a second node named \"" + name + "\"");
            if (!source.text(entry, at, "type", true, type_name))
                continue;
            const test::FlowNodeType *type = test::find_flow_node_type(types, type_name);
            if (!type) {
                source.fail(key_path(at, "type"), "unknown node type \"" + type_name + "\"");
                continue;
            }
            // Must come before the type is stored and the slots are sized, since a LuaFunction's
            // ports exist only in the type returned here.
            type = script_node_type(source, entry, at, type, own_types);
            nodes[i].type = type;
            test::FlowNodeDesc &node = flow.nodes[i];
            node.type = type->id;
            // The engine reaches its event nodes by their type id.
            if (type->engine_event)
                flow.externals.push_back({type->id, test::flow_reference(i, 0)});
            // Nodes of such a type are also listed by index under their listener number; a
            // negative number lists them nowhere.
            if (type->listener >= 0 && type->listener < i32(flow.listeners.size()))
                flow.listeners[u32(type->listener)].push_back(i);
            // Slots are the inputs, unconnected for now, followed by the outputs. connect_inputs
            // and finish_script_node index them in that order.
            node.slots.assign(type->inputs.size(), test::FLOW_WRITER_UNCONNECTED);
            for (const test::FlowPortType &output : type->outputs) {
                nodes[i].output_offsets.push_back(cursor);
                node.slots.push_back(cursor);
                // The template starts out as zeros, so only other initial values need recording.
                if (output.initial != 0)
                    template_bytes.push_back({cursor, bytes_of_value(output.initial)});
                // Rounds the size up to a multiple of 4, so a 6-byte value would move cursor by 8.
                cursor += (test::flow_value_type_size(output.value_type) + 3) & ~3u;
            }
            values(entry, at, i, cursor);
            if (cursor > MAX_TEMPLATE)
                source.fail(at, "the flow's instance data grows past " + std::to_string(MAX_TEMPLATE) + " bytes");
            node.static_block.assign(type->static_size, 0);
            // Copies whole words while they fit: a block of 8 bytes takes two words even if the
            // type lists more.
            for (size_t w = 0; w < type->static_words.size() && 4 * w + 4 <= node.static_block.size(); ++w)
                std::memcpy(node.static_block.data() + 4 * w, &type->static_words[w], 4);
            // One target list for each output event; events() indexes into it without growing it.
            node.output_events.resize(type->output_events.size());
            std::string resource;
            const bool named = source.text(entry, at, "flow", type->subflow, resource);
            if (type->subflow && named) {
                // The prefix takes the place of the block filled above, and zeros extend it when
                // the type asks for more bytes.
                node.static_block = test::flow_subflow_prefix(IdString64(resource.c_str()).id, {});
                if (type->static_size > node.static_block.size())
                    node.static_block.resize(type->static_size, 0);
                flow.subflows.push_back(i);
            } else if (!type->subflow && entry.find_member("flow")) {
                // On other node types the key is reported, not ignored.
                source.fail(key_path(at, "flow"), "node type \"" + type_name + "\" drives no sub-flow");
            }
            if (type->expression)
                expression(entry, at, node);
            else
                for (const char *key : {"variables", "initialize", "function"})
                    // A script node's "function" names a Lua function (flow_script_nodes.h).
                    if (entry.find_member(key) && !(type->script_node && std::string(key) == "function"))
                        source.fail(key_path(at, key), "node type \"" + type_name + "\" has no programs");
        }
    }

    // The statements of a program: [ { to = "out1", code = "a b * 1 +" } ].
    bool statements(const ConfigValue &entry, const std::string &at, const char *key,
                    std::vector<test::MathExpressionStatementDesc> &out)
    {
        static const char *const STATEMENT_KEYS[] = {"to", "code", nullptr};
        // Without a list the loop does not run, so out stays empty and the result is true.
        const ConfigValue *list = source.array(entry, at, key);
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string item = key_path(at, key) + "[" + std::to_string(i) + "]";
            const ConfigValue &statement = (*list->array())[i];
            if (!statement.is_object()) {
                source.fail(item, "a statement is an object ({ to = \"out1\", code = \"a b +\" })");
                // Gives up at the first bad statement; the caller then compiles nothing for this
                // node.
                return false;
            }
            source.only_keys(statement, item, "a statement", STATEMENT_KEYS);
            test::MathExpressionStatementDesc desc;
            if (!source.text(statement, item, "to", true, desc.to) ||
                !source.text(statement, item, "code", true, desc.code))
                return false;
            out.push_back(desc);
        }
        return true;
    }

    // A math-expression node: its state block goes into the instance data, its programs into its static block.
    void expression(const ConfigValue &entry, const std::string &at, test::FlowNodeDesc &node)
    {
        test::MathExpressionDesc desc;
        if (const ConfigValue *count = entry.find_member("variables")) {
            // The range is tested before the conversion to u32, so only numbers from 0 to 5 are
            // converted; 2.5 becomes 2 and is refused as not whole.
            if (!count->is_number() || count->number() < 0 || count->number() > 5 ||
                count->number() != f64(u32(count->number()))) {
                source.fail(key_path(at, "variables"), "a math expression has 0 to 5 variables");
                return;
            }
            desc.variables = u32(count->number());
        }
        if (!statements(entry, at, "initialize", desc.initialize) || !statements(entry, at, "function", desc.function))
            return;
        std::string error;
        std::vector<u32> words;
        // Each program is compiled on its own first, so that an error is reported at the key it
        // belongs to. The block below is written from desc, not from words.
        if (!test::compile_math_expression_program(desc.initialize, desc.variables, words, error)) {
            source.fail(key_path(at, "initialize"), error);
            return;
        }
        if (!test::compile_math_expression_program(desc.function, desc.variables, words, error)) {
            source.fail(key_path(at, "function"), error);
            return;
        }
        // The state block starts at a multiple of 8: a cursor of 44 becomes 48. This must precede
        // the write, which is given the offset.
        cursor = (cursor + 7) & ~7u;
        test::write_math_expression_block(desc, cursor, node.static_block, error);
        // Reserves the state block, 88 bytes for two variables. No template bytes are recorded for
        // it, so it starts as zeros.
        cursor += 72 + 8 * desc.variables;
    }

    // Named outputs with a type and no node: each gets its place in the instance data now, so inputs can read it.
    void stored_outputs(const ConfigValue *list, const std::string &path)
    {
        // The types a flow can hold by itself; the list is shorter than that for LuaFunction
        // outputs, without unit, entity, id64 and id32.
        static const struct {
            const char *name;
            u32 value_type;
        } TYPES[] = {{"vector3", 4}, {"float", 5}, {"bool", 6}, {"string", 7}, {"quaternion", 9}, {"integer", 10}};
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*list->array())[i];
            std::string name, type;
            // A missing or malformed name is reported with the other outputs' faults.
            if (!entry.is_object() || !entry.find_member("type") || !source.text(entry, at, "type", true, type) ||
                !entry.find_member("name") || !entry.find_member("name")->is_string())
                continue;
            name = entry.find_member("name")->c_str();
            u32 value_type = 0;
            for (const auto &t : TYPES)
                if (type == t.name)
                    value_type = t.value_type;
            if (!value_type) {
                source.fail(key_path(at, "type"), "\"" + type +
                                                      "\" is not a stored output's type (float, bool, integer, "
                                                      "vector3, quaternion, string)");
                continue;
            }
            // The output still gets its place after this report, so inputs that read it by name do
            // not add faults of their own.
            if (entry.find_member("from"))
                source.fail(key_path(at, "from"), "a named output with a type holds its own value: no \"from\"");
            // A repeated name takes the newer place here; outputs() reports the repeat.
            stored[name] = {cursor, value_type};
            cursor += (test::flow_value_type_size(value_type) + 3) & ~3u;
        }
    }

    // The template: zeros but for literal input values and initial output values.
    void lay_out_template()
    {
        // Runs after the last change to cursor. Later additions, such as the script nodes' caches,
        // go behind this size and leave the offsets given so far valid.
        flow.instance_template.assign(cursor, 0);
        for (const TemplateBytes &written : template_bytes)
            if (written.offset + written.bytes.size() <= cursor)
                std::memcpy(flow.instance_template.data() + written.offset, written.bytes.data(),
                            written.bytes.size());
    }

    // A spawn node's interface names its two ports, kept behind it in the static block, by their offsets in the
    // written flow: the node's static block is where a first writing of the flow puts it (its contents do not move
    // it). No input events: the node's input 0 spawns, 1 unspawns.
    void point_spawn_interfaces()
    {
        // Filled at the first spawn node found, so a flow without one is written only once.
        std::map<std::string, u32> offsets;
        for (u32 i = 0; i < nodes.size(); ++i) {
            // A node without a type counts as having no interface.
            const i32 at = nodes[i].type ? nodes[i].type->spawn_interface : -1;
            std::vector<u8> &block = flow.nodes[i].static_block;
            // The interface takes ten words, 40 bytes, from offset at; a block too short for them
            // is left as it is.
            if (at < 0 || block.size() < u32(at) + 40)
                continue;
            if (offsets.empty())
                offsets = test::write_flow(flow).offsets;
            // The two ports are words 8 and 9, hence the 32. With the block at 512 and the
            // interface 16 bytes into it, they lie at 560.
            const u32 ports = offsets.at("node[" + std::to_string(i) + "].static") + u32(at) + 32;
            const u32 words[10] = {0, ports, 2, ports, 0, 0, 0, 0, 0xfffeu, 0xffffu};
            // Overwrites bytes in place without changing the block's size, so the offsets from the
            // first writing also hold for the final one.
            std::memcpy(block.data() + at, words, sizeof words);
        }
    }

    // Connects an input by giving its slot the offset of the value it reads, so reader and writer
    // share the same bytes and nothing is copied between nodes.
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
                // A bare name reads a stored named output.
                const auto kept = member.value.is_string() ? stored.find(member.value.c_str()) : stored.end();
                // The whole text is tried as a stored name first, so a stored output whose name
                // contains a dot wins over a node and port spelled alike.
                if (kept != stored.end()) {
                    if (kept->second.value_type != nodes[i].type->inputs[u32(port)].value_type)
                        source.fail(key, "an input of value type " +
                                             std::to_string(nodes[i].type->inputs[u32(port)].value_type) +
                                             " cannot read a stored output of value type " +
                                             std::to_string(kept->second.value_type));
                    else
                        flow.nodes[i].slots[u32(port)] = kept->second.offset;
                    continue;
                }
                u32 feeder = 0;
                std::string output;
                // The member's own key is handed over, so endpoint reads this member's text and
                // reports faults at it.
                if (!endpoint(*inputs, key_path(at, "inputs"), member.key.c_str(), feeder, output))
                    continue;
                const i32 from = port_of(nodes[feeder].type->outputs, output);
                if (from < 0) {
                    port_error(key, "output port", output, feeder);
                    continue;
                }
                const u32 wanted = nodes[i].type->inputs[u32(port)].value_type;
                const u32 given = nodes[feeder].type->outputs[u32(from)].value_type;
                // Types must match exactly, except that a script node's port of type 0 takes what
                // it is given.
                if (wanted != given && !(nodes[i].type->script_node && wanted == 0)) {
                    source.fail(key, "an input of value type " + std::to_string(wanted) +
                                         " cannot read an output of value type " + std::to_string(given));
                    continue;
                }
                test::FlowNodeDesc &node = flow.nodes[i];
                // The slot is already taken when values() placed a literal for this port.
                if (node.slots[u32(port)] != test::FLOW_WRITER_UNCONNECTED) {
                    source.fail(key, "the input port \"" + std::string(member.key.c_str()) + "\" has a value too");
                    continue;
                }
                node.slots[u32(port)] = nodes[feeder].output_offsets[u32(from)];
                const u32 reference = test::flow_reference(feeder, test::FLOW_WRITER_PULLED);
                // Only nodes that compute on demand are listed, and each once: two inputs reading
                // the same getter add one reference. A node reading its own output shares the
                // offset but does not pull itself.
                if (feeder != i && pulled_for_data(*nodes[feeder].type) &&
                    std::find(node.inputs.begin(), node.inputs.end(), reference) == node.inputs.end())
                    node.inputs.push_back(reference);
            }
        }
    }

    // Adds each link to the target list of the output event it starts from. One event may have
    // several targets, which keep the order of the source.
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
            // Both ends are read before either result is tested, so a link with two bad ends
            // reports both.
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

    // Adds the flow's named entries behind those that declare made for engine events; both kinds
    // share one list of id and reference.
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
            // Read ahead of the endpoint and tested after it, so a missing event name does not
            // hide a bad target.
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

    // The script nodes, once their inputs are connected.
    void finish_script_nodes(const ConfigValue *list, const std::string &path)
    {
        // Maps the data offset of each node output to its value type. Places of other kinds are
        // not in it and answer 0.
        std::map<u32, u32> value_types;
        for (const Node &node : nodes)
            for (u32 q = 0; node.type && q < node.output_offsets.size(); ++q)
                value_types[node.output_offsets[q]] = node.type->outputs[q].value_type;
        const auto value_type = [&](u32 offset) {
            const auto found = value_types.find(offset);
            return found == value_types.end() ? 0u : found->second;
        };
        // Needs the laid-out template, which these nodes extend, and must follow connect_inputs
        // and events, because the compiled node takes over the slots and event targets they
        // filled.
        for (u32 i = 0; list && i < list->array_size(); ++i)
            if (nodes[i].type && nodes[i].type->script_node)
                finish_script_node(source, (*list->array())[i], path + "[" + std::to_string(i) + "]",
                                   *nodes[i].type, flow.nodes[i], flow.instance_template, value_type);
    }

    void outputs(const ConfigValue *list, const std::string &path)
    {
        static const char *const OUTPUT_KEYS[] = {"name", "from", "type", nullptr};
        // Keyed by the 32-bit hash that the resource stores, so two different names with the same
        // hash are refused as well.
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
            // A typed output was placed by stored_outputs; if it is not found, its fault was
            // reported there. The -1 says that no node has to be pulled for it.
            if (entry.find_member("type")) {
                const auto kept = stored.find(name);
                if (named && kept != stored.end())
                    flow.outputs.push_back(
                        {IdString32(name.c_str()).id, kept->second.offset, kept->second.value_type, -1});
                continue;
            }
            if (!endpoint(entry, at, "from", node, port) || !named)
                continue;
            const i32 from = port_of(nodes[node].type->outputs, port);
            if (from < 0) {
                port_error(key_path(at, "from"), "output port", port, node);
                continue;
            }
            // The last field is the reference of the node to pull before reading, or -1 when the
            // value is read where the node left it.
            flow.outputs.push_back({IdString32(name.c_str()).id, nodes[node].output_offsets[u32(from)],
                                    nodes[node].type->outputs[u32(from)].value_type,
                                    pulled_for_data(*nodes[node].type) ? i32(test::flow_reference(node, 0)) : -1});
        }
    }
};

} // namespace flow_source_detail

// Writes to out only on success; on false it is unchanged and the faults are in the source. The
// path is put before the keys in messages, and an empty one stands for a flow that is the whole
// document.
bool compile_flow_object(SourceText &source, const ConfigValue &object, const std::string &path,
                         const std::vector<test::FlowNodeType> &types, std::vector<u8> &out)
{
    static const char *const FLOW_KEYS[] = {"nodes", "events", "externals", "outputs", nullptr};
    if (!object.is_object()) {
        source.fail(path.empty() ? std::string("nodes") : path, "a flow is an object of nodes and what joins them");
        return false;
    }
    // Remembers faults found before this flow, as the source may hold more than the flow; with any
    // of those the result is false too.
    const bool was_ok = source.ok();
    source.only_keys(object, path, "a flow", FLOW_KEYS);
    flow_source_detail::Compiler compiler{source, types, {}, {}, {}, {}};
    const ConfigValue *nodes = source.array(object, path, "nodes");
    if (nodes && nodes->array_size() > flow_source_detail::MAX_NODES) {
        // Returns before any pass runs, since higher indices would not fit a reference.
        source.fail(key_path(path, "nodes"), "a flow holds at most 65536 nodes");
        return false;
    }
    compiler.declare(nodes, key_path(path, "nodes"));
    // Follows declare, so stored values lie behind those of the nodes, and precedes the layout
    // because it still moves cursor.
    compiler.stored_outputs(source.array(object, path, "outputs"), key_path(path, "outputs"));
    compiler.lay_out_template();
    compiler.connect_inputs(nodes, key_path(path, "nodes"));
    compiler.events(source.array(object, path, "events"), key_path(path, "events"));
    compiler.externals(source.array(object, path, "externals"), key_path(path, "externals"));
    compiler.outputs(source.array(object, path, "outputs"), key_path(path, "outputs"));
    compiler.finish_script_nodes(nodes, key_path(path, "nodes"));
    if (!was_ok || !source.ok())
        return false;
    // Reached only without faults, as it writes the flow to learn the final offsets and so needs
    // complete descriptors.
    compiler.point_spawn_interfaces();
    out = test::write_flow(compiler.flow).bytes;
    return true;
}

// Compiles a document whose root is the flow. The bytes are source text on entry and the resource
// on success; on failure they stay the source text.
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

// Cuts the instance template out of a written flow by the offset and size in its header. Bytes
// that are too short or point past their end give an empty vector.
std::vector<u8> flow_template_of(const std::vector<u8> &flow)
{
    // 0x6c is the end of the size field, which starts at 0x68 and takes 4 bytes.
    if (flow.size() < 0x6c)
        return {};
    u32 offset = 0, size = 0;
    std::memcpy(&offset, flow.data() + 0x64, 4);
    std::memcpy(&size, flow.data() + 0x68, 4);
    // Added in 64 bits, as a 32-bit sum could wrap: 0xffffffff + 1 would become 0 and pass the
    // test.
    if (u64(offset) + size > flow.size())
        return {};
    return std::vector<u8>(flow.begin() + offset, flow.begin() + offset + size);
}

} // namespace ironfern::data_tool
