/*
 * Applies render variable commands directly, without posting them, and checks how text and stored
 * values change the variables. The fixture fills the global settings and caps tables with one
 * variable per case; apply_text and apply_value then build a command, hand it to
 * apply_render_variable and check that its parts were given back. The destructor compares the
 * interface's live block count with the count at the start, so a leaked command part fails
 * whichever test caused it.
 */
#include "foundation/dynamic_string.h"
#include "foundation/id_string.h"
#include "render/render_interface.h"
#include "render/render_variable_command.h"
#include "render_config_fixture.h"

#include <cmath>

namespace ironfern::render_test {
namespace {

class ApplyRenderVariableTest : public RenderGlobalsTest {
protected:
    ApplyRenderVariableTest()
    {
        // The settings cover each kind, with "nothing" left Nil because no setter is called on it.
        // The variable "cap" goes only into the caps table, so a command sent to the wrong table
        // cannot find it.
        RenderVariableTable &s = render_settings();
        s.add(id("flag")).set_bool(false);
        s.add(id("scale")).set_float(1.0f);
        s.add(id("mode")).set_string("fast");
        const f32 four[4] = {1, 2, 3, 4};
        s.add(id("weights")).set_float_array(four, 4);
        s.add(id("nothing"));
        render_caps().add(id("cap")).set_bool(false);
    }

    // Posts what set_render_variable_text would: copies owned by the command, on the interface's allocator.
    void apply_text(u32 table, const char *name, const char *text)
    {
        // The copies have to come from the interface's allocator because applying the command
        // returns them there. The null checks at the end show that the command no longer refers to
        // them.
        Allocator &a = render_interface.allocator();
        RenderVariableCommand command;
        command.name = a.make_new<DynamicString>(a, name);
        command.text = a.make_new<DynamicString>(a, text);
        command.table = table;
        render_interface.apply_render_variable(command);
        EXPECT_EQ(command.name, nullptr);
        EXPECT_EQ(command.text, nullptr);
    }

    // Same contract as apply_text, but the command carries a stored value and leaves its text
    // unset.
    void apply_value(u32 table, const char *name, ConstConfigValue value)
    {
        Allocator &a = render_interface.allocator();
        RenderVariableCommand command;
        command.name = a.make_new<DynamicString>(a, name);
        command.value = a.make_new<ConstConfigValue>(value);
        command.table = table;
        render_interface.apply_render_variable(command);
        EXPECT_EQ(command.value, nullptr);
    }

    // The destructor body runs before the members are destroyed, so the interface and its
    // allocator can still be asked here.
    ~ApplyRenderVariableTest() override
    {
        // Every command's name, text and value went back to the interface's allocator.
        EXPECT_EQ(render_interface.allocator().live_blocks(), m_blocks_of_the_interface);
    }

    // Uses get, which yields the shared nil variable for an absent name, so a wrong name fails an
    // expectation instead of dereferencing null.
    const RenderVariable &setting(const char *name) { return render_settings().get(id(name)); }

    RenderInterface render_interface{false};
    // Must stay declared after render_interface: members are initialised in declaration order, and
    // this one reads the interface's allocator.
    const u64 m_blocks_of_the_interface = render_interface.allocator().live_blocks();
};

TEST_F(ApplyRenderVariableTest, TextValuesByTheVariablesKind)
{
    // Only the exact text "true" sets a bool; another case, a trailing blank or "1" gives false.
    struct Case {
        const char *text;
        bool flag;
    } const bools[] = {{"true", true}, {"True", false}, {"1", false}, {"", false}, {"true ", false}};
    for (const Case &c : bools) {
        // Starts from the opposite value, so a command that changed nothing would fail the check.
        render_settings().find(id("flag"))->set_bool(!c.flag);
        apply_text(1, "flag", c.text);
        EXPECT_EQ(setting("flag").bool_value(), c.flag) << '"' << c.text << '"';
    }

    // The longest decimal prefix is read and the rest ignored: "1e" stops before the incomplete
    // exponent and gives 1, and "0x10" stops at the x and gives 0. Text without a number gives 0,
    // "inf" included, while an exponent that is too large gives infinity.
    struct Number {
        const char *text;
        f32 value;
    } const numbers[] = {
        {"  2.5abc", 2.5f}, {"-3", -3.0f}, {"1e2x", 100.0f}, {"1e", 1.0f}, {".5", 0.5f},
        {"abc", 0.0f},      {"", 0.0f},    {"0x10", 0.0f},   {"inf", 0.0f}, {"1e999", INFINITY},
    };
    for (const Number &n : numbers) {
        apply_text(1, "scale", n.text);
        EXPECT_EQ(setting("scale").kind(), RenderVariableKind::Float);
        EXPECT_EQ(setting("scale").float_value(), n.value) << '"' << n.text << '"';
    }

    apply_text(1, "mode", "slow");
    EXPECT_STREQ(setting("mode").c_str(), "slow");

    // Text cannot set an array or a Nil variable. Both commands are dropped without a message, and
    // the variables keep their kind and contents.
    apply_text(1, "weights", "9");
    EXPECT_EQ(setting("weights").array_length(), 4u);
    EXPECT_EQ(setting("weights").array_element(0), 1.0f);
    apply_text(1, "nothing", "1");
    EXPECT_EQ(setting("nothing").kind(), RenderVariableKind::Nil);

    // Table 0 is the caps table and table 1 the settings table.
    apply_text(0, "cap", "true");
    EXPECT_TRUE(render_caps().get(id("cap")).bool_value());
    EXPECT_TRUE(messages(LogLevel::Warning).empty());
    EXPECT_TRUE(messages(LogLevel::Error).empty());
}

TEST_F(ApplyRenderVariableTest, UnknownNamesAreReportedWithTheirTable)
{
    apply_text(1, "cap", "true"); // a capability, not a setting
    Blob value("v = 1");
    apply_value(0, "flag", value["v"]);
    const std::vector<std::string> expected = {
        "RenderInterface: Could not find variable: `cap` in `RenderSettings`",
        "RenderInterface: Could not find variable: `flag` in `RenderCaps`",
    };
    // Compared unsorted, so the errors must come in the order the commands were applied. The
    // checks inside the helpers also show that a command with an unknown name still gives back its
    // parts.
    EXPECT_EQ(messages(LogLevel::Error), expected);
    EXPECT_FALSE(render_caps().get(id("cap")).bool_value());
    EXPECT_FALSE(setting("flag").bool_value());
}

TEST_F(ApplyRenderVariableTest, StoredValuesByTheirType)
{
    Blob values(R"(yes = true, two = 2, half = 0.5, text = "t", short = [9, 8], long = [5, 6, 7, 8, 9, 10],
                   floats = [0.25], record = { })");
    apply_value(1, "flag", values["yes"]);
    EXPECT_TRUE(setting("flag").bool_value());
    apply_value(1, "scale", values["two"]);
    EXPECT_EQ(setting("scale").float_value(), 2.0f);
    apply_value(1, "scale", values["half"]);
    EXPECT_EQ(setting("scale").float_value(), 0.5f);
    apply_value(1, "mode", values["text"]);
    EXPECT_STREQ(setting("mode").c_str(), "t");
    // An object has no render value, so the command leaves the string alone.
    // RenderVariable::assign_config_value differs here: it makes the variable Nil.
    apply_value(1, "mode", values["record"]);
    EXPECT_STREQ(setting("mode").c_str(), "t");

    // A stored array sets as many elements as both hold; the variable keeps its length and the rest.
    apply_value(1, "weights", values["short"]);
    const RenderVariable &w = setting("weights");
    ASSERT_EQ(w.array_length(), 4u);
    EXPECT_EQ(w.array_element(0), 9.0f);
    EXPECT_EQ(w.array_element(1), 8.0f);
    EXPECT_EQ(w.array_element(2), 3.0f);
    EXPECT_EQ(w.array_element(3), 4.0f);
    // Six stored values meet four elements: 5, 6, 7 and 8 are taken and 9 and 10 dropped, so the
    // last element is 8.
    apply_value(1, "weights", values["long"]);
    ASSERT_EQ(w.array_length(), 4u);
    EXPECT_EQ(w.array_element(3), 8.0f);
    apply_value(1, "weights", values["floats"]);
    EXPECT_EQ(w.array_element(0), 0.25f);

    // The kind follows the value: a float set on a bool makes a float.
    apply_value(1, "flag", values["half"]);
    EXPECT_EQ(setting("flag").kind(), RenderVariableKind::Float);
    EXPECT_TRUE(messages(LogLevel::Error).empty());
}

} // namespace
} // namespace ironfern::render_test
