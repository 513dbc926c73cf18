// Math-expression nodes and stored named outputs in flow sources: compiled with the node library's table and run
// by the engine's runtime with the library registered, and the sources refused with the key at fault.
#include "flow_source.h"

#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/flow_node_library.h"
#include "foundation/id_string.h"
#include "writers/math_expression_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace math_expression_source_test {

// Copies the text into the vector that compile_flow_source reads from and then fills with the
// compiled resource.
std::vector<u8> source_bytes(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

TEST(MathExpressionSource, StoredOutputsFeedAFormulaThatAReadOfItsOutputRuns)
{
    // The names a and b are stored outputs, which the formula's inputs read; product and count in
    // turn read the formula's two results. The code strings are postfix: "a b * 1 +" is a * b + 1.
    // The variable v0 is set to 10 by the initialize program, and the function program adds 1 to
    // it at each run.
    std::vector<u8> bytes = source_bytes(R"(
        nodes = [
            { name = "formula", type = "MathExpression", inputs = { a = "a", b = "b" }, variables = 1,
              initialize = [ { to = "v0", code = "10" } ],
              function = [ { to = "v0", code = "v0 1 +" }, { to = "out1", code = "a b * 1 +" },
                           { to = "out2", code = "v0" } ] }
        ]
        outputs = [
            { name = "a", type = "float" }
            { name = "b", type = "float" }
            { name = "product", from = "formula.out1" }
            { name = "count", from = "formula.out2" }
        ]
    )");
    ASSERT_TRUE(compile_flow_source("flows/formula.flow", bytes));
    // A byte vector does not promise the alignment that a cast to FlowResource needs, so the bytes
    // are moved into 64-bit words. Dividing by 8 and adding 1 always leaves room: 17 bytes get 3
    // words, and 16 bytes also get 3.
    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    auto *data = reinterpret_cast<u8 *>(aligned.data());
    // The check comes before the cast below, so the fields read through the resource pointer
    // belong to data that has passed it.
    ASSERT_TRUE(validate_flow_resource(data, bytes.size(), "flows/formula"));
    const auto *resource = reinterpret_cast<const FlowResource *>(data);
    // The instance needs writable memory of its own, which starts as a copy of the resource's
    // template. It is held in 64-bit words for the same alignment reason, and the vector must
    // outlive the instance that points into it.
    std::vector<u64> instance_data(resource->instance_template_size() / 8 + 1, 0);
    std::memcpy(instance_data.data(), resource->instance_template(), resource->instance_template_size());
    FlowInstance instance{resource, reinterpret_cast<u8 *>(instance_data.data())};

    // The descriptor table has to exist before the library registers into it, and both must be in
    // place before an output is read, because such a read runs the node. The end of the test
    // undoes the two steps in reverse.
    create_flow_node_descriptor_table();
    register_flow_node_library();
    u32 type = 0;
    const f32 a = 2.0f, b = 3.0f;
    // For a stored output get_output gives the address of the value itself, so writing through it
    // sets what the formula will read.
    std::memcpy(instance.get_output(IdString32("a").id, &type), &a, 4);
    // Value type 5 is the float, the same number that the refusal of a bool output names below.
    EXPECT_EQ(type, 5u);
    std::memcpy(instance.get_output(IdString32("b").id), &b, 4);
    f32 product = 0, count = 0;
    // This read runs the function program once: v0 goes from 10 to 11 and out1 becomes 2 * 3 + 1 =
    // 7.
    std::memcpy(&product, instance.get_output(IdString32("product").id), 4);
    EXPECT_EQ(product, 7.0f);
    // This read runs the whole program again, so v0 reaches 12 before it is copied to out2.
    // Another read of either formula output placed before this line would raise the expected count
    // by one.
    std::memcpy(&count, instance.get_output(IdString32("count").id), 4);
    EXPECT_EQ(count, 12.0f); // initialised to 10, then two pulls of the same node
    unregister_flow_node_library();
    destroy_flow_node_descriptor_table();
}

TEST(MathExpressionSource, RefusedProgramsAndStoredOutputsNameTheKey)
{
    // Cases with a newline in the source check the file and line as well; the others check from
    // the key or from the message text. The node in the v0 case declares no variables, so v0 is
    // not a register there, and for the same reason the first case lists just out1 and out2 as
    // targets. In the last case the float input of FloatToString is type 5 and the stored bool is
    // type 6.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"nodes = [{ name = \"m\", type = \"MathExpression\",\n function = [{ to = \"a\", code = \"1\" }] }]",
         "bad.flow:2: nodes[0].function: \"a\" is not a register a statement may store to (out1, out2)"},
        {"nodes = [{ name = \"m\", type = \"MathExpression\", function = [{ to = \"out1\", code = \"1 +\" }] }]",
         "nodes[0].function: \"+\" in \"1 +\" has too few operands"},
        {"nodes = [{ name = \"m\", type = \"MathExpression\", function = [{ to = \"out1\", code = \"1 2\" }] }]",
         "\"1 2\" leaves 2 values, not one"},
        {"nodes = [{ name = \"m\", type = \"MathExpression\", function = [{ to = \"out1\", code = \"v0\" }] }]",
         "\"v0\" in \"v0\" is neither a number, a register nor an operator"},
        {"nodes = [{ name = \"m\", type = \"MathExpression\", variables = 6 }]",
         "nodes[0].variables: a math expression has 0 to 5 variables"},
        {"nodes = [{ name = \"m\", type = \"FloatAdd\",\n function = [] }]",
         "bad.flow:2: nodes[0].function: node type \"FloatAdd\" has no programs"},
        {"outputs = [{ name = \"x\",\n type = \"matrix\" }]", "bad.flow:2: outputs[0].type: \"matrix\" is not"},
        {"nodes = [{ name = \"m\", type = \"FloatToString\", inputs = { value = \"x\" } }]\n"
         "outputs = [{ name = \"x\", type = \"bool\" }]",
         "nodes[0].inputs.value: an input of value type 5 cannot read a stored output of value type 6"},
    };
    for (const auto &c : cases) {
        std::vector<u8> bytes = source_bytes(c.text);
        testing::internal::CaptureStderr();
        // The result is kept so that the captured output can be collected first and then shown
        // with either failed expectation.
        const bool compiled = compile_flow_source("bad.flow", bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

TEST(MathExpressionSource, TheWriterCountsThe33rdValueOnTheStack)
{
    std::string code;
    // Pushes 32 values before the first operator, which brings the stack to its limit of 32. Each
    // of the 31 additions then replaces two values by one, so exactly one is left, as a program
    // must leave.
    for (int i = 0; i < 32; ++i)
        code += "1 ";
    for (int i = 0; i < 31; ++i)
        code += "+ ";
    std::vector<u32> words;
    std::string error;
    EXPECT_TRUE(test::compile_math_expression_program({{"out1", code}}, 0, words, error)) << error;
    // Drops the words of the first program so that the second starts with an empty output.
    words.clear();
    // One more value in front and one more addition at the end keep the program balanced: 33
    // values and 32 additions leave one. The depth of 33 is therefore its one fault. The code ends
    // in a space, which keeps the added "+" a token of its own.
    EXPECT_FALSE(test::compile_math_expression_program({{"out1", "1 " + code + "+"}}, 0, words, error));
    EXPECT_NE(error.find("more than 32 values"), std::string::npos) << error;
}

} // namespace math_expression_source_test
} // namespace ironfern::data_tool
