/*
 * Calls four Profiler functions from Lua and checks that each returns no values at all:
 * select('#', ...) counts what came back, so a function that returned nil would give 1, not the
 * expected 0.
 */
#include "script_modules/profiler_module.h"

#include "script_modules/script_module_fixture.h"

namespace ironfern {
namespace profiler_module_test {

struct ProfilerTest : test::ScriptModuleTest {
    ProfilerTest() { register_modules(register_profiler_module); }
};

TEST_F(ProfilerTest, EveryFunctionReturnsNothingWhateverItIsGiven)
{
    const test::ScriptCase cases[] = {
        {"return select('#', Profiler.start('frame'))", "0"},
        {"return select('#', Profiler.stop())", "0"},
        {"return select('#', Profiler.record_statistics({}, 1, nil, 'x'))", "0"},
        {"return select('#', Profiler.render_stats(io.stdout, true))", "0"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace profiler_module_test
} // namespace ironfern
