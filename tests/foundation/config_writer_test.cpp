#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/log.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace ironfern {
namespace config_writer_test {

using test::config_dump;
using test::config_parse_exact;

std::string write_text(const ConfigValue &v, bool multi_line_arrays)
{
    test::TestAllocator a;
    Array<char> out(a);
    EXPECT_TRUE(config_text_write(v, out, multi_line_arrays));
    return std::string(out.data() ? out.data() : "", out.size());
}

TEST(ConfigWriter, Layouts)
{
    struct Case {
        const char *text; // read first, then written
        bool multi_line_arrays;
        const char *expected;
    };
    const Case cases[] = {
        // Members in slot order ("b" hashes to an earlier bucket than "a"), each " = " with its spaces, nested
        // objects indented with tabs.
        {"a = 1 b = {c = true}", false, "\nb = {\n\tc = true\n}\na = 1\n"},
        // An empty nested object: '{', a line feed, the level's tabs, '}'.
        {"o = {p = {}}", false, "\no = {\n\tp = {\n\t}\n}\n"},
        // Arrays one element a line, or on one line.
        {"x = [1 2]", true, "\nx = [\n\t1\n\t2\n]\n"},
        {"x = [1 2]", false, "\nx = [ 1 2 ]\n"},
        {"x = []", true, "\nx = [\n]\n"},
        {"x = []", false, "\nx = [ ]\n"},
        {"o = {x = [1 [2]]}", true, "\no = {\n\tx = [\n\t\t1\n\t\t[\n\t\t\t2\n\t\t]\n\t]\n}\n"},
        // The shortest text that reads back exactly.
        {"x = 0.1", false, "\nx = 0.1\n"},
        {"x = 3", false, "\nx = 3\n"},
        {"x = -0", false, "\nx = -0\n"},
        {"x = 1e21", false, "\nx = 1e+21\n"},
        {"x = 0.000001", false, "\nx = 1e-06\n"},
        // Bare keys only of letters, digits and '_' (the empty key too); others quoted.
        {"snake_case_9 = 1", false, "\nsnake_case_9 = 1\n"},
        {"\"a b\" = 1", false, "\n\"a b\" = 1\n"},
        {"\"a.b\" = 1", false, "\n\"a.b\" = 1\n"},
        {"= 1", false, "\n = 1\n"},
        // Only '"' and '\' are escaped; a line feed stays raw.
        {"s = \"q\\\"b\\\\n\\nx\"", false, "\ns = \"q\\\"b\\\\n\nx\"\n"},
        // Nil members are dropped; nil elements are written.
        {"n = null x = [null]", false, "\nx = [ null ]\n"},
        // A root that is not an object, or has nothing to write, gives one line feed.
        {"[1 2]", false, "\n"},
        {"n = null", false, "\n"},
    };
    for (const Case &c : cases) {
        test::TestAllocator a;
        ConfigValue v(a);
        ASSERT_EQ(config_parse_exact(c.text, v), "") << c.text;
        EXPECT_EQ(write_text(v, c.multi_line_arrays), c.expected) << c.text;
    }
}

TEST(ConfigWriter, AppendsToTheBuffer)
{
    test::TestAllocator a;
    ConfigValue v(a);
    v.member("k").set_bool(false);
    Array<char> out(a);
    out.append_cstring("// head");
    EXPECT_TRUE(config_text_write(v, out, false));
    EXPECT_EQ(std::string(out.data(), out.size()), "// head\nk = false\n");
}

// A tree with the numbers that drift under "%.17g" plus values the reader cannot take back as numbers.
void fill_drift_tree(ConfigValue &v)
{
    v.member("a").set_number(0.3);
    v.member("b").set_number(0.007);
    v.member("c").set_number(0.1);
    v.member("d").set_number(1e-300);
    v.member("e").set_number(NAN);
    v.member("f").set_number(-HUGE_VAL);
    ConfigValue &list = v.member("list");
    for (f64 x : {0.3, 0.007, 0.1, 1e-300, f64(NAN), f64(HUGE_VAL), 2.5})
        list.append_element().set_number(x);
    v.member("o").member("g").set_number(0.3);
}

TEST(ConfigWriter, WriteReadWriteIsByteIdentical)
{
    for (bool multi : {false, true}) {
        test::TestAllocator a;
        ConfigValue v(a);
        fill_drift_tree(v);
        std::string first = write_text(v, multi);
        ConfigValue back(a);
        ASSERT_EQ(config_parse_exact(first, back), "") << first;
        std::string second = write_text(back, multi);
        EXPECT_EQ(second, first);
        // Numbers come back exactly; NaN and infinity, which have no config text, are null (dropped as members).
        EXPECT_EQ(back.find_member("a")->number(), 0.3);
        EXPECT_EQ(back.find_member("b")->number(), 0.007);
        EXPECT_EQ(back.find_member("c")->number(), 0.1);
        EXPECT_EQ(back.find_member("d")->number(), 1e-300);
        EXPECT_EQ(back.find_member("e"), nullptr);
        EXPECT_EQ(back.find_member("f"), nullptr);
        EXPECT_EQ(config_dump(*back.find_member("list")), "[0.29999999999999999,0.0070000000000000001,"
                                                          "0.10000000000000001,1e-300,"
                                                          "null,null,2.5]");
        // And again: the text is stable however often it is saved.
        ConfigValue third(a);
        ASSERT_EQ(config_parse_exact(second, third), "");
        EXPECT_EQ(write_text(third, multi), first);
    }
}

TEST(ConfigWriter, EveryFiniteDoubleReadsBackExactly)
{
    // Random bit patterns cover every exponent, subnormals included.
    std::mt19937_64 random(7);
    test::TestAllocator a;
    ConfigValue v(a);
    ConfigValue &list = v.member("x");
    for (int i = 0; i < 20000; ++i) {
        u64 bits = random();
        f64 x;
        std::memcpy(&x, &bits, 8);
        if (std::isfinite(x))
            list.append_element().set_number(x);
    }
    ConfigValue back(a);
    ASSERT_EQ(config_parse_exact(write_text(v, false), back), "");
    ASSERT_EQ(back.find_member("x")->array_size(), list.array_size());
    for (u32 i = 0; i < list.array_size(); ++i) {
        f64 written = list.element(i).number();
        f64 read = back.member("x").element(i).number();
        ASSERT_EQ(std::memcmp(&written, &read, 8), 0) << written;
    }
}

TEST(ConfigWriter, RoundTripOfASettingsText)
{
    const char *text = "boot_package = \"boot\"\n"
                       "INCLUDE = [\"core/common\" \"platform\"]\n"
                       "win32 = { renderer = { vsync = true fullscreen = false } save_dir = \"%APPDATA%/g\" }\n"
                       "physx = { step_frequency = 60 win32 = { step_frequency = 120 } }\n"
                       "\"odd key\" = \"tab\there \\\"quoted\\\" back\\\\slash\"\n"
                       "notes = \"\"\"line one\nline \"two\" \\ raw\"\"\"\n"
                       "list = [1 -2.5 1e-7 \"s\" [] {} [true false null]]\n";
    for (bool multi : {false, true}) {
        test::TestAllocator a;
        ConfigValue v(a);
        ASSERT_EQ(config_parse_exact(text, v), "");
        std::string written = write_text(v, multi);
        ConfigValue back(a);
        ASSERT_EQ(config_parse_exact(written, back), "") << written;
        EXPECT_EQ(config_dump(back), config_dump(v));
        EXPECT_EQ(write_text(back, multi), written);
    }
}

TEST(ConfigWriter, RefusesTreesDeeperThanTheReaderAccepts)
{
    test::TestAllocator a;
    // Built directly, so deeper than any text the reader would accept.
    ConfigValue v(a);
    ConfigValue *at = &v.member("deep");
    for (u32 i = 0; i < CONFIG_MAX_DEPTH; ++i)
        at = &at->append_element();
    Array<char> out(a);
    out.append_cstring("kept");
    std::string logged;
    set_log_sink([](LogLevel, const char *category, const char *text,
                    void *user) { *static_cast<std::string *>(user) = std::string(category) + ": " + text; },
                 &logged);
    EXPECT_FALSE(config_text_write(v, out, true));
    set_log_sink(nullptr, nullptr);
    EXPECT_EQ(std::string(out.data(), out.size()), "kept");
    EXPECT_EQ(logged, "Config: Cannot write a config value nested deeper than 256 levels");

    // One level less is the deepest the reader takes, and it is written.
    ConfigValue w(a);
    at = &w.member("deep");
    for (u32 i = 0; i + 1 < CONFIG_MAX_DEPTH; ++i)
        at = &at->append_element();
    std::string written = write_text(w, false);
    ConfigValue back(a);
    EXPECT_EQ(config_parse_exact(written, back), "");
}

} // namespace config_writer_test
} // namespace ironfern
