/*
 * Tests the script functions of TagComponent against a real store and real entities. The fixture
 * exposes the store as the global tags and the entities as e0 to e2; snippets change the store
 * through them, and the tests check the outcome from Lua and, in places, directly in C++. Wrong
 * argument types must raise script errors and leave the store empty.
 */
#include "script_modules/tag_component_module.h"

#include "entity/entity_manager.h"
#include "foundation/id_string.h"
#include "script_modules/script_module_fixture.h"
#include "world/tag_component.h"

namespace ironfern {
namespace tag_component_module_test {

struct TagComponentModuleTest : test::ScriptModuleTest {
    TagComponentModuleTest()
    {
        create_entity_manager();
        store = default_allocator()->make_new<TagComponent>();
        register_modules(register_tag_component_module);
        // Wraps the C++ store in a userdata of this module, which is what makes method calls such
        // as tags:add_tag work.
        push_cached_userdata(state, store, TAG_COMPONENT_MODULE);
        lua_setglobal(state, "tags");
        for (int i = 0; i < 3; ++i) {
            entities[i] = entity_manager()->create(nullptr);
            lua_pushlightuserdata(state, entity_script_value(entities[i]));
            lua_setglobal(state, ("e" + std::to_string(i)).c_str());
        }
    }
    // The script side lets go of the store first: the global is cleared and the userdata forgotten
    // while the store still exists. The Lua state itself lives on until the base destructor.
    ~TagComponentModuleTest() override
    {
        lua_pushnil(state);
        lua_setglobal(state, "tags");
        forget_object_userdata(state, store);
        default_allocator()->make_delete(store);
        destroy_entity_manager();
    }

    TagComponent *store = nullptr;
    Entity entities[3] = {};
};

TEST_F(TagComponentModuleTest, FunctionsReachTheStore)
{
    EXPECT_EQ(run("tags:add_tag(e0, 'enemy') TagComponent.add_tag(tags, e1, 'enemy') tags:add_tag(e1, 'boss')"), "");
    EXPECT_TRUE(store->has_tag(entities[0], IdString32("enemy").id));
    EXPECT_EQ(run("return tags:has_tag(e1, 'boss'), tags:has_tag(e0, 'boss'), #tags:get_entities('enemy')"),
              "true; false; 2");
    EXPECT_EQ(run("local list = tags:get_entities('boss') return list[1] == e1, list[2]"), "true; nil");
    // e0 is destroyed with its tag still set, yet the list of enemies must shrink from 2 to 1,
    // leaving e1. The unknown tag in the next snippet must give an empty table, because indexing
    // nil would raise an error.
    entity_manager()->destroy(entities[0]);
    EXPECT_EQ(run("return #tags:get_entities('enemy'), tags:get_entities('nothing')[1]"), "1; nil");
    EXPECT_EQ(run("tags:remove_tag(e1, 'enemy') return tags:has_tag(e1, 'enemy'), tags:has_tag(e1, 'boss')"),
              "false; true");
    EXPECT_EQ(run("tags:remove_all_tags(e1) return tags:has_tag(e1, 'boss')"), "false");
}

TEST_F(TagComponentModuleTest, ForeignValuesAreScriptErrors)
{
    struct Case {
        const char *chunk;
        const char *error;
    };
    const Case cases[] = {
        {"TagComponent.add_tag({}, e0, 'a')", "TagComponent.add_tag: expected a TagComponent, got table"},
        {"TagComponent.has_tag(nil, e0, 'a')", "TagComponent.has_tag: expected a TagComponent, got nil"},
        {"tags:add_tag(7, 'a')", "TagComponent.add_tag: expected an Entity, got number"},
        {"tags:remove_all_tags(nil)", "TagComponent.remove_all_tags: expected an Entity, got nil"},
    };
    for (const Case &c : cases) {
        const std::string out = run(c.chunk);
        // Searches for the message within the output, since run() puts "error: " in front of it.
        EXPECT_NE(out.find(c.error), std::string::npos) << c.chunk << " gave " << out;
    }
    // A light userdata that is not an entity: a unit handle.
    lua_pushlightuserdata(state, unit_script_value(5));
    lua_setglobal(state, "unit");
    EXPECT_NE(run("tags:add_tag(unit, 'a')").find("expected an Entity"), std::string::npos);
    // None of the refused calls may have stored anything before raising its error.
    EXPECT_EQ(store->entity_count(), 0u);
}

} // namespace tag_component_module_test
} // namespace ironfern
