/*
 * Exercises the render variable and its table: conversion from stored configuration, lookup,
 * change of kind, conversion back to configuration values, and matching against a set of
 * conditions. The table keeps its entries sorted by name id and allows several with the same id,
 * of which lookup returns the one declared first. A variable owns its text or float array, so the
 * tests change kinds repeatedly and leave some memory for the table to free. Stored integers and
 * floats both become Float variables.
 */
#include "render/render_variable.h"

#include "foundation/id_string.h"
#include "render_config_fixture.h"

#include <cmath>

namespace ironfern::render_test {
namespace {

class RenderVariableTableTest : public ::testing::Test {
protected:
    RenderVariableTable table{*default_allocator()};
};

TEST_F(RenderVariableTableTest, AppendConfigConvertsEachStoredType)
{
    // One member per stored type. The array of strings and the object have no render value of
    // their own, yet each still makes an entry, which is why eight are expected.
    Blob blob(R"(s = { flag = true, whole = 2, half = 2.5, name = "fxaa", ints = [1, 2, 3], floats = [0.5, 1.5],
                       strings = ["a"], record = { x = 1 } })");
    table.append_config(blob["s"]);
    ASSERT_EQ(table.size(), 8u);
    // Compares each entry with the one before it, hence the start at 1. The order may be strict
    // because the eight names differ.
    for (u32 i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].name_id(), table[i].name_id());

    EXPECT_EQ(table.find(id("flag"))->kind(), RenderVariableKind::Bool);
    EXPECT_TRUE(table.find(id("flag"))->bool_value());
    EXPECT_EQ(table.find(id("whole"))->kind(), RenderVariableKind::Float);
    EXPECT_EQ(table.find(id("whole"))->float_value(), 2.0f);
    EXPECT_EQ(table.find(id("half"))->float_value(), 2.5f);
    EXPECT_STREQ(table.find(id("name"))->c_str(), "fxaa");
    const RenderVariable *ints = table.find(id("ints"));
    ASSERT_EQ(ints->array_length(), 3u);
    EXPECT_EQ(ints->array_element(2), 3.0f);
    const RenderVariable *floats = table.find(id("floats"));
    ASSERT_EQ(floats->array_length(), 2u);
    EXPECT_EQ(floats->array_element(1), 1.5f);
    // Text offsets are no numbers: an array of strings holds zeros rather than addresses.
    EXPECT_EQ(table.find(id("strings"))->array_element(0), 0.0f);
    EXPECT_EQ(table.find(id("record"))->kind(), RenderVariableKind::Nil);

    EXPECT_EQ(table.find(id("absent")), nullptr);
    // Where find returns null, get returns the shared nil variable, which can be read without a
    // check.
    EXPECT_EQ(&table.get(id("absent")), &RenderVariableTable::nil());
    EXPECT_STREQ(RenderVariableTable::nil().c_str(), "");

    Blob not_object("s = [1, 2]");
    // A value that is not an object adds nothing and leaves the existing entries in place.
    table.append_config(not_object["s"]);
    EXPECT_EQ(table.size(), 8u);
}

TEST_F(RenderVariableTableTest, AddedTwiceTheFirstDeclarationIsFound)
{
    Blob first("s = { ssao = 1 }");
    Blob second("s = { ssao = 7, other = 3 }");
    table.append_config(first["s"]);
    table.append_config(second["s"]);
    // Both ssao entries are kept beside the one for other; appending neither replaces nor merges.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find(id("ssao"))->float_value(), 1.0f);
    // And the same once many entries of other names sort around them.
    for (u32 i = 0; i < 200; ++i)
        table.add(i * 0x01000193u).set_float(f32(i));
    EXPECT_EQ(table.find(id("ssao"))->float_value(), 1.0f);
    // The multiplier spreads the ids over the 32-bit range. The largest, 199 * 0x01000193 =
    // 3338746181, still fits, so the 200 ids are distinct.
    EXPECT_EQ(table.find(199u * 0x01000193u)->float_value(), 199.0f);
}

TEST(RenderVariableTableFind, AgreesWithALinearSearchForEverySize)
{
    // Size 0 covers the empty table. For n = 3 the ids are 0, 2, 4, 4 and the largest id, so
    // duplicates lie beside single entries.
    for (u32 n = 0; n < 40; ++n) {
        RenderVariableTable table(*default_allocator());
        // Even ids, each declared twice from the third on (the second with another value), and the largest id.
        for (u32 i = 0; i < n; ++i)
            table.add(i * 2).set_float(1.0f);
        for (u32 i = 2; i < n; ++i)
            table.add(i * 2).set_float(2.0f);
        if (n)
            table.add(0xffffffffu).set_float(1.0f);
        // Covers ids that are present, the odd gaps between them and two keys past the last even
        // id. With n = 3 the keys 0, 2 and 4 are hits and 1, 3, 5, 6 and 7 are misses.
        for (u32 key = 0; key < 2 * n + 2; ++key) {
            const RenderVariable *expected = nullptr;
            for (u32 i = 0; i < table.size() && !expected; ++i)
                if (table[i].name_id() == key)
                    expected = &table[i];
            // Compares addresses, so returning the second entry of an equal pair fails although
            // its id is right.
            EXPECT_EQ(table.find(key), expected) << n << " " << key;
            if (expected) {
                EXPECT_EQ(table.find(key)->float_value(), 1.0f);
            }
        }
        // The largest id lies beyond the keys of the loop and is tested apart, as the last entry
        // of the table.
        EXPECT_EQ(table.find(0xffffffffu) != nullptr, n != 0);
    }
}

TEST_F(RenderVariableTableTest, SettersChangeKindAndReleaseWhatWasHeld)
{
    RenderVariable &v = table.add(id("v"));
    v.set_string("text");
    const f32 three[3] = {1, 2, 3};
    v.set_float_array(three, 3);
    EXPECT_EQ(v.kind(), RenderVariableKind::FloatArray);
    // c_str never returns null: a variable that holds no text gives an empty string.
    EXPECT_STREQ(v.c_str(), "");
    v.set_string(v.c_str()); // its own (empty) text
    v.set_string("again");
    // The argument points into the text that the call replaces, so the setter has to copy it
    // before freeing the old one.
    v.set_string(v.c_str());
    EXPECT_STREQ(v.c_str(), "again");
    v.set_float(4.0f);
    EXPECT_EQ(v.kind(), RenderVariableKind::Float);
    EXPECT_EQ(v.array_length(), 0u);
    v.set_bool(true);
    // Reading a bool as a float gives 0 even when it holds true; the accessors do not convert
    // between kinds.
    EXPECT_FALSE(v.float_value());
    v.release();
    EXPECT_EQ(v.kind(), RenderVariableKind::Nil);
    v.set_string("left for clear"); // the table frees it (ASan checks)
}

TEST_F(RenderVariableTableTest, ConfigValueRoundTrip)
{
    Tree tree(R"(n = 2.25, b = true, s = "hi", a = [1, 2.5, "x"], o = { })");
    RenderVariable &v = table.add(id("v"));
    // The same output value is reused for each kind, so every conversion has to replace what the
    // previous one left there.
    ConfigValue out(*default_allocator());

    v.assign_config_value(*tree.value.find_member("n"));
    EXPECT_EQ(v.float_value(), 2.25f);
    v.to_config_value(out);
    // 2.25 is exact in a float, so going from double to float and back loses nothing and equality
    // may be tested.
    EXPECT_EQ(out.number(), 2.25);
    v.assign_config_value(*tree.value.find_member("b"));
    v.to_config_value(out);
    EXPECT_TRUE(out.bool_value());
    v.assign_config_value(*tree.value.find_member("s"));
    v.to_config_value(out);
    EXPECT_STREQ(out.c_str(), "hi");
    v.assign_config_value(*tree.value.find_member("a"));
    ASSERT_EQ(v.array_length(), 3u);
    EXPECT_EQ(v.array_element(1), 2.5f);
    // An element that is not a number becomes 0 instead of shortening the array, so the others
    // keep their index.
    EXPECT_EQ(v.array_element(2), 0.0f);
    v.to_config_value(out);
    ASSERT_EQ(out.array_size(), 3u);
    EXPECT_EQ((*out.array())[1].number(), 2.5);
    v.assign_config_value(*tree.value.find_member("o"));
    // An object turns the variable Nil, dropping the array it held, and a Nil variable converts
    // back to a nil value.
    EXPECT_EQ(v.kind(), RenderVariableKind::Nil);
    v.to_config_value(out);
    EXPECT_TRUE(out.is_nil());
}

TEST(RenderConversionTest, OutOfRangeValuesSaturate)
{
    EXPECT_EQ(render_double_to_float(1e300), INFINITY);
    EXPECT_EQ(render_double_to_float(-1e300), -INFINITY);
    // Conversion truncates toward zero in both directions. Values beyond the range are clamped to
    // the nearest 32-bit integer and NaN gives 0, since a plain cast of such values is undefined
    // in C++.
    EXPECT_EQ(render_float_to_int(2.7f), 2);
    EXPECT_EQ(render_float_to_int(-2.7f), -2);
    EXPECT_EQ(render_float_to_int(1e20f), 2147483647);
    EXPECT_EQ(render_float_to_int(-1e20f), i32(0x80000000u));
    EXPECT_EQ(render_float_to_int(NAN), 0);
}

TEST_F(RenderVariableTableTest, MatchesTable)
{
    RenderVariable &one = table.add(id("one"));
    one.set_float(1.0f);
    table.add(id("half")).set_float(0.5f);
    table.add(id("on")).set_bool(true);
    table.add(id("off")).set_bool(false);
    table.add(id("mode")).set_string("fast");
    // The float 0 has the same bytes as false, which would expose a comparison of bytes that
    // ignores the kind.
    table.add(id("zero_bytes")).set_float(0.0f);
    const f32 pair[2] = {1, 2};
    table.add(id("pair")).set_float_array(pair, 2);

    // Each case is an object of conditions, and it matches when every member names a variable and
    // agrees with it. One failing member is enough: missing_after_match fails on absent although
    // one agrees.
    Blob cases(R"(
        integer_one = { one = 1 }
        float_half = { half = 0.5 }
        wrong_number = { one = 2 }
        missing = { absent = 1 }
        missing_after_match = { one = 1, absent = true }
        bool_true = { on = true }
        bool_wrong = { off = true }
        string_same = { mode = "fast" }
        string_other = { mode = "slow" }
        empty = { }
        array_member_needs_only_the_name = { pair = [5] }
        object_member_needs_only_the_name = { one = { } }
        bool_against_float = { zero_bytes = false }
        number_against_bool = { on = 1 }
        string_against_float = { one = "1" }
    )");
    struct Case {
        const char *name;
        bool match;
    } const expected[] = {
        {"integer_one", true},       {"float_half", true},      {"wrong_number", false},
        {"missing", false},          {"missing_after_match", false}, {"bool_true", true},
        {"bool_wrong", false},       {"string_same", true},     {"string_other", false},
        {"empty", true},             {"array_member_needs_only_the_name", true},
        {"object_member_needs_only_the_name", true},
        // Kinds that differ never agree, whatever bytes the variable holds.
        {"bool_against_float", false}, {"number_against_bool", false}, {"string_against_float", false},
    };
    for (const Case &c : expected)
        EXPECT_EQ(table.matches(cases[c.name]), c.match) << c.name;
    // No conditions at all match, whether given as nil or as the empty object among the cases
    // above.
    EXPECT_TRUE(table.matches(ConstConfigValue{})) << "nil";
    RenderVariableTable empty_table(*default_allocator());
    EXPECT_FALSE(empty_table.matches(cases["integer_one"]));
}

} // namespace
} // namespace ironfern::render_test
