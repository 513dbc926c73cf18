/*
 * Checks the sentence produced for a settings key that holds the wrong type. Each case goes from
 * text through the parser into a ConfigValue tree and then into a ConfigBlob, because the checks
 * read the compiled form, and the returned flag must agree with whether a message was written.
 */
#include "application/settings_value_kind.h"

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/memory.h"

#include <gtest/gtest.h>
#include <string>

namespace ironfern::application_test {
namespace {

// A key there with another type is told apart from a missing one, with both types in words; numbers of either
// kind are numbers.
TEST(SettingsValueKind, AWrongTypeIsNamedAndAnAbsentKeyIsNot)
{
    struct Case {
        const char *text;
        ConfigBlobType expected;
        const char *message; // empty: no message
    };
    const Case cases[] = {
        {"key = 5", ConfigBlobType::String, "key has the wrong type: a string is expected, got a number."},
        {"key = true", ConfigBlobType::String, "key has the wrong type: a string is expected, got a boolean."},
        {"key = [1]", ConfigBlobType::Object, "key has the wrong type: an object is expected, got an array."},
        {"key = null", ConfigBlobType::String, "key has the wrong type: a string is expected, got null."},
        {"key = \"a\"", ConfigBlobType::String, ""},
        {"key = 1.5", ConfigBlobType::Integer, ""},
        {"other = 5", ConfigBlobType::String, ""},
    };
    for (const Case &c : cases) {
        ConfigValue tree(*default_allocator());
        ASSERT_EQ(config_text_parse(c.text, u32(std::string(c.text).size()), tree), nullptr) << c.text;
        ConfigBlob blob = config_to_blob(*default_allocator(), tree);
        // Starts out as "untouched" so that the cases without a message show the buffer being
        // cleared rather than left alone: for `other = 5` the call must return false and still
        // write an empty string.
        char message[160] = "untouched";
        const bool wrong = settings_wrong_type_message(ConstConfigValue::root(blob.blob).member("key"), c.expected,
                                                       "key", message, sizeof message);
        EXPECT_EQ(wrong, c.message[0] != 0) << c.text;
        EXPECT_STREQ(message, c.message) << c.text;
        // The blob's block came from the default allocator and belongs to the test, so every case
        // gives it back after its last read.
        default_allocator()->deallocate(blob.blob);
    }
    EXPECT_EQ(settings_value_kind(ConstConfigValue{}), nullptr);
}

} // namespace
} // namespace ironfern::application_test
