/*
 * Merges render settings from a configuration, extension blobs, an ini blob and a user tree, then
 * checks the result. Each build goes through one build_render_settings call, and the tests then
 * read the global state it filled: the settings table, the texture mip drops and the captured log
 * messages. The configuration and the extensions' append objects declare names. Ini settings and
 * then user settings may change a declared variable if the kind, and for user arrays the length,
 * agrees.
 */
#include "foundation/id_string.h"
#include "render/render_interface.h"
#include "render_config_fixture.h"

#include <algorithm>

namespace ironfern::render_test {
namespace {

class BuildRenderSettingsTest : public RenderGlobalsTest {
protected:
    // A fixture member, so it is built after the globals of RenderGlobalsTest are set up and
    // destroyed before they are torn down.
    RenderInterface render_interface{false};
};

TEST_F(BuildRenderSettingsTest, LayersConfigurationExtensionsIniAndUserSettings)
{
    // Eleven names are declared here, and the value's type fixes the kind that a later override
    // has to match. The object given to record leaves a variable of kind Nil.
    Blob config(R"(
        render_settings = {
            declared_two = 2
            declared_two_b = 2
            from_ini = 1
            from_user = 1
            bloom = true
            quality = "high"
            weights = [1, 2, 3, 4]
            record = { a = 1 }
            ini_bool_gets_number = false
            user_string_for_float = 1
            user_short_array = [0, 0, 0, 0]
        }
        win_caps = { }
    )");
    // Declares one new name and repeats declared_two. The value 9 must not surface, because lookup
    // finds the configuration's entry first.
    Blob extension_one(R"(append = { render_settings = { ext_only = 5, declared_two = 9 } })");
    // Only the object under append counts; the render_settings beside it in the same extension
    // must add nothing.
    Blob extension_two(R"(append = { render_settings = { second_ext = "yes" } }, render_settings = { ignored = 1 })");
    Blob extension_without_append(R"(render_settings = { not_appended = 1 })");
    // The ini keeps its settings under win32. Its weights array is refused for its type, whereas
    // the user's short array further down is refused for its length, so the two sources are
    // checked differently.
    Blob settings(R"(win32 = { render_settings = {
        declared_two = 3
        declared_two_b = 3.5
        from_ini = 4
        ext_only = 6
        ini_bool_gets_number = 1
        weights = [5, 6, 7]
        record = 1
        undeclared_ini = 1
    } })");
    // Text is not parsed as a number here: "2" for a float variable is refused. The weights array
    // has the declared four elements and is therefore taken.
    Tree user(R"(
        render_settings = {
            from_user = 8
            from_ini = 10
            quality = "low"
            weights = [0.5, 1.5, 2.5, 3.5]
            user_string_for_float = "2"
            user_short_array = [1, 2, 3]
            record = 1
            undeclared_user = true
        }
        texture_settings = { character = 2.9, environment = -1 }
    )");
    // The third extension has no append, so it passes through the build without declaring
    // anything.
    const ConstConfigValue extensions[3] = {extension_one.root(), extension_two.root(),
                                            extension_without_append.root()};

    render_interface.build_render_settings(config.root(), extensions, 3, settings.root(), user.value);
    RenderVariableTable &table = render_settings();

    // Declared as the integer 2, read as 2.0, overridden by an integer and by a float.
    EXPECT_EQ(table.find(id("declared_two"))->float_value(), 3.0f);
    EXPECT_EQ(table.find(id("declared_two_b"))->float_value(), 3.5f);
    // Precedence: user over ini over extension/configuration.
    EXPECT_EQ(table.find(id("from_ini"))->float_value(), 10.0f);
    EXPECT_EQ(table.find(id("from_user"))->float_value(), 8.0f);
    // The extension declares 5 and the ini replaces it with 6, which works only if the extensions
    // are appended before the ini overrides are applied.
    EXPECT_EQ(table.find(id("ext_only"))->float_value(), 6.0f);
    EXPECT_STREQ(table.find(id("second_ext"))->c_str(), "yes");
    EXPECT_STREQ(table.find(id("quality"))->c_str(), "low");
    // The ini's three weights were refused and the user's four were accepted, so the last element
    // is 3.5 rather than the declared 4.
    const RenderVariable *weights = table.find(id("weights"));
    ASSERT_EQ(weights->array_length(), 4u);
    EXPECT_EQ(weights->array_element(3), 3.5f);
    EXPECT_TRUE(table.find(id("bloom"))->bool_value());
    // Refused overrides keep the value they had.
    EXPECT_FALSE(table.find(id("ini_bool_gets_number"))->bool_value());
    // The kind is checked as well as the value, since an accepted number would have turned the
    // bool into a float.
    EXPECT_EQ(table.find(id("ini_bool_gets_number"))->kind(), RenderVariableKind::Bool);
    EXPECT_EQ(table.find(id("user_string_for_float"))->float_value(), 1.0f);
    EXPECT_EQ(table.find(id("user_short_array"))->array_element(0), 0.0f);
    EXPECT_EQ(table.find(id("record"))->kind(), RenderVariableKind::Nil);
    // Only what the configuration and the extensions' "append" declare exists.
    EXPECT_FALSE(table.has(id("ignored")));
    EXPECT_FALSE(table.has(id("not_appended")));
    EXPECT_FALSE(table.has(id("undeclared_ini")));
    EXPECT_FALSE(table.has(id("undeclared_user")));
    // The extension's second declaration of a name is held, the configuration's is the one found and overridden.
    u32 declared_two_entries = 0;
    for (u32 i = 0; i < table.size(); ++i)
        declared_two_entries += table[i].name_id() == id("declared_two");
    EXPECT_EQ(declared_two_entries, 2u);
    // Eleven names from the configuration, two from the first extension and one from the second
    // make 14; the repeated declared_two counts twice.
    EXPECT_EQ(table.size(), 14u);

    // Sorting makes the comparison independent of the order in which the build visits the
    // settings. The expected list has to be kept in sorted order too.
    std::vector<std::string> warnings = messages(LogLevel::Warning);
    std::sort(warnings.begin(), warnings.end());
    const std::vector<std::string> expected = {
        "RenderInterface: Array length of user specified render setting: `user_short_array` differs -- skipping",
        "RenderInterface: Type of ini specified render setting: `ini_bool_gets_number` differs -- skipping",
        "RenderInterface: Type of ini specified render setting: `record` differs -- skipping",
        "RenderInterface: Type of ini specified render setting: `weights` differs -- skipping",
        "RenderInterface: Type of user specified render setting: `record` differs -- skipping",
        "RenderInterface: Type of user specified render setting: `user_string_for_float` differs -- skipping",
    };
    // Comparing the whole list also shows that overrides of undeclared names are dropped without a
    // warning.
    EXPECT_EQ(warnings, expected);
    EXPECT_TRUE(messages(LogLevel::Error).empty());

    // Mip drops are integers: 2.9 is cut to 2, a negative drop is kept, and a name absent from
    // texture_settings gives 0.
    EXPECT_EQ(render_globals_texture_mip_drop(id("character")), 2);
    EXPECT_EQ(render_globals_texture_mip_drop(id("environment")), -1);
    EXPECT_EQ(render_globals_texture_mip_drop(id("other")), 0);
}

TEST_F(BuildRenderSettingsTest, RebuildStartsOverAndMissingSectionsLeaveTheTableEmpty)
{
    Blob config("render_settings = { a = 1 }");
    Blob nothing("other = 1");
    Blob not_object("render_settings = [1]");
    Tree user("");
    render_interface.build_render_settings(config.root(), nullptr, 0, nothing.root(), user.value);
    EXPECT_EQ(render_settings().size(), 1u);
    // A render_settings that is an array counts as missing. The size falling from 1 to 0 shows
    // that the entry of the previous build was cleared first.
    render_interface.build_render_settings(not_object.root(), nullptr, 0, nothing.root(), user.value);
    EXPECT_EQ(render_settings().size(), 0u);
    // The user settings gain an (empty) "render_settings" member.
    EXPECT_NE(user.value.find_member("render_settings"), nullptr);
    EXPECT_TRUE(messages(LogLevel::Warning).empty());
}

} // namespace
} // namespace ironfern::render_test
