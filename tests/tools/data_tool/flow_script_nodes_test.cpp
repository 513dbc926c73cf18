// The script nodes in flow sources: names, texts and descriptors appended to the compiled flow, caches in its
// template, and the keys only script nodes take.
#include "flow_source.h"

#include "flow/flow_resource.h"
#include "foundation/id_string.h"
#include "writers/script_node_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace flow_script_nodes_test {

std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

TEST(FlowScriptNodes, CompileToTheWritersNodesWithTheirTextsAndCaches)
{
    // The literal needs its own delimiter, because the text contains a closing parenthesis
    // followed by a quote, in "print(...)", which would end a plain raw string there.
    std::vector<u8> bytes = bytes_of(R"FLOW(
        nodes = [
            { name = "spawned", type = "UnitSpawnedEvent" }
            { name = "greet", type = "LuaFunction", function = "Game.greet", inputs = { unit = "spawned.unit" },
              outputs = { count = "integer" }, output_events = ["out", "done"] }
            { name = "call", type = "LuaCallFunction", function = "tell", inputs = { a2 = "greet.count" } }
            { name = "chunk", type = "LuaChunk", chunk = "print(...)", inputs = { a1 = "spawned.unit" } }
            { name = "back", type = "WorldCallback", method = "on_unit", inputs = { unit = "spawned.unit" } }
        ]
        events = [ { from = "spawned.out", to = "greet.in" }, { from = "greet.done", to = "call.in" },
                   { from = "call.done", to = "chunk.in" }, { from = "chunk.done", to = "back.in" } ]
        outputs = [ { name = "count", from = "greet.count" } ]
    )FLOW");
    // The vector is both input and output: on success the source text in it has been replaced by
    // the compiled flow, which the rest of the test compares.
    ASSERT_TRUE(compile_flow_source("flows/script.flow", bytes));

    using test::flow_reference;
    const u32 pulled = test::FLOW_WRITER_PULLED;
    test::FlowDesc desc;
    test::FlowNodeDesc spawned;
    spawned.type = 0xc72f6848u;
    spawned.slots = {40};
    // A reference names a node by its index and an input event by its position, so (1, 0) is
    // "greet.in". The chain goes on with nodes 2, 3 and 4 in the order of the source.
    spawned.output_events = {{flow_reference(1, 0)}};
    // Data: the unit at 40, the count at 44, then the function cache (48), the private area (60, 16 bytes) and the
    // chunk's cache (76).
    test::LuaFunctionNodeDesc greet;
    greet.cache = 48;
    greet.area = 60;
    // The dotted name is split in two, "Game" and "greet"; the undotted "tell" further down leaves
    // the first part empty.
    greet.functions = {{1, "Game", "greet"}};
    greet.inputs = {{1, 40, "unit"}};
    greet.outputs = {{10, 44, "count"}};
    greet.events = {"out", "done"};
    // One list of targets for each output event, in the order of the names: "out" leads nowhere,
    // "done" leads to "call.in". An event without targets still needs its empty list.
    greet.event_targets = {{}, {flow_reference(2, 0)}};
    test::FlowNodeDesc function = test::lua_function_node(greet);
    // The unit comes from a node without input events, so that node 0 is listed to be pulled
    // before this one runs. The chunk and the callback read the same unit and carry the same
    // entry.
    function.inputs = {flow_reference(0, pulled)};
    test::LuaCallArguments to_call, to_chunk;
    // Arguments are counted from 0 here and from 1 in the source: a2 goes to index 1 and a1 to
    // index 0. The pairs hold the value type and the place in the template, the same 10 and 44 as
    // greet's output.
    to_call[1] = {10, 44};
    to_chunk[0] = {1, 40};
    // The count is read as the LuaFunction left it: pulling an action node would run it again.
    test::FlowNodeDesc call = test::lua_call_function_node("", "tell", to_call, {flow_reference(3, 0)});
    test::FlowNodeDesc chunk = test::lua_chunk_node("print(...)", 76, to_chunk, {flow_reference(4, 0)});
    chunk.inputs = {flow_reference(0, pulled)};
    test::FlowNodeDesc back = test::world_callback_node(40, "on_unit");
    back.inputs = {flow_reference(0, pulled)};
    desc.nodes = {spawned, function, call, chunk, back};
    // The source has no externals, yet one entry is expected: the event node is registered under
    // its own type id.
    desc.externals = {{0xc72f6848u, flow_reference(0, 0)}};
    // A named output of an action node is stored: reading it does not run the node.
    desc.outputs = {{IdString32("count").id, 44, 10, -1}};
    // The chunk's cache of 4 bytes at 76 is the last thing in the template, which gives 76 + 4 =
    // 80 bytes.
    desc.instance_template.assign(80, 0);
    const std::vector<u8> cache = test::lua_function_cache(1);
    std::memcpy(desc.instance_template.data() + 48, cache.data(), cache.size());
    // The caches do not start as zeros: the chunk's begins as -2, the mark for not looked up yet,
    // and the function's takes the bytes the writer's helper gives for one function.
    const i32 unresolved = -2;
    std::memcpy(desc.instance_template.data() + 76, &unresolved, 4);
    EXPECT_EQ(bytes, test::write_flow(desc).bytes);

    // The validator gets a copy in 64-bit words because a byte vector promises no alignment. The
    // extra word covers a size that is no multiple of 8: 13 bytes need 13 / 8 + 1 = 2 words.
    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    EXPECT_TRUE(validate_flow_resource(reinterpret_cast<u8 *>(aligned.data()), bytes.size(), "flows/script"));
}

// The messages are matched as parts of the error output, so a case may leave out the file and
// line; the first one keeps them and has its fault on the second line to prove the line count.
TEST(FlowScriptNodes, RefusedSourcesSayWhichKeyIsWrong)
{
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"nodes = [{ name = \"g\", type = \"Gate\",\n function = \"f\" }]",
         "bad.flow:2: nodes[0].function: node type \"Gate\" takes no function"},
        {"nodes = [{ name = \"c\", type = \"LuaChunk\", method = \"m\", chunk = \"x()\" }]",
         "nodes[0].method: node type \"LuaChunk\" takes no method"},
        {"nodes = [{ name = \"f\", type = \"LuaFunction\", function = \"f\", chunk = \"return f\" }]",
         "nodes[0]: a LuaFunction names its function or gives a chunk, one of the two"},
        {"nodes = [{ name = \"f\", type = \"LuaFunction\" }]",
         "nodes[0]: a LuaFunction names its function or gives a chunk, one of the two"},
        {"nodes = [{ name = \"f\", type = \"LuaFunction\", function = \"f\", outputs = { n = \"number\" } }]",
         "nodes[0].outputs.n: an output's type is one of"},
        {"nodes = [{ name = \"c\", type = \"LuaChunk\" }]", "nodes[0]: \"chunk\" is missing"},
        {"nodes = [{ name = \"f\", type = \"LuaFunction\", function = \"f\", output_events = [1] }]",
         "nodes[0].output_events[0]: an event is a name"},
    };
    // The bytes are made anew for every case since compiling works on them in place. Capturing
    // must be ended before the next case starts it, as gtest allows one capture of stderr at a
    // time.
    for (const auto &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        testing::internal::CaptureStderr();
        const bool compiled = compile_flow_source("bad.flow", bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

} // namespace flow_script_nodes_test
} // namespace ironfern::data_tool
