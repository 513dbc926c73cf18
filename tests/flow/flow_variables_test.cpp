/*
 * Exercises flow variables, which are found by scope and name, and the context that owns their
 * stores. A flow_variable call picks a typed store by member pointer, in the context or among the
 * globals, and hands back a pointer to the stored value, created as zero at first use. Such
 * pointers last until a change moves or frees values, which is what the generation count reports.
 * The tests also cover copying a context for a unit and the life of its Lua table. The fixture
 * sets up the globals before a test and destroys its context before shutting them down.
 */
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

    // The two member pointers name the same kind of store in a context and in the globals; the
    // scope decides which one is used.
    f32 *float_at(const FlowInstance &instance, u32 scope, u32 name)
    {
        return flow_variable(instance, &FlowVariableStores::float_variables, &FlowGlobalVariables::float_variables,
                             scope, name);
    }

    FlowCallbackContext context{*default_allocator()};
    u8 data_a[40] = {}, data_b[40] = {};
    // No resource is needed: the instance scope tells a from b by their data pointers, which is
    // why each has its own array.
    FlowInstance a{nullptr, data_a, &context}, b{nullptr, data_b, &context};
};

TEST_F(FlowVariablesTest, ScopesSeparateInstancesShareTheContextAndTheGlobalsAcrossContexts)
{
    FlowCallbackContext other_context{*default_allocator()};
    // Shares data_a with instance a, so the two differ in their context alone.
    FlowInstance elsewhere{nullptr, data_a, &other_context};
    // Scope 7 stands for an ordinary scope number: shared by the instances of one context, unseen
    // in another.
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
        // Where the scope is not shared, this read creates a separate zero value instead of
        // finding 2.5.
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
    // All four parts are zero, so an unset rotation is not the identity, whose w is 1.
    EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0);
    // The reference is held across the later float inserts, which go to another store, and is read
    // again to prove the copy separate.
    DynamicString &text =
        *flow_variable(a, &FlowVariableStores::string_variables, &FlowGlobalVariables::string_variables, 5, 2);
    EXPECT_EQ(text.length(), 0u);
    text.assign("hello");
    *float_at(a, 5, 3) = 1.0f;

    FlowCallbackContext unit_context(context);
    // Uses data_a like instance a, so the copied context is what keeps their values apart.
    FlowInstance unit{nullptr, data_a, &unit_context};
    EXPECT_EQ(*float_at(unit, 5, 3), 1.0f);
    *float_at(unit, 5, 3) = 9.0f;
    DynamicString &copied =
        *flow_variable(unit, &FlowVariableStores::string_variables, &FlowGlobalVariables::string_variables, 5, 2);
    EXPECT_STREQ(copied.c_str(), "hello");
    copied.assign("changed");
    EXPECT_EQ(*float_at(a, 5, 3), 1.0f);
    EXPECT_STREQ(text.c_str(), "hello");
    // The copy owns its stores and gets its own destroy; the fixture takes care of context alone.
    unit_context.destroy();
    EXPECT_EQ(unit_context.float_variables.size(), 0u);
}

TEST_F(FlowVariablesTest, TheLuaTableIsMadeOnceAndAUnitCopyReleasesOnlyItsOwn)
{
    // Freed at the end of this test, after context.destroy has released the table through this
    // state.
    LuaEnvironment *lua = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *L = lua->state();
    context.lua_state = L;
    // Destroying a context that never made its table touches no Lua state.
    const int top = lua_gettop(L);
    context.destroy();
    EXPECT_EQ(context.lua_reference, FlowCallbackContext::NO_LUA_REFERENCE);

    lua_pushstring(L, "first");
    // Takes the pushed value off the stack, as the equal top below shows, and makes the table on
    // first use.
    const i32 first = context.ref_lua_value();
    const i32 table = context.lua_reference;
    lua_pushstring(L, "second");
    const i32 second = context.ref_lua_value();
    EXPECT_NE(first, second);
    EXPECT_EQ(context.lua_reference, table);
    EXPECT_EQ(lua_gettop(L), top);
    // Freeing one reference must leave the other value in place.
    context.unref_lua_value(first);
    context.push_lua_value(second);
    EXPECT_STREQ(lua_tostring(L, -1), "second");
    lua_pop(L, 1);

    // A unit's copy starts without a table; destroying it leaves the world's table alive.
    FlowCallbackContext unit_context(context);
    // Sharing the number would let the copy's destroy release a table it does not own.
    EXPECT_EQ(unit_context.lua_reference, FlowCallbackContext::NO_LUA_REFERENCE);
    unit_context.destroy();
    context.push_lua_value(second);
    EXPECT_STREQ(lua_tostring(L, -1), "second");
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);
    context.destroy();
    default_allocator()->make_delete(lua);
}

// Every change that can move or free a stored value moves the count; reading, writing a value in place, reaching a
// name already there and changing a store that never held a value do not. Each case starts from a context holding
// names 1 and 2 in scopes 0 and 5, another store holding scope 9 and an empty one.
TEST_F(FlowVariablesTest, EveryChangeThatMayMoveAValueMovesTheCount)
{
    using Store = FlowScopedVariables<f32>;
    // The lambdas capture nothing, so they fit a plain function pointer and get the stores as
    // arguments.
    struct Case {
        const char *what;
        void (*change)(FlowCallbackContext &context, Store &other, Store &empty);
        bool moves;
    } cases[] = {
        {"a new name",
         [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.get_or_insert(5).get_or_insert(3); }, true},
        {"a new scope", [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.get_or_insert(6); }, true},
        {"a name already there",
         [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.get_or_insert(5).get_or_insert(2) = 4.0f; },
         false},
        {"reads",
         [](FlowCallbackContext &c, Store &, Store &) {
             const Store &store = c.float_variables;
             const u32 slot = store.find(5);
             EXPECT_TRUE(store.has(0) && slot != Store::END && store.slot_in_use(slot));
             // Writes through a slot found earlier, without an insert, so the value stays where it
             // is.
             c.float_variables.value(slot).value(c.float_variables.value(slot).find(1)) = 7.0f;
             u32 seen = 0;
             for (const auto &entry : store)
                 seen += entry.value.size();
             // Two scopes with two names each give 4.
             EXPECT_EQ(seen, 4u);
         },
         false},
        {"removing a name",
         [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.get_or_insert(5).remove(1); }, true},
        {"removing a scope", [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.remove(0); }, true},
        {"clearing a scope",
         [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.get_or_insert(5).clear(); }, true},
        {"clearing the store", [](FlowCallbackContext &c, Store &, Store &) { c.float_variables.clear(); }, true},
        {"a swap", [](FlowCallbackContext &c, Store &other, Store &) { c.float_variables.swap(other); }, true},
        {"an assignment", [](FlowCallbackContext &c, Store &other, Store &) { c.float_variables.assign(other); }, true},
        {"operator =", [](FlowCallbackContext &c, Store &other, Store &) { c.float_variables = other; }, true},
        {"a scope assigned",
         [](FlowCallbackContext &c, Store &other, Store &) {
             c.float_variables.get_or_insert(5) = other.get_or_insert(9);
         },
         true},
        {"a swap with an empty store",
         [](FlowCallbackContext &c, Store &, Store &empty) { c.float_variables.swap(empty); }, true},
        {"a copied context's end", [](FlowCallbackContext &c, Store &, Store &) { FlowCallbackContext copy(c); }, true},
        {"an empty store's end",
         [](FlowCallbackContext &c, Store &, Store &) { Store ended(c.float_variables.allocator()); }, false},
        {"an empty store assigned", [](FlowCallbackContext &, Store &other, Store &empty) { empty.assign(other); },
         false},
        {"destroy()", [](FlowCallbackContext &c, Store &, Store &) { c.destroy(); }, true},
    };
    for (const Case &c : cases) {
        FlowCallbackContext owner;
        Store other(*default_allocator()), empty(*default_allocator());
        other.get_or_insert(9).get_or_insert(1) = 3.0f;
        for (const u64 scope : {u64(0), u64(5)})
            for (const u32 name : {1u, 2u})
                owner.float_variables.get_or_insert(scope).get_or_insert(name) = 1.0f;
        // Read after the setup, whose inserts move the count too. The check below is for a
        // difference, not for a number of steps, so a change may move the count more than once.
        const u64 before = flow_variables_generation();
        c.change(owner, other, empty);
        EXPECT_EQ(flow_variables_generation() != before, c.moves) << c.what;
        // Also runs after the destroy() case, so a second destroy must be harmless.
        owner.destroy();
    }
}

} // namespace
} // namespace ironfern::test
