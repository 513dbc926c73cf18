#include "script/gc_budget.h"

#include "lua_resource_fixture.h"
#include "os/clock.h"
#include "script/lua_environment.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <lua.hpp>

namespace ironfern::script_test {

namespace gc_budget_test {

// A clock that moves by a fixed step each time it is read, so a time budget becomes a number of collector steps.
class SteppingClock : public Clock {
public:
    explicit SteppingClock(std::uint64_t step_us) : m_step(step_us) { set_clock(this); }
    ~SteppingClock() override { set_clock(nullptr); }
    std::uint64_t counter() override { return m_now += m_step; }
    std::uint64_t frequency() override { return 1000000; }
    void sleep_milliseconds(std::uint32_t milliseconds) override { m_now += std::uint64_t(milliseconds) * 1000; }

private:
    std::uint64_t m_step;
    std::uint64_t m_now = 0;
};

struct BudgetFixture : ::testing::Test {
    LuaEnvironment *environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *state = environment->state();
    ~BudgetFixture() override { default_allocator()->make_delete(environment); }

    // About 1 MB of tables that are garbage at once. The compiler is off: it would sink the allocations away.
    void make_garbage()
    {
        ASSERT_EQ(luaL_dostring(state, "jit.off() for i = 1, 8000 do local t = { i, i, i, i, i, i, i, i } end"), 0);
    }
    i32 count_kb() { return lua_gc(state, LUA_GCCOUNT, 0); }
};

} // namespace gc_budget_test

using gc_budget_test::BudgetFixture;

TEST(GcBudget, TheBudgetGrowsLinearlyWithGrowthBetweenItsBounds)
{
    struct Case {
        f32 growth;
        f32 ms;
    };
    const Case cases[] = {
        {-1.1f, 0.5f},  // no baseline known: the minimum
        {0.0f, 0.5f},   // ratio 1.1
        {0.25f, 5.25f}, // half way
        {0.5f, 10.0f},  // ratio 1.6
        {3.0f, 10.0f},  // clamped
    };
    GcBudget budget;
    for (const Case &c : cases)
        EXPECT_NEAR(budget.budget_ms(c.growth), c.ms, 1e-5f) << c.growth;
}

TEST_F(BudgetFixture, ParametersAScriptSetsOutOfRangeStillGiveABoundedStep)
{
    // Script.configure_garbage_collection takes any number: NaN and infinite margins, and huge or negative times.
    gc_budget_test::SteppingClock clock(1000);
    struct Case {
        f32 growth_margin, min_ms, max_ms;
        f32 expected_ms;
    };
    const f32 inf = __builtin_inff();
    const Case cases[] = {
        {__builtin_nanf(""), 0.5f, 10.0f, 0.5f}, // a NaN growth: the minimum
        {-inf, 0.5f, 10.0f, 10.0f},              // an infinite growth: the maximum
        {0.1f, -5.0f, -1.0f, -5.0f},             // negative times: no time at all
        {0.1f, 1e30f, 1e30f, 1e30f},             // far more time than any frame has: the step count bounds it
    };
    for (const Case &c : cases) {
        GcBudget &budget = environment->gc();
        budget.growth_margin = c.growth_margin;
        budget.min_ms = c.min_ms;
        budget.max_ms = c.max_ms;
        budget.step();
        EXPECT_EQ(budget.last_budget_ms, c.expected_ms) << c.growth_margin << " " << c.min_ms;
        EXPECT_GE(budget.last_step_count, 1u);
        EXPECT_LE(budget.last_step_count, GcBudget::MAX_STEPS);
    }
}

TEST_F(BudgetFixture, AFrameRunsOneStepEvenPastItsDeadlineAndLeavesTheCollectorStopped)
{
    gc_budget_test::SteppingClock clock(1000000);
    environment->gc().step();
    EXPECT_EQ(environment->gc().last_step_count, 1u);
    EXPECT_EQ(lua_gc(state, LUA_GCISRUNNING, 0), 0);
}

TEST_F(BudgetFixture, GarbageOfEveryFrameIsCollectedWithinABoundedHeap)
{
    // 200 us per step: the 0.5 ms minimum is 3 steps, the 10 ms maximum 50.
    gc_budget_test::SteppingClock clock(200);
    GcBudget &gc = environment->gc();
    i32 peak_kb = 0;
    f32 largest_budget = 0;
    for (int frame = 0; frame < 300; ++frame) {
        gc.step();
        make_garbage();
        peak_kb = std::max(peak_kb, count_kb());
        largest_budget = std::max(largest_budget, gc.last_budget_ms);
        EXPECT_GE(gc.last_budget_ms, gc.min_ms);
        EXPECT_LE(gc.last_budget_ms, gc.max_ms);
    }
    EXPECT_GE(gc.baseline_kb, 0) << "cycles complete";
    EXPECT_GT(largest_budget, gc.min_ms) << "growth over the baseline raises the budget";
    // 300 MB were made; what is alive at any time stays a small multiple of one frame's garbage.
    EXPECT_LT(peak_kb, 8 * 1024);
}

} // namespace ironfern::script_test
