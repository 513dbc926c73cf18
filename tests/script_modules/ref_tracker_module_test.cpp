#include "script_modules/ref_tracker_module.h"

#include "script/lua_resource_fixture.h"
#include "script_modules/id_string_module.h"
#include "script_modules/script_module_fixture.h"

#include <cstdio>

namespace ironfern {
namespace ref_tracker_module_test {

struct RefTrackerTest : test::ScriptModuleTest {
    RefTrackerTest()
    {
        register_modules(register_id_string_modules);
        register_modules(register_ref_tracker_module);
    }
    script_test::LuaLogRecorder log;
};

// The count is process-wide: totals are checked relative to the count before the test.
std::string total_line(const char *verb, const char *name, u32 total)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s instance `%s`. Total: %u.", verb, name, total);
    return text;
}

TEST_F(RefTrackerTest, LogsEachCreationAndCollectionWithTheLiveCount)
{
    const u32 base = ref_tracker_live_count();
    EXPECT_EQ(run("a, b, c = RefTracker('a'), RefTracker('b'), RefTracker('c') return a:name(), RefTracker.name(c)"),
              "a; c");
    EXPECT_EQ(ref_tracker_live_count(), base + 3);
    EXPECT_EQ(run("a, b = nil, nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(ref_tracker_live_count(), base + 1) << "c is still referenced";
    EXPECT_EQ(run("c = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(ref_tracker_live_count(), base);

    const std::vector<std::string> lines = log.texts("RefTracker");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], total_line("Created", "a", base + 1));
    EXPECT_EQ(lines[1], total_line("Created", "b", base + 2));
    EXPECT_EQ(lines[2], total_line("Created", "c", base + 3));
    // The collector's order among a and b is its own; the totals still count down.
    EXPECT_EQ(lines[3].substr(lines[3].find("Total")), "Total: " + std::to_string(base + 2) + ".");
    EXPECT_EQ(lines[4].substr(lines[4].find("Total")), "Total: " + std::to_string(base + 1) + ".");
    EXPECT_EQ(lines[5], total_line("Destroyed", "c", base));
    for (const script_test::LuaLogRecorder::Message &m : log.messages())
        EXPECT_EQ(m.level, LogLevel::Info);
}

TEST_F(RefTrackerTest, AFinaliserCalledByHandCountsTheTrackerOnce)
{
    const u32 base = ref_tracker_live_count();
    EXPECT_EQ(run("local t = RefTracker('t') RefTracker.__gc(t)"
                  " local again = select(2, pcall(RefTracker.__gc, t)) t = nil collectgarbage() collectgarbage()"
                  " return again"),
              "RefTracker.__gc: expected a RefTracker, got unknown full userdata");
    EXPECT_EQ(ref_tracker_live_count(), base);
}

TEST_F(RefTrackerTest, NamesAreCutToSixtyThreeBytesWithoutSplittingACharacter)
{
    const test::ScriptCase cases[] = {
        // 70 ASCII characters keep their first 63.
        {"return #RefTracker(string.rep('x', 70)):name()", "63"},
        // A two-byte character at bytes 63 and 64 is left out whole.
        {"local n = RefTracker(string.rep('x', 62) .. '\\195\\169' .. 'zz'):name() return #n, n:sub(-1)", "62; x"},
        // A two-byte character that ends at byte 63 fits.
        {"return #RefTracker(string.rep('x', 61) .. '\\195\\169'):name()", "63"},
        // Names that are not strings give the empty name; so does no name.
        {"return RefTracker(IdString64('id')):name(), RefTracker(12):name(), RefTracker():name()", "; ; "},
        // A name stops at an embedded zero byte.
        {"return RefTracker('ab\\0cd'):name()", "ab"},
        // Values that are not trackers are refused, not read.
        {"return RefTracker.name('text')", "error: RefTracker.name: expected a RefTracker, got string"},
        {"return RefTracker.__gc(io.stdout)", "error: RefTracker.__gc: expected a RefTracker, got FILE*"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace ref_tracker_module_test
} // namespace ironfern
