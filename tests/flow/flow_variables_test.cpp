#include "flow/flow_callback_context.h"
#include "flow/flow_globals.h"
#include "flow/flow_variable_access.h"
#include "script/lua_environment.h"

#include <gtest/gtest.h>

#include <lua.hpp>

namespace ironfern::test {
namespace {

class FlowVariablesTest : public ::testing::Test {
protected:
    FlowVariablesTest() { flow_globals_init(); }
    ~FlowVariablesTest() override
    {
        context.destroy();
        flow_globals_shutdown();
    }

    f32 *float_at(const FlowInstance &instance, u32 scope, u32 name)
    {
        return flow_variable(instance, &FlowVariableStores::float_variables, &FlowGlobalVariables::float_variables,
                             scope, name);
    }

    FlowCallbackContext context{*default_allocator()};
    u8 data_a[40] = {}, data_b[40] = {};
    FlowInstance a{nullptr, data_a, &context}, b{nullptr, data_b, &context};
};

TEST_F(FlowVariablesTest, ScopesSeparateInstancesShareTheContextAndTheGlobalsAcrossContexts)
{
    FlowCallbackContext other_context{*default_allocator()};
    FlowInstance elsewhere{nullptr, data_a, &other_context};
    struct Case {
        u32 scope;
        bool a_and_b_share, contexts_share;
    } cases[] = {{FLOW_SCOPE_INSTANCE, false, false}, {FLOW_SCOPE_GLOBAL, true, true}, {7, true, false}};
    for (const Case &c : cases) {
        const u32 name = 100 + c.scope;
        // Reading creates the variable with a zero value.
        EXPECT_EQ(*float_at(a, c.scope, name), 0.0f) << c.scope;
        *float_at(a, c.scope, name) = 2.5f;
        EXPECT_EQ(*float_at(a, c.scope, name), 2.5f);
        EXPECT_EQ(*float_at(b, c.scope, name), c.a_and_b_share ? 2.5f : 0.0f) << c.scope;
        EXPECT_EQ(*float_at(elsewhere, c.scope, name), c.contexts_share ? 2.5f : 0.0f) << c.scope;
    }
    // The instance and context scopes left entries in the context: data_a's and data_b's maps and the shared one.
    EXPECT_EQ(context.float_variables.size(), 3u);
    other_context.destroy();
}

TEST_F(FlowVariablesTest, UnreadKindsReadAsZeroAndAUnitCopyIsDeep)
{
    const Quaternion q = *flow_variable(a, &FlowVariableStores::quaternion_variables,
                                        &FlowGlobalVariables::quaternion_variables, 5, 1);
    EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0);
    DynamicString &text =
        *flow_variable(a, &FlowVariableStores::string_variables, &FlowGlobalVariables::string_variables, 5, 2);
    EXPECT_EQ(text.length(), 0u);
    text.assign("hello");
    *float_at(a, 5, 3) = 1.0f;

    FlowCallbackContext unit_context(context);
    FlowInstance unit{nullptr, data_a, &unit_context};
    EXPECT_EQ(*float_at(unit, 5, 3), 1.0f);
    *float_at(unit, 5, 3) = 9.0f;
    DynamicString &copied =
        *flow_variable(unit, &FlowVariableStores::string_variables, &FlowGlobalVariables::string_variables, 5, 2);
    EXPECT_STREQ(copied.c_str(), "hello");
    copied.assign("changed");
    EXPECT_EQ(*float_at(a, 5, 3), 1.0f);
    EXPECT_STREQ(text.c_str(), "hello");
    unit_context.destroy();
    EXPECT_EQ(unit_context.float_variables.size(), 0u);
}

TEST_F(FlowVariablesTest, TheLuaTableIsMadeOnceAndAUnitCopyReleasesOnlyItsOwn)
{
    LuaEnvironment *lua = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *L = lua->state();
    context.lua_state = L;
    // Destroying a context that never made its table touches no Lua state.
    const int top = lua_gettop(L);
    context.destroy();
    EXPECT_EQ(context.lua_reference, FlowCallbackContext::NO_LUA_REFERENCE);

    lua_pushstring(L, "first");
    const i32 first = context.ref_lua_value();
    const i32 table = context.lua_reference;
    lua_pushstring(L, "second");
    const i32 second = context.ref_lua_value();
    EXPECT_NE(first, second);
    EXPECT_EQ(context.lua_reference, table);
    EXPECT_EQ(lua_gettop(L), top);
    context.unref_lua_value(first);
    context.push_lua_value(second);
    EXPECT_STREQ(lua_tostring(L, -1), "second");
    lua_pop(L, 1);

    // A unit's copy starts without a table; destroying it leaves the world's table alive.
    FlowCallbackContext unit_context(context);
    EXPECT_EQ(unit_context.lua_reference, FlowCallbackContext::NO_LUA_REFERENCE);
    unit_context.destroy();
    context.push_lua_value(second);
    EXPECT_STREQ(lua_tostring(L, -1), "second");
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);
    context.destroy();
    default_allocator()->make_delete(lua);
}

} // namespace
} // namespace ironfern::test
