/*
 * Boots the engine with a small set of entity and level resources, runs Lua chunks against its
 * entity API, and compares the results, joined with commas, with expected strings. Each test owns
 * a fresh fixture, so nothing carries over between tests. Within one test, Lua globals such as w,
 * e, tc or dc stay alive from chunk to chunk, so the chunks must run in the order written. Where
 * Lua alone can't show an effect, the test reads the C++ managers and registry directly, and
 * refused calls are checked through the captured "Lua" warnings.
 */
#include "entity/data_component.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource_loader.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "unit_script_fixture.h"
#include "world/level_resource.h"
#include "writers/entity_writer.h"
#include "writers/level_writer.h"

#include <cstring>

namespace ironfern::application_test {
namespace {

// Put in front of each chunk that goes through EntityScript::lua. The names are Lua locals, which
// end with their chunk, so they have to be declared again each time. V turns a vector into text
// with %g, which drops trailing zeros, so 2.0 prints as 2, and it turns nil or a missing result
// into 'none'. That lets a call that returns nothing still fill a slot in the expected string.
const char PRELUDE[] = "local EntityManager, PropertyKey, TransformComponent, SceneGraphComponent, DataComponent = "
                       "ironfern.EntityManager, ironfern.PropertyKey, ironfern.TransformComponent, "
                       "ironfern.SceneGraphComponent, ironfern.DataComponent\n"
                       "local RenderDataComponent, TagComponent, Level, Script = ironfern.RenderDataComponent, "
                       "ironfern.TagComponent, ironfern.Level, ironfern.Script\n"
                       "local function V(v) if v == nil then return 'none' end local x, y, z = Vector3.to_elements(v) "
                       "return string.format('(%g, %g, %g)', x, y, z) end\n";

// The Lua chunks spell this name out as 'entities/crate', so the two texts must stay the same or
// the spawn cases find no resource.
const IdString64 CRATE_ENTITY("entities/crate");

// An "entity" resource of one entity with a transform at the identity.
std::vector<u8> transform_entity_bytes()
{
    // The spawn record starts with the local transform and is followed directly by a 4-byte node
    // value. The vector is zero-filled at SPAWN_RECORD_SIZE, so bytes that aren't written here are
    // zero.
    test::EntityWriter w;
    const u32 root = w.entity();
    std::vector<u8> record(TransformComponent::SPAWN_RECORD_SIZE, 0);
    const LocalTransform identity = LocalTransform::identity();
    std::memcpy(record.data(), &identity, sizeof identity);
    const u32 no_node = TransformComponent::NO_NODE;
    // NO_NODE has to be written explicitly, because the zero fill would otherwise leave node value
    // 0 in this field.
    std::memcpy(record.data() + sizeof identity, &no_node, 4);
    w.component(TransformComponent::TYPE).instance(root, 1, 0).data(record);
    return w.bytes();
}

// A level whose entity data is that one entity.
std::vector<u8> entity_level_bytes()
{
    // The level embeds the same bytes as the crate resource, so loading it yields exactly one
    // entity. The world and level list test counts on that.
    test::LevelDesc desc;
    desc.entities = transform_entity_bytes();
    return test::write_level(desc).bytes;
}

// Fixture that has the crate entity and the one-entity level registered before a chunk runs. It
// adds a Lua runner with the prelude and a way to carry an entity from a Lua global back into C++.
class EntityScript : public UnitScript {
public:
    EntityScript()
    {
        // Resources are keyed by type and name id. Lua later asks for them by name, in
        // EntityManager.spawn and World.load_level.
        boot_units(EMPTY_BOOT_SCRIPT, false,
                   {{ENTITY_RESOURCE_TYPE, CRATE_ENTITY.id, transform_entity_bytes()},
                    {LevelResource::RESOURCE_TYPE, IdString64("levels/entities").id, entity_level_bytes()}});
    }
    std::string lua(const std::string &code) { return run(PRELUDE + code); }
    // Reads an entity out of a Lua global, so a chunk must store it without "local". A global that
    // is unset or holds another kind of value gives NO_ENTITY, because entities travel through Lua
    // as light userdata.
    Entity entity(const char *global)
    {
        lua_getglobal(state, global);
        const Entity e = lua_type(state, -1) == LUA_TLIGHTUSERDATA ? script_value_handle(lua_touserdata(state, -1))
                                                                  : NO_ENTITY;
        // lua_getglobal pushes one value even when the global is nil, so one pop restores the
        // stack in both cases.
        lua_pop(state, 1);
        return e;
    }
};

TEST(EntityManagerModule, CreateDestroyAliveAndOwnersLists)
{
    EntityScript s;
    // World.entities lists a and b in creation order, and the entity made without a world is alive
    // but not among them, hence a count of 2.
    EXPECT_EQ(s.lua("w = Application.new_world() free = EntityManager.create() "
                    "a = EntityManager.create(w) b = EntityManager.create(w) "
                    "local list = World.entities(w) "
                    "return #list, list[1] == a, list[2] == b, EntityManager.alive(a), EntityManager.alive(free)"),
              "2,true,true,true,true");
    // An entity created without a world argument has no owner.
    EXPECT_EQ(entity_manager()->owner(s.entity("free")), nullptr);
    // Destroyed, destroyed again: dead, and the other entity stays.
    EXPECT_EQ(s.lua("EntityManager.destroy(a) EntityManager.destroy(a) "
                    "return EntityManager.alive(a), EntityManager.alive(b), #World.entities(w)"),
              "false,true,1");
    // Freed indices come back only after many destroys: the old value of a reused index stays dead.
    EXPECT_EQ(s.lua("local old = EntityManager.create() EntityManager.destroy(old) "
                    "local reused for i = 1, 1200 do local e = EntityManager.create() "
                    "  if EntityManager.alive(old) then return 'old came alive' end "
                    "  EntityManager.destroy(e) end "
                    "local fresh = EntityManager.create() return EntityManager.alive(old), EntityManager.alive(fresh)"),
              "false,true");
    // The entities free, b and fresh are still alive here, so the free indices must be fewer than
    // the indices handed out.
    EXPECT_LT(entity_manager()->free_index_count(), entity_manager()->index_count());
    // Values that are no live entity: false, never a read past the table.
    EXPECT_EQ(s.lua("return EntityManager.alive(nil), EntityManager.alive(7), "
                    "EntityManager.alive(Vector3(1, 2, 3)), EntityManager.alive(ironfern.Script)"),
              "false,false,false,false");
    // A handle with a large index that no create call returned has to be built in C++ and pushed
    // as light userdata, the form in which Lua holds entities. It passes the type check, so alive
    // must reject it by its value.
    lua_pushlightuserdata(s.state, entity_script_value(make_entity(0x3ffff0, 1)));
    lua_setglobal(s.state, "far");
    EXPECT_EQ(s.lua("return EntityManager.alive(far)"), "false");
}

TEST(EntityManagerModule, DebugNamesAreKeptAndCutAt31Bytes)
{
    EntityScript s;
    // A new entity has an empty string as its debug name, not nil.
    EXPECT_EQ(s.lua("local e = EntityManager.create() local before = EntityManager.debug_name(e) "
                    "EntityManager.set_debug_name(e, 'crate') return before == '', EntityManager.debug_name(e)"),
              "true,crate");
    // The name is shortened, not refused: 40 characters go in and the first 31 bytes' worth of
    // length comes back.
    EXPECT_EQ(s.lua("local e = EntityManager.create() EntityManager.set_debug_name(e, string.rep('x', 40)) "
                    "return #EntityManager.debug_name(e)"),
              "31");
    // A name that is no string is refused with a warning.
    Warnings lua("Lua");
    // Lua's own string functions would accept 12 as "12", so this pins down that set_debug_name
    // does not convert numbers. The name stays empty.
    EXPECT_EQ(s.lua("local e = EntityManager.create() EntityManager.set_debug_name(e, 12) "
                    "return EntityManager.debug_name(e)"),
              "");
    // A fatal check, because the next line indexes texts[0].
    ASSERT_EQ(lua.texts.size(), 1u);
    EXPECT_NE(lua.texts[0].find("EntityManager.set_debug_name"), std::string::npos);
}

TEST(EntityManagerModule, ManagersAreOneObjectPerWorldAndReachNothingOnceTheWorldIsReleased)
{
    EntityScript s;
    // rawequal skips any __eq metamethod, so it proves that repeated calls return the very same
    // object, and that w2 has a different one. The last two results show that the module table
    // itself serves as the metatable of its managers, which is why both kept:lookup(e) and
    // TransformComponent.instances(kept, e) work.
    EXPECT_EQ(s.lua("w1 = Application.new_world() w2 = Application.new_world() "
                    "local t = EntityManager.transform_component(w1) "
                    "return rawequal(t, EntityManager.transform_component(w1)), "
                    "rawequal(t, EntityManager.transform_component(w2)), "
                    "rawequal(EntityManager.data_component(), EntityManager.data_component()), "
                    "getmetatable(t) == TransformComponent, getmetatable(EntityManager.tag_component(w1)) == TagComponent"),
              "true,false,true,true,true");
    // The actor manager is left out of this list, since whether it exists depends on physics and
    // it is checked separately below.
    const std::string functions[] = {"mesh_component",
                                     "scene_graph_component",
                                     "animation_blender_component",
                                     "animation_state_machine_component",
                                     "tag_component",
                                     "render_data_component",
                                     "script_component",
                                     "unit_component",
                                     "flow_component"};
    for (const std::string &f : functions)
        EXPECT_EQ(s.lua("return type(EntityManager." + f + "(w1))"), "userdata") << f;
    // The actor manager exists only with physics: nil otherwise.
    const bool physics = s.world("w1")->component_manager(World::ACTOR_COMPONENT) != nullptr;
    // The expected type follows what the C++ world reports, so the test holds in setups with and
    // without physics.
    EXPECT_EQ(s.lua("return type(EntityManager.actor_component(w1))"), physics ? "userdata" : "nil");
    // select('#', ...) tells an explicit nil from no result at all. A world without physics
    // returns one nil value here, while the wrong-argument calls in this document return zero
    // values.
    EXPECT_EQ(s.lua("local bare = Application.new_world(Application.DISABLE_PHYSICS) "
                    "return select('#', EntityManager.actor_component(bare)), EntityManager.actor_component(bare)"),
              "1,nil");

    // Kept past the world: every function reaches nothing and says so (under ASan a read of the freed manager fails).
    ASSERT_EQ(s.lua("e = EntityManager.create(w1) kept = EntityManager.transform_component(w1) "
                    "keptsg = EntityManager.scene_graph_component(w1) kept:create(e) "
                    "return V(kept:local_position(e))"),
              "(0, 0, 0)");
    Warnings lua("Lua");
    // Five calls are made but four nils are expected. Lua pads a call in the middle of a return
    // list to one value, whereas the last call keeps its real count, and here that count is zero.
    EXPECT_EQ(s.lua("Application.release_world(w1) "
                    "return kept:local_position(e), kept:lookup(e), TransformComponent.instances(kept, e), "
                    "keptsg:num_nodes(e), EntityManager.transform_component(w1)"),
              "nil,nil,nil,nil");
    // At least one warning for each of the five calls above. The bound is open, so additional
    // warnings don't fail the test.
    EXPECT_GE(lua.texts.size(), 5u);
    // Setters on a released world must not raise an error: the chunk has to reach its final return
    // to give 1.
    EXPECT_EQ(s.lua("kept:set_local_position(e, Vector3(1, 2, 3)) kept:destroy_all(e) return 1"), "1");
}

TEST(EntityManagerModule, PropertyKeysAreSigned32BitNumbers)
{
    EntityScript s;
    // 0x31545B46 is 827611974 in decimal. Its top bit is clear, so the signed and unsigned
    // readings agree, and the negative case needs the search below.
    EXPECT_EQ(s.lua("return PropertyKey('name'), PropertyKey('name') == 0x31545B46"), "827611974,true");
    // A path whose key has the top bit set comes back negative.
    std::string top_bit_path;
    // Tries the paths a.a to z.z, at most 26 * 26 = 676 of them. An empty top_bit_path means "not
    // found yet" in both loop conditions, so the first hit ends the inner and the outer loop.
    for (char c = 'a'; c <= 'z' && top_bit_path.empty(); ++c)
        for (char d = 'a'; d <= 'z' && top_bit_path.empty(); ++d) {
            const std::string path = std::string(1, c) + "." + d;
            // Bit 31 is the sign bit of a 32-bit integer, so a key with it set reads as negative
            // once converted to i32.
            if (property_key_from_path(path.c_str()) & 0x80000000u)
                top_bit_path = path;
        }
    // Without a hit, the check below would run on an empty path and would no longer test a
    // negative key.
    ASSERT_FALSE(top_bit_path.empty());
    // The conversion keeps the bits and changes only the reading: 0x80000000 would become
    // -2147483648. Lua must report this signed value.
    const i32 expected = i32(property_key_from_path(top_bit_path.c_str()));
    EXPECT_EQ(s.lua("return PropertyKey('" + top_bit_path + "')"), std::to_string(expected));
    // Arguments that are not a path give key 0, not nil and not an error.
    EXPECT_EQ(s.lua("return PropertyKey(nil), PropertyKey({})"), "0,0");
}

TEST(EntityManagerModule, SpawnReadsThePoseForms)
{
    EntityScript s;
    // The pose field is Lua source for the extra spawn arguments, with its own leading comma, so
    // the empty string means a spawn without a pose. The position is in the form V prints, and
    // rotation_w is the rounded size of the quaternion's w part.
    struct Case {
        const char *pose;
        const char *position;
        const char *rotation_w;
    };
    // A Matrix4x4 is the whole pose: the Quaternion after it is not read.
    const Case cases[] = {
        {"", "(0, 0, 0)", "1"},
        {", Vector3(1, 2, 3)", "(1, 2, 3)", "1"},
        {", Quaternion(Vector3(0, 0, 1), math.pi)", "(0, 0, 0)", "0"},
        {", Vector3(4, 5, 6), Quaternion(Vector3(0, 0, 1), math.pi)", "(4, 5, 6)", "0"},
        {", Matrix4x4.from_translation(Vector3(7, 8, 9)), Quaternion(Vector3(0, 0, 1), math.pi)", "(7, 8, 9)", "1"},
    };
    // Both w and tc are globals on purpose: the chunk built for each case and the last check use
    // them.
    s.lua("w = Application.new_world() tc = EntityManager.transform_component(w)");
    for (const Case &c : cases) {
        // A half turn about z has w = cos(pi / 2) = 0, while no rotation has w = 1, so one digit
        // tells the two apart. The absolute value is taken because q and -q are the same rotation,
        // and adding 0.5 before floor rounds away float error.
        const std::string out = s.lua(std::string("local e = EntityManager.spawn(w, 'entities/crate'") + c.pose +
                                      ") local _, _, _, qw = Quaternion.to_elements(tc:world_rotation(e)) "
                                      "return V(tc:world_position(e)) .. ' ' .. math.floor(math.abs(qw) + 0.5)");
        EXPECT_EQ(out, std::string(c.position) + " " + c.rotation_w) << c.pose;
    }
    // An unknown resource or a name that is no name spawns nothing.
    EXPECT_EQ(s.lua("return EntityManager.spawn(w, 'entities/none'), EntityManager.spawn(w, 12)"), "nil");
}

TEST(EntityManagerModule, WorldAndLevelListsAndWrongArgumentsGiveNothing)
{
    EntityScript s;
    Warnings lua("Lua");
    struct Case {
        const char *chunk;
        const char *warning;
    };
    // Each chunk passes one wrong argument and must return zero values, which prints as an empty
    // string. A returned nil would print as "nil" and fail.
    const Case cases[] = {
        {"return EntityManager.create(7)", "EntityManager.create"},
        {"return EntityManager.transform_component({})", "EntityManager.transform_component"},
        {"return World.entities(nil)", "World.entities"},
        {"return Level.entities(Vector3(1, 2, 3))", "Level.entities"},
        {"return EntityManager.destroy(7)", "EntityManager.destroy: expected an Entity, got number"},
        {"return EntityManager.spawn('w', 'entities/crate')", "EntityManager.spawn"},
    };
    for (const Case &c : cases) {
        // The capture object outlives the loop, so earlier warnings must be dropped for the count
        // of exactly one to apply to this case.
        lua.texts.clear();
        EXPECT_EQ(s.lua(c.chunk), "") << c.chunk;
        ASSERT_EQ(lua.texts.size(), 1u) << c.chunk;
        EXPECT_NE(lua.texts[0].find(c.warning), std::string::npos) << lua.texts[0];
    }
    // A world without entities gives an empty table, not nil, so scripts can take its length
    // directly.
    EXPECT_EQ(s.lua("local w = Application.new_world() return #World.entities(w)"), "0");
    // The world's own entities first (by index), then each level's.
    EXPECT_EQ(s.lua("w = Application.new_world() local a = EntityManager.create(w) "
                    "l = World.load_level(w, 'levels/entities') local b = EntityManager.create(w) "
                    "local list, own = World.entities(w), Level.entities(l) "
                    "return #list, list[1] == a, list[2] == b, #own, list[3] == own[1], EntityManager.alive(own[1])"),
              "3,true,true,1,true,true");
    // Destroying the level takes its entity out of the world's list, which falls from 3 to the
    // world's own a and b. Level.entities on the destroyed level returns no value, so only the 2
    // is printed.
    EXPECT_EQ(s.lua("World.destroy_level(w, l) return #World.entities(w), Level.entities(l)"), "2");
}

// --- Shared component functions ----------------------------------------------------------------------------------

TEST(ComponentFunctions, DataValuesComeBackInTheirKinds)
{
    EntityScript s;
    // The chunks below share these globals. The instance i was created without a name, so it is
    // also reachable as id 0 of e, which the by-id calls rely on.
    s.lua("dc = EntityManager.data_component() e = EntityManager.create() i = dc:create(e)");
    struct Case {
        const char *value;
        const char *results;
    };
    // The fifth element 'x' is not a number and reads back as 0. The value 0.1 comes back as
    // 0.10000000149011612, because it is stored in single precision and widened to Lua's double.
    // An empty table and nil both leave nothing to read.
    const Case cases[] = {
        {"Vector3(1, 2, 3)", "1,2,3"},
        {"Quaternion.identity()", "0,0,0,1"},
        {"{1, 2, 3, 4, 'x'}", "1,2,3,4,0"},
        {"true", "true"},
        {"false", "false"},
        {"0.1", "0.10000000149011612"},
        {"'text'", "text"},
        {"{}", ""},
        {"nil", ""},
    };
    // The cases write the same key 'v' one after another, so each also checks that the new value
    // fully replaces the old one. The {} row, for example, must not show the 'text' stored just
    // before it.
    for (const Case &c : cases)
        EXPECT_EQ(s.lua(std::string("dc:set_property(i, 'v', ") + c.value + ") return dc:get_property(i, 'v')"),
                  c.results)
            << c.value;
    // One property under its dotted path and under its segments.
    EXPECT_EQ(s.lua("dc:set_property(i, 'a.b.c', 5) DataComponent.set_property(dc, i, {'a', 'b', 'c'}, 6) "
                    "return dc:get_property(i, 'a.b.c'), dc:get_property(i, {'a', 'b', 'c'}), "
                    "dc:get_property_by_id(e, 0, 'a.b.c')"),
              "6,6,6");
    // Setting by id returns the instance it wrote to. Id 9 was never created, and setting through
    // it does not create it: the set gives nil and the read after it gives no value.
    EXPECT_EQ(s.lua("return dc:set_property_by_id(e, 0, 'n', 3) == i, dc:get_property(i, 'n'), "
                    "dc:set_property_by_id(e, 9, 'n', 4), dc:get_property_by_id(e, 9, 'n')"),
              "true,3,nil");
    // Instance 0 and instances never issued reach nothing.
    EXPECT_EQ(s.lua("dc:set_property(0, 'v', 1) dc:set_property(99999, 'v', 1) dc:destroy(0) dc:destroy(99999) "
                    "return dc:get_property(0, 'v'), dc:get_property(99999, 'v'), dc:get_property(-1, 'v')"),
              "nil,nil");
}

TEST(ComponentFunctions, CreateLookupInstancesAndTheNameRule)
{
    EntityScript s;
    // Direct access to the registry and the data manager, used below to check that Lua calls
    // change the C++ records.
    EntityComponentRegistry &registry = *s.app->entity_component_registry();
    ComponentManager *data = s.app->data_components();
    // Creating twice under the same name returns the existing instance, and leaving the name out
    // is the same as passing nil. An unknown id makes lookup return zero values, which appears as
    // nil in the middle of the list and as a count of 0 from select.
    EXPECT_EQ(s.lua("dc = EntityManager.data_component() e = EntityManager.create() "
                    "local a, b, c = dc:create(e), dc:create(e, nil), dc:create(e, 'second') "
                    "return a == b, a ~= c, dc:lookup(e) == a, dc:lookup(e, 'second') == c, dc:lookup(e, 5), "
                    "select('#', dc:lookup(e, 5))"),
              "true,true,true,true,nil,0");
    // The 'second' instance, created last, is listed first. Ids and instances come in the same
    // order, so looking up ids[1] must give list[1]. The expected id is converted to i32 because
    // Lua sees ids as signed numbers.
    EXPECT_EQ(s.lua("local ids = {dc:instance_ids(e)} local list = {dc:instances(e)} "
                    "return #list, ids[1] == PropertyKey and 0 or ids[1], dc:lookup(e, ids[1]) == list[1]"),
              std::string("2,") + std::to_string(i32(IdString32("second").id)) + ",true");
    const Entity e = s.entity("e");
    // Baseline taken before the first name is set, so the comparison below covers the first naming
    // as well as the renaming.
    const u32 entries = registry.entry_count();
    s.lua("dc:set_property(dc:lookup(e), 'name', 'lid')");
    // Setting the 'name' property also files the instance under the hash of that name. The record
    // found must be the unnamed instance, so its id is still 0: the name changes how it is found,
    // not its id.
    ComponentInstanceRef found = registry.find_by_name(e, IdString32("lid").id);
    EXPECT_EQ(found.manager, data);
    EXPECT_EQ(found.id, 0u);
    // A second name replaces the key of the same record; a value that is no string leaves it.
    s.lua("dc:set_property_by_id(e, 0, 'name', 'cap') dc:set_property_by_id(e, 0, 'name', 12)");
    // Three writes to 'name' have added no record. The hash is updated in place.
    EXPECT_EQ(registry.entry_count(), entries);
    // The old name must stop matching after the rename, and a null manager is how find_by_name
    // reports no match.
    EXPECT_EQ(registry.find_by_name(e, IdString32("lid").id).manager, nullptr);
    // Still found under 'cap', although 12 was written to the name afterwards.
    EXPECT_EQ(registry.find_by_name(e, IdString32("cap").id).manager, data);

    // A hundred instances, a hundred results.
    EXPECT_EQ(s.lua("local m = EntityManager.create() for k = 1, 100 do dc:create(m, k) end "
                    "return select('#', dc:instances(m)), select('#', dc:instance_ids(m)), "
                    "select('#', dc:instances(EntityManager.create()))"),
              "100,100,0");
    EXPECT_EQ(s.lua("local d = EntityManager.create() EntityManager.destroy(d) return dc:create(d)"), "");
    // destroy_all removes the unnamed instance along with the others of e, so lookup returns zero
    // values.
    EXPECT_EQ(s.lua("dc:destroy_all(e) return select('#', dc:lookup(e))"), "0");
}

TEST(ComponentFunctions, EveryComponentModuleHasTheTenFunctionsAndChecksItsManager)
{
    EntityScript s;
    const char *const modules[] = {"DebugNameComponent",
                                   "DataComponent",
                                   "RenderDataComponent",
                                   "TransformComponent",
                                   "MeshComponent",
                                   "ActorComponent",
                                   "SceneGraphComponent",
                                   "AnimationBlenderComponent",
                                   "AnimationStateMachineComponent",
                                   "TagComponent",
                                   "ScriptComponent",
                                   "UnitComponent",
                                   "FlowComponent"};
    // Counts how many of the ten names are functions in the module, so a failure prints the number
    // found next to the module's name.
    for (const char *module : modules)
        EXPECT_EQ(s.lua(std::string("local n = 0 for _, f in ipairs({'create', 'destroy', 'destroy_all', 'lookup', "
                                    "'set_property', 'set_property_by_id', 'get_property', 'get_property_by_id', "
                                    "'instances', 'instance_ids'}) do if type(ironfern.") +
                        module + "[f]) == 'function' then n = n + 1 end end return n"),
                  "10")
            << module;
    // A manager of another module, or no manager: a warning and nothing.
    Warnings lua("Lua");
    // The four calls fail in different ways: a manager of another module, no manager, a bad
    // entity, and another mismatched manager. The last call returns zero values, so only three
    // nils are printed.
    EXPECT_EQ(s.lua("local e = EntityManager.create() local w = Application.new_world() "
                    "return TransformComponent.create(EntityManager.data_component(), e), "
                    "DataComponent.lookup(nil, e), DataComponent.create(EntityManager.data_component(), 5), "
                    "TransformComponent.local_position(EntityManager.tag_component(w), e)"),
              "nil,nil,nil");
    // One warning per call, in call order, so texts[0] belongs to the first call and texts[2] to
    // the third.
    ASSERT_EQ(lua.texts.size(), 4u);
    EXPECT_NE(lua.texts[0].find("TransformComponent.create: expected a live TransformComponent, got DataComponent"),
              std::string::npos)
        << lua.texts[0];
    EXPECT_NE(lua.texts[2].find("DataComponent.create: expected an Entity, got number"), std::string::npos);
    // Instances never issued, 0, negative or fractional numbers reach no manager's storage (ASan watches).
    const char *const getters[] = {"transform_component(w)",  "mesh_component(w)",
                                   "scene_graph_component(w)", "animation_blender_component(w)",
                                   "animation_state_machine_component(w)", "tag_component(w)",
                                   "render_data_component(w)", "script_component(w)",
                                   "unit_component(w)",        "flow_component(w)",
                                   "debug_name_component()",   "data_component()"};
    // For each bad instance number the chunk writes, reads and destroys, and records how many
    // values the read returned, so five numbers give "0 0 0 0 0". The closing count asks for the
    // instances of an entity without a component. The tag manager differs from the others here and
    // returns one value.
    for (const char *getter : getters)
        EXPECT_EQ(s.lua(std::string("local w = Application.new_world() local m = EntityManager.") + getter +
                        " local e = EntityManager.create(w) local r = {} "
                        "for _, i in ipairs({0, 99999, 4294967295, -1, 1.5}) do "
                        "  m:set_property(i, 'name', 'x') m:set_property(i, 'position', Vector3(1, 2, 3)) "
                        "  r[#r + 1] = select('#', m:get_property(i, 'name')) m:destroy(i) end "
                        "return table.concat(r, ' '), select('#', m:instances(EntityManager.create()))"),
                  std::string("0 0 0 0 0,") + (std::string(getter) == "tag_component(w)" ? "1" : "0"))
            << getter;
    // The debug-name manager renames through "name" too.
    EXPECT_EQ(s.lua("local e = EntityManager.create() local dn = EntityManager.debug_name_component() "
                    "local i = dn:create(e) dn:set_property(i, 'name', 'barrel') "
                    "return EntityManager.debug_name(e), dn:get_property(i, 'name')"),
              "barrel,barrel");
}

// --- Transforms and scene graphs ---------------------------------------------------------------------------------

TEST(TransformComponentModule, SettersKeepTheOtherPartsAndLinksKeepWorldPoses)
{
    EntityScript s;
    // After the position and scale are set, the rotation must leave both alone. A rotation keeps
    // lengths, so each matrix row still has the scale as its length: 2 * 1000, rounded, gives
    // 2000. With no parent, world and local position agree.
    EXPECT_EQ(s.lua("w = Application.new_world() tc = EntityManager.transform_component(w) "
                    "e = EntityManager.create(w) tc:create(e) "
                    "tc:set_local_position(e, Vector3(1, 2, 3)) tc:set_local_scale(e, Vector3(2, 2, 2)) "
                    "tc:set_local_rotation(e, Quaternion(Vector3(0, 0, 1), math.pi / 2)) "
                    "local m = tc:local_pose(e) "
                    "local function row(r) return math.floor(Vector3.length(Matrix4x4[r](m)) * 1000 + 0.5) end "
                    "return V(tc:local_position(e)), V(tc:local_scale(e)), row('x'), row('y'), row('z'), "
                    "V(tc:world_position(e))"),
              "(1, 2, 3),(2, 2, 2),2000,2000,2000,(1, 2, 3)");
    // set_local_pose replaces everything; the world follows at once.
    EXPECT_EQ(s.lua("tc:set_local_pose(e, Matrix4x4.from_translation(Vector3(5, 0, 0))) "
                    "return V(tc:local_position(e)), V(tc:local_scale(e)), V(Matrix4x4.translation(tc:world_pose(e)))"),
              "(5, 0, 0),(1, 1, 1),(5, 0, 0)");
    // link without a pose: identity local pose under the parent; unlink keeps the world pose.
    EXPECT_EQ(s.lua("c = EntityManager.create(w) tc:create(c) tc:set_local_position(c, Vector3(9, 9, 9)) "
                    "tc:link(c, e) local kids = tc:children(e) "
                    "return V(tc:local_position(c)), V(tc:world_position(c)), tc:parent(c) == e, #kids, kids[1] == c"),
              "(0, 0, 0),(5, 0, 0),true,1,true");
    // The child has an identity local pose, so moving e to (0, 7, 0) moves it there too. Unlinking
    // writes that world pose into the child's local pose, which is why its local position changes
    // from (0, 0, 0) to (0, 7, 0) while its world position stays.
    EXPECT_EQ(s.lua("tc:set_local_position(e, Vector3(0, 7, 0)) local moved = V(tc:world_position(c)) tc:unlink(c) "
                    "return moved, V(tc:local_position(c)), V(tc:world_position(c)), tc:parent(c), #tc:children(e)"),
              "(0, 7, 0),(0, 7, 0),(0, 7, 0),nil,0");
    // A link with a position, a rotation and a scale.
    EXPECT_EQ(s.lua("tc:link(c, e, Vector3(1, 0, 0), Quaternion.identity(), Vector3(3, 3, 3)) "
                    "return V(tc:local_position(c)), V(tc:local_scale(c)), V(tc:world_position(c))"),
              "(1, 0, 0),(3, 3, 3),(1, 7, 0)");
    // A Matrix4x4 is the whole local transform: a Vector3 after it is not read.
    EXPECT_EQ(s.lua("tc:link(c, e, Matrix4x4.from_translation(Vector3(0, 1, 0)), Vector3(4, 4, 4)) "
                    "return V(tc:local_position(c)), V(tc:local_scale(c))"),
              "(0, 1, 0),(1, 1, 1)");
    // No instance: nothing, and nothing changes.
    EXPECT_EQ(s.lua("local n = EntityManager.create(w) tc:set_local_position(n, Vector3(1, 1, 1)) tc:unlink(n) "
                    "tc:link(n, e) return V(tc:local_position(n)), select('#', tc:world_pose(n)), "
                    "select('#', tc:parent(n)), #tc:children(n), tc:lookup(n), #tc:children(e)"),
              "none,0,0,0,nil,1");
    // Started only here, so that warnings from earlier chunks, if there were any, are not counted.
    Warnings lua("Lua");
    // A Quaternion is no position and 5 is no pose. Both calls are refused with one warning each,
    // and e keeps the position it had.
    EXPECT_EQ(s.lua("tc:set_local_position(e, Quaternion.identity()) tc:set_local_pose(e, 5) "
                    "return V(tc:local_position(e))"),
              "(0, 7, 0)");
    EXPECT_EQ(lua.texts.size(), 2u);
}

TEST(SceneGraphComponentModule, NodesByIndexNameAndParent)
{
    EntityScript s;
    // The component must exist before its nodes can be set from C++ below. The offset of 10 on x
    // makes world positions differ from positions inside the graph.
    s.lua("w = Application.new_world() tc = EntityManager.transform_component(w) "
          "sg = EntityManager.scene_graph_component(w) e = EntityManager.create(w) tc:create(e) sg:create(e) "
          "tc:set_local_position(e, Vector3(10, 0, 0))");
    // The cast has to match the slot constant, since component_manager returns the base type for
    // each kind of manager.
    auto *graphs = static_cast<SceneGraphComponent *>(s.world("w")->component_manager(World::SCENE_GRAPH_COMPONENT));
    // The graph is built in C++ and has two nodes, root and arm. It stays in scope until the test
    // ends.
    SceneGraph description(2);
    for (u32 n = 0; n < 2; ++n) {
        description.local[n] = LocalTransform::identity();
        description.world[n] = Matrix4x4::identity();
    }
    description.local[1].position = {0, 2, 0};
    description.links[0] = 0;
    // Makes node 0 the parent of node 1. Lua counts from 1 by default, so it sees this as
    // parent(e, 2) == 1.
    description.links[1] = make_link(1, 0);
    description.names[0] = IdString32("root");
    description.names[1] = IdString32("arm");
    // Entity e comes from the Lua global set above, and its instance is looked up because
    // set_scene works on instances, not entities.
    graphs->set_scene(graphs->instance_of(s.entity("e")), &description);

    // Indices start at 1, so a missing name gives 0, which is no valid node. The root has no
    // parent and returns zero values, hence select gives 0.
    EXPECT_EQ(s.lua("return sg:num_nodes(e), sg:node_index(e, 'root'), sg:node_index(e, 'arm'), "
                    "sg:node_index(e, 'leg'), select('#', sg:parent(e, 1)), sg:parent(e, 2)"),
              "2,1,2,0,0,1");
    // With offset 0 the same answers shift down by one: root is 0 and a missing name is -1, always
    // one below the first index. The offset is global to scripts, so it must go back to 1 in this
    // chunk, or the later chunks would address the wrong nodes.
    EXPECT_EQ(s.lua("Script.set_index_offset(0) local r = {sg:node_index(e, 'root'), sg:node_index(e, 'leg'), "
                    "sg:parent(e, 1)} Script.set_index_offset(1) return r[1], r[2], r[3]"),
              "0,-1,0");
    // The arm's world position is the entity's (10, 0, 0) plus its own (0, 2, 0).
    EXPECT_EQ(s.lua("return V(sg:local_position(e, 2)), V(sg:world_position(e, 2)), V(sg:local_scale(e, 1))"),
              "(0, 2, 0),(10, 2, 0),(1, 1, 1)");
    // The setters run one after another on the same node, and each must keep what the ones before
    // it wrote.
    EXPECT_EQ(s.lua("sg:set_local_scale(e, 2, Vector3(2, 2, 2)) sg:set_local_position(e, 2, Vector3(0, 3, 0)) "
                    "sg:set_local_rotation(e, 2, Quaternion.identity()) "
                    "return V(sg:local_position(e, 2)), V(sg:local_scale(e, 2)), V(sg:world_position(e, 2))"),
              "(0, 3, 0),(2, 2, 2),(10, 3, 0)");
    // Moving the root by 1 on z carries the arm along: (10, 0, 0) + (0, 0, 1) + (0, 3, 0) = (10,
    // 3, 1). The read follows the write directly, with no update step between.
    EXPECT_EQ(s.lua("sg:set_local_pose(e, 1, Matrix4x4.from_translation(Vector3(0, 0, 1))) "
                    "return V(sg:world_position(e, 2)), V(Matrix4x4.translation(sg:world_pose(e, 1))), "
                    "V(Matrix4x4.translation(sg:local_pose(e, 1)))"),
              "(10, 3, 1),(10, 0, 1),(0, 0, 1)");
    // Nodes outside the graph, and entities without a graph, give nothing.
    EXPECT_EQ(s.lua("local bare = EntityManager.create(w) sg:set_local_position(e, 3, Vector3(1, 1, 1)) "
                    "return select('#', sg:local_position(e, 3)), select('#', sg:world_pose(e, 0)), "
                    "select('#', sg:parent(e, 99)), select('#', sg:num_nodes(bare)), "
                    "select('#', sg:node_index(bare, 'root')), select('#', sg:local_pose(bare, 1)), "
                    "select('#', sg:world_rotation(e, 0.5))"),
              "0,0,0,0,0,0,0");
}

// --- Instance tags -------------------------------------------------------------------------------------------------

TEST(InstanceTags, PairsGoIntoTheTableGivenAndItsTailIsKept)
{
    EntityScript s;
    // The results are flat pairs of entity and instance id, so two matches fill t[1] to t[4]. One
    // nil at t[5] ends the list and the rest of the caller's table is left as it was. The order of
    // the pairs is not fixed, so the check goes through a map. Adding no tags, or tagging instance
    // 0, has no effect on the count.
    EXPECT_EQ(s.lua("dc = EntityManager.data_component() a = EntityManager.create() b = EntityManager.create() "
                    "local ia, ib = dc:create(a, 4), dc:create(b, 'x') "
                    "dc:add_instance_to_tags(ia, 'red', 'blue') dc:add_instance_to_tags(ib, 'red') "
                    "dc:add_instance_to_tags(ib) dc:add_instance_to_tags(0, 'red') "
                    "local t = {} for k = 1, 10 do t[k] = 'old' end "
                    "local same, n = dc:instance_ids_with_tag('red', t) "
                    "local seen = {} seen[t[1]] = t[2] seen[t[3]] = t[4] "
                    "return same == t, n, seen[a], seen[b] == " +
                        std::to_string(i32(IdString32("x").id)) + ", t[5], t[6], t[10]"),
              "true,2,4,true,nil,old,old");
    // Without a table argument a new one is returned. The second result counts pairs, not
    // elements: one match has n = 1 but a table length of 2.
    EXPECT_EQ(s.lua("local t, n = dc:instance_ids_with_tag('blue') return #t, n, t[1] == a, t[2]"), "2,1,true,4");
    EXPECT_EQ(s.lua("local t, n = dc:instance_ids_with_tag('green') return #t, n"), "0,0");
    // No match still gives a table, so callers can take its length without testing for nil.
    EXPECT_EQ(s.lua("local c = EntityManager.create() local t, n = dc:instance_ids_with_tag_in_entity(c, 'red') "
                    "return type(t), #t, n"),
              "table,0,0");
    // Limited to one entity, the list holds bare ids, one slot per match. Ids 4 and 6 take two
    // slots, t[3] becomes the ending nil and t[4] keeps its 9. min and max are used so the test
    // doesn't depend on order.
    EXPECT_EQ(s.lua("dc:create(a, 6) dc:add_instance_to_tags(dc:lookup(a, 6), 'red') "
                    "local t = {9, 9, 9, 9} local same, n = dc:instance_ids_with_tag_in_entity(a, 'red', t) "
                    "return same == t, n, math.min(t[1], t[2]), math.max(t[1], t[2]), t[3], t[4]"),
              "true,2,4,6,nil,9");
    // Dead entities drop out.
    EXPECT_EQ(s.lua("EntityManager.destroy(a) local t, n = dc:instance_ids_with_tag('red') return n, t[1] == b"),
              "1,true");
    // The same functions on a manager that belongs to a world. The instance was created without a
    // name, so its id is 0, both as the second half of the pair and in the list for one entity.
    EXPECT_EQ(s.lua("local w = Application.new_world() local r = EntityManager.render_data_component(w) "
                    "local e = EntityManager.create(w) local i = r:create(e) r:add_instance_to_tags(i, 'gold') "
                    "local t, n = r:instance_ids_with_tag('gold') local u, m = r:instance_ids_with_tag_in_entity(e, 'gold') "
                    "return n, t[1] == e, t[2], m, u[1]"),
              "1,true,0,1,0");
}

TEST(TagComponentModule, TheStoreFromAWorldTagsAndListsEntities)
{
    EntityScript s;
    // Adding the same tag twice lists the entity once. No create call is needed before add_tag,
    // and get_entities is called through the module with the manager as its first argument, the
    // same form as a method call.
    EXPECT_EQ(s.lua("local w = Application.new_world() local tags = EntityManager.tag_component(w) "
                    "local e = EntityManager.create(w) tags:add_tag(e, 'crate') tags:add_tag(e, 'crate') "
                    "local list = TagComponent.get_entities(tags, 'crate') "
                    "return #list, list[1] == e, tags:has_tag(e, 'crate')"),
              "1,true,true");
}

} // namespace
} // namespace ironfern::application_test
