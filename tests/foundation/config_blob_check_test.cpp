/*
 * Runs check_config_blob over hand-written word arrays and over blobs made by config_to_blob; a
 * null answer means the blob is sound, any other answer is the text of the reason. The
 * hand-written blobs share one table of inputs and expected reasons. The compiled ones go from
 * text to tree to blob, which needs the thread's temp memory sources set first.
 */
#include "foundation/config_blob_check.h"

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/temp_memory_pool.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace {

using Words = std::vector<u32>;

// "k\0\0\0" as a word.
constexpr u32 TEXT_K = 'k';

struct Case {
    const char *what;
    Words words;
    const char *reason; // null: sound
};

TEST(ConfigBlobCheck, RecordsAndTextsMustLieInsideTypesBeKnownAndSharingBeBounded)
{
    // Words 0 and 1 are the root's type and its value or record offset. Offsets count bytes from
    // the blob's start, so 8 is word 2. In the second row that record has one member: its name
    // offset 24 is word 6, TEXT_K, and its type 4 value points at the same text.
    const Case cases[] = {
        {"empty object", {6, 8, 0}, nullptr},
        {"object with a string", {6, 8, 1, 24, 4, 24, TEXT_K}, nullptr},
        {"array of two integers", {5, 8, 2, 2, 7, 9}, nullptr},
        {"scalar root", {2, 5}, nullptr},
        {"header only in part", {6}, "shorter than its header"},
        {"root record past the end", {6, 0xfffffff0u}, "an object record is outside the data"},
        {"member count past the end", {6, 8, 1000}, "an object's members are outside the data"},
        {"member name past the end", {6, 8, 1, 400, 1, 1}, "a text is outside the data or not terminated"},
        {"text not terminated", {4, 8, 0x6b6b6b6b}, "a text is outside the data or not terminated"},
        {"unknown type", {6, 8, 1, 24, 9, 0, TEXT_K}, "a value of an unknown type"},
        {"elements past the end", {5, 8, 4, 0x40000000u}, "an array's elements are outside the data"},
        {"array of strings past the end", {5, 8, 4, 1, 999}, "a text is outside the data or not terminated"},
        // An object whose member is the object itself: the walk ends at the nesting bound or the value budget.
        {"object inside itself", {6, 8, 1, 24, 6, 8, TEXT_K}, "more values than the data can hold"},
        // Two members that are both the object itself: 2^n paths, refused after as many visits as the bytes allow.
        {"shared records", {6, 8, 2, 36, 6, 8, 36, 6, 8, TEXT_K}, "more values than the data can hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The size is passed in bytes: the lone word {6} gives 4, less than the two-word header.
        const char *reason = check_config_blob(c.words.data(), c.words.size() * 4);
        if (c.reason)
            EXPECT_STREQ(reason, c.reason);
        else
            EXPECT_EQ(reason, nullptr) << reason;
    }
    EXPECT_STREQ(check_config_blob(nullptr, 0), "shorter than its header");
}

// Every blob the compiler makes passes, including one nested to the deepest the compiler allows.
TEST(ConfigBlobCheck, CompiledBlobsPass)
{
    // Counting from 1 leaves one level for the root: CONFIG_MAX_DEPTH - 1 nested objects plus the
    // root that holds x make exactly CONFIG_MAX_DEPTH.
    std::string deep;
    for (u32 i = 1; i < CONFIG_MAX_DEPTH; ++i)
        deep += "{a = ";
    deep += "1";
    for (u32 i = 1; i < CONFIG_MAX_DEPTH; ++i)
        deep += "}";
    test::TestAllocator pages("pages"), arrays("arrays");
    set_thread_temp_memory_sources(&pages, 4096, &arrays);
    for (const std::string &text : {std::string("a = [1 2.5] b = {c = \"d\" e = [\"x\" \"y\"]} f = true g = null"),
                                    std::string(""), "x = " + deep}) {
        test::TestAllocator allocator("config_blob_check");
        ConfigValue tree(allocator);
        // An empty text leaves the tree as it was, so the second text gets its object root from
        // this call.
        tree.set_object(0);
        ASSERT_EQ(config_text_parse(text.c_str(), u32(text.size()), tree), nullptr);
        ConfigBlob blob = config_to_blob(allocator, tree);
        ASSERT_NE(blob.blob, nullptr);
        EXPECT_EQ(check_config_blob(blob.blob, blob.size), nullptr);
        allocator.deallocate(blob.blob);
    }
    // The pools draw on pages and arrays, so they must go before those two locals do.
    destroy_thread_temp_memory_pools();
}

} // namespace
} // namespace ironfern
