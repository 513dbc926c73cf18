/*
 * Builds flow nodes by filling a zeroed static block with u32 words and queuing the
 * variable-length data as {offset, bytes} pairs in node.appended. The offset names the word of the
 * static block that belongs to those bytes, and that word is left zero here. Words go in through
 * memcpy, so they take the host's byte order. The functions share no state and can be called in
 * any order.
 */
#include "writers/script_node_writer.h"

#include "foundation/id_string.h"

#include <cstring>

namespace ironfern::test {
namespace {

void put_u32(std::vector<u8> &out, u32 value)
{
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}

void put_text(std::vector<u8> &out, const std::string &text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

void set_u32(std::vector<u8> &block, u32 at, u32 value) { std::memcpy(block.data() + at, &value, 4); }

std::vector<u8> text_bytes(const std::string &text)
{
    std::vector<u8> out;
    put_text(out, text);
    return out;
}

// Fills bytes 8 to 47 with five {type, data offset} pairs: argument 0 sits at 8 and 12, argument 4
// at 40 and 44. set_u32 checks no bounds, so the block must already hold 48 bytes, as both callers
// ensure.
void put_arguments(std::vector<u8> &block, const LuaCallArguments &arguments)
{
    for (u32 i = 0; i < 5; ++i) {
        set_u32(block, 8 + 8 * i, arguments[i].type);
        set_u32(block, 12 + 8 * i, arguments[i].data_offset);
    }
}

} // namespace

FlowNodeDesc lua_function_node(const LuaFunctionNodeDesc &desc)
{
    FlowNodeDesc node;
    node.type = LUA_FUNCTION_NODE;
    node.static_block.assign(40, 0);
    std::vector<u8> references, inputs, outputs, events;
    for (const LuaFunctionReference &reference : desc.functions) {
        references.push_back(reference.kind);
        put_text(references, reference.first);
        if (reference.kind == 1)
            put_text(references, reference.second);
    }
    for (const LuaFunctionPort &input : desc.inputs) {
        put_u32(inputs, input.type);
        put_u32(inputs, input.data_offset);
        put_text(inputs, input.name);
        // Pads to the next multiple of 4 so the following record's words stay aligned within the
        // table: the name "speed" makes 8 + 6 = 14 bytes, rounded up to 16.
        inputs.resize((inputs.size() + 3) & ~size_t(3), 0);
    }
    for (const LuaFunctionPort &output : desc.outputs) {
        put_u32(outputs, output.type);
        put_u32(outputs, output.data_offset);
        put_u32(outputs, IdString32(output.name.c_str()).id);
    }
    for (const std::string &event : desc.events)
        put_u32(events, IdString32(event.c_str()).id);
    set_u32(node.static_block, 0, desc.area);
    set_u32(node.static_block, 4, desc.cache);
    set_u32(node.static_block, 8, u32(desc.functions.size()));
    set_u32(node.static_block, 16, u32(desc.inputs.size()));
    set_u32(node.static_block, 24, u32(desc.outputs.size()));
    set_u32(node.static_block, 32, u32(desc.events.size()));
    // Each table's word follows its count: functions at 8 and 12, inputs at 16 and 20, outputs at
    // 24 and 28, events at 32 and 36.
    node.appended = {{12, references}, {20, inputs}, {28, outputs}, {36, events}};
    node.output_events = desc.event_targets;
    // Leaves one target list per event: missing lists become empty, surplus ones are dropped.
    node.output_events.resize(desc.events.size());
    return node;
}

std::vector<u8> lua_function_cache(u32 count)
{
    std::vector<u8> out;
    for (u32 i = 0; i < count; ++i) {
        put_u32(out, u32(-2));
        put_u32(out, 0);
        put_u32(out, 0);
    }
    return out;
}

FlowNodeDesc lua_call_function_node(const std::string &table, const std::string &function,
                                    const LuaCallArguments &arguments, const std::vector<u32> &done)
{
    FlowNodeDesc node;
    node.type = LUA_CALL_FUNCTION_NODE;
    node.static_block.assign(48, 0);
    put_arguments(node.static_block, arguments);
    // Without a table nothing is appended for word 0, so it keeps the zero from assign.
    if (!table.empty())
        node.appended.push_back({0, text_bytes(table)});
    node.appended.push_back({4, text_bytes(function)});
    node.output_events = {done};
    return node;
}

FlowNodeDesc lua_chunk_node(const std::string &text, u32 cache, const LuaCallArguments &arguments,
                            const std::vector<u32> &done)
{
    FlowNodeDesc node;
    node.type = LUA_CHUNK_NODE;
    node.static_block.assign(48, 0);
    set_u32(node.static_block, 4, cache);
    put_arguments(node.static_block, arguments);
    node.appended.push_back({0, text_bytes(text)});
    node.output_events = {done};
    return node;
}

FlowNodeDesc world_callback_node(u32 unit_slot, const std::string &method, const std::vector<u32> &done)
{
    FlowNodeDesc node;
    node.type = WORLD_CALLBACK_NODE;
    node.slots = {unit_slot};
    node.static_block.assign(4, 0);
    if (!method.empty())
        node.appended.push_back({0, text_bytes(method)});
    node.output_events = {done};
    return node;
}

} // namespace ironfern::test
