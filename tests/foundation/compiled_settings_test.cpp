#include "foundation/compiled_settings.h"
#include "foundation/config_value.h"
#include "foundation/const_config_value.h"
#include "foundation/log.h"
#include "foundation/temp_memory_pool.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace ironfern {
namespace compiled_settings_test {

using test::config_parse_exact;

// The compiler's scratch memory comes from the thread's pool; the pool draws on test allocators.
class ConfigToBlob : public ::testing::Test {
protected:
    void SetUp() override { set_thread_temp_memory_sources(&m_pages, 4096, &m_arrays); }
    void TearDown() override { destroy_thread_temp_memory_pools(); }

    // The blob of a text, as u32 words.
    std::vector<u32> compile(const char *text)
    {
        ConfigValue v(m_tree);
        EXPECT_EQ(config_parse_exact(text, v), "") << text;
        return compile(v);
    }
    std::vector<u32> compile(const ConfigValue &v)
    {
        ConfigBlob blob = config_to_blob(m_blobs, v);
        EXPECT_NE(blob.blob, nullptr);
        EXPECT_EQ(blob.size % 4, 0u);
        std::vector<u32> words(blob.size / 4);
        std::memcpy(words.data(), blob.blob, blob.size);
        m_blobs.deallocate(blob.blob);
        return words;
    }
    static u32 f32_bits(f32 f)
    {
        u32 bits;
        std::memcpy(&bits, &f, 4);
        return bits;
    }
    static u32 text_word(const char *four) // the first four bytes of a stored text, little-endian
    {
        u32 w;
        std::memcpy(&w, four, 4);
        return w;
    }

    test::TestAllocator m_pages{"test_pages"};
    test::TestAllocator m_arrays{"test_arrays"};
    test::TestAllocator m_tree{"tree"};
    test::TestAllocator m_blobs{"blobs"};
};

TEST_F(ConfigToBlob, Layouts)
{
    const u32 INT_MIN_WORD = 0x80000000u;
    struct Case {
        const char *text;
        std::vector<u32> words;
    };
    const Case cases[] = {
        // An empty root object: header (object, record at 8) and n = 0.
        {"{}", {6, 8, 0}},
        // One member: its key text at 24, padded to 28 bytes in all.
        {"a = 1", {6, 8, 1, 24, 2, 1, text_word("a\0\0\0")}},
        // Integral numbers outside the i32 range become -2147483648.
        {"a = 3e9", {6, 8, 1, 24, 2, INT_MIN_WORD, text_word("a\0\0\0")}},
        {"a = -2147483648", {6, 8, 1, 24, 2, INT_MIN_WORD, text_word("a\0\0\0")}},
        {"a = -2.5", {6, 8, 1, 24, 3, f32_bits(-2.5f), text_word("a\0\0\0")}},
        // A float array stores every number as f32; an integer array as i32.
        {"[1 2.5]", {5, 8, 3, 2, f32_bits(1.0f), f32_bits(2.5f)}},
        {"[1 2]", {5, 8, 2, 2, 1, 2}},
        {"[]", {5, 8, 0, 0}},
        // Texts are stored once: the value "a" reuses the key's text; "bbb" with its NUL fills 4 bytes exactly.
        {"a = \"a\" b = \"bbb\"",
         {6, 8, 2, 36, 4, 40, 44, 4, 44, text_word("b\0\0\0"), text_word("bbb\0"), text_word("a\0\0\0")}},
        // A nil member keeps its place with type 0 and word 0.
        {"b = null a = true", {6, 8, 2, 36, 0, 0, 40, 1, 1, text_word("b\0\0\0"), text_word("a\0\0\0")}},
        // Nested records are appended depth-first after the record that refers to them.
        {"[[true] [false]]", {5, 8, 5, 2, 24, 36, 1, 1, 1, 1, 1, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(compile(c.text), c.words) << c.text;
}

TEST_F(ConfigToBlob, NonFiniteNumbersCountAsIntegral)
{
    ConfigValue v(m_tree);
    v.append_element().set_number(NAN);
    v.append_element().set_number(HUGE_VAL);
    EXPECT_EQ(compile(v), (std::vector<u32>{5, 8, 2, 2, 0x80000000u, 0x80000000u}));
}

TEST_F(ConfigToBlob, ElementsOfAnotherTypeAreStoredAsTheArraysEmptyValue)
{
    // A reader trusts the array's element type, so an element of another kind must never leave a number where
    // an offset is expected.
    std::vector<u32> strings = compile("[\"a\" 5000000 null]");
    // {5, 8} {4, 3, "a", "", ""}: the empty text is stored once.
    ASSERT_EQ(strings.size(), 9u);
    EXPECT_EQ(strings[2], 4u);
    EXPECT_EQ(strings[4], 28u);
    EXPECT_EQ(strings[5], 32u);
    EXPECT_EQ(strings[6], 32u);
    EXPECT_EQ(strings[8], 0u) << "the empty text";

    ConfigValue v(m_tree);
    ASSERT_EQ(config_parse_exact("a = [[1] 7 {x = 1}] o = [{x = 1} [2] \"s\"] f = [1.5 3e9 true]", v), "");
    ConfigBlob blob = config_to_blob(m_blobs, v);
    ConstConfigValue root = ConstConfigValue::root(blob.blob);
    ConstConfigValue arrays = root.member("a");
    EXPECT_EQ(arrays.element_type(), 5u);
    EXPECT_EQ(arrays.element(0).array_size(), 1u);
    EXPECT_EQ(arrays.element(1).array_size(), 0u) << "7 reads as an empty array";
    EXPECT_EQ(arrays.element(2).array_size(), 0u);
    ConstConfigValue objects = root.member("o");
    EXPECT_EQ(objects.element_type(), 6u);
    EXPECT_EQ(objects.element(0).member("x").int_value(0), 1);
    EXPECT_EQ(objects.element(1).member_count(), 0u);
    EXPECT_EQ(objects.element(2).member_count(), 0u);
    // In a float array every number is the f32 of its double, integral or not.
    ConstConfigValue floats = root.member("f");
    EXPECT_EQ(floats.element_type(), 3u);
    EXPECT_EQ(floats.element(1).float_value(0), 3e9f);
    EXPECT_EQ(floats.element(2).float_value(-1), 0.0f);
    m_blobs.deallocate(blob.blob);
}

TEST_F(ConfigToBlob, ConstConfigValueReads)
{
    ConfigValue v(m_tree);
    ASSERT_EQ(config_parse_exact("boot_package = \"boot\"\n"
                                 "win32 = { renderer = { vsync = true width = 1280 gamma = 2.2 } }\n"
                                 "layers = [\"a\" \"b\"]\n",
                                 v),
              "");
    ConfigBlob blob = config_to_blob(m_blobs, v);
    ASSERT_NE(blob.blob, nullptr);
    EXPECT_EQ(m_blobs.allocations(), 1u) << "one block of exactly the blob's size";
    EXPECT_EQ(m_blobs.bytes(), blob.size);

    ConstConfigValue root = ConstConfigValue::root(blob.blob);
    EXPECT_TRUE(root.is_object());
    EXPECT_EQ(root.member_count(), 3u);
    EXPECT_STREQ(root.member("boot_package").string_value(), "boot");
    ConstConfigValue renderer = root.member("win32").member("renderer");
    EXPECT_TRUE(renderer.member("vsync").bool_value(false));
    EXPECT_EQ(renderer.member("width").int_value(0), 1280);
    EXPECT_EQ(renderer.member("width").float_value(0), 1280.0f);
    EXPECT_EQ(renderer.member("gamma").float_value(0), 2.2f);
    EXPECT_EQ(renderer.member("gamma").int_value(0), 2);
    ConstConfigValue layers = root.member("layers");
    EXPECT_EQ(layers.array_size(), 2u);
    EXPECT_STREQ(layers.element(1).string_value(), "b");
    EXPECT_TRUE(layers.element(2).is_nil()) << "past the end";

    // Misses and wrong types: the null view, the fallback, the empty text.
    ConstConfigValue missing = root.member("nothing");
    EXPECT_TRUE(missing.is_nil());
    EXPECT_EQ(missing.blob, nullptr);
    EXPECT_TRUE(root.member("boot_package").member("x").is_nil()) << "member of a non-object";
    EXPECT_TRUE(missing.member("x").is_nil());
    EXPECT_EQ(root.member("boot_package").int_value(-7), -7);
    EXPECT_STREQ(renderer.member("vsync").string_value(), "");
    EXPECT_EQ(missing.array_size(), 0u);
    m_blobs.deallocate(blob.blob);
}

TEST_F(ConfigToBlob, RefusesTreesTooDeep)
{
    std::vector<std::string> errors;
    set_log_sink(
        [](LogLevel, const char *category, const char *text, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(std::string(category) + ": " + text);
        },
        &errors);
    ConfigValue v(m_tree);
    ConfigValue *at = &v;
    for (u32 i = 0; i < CONFIG_MAX_DEPTH + 1; ++i)
        at = &at->member("x");
    ConfigBlob blob = config_to_blob(m_blobs, v);
    set_log_sink(nullptr, nullptr);
    EXPECT_EQ(blob.blob, nullptr);
    EXPECT_EQ(blob.size, 0u);
    EXPECT_EQ(m_blobs.allocations(), 0u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Config: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("deeper than 256"), std::string::npos) << errors[0];

    // The deepest tree the reader accepts compiles.
    ConfigValue w(m_tree);
    at = &w;
    for (u32 i = 0; i + 1 < CONFIG_MAX_DEPTH; ++i)
        at = &at->member("x");
    at->set_array(0);
    EXPECT_FALSE(compile(w).empty());
}

} // namespace compiled_settings_test
} // namespace ironfern
