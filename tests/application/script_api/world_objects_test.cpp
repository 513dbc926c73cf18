// The World module's per-world objects that are not units: line objects from the world's two line-object managers,
// shading environments (the default one named by the render settings), and vector fields (nil while the world's
// vector-field system can make no field, one light userdata per name from a system that makes them, a recording double
// lent to the world).
#include "particles/vector_field_system.h"
#include "render/line_object_manager.h"
#include "render/render_globals.h"
#include "render/render_variable.h"
#include "render/shading_environment.h"
#include "render/shading_environment_resource.h"
#include "resource/resource_manager.h"
#include "scene/line_object.h"
#include "unit_script_fixture.h"
#include "writers/shading_environment_writer.h"

#include <map>
#include <memory>

namespace ironfern::application_test {
namespace world_objects_test {

// Makes one field per name and records every name it was asked for.
class RecordingVectorFields : public VectorFieldSystem {
public:
    using VectorFieldSystem::VectorFieldSystem;
    // Repeated names are logged too, so the log shows how often the world asked and not just which
    // names it knows.
    VectorField *find_or_create(u32 name) override
    {
        asked.push_back(name);
        // Indexing the map inserts a null pointer for a new name, so the branch below runs once
        // per name and later calls find the same field.
        auto &field = fields[name];
        if (!field)
            field = std::make_unique<char>('f');
        // The result is the address of a single char dressed up as a field. It serves as an
        // identity only and must not be dereferenced. The char is on the heap, so its address
        // holds while the map grows.
        return reinterpret_cast<VectorField *>(field.get());
    }
    std::vector<u32> asked;
    std::map<u32, std::unique_ptr<char>> fields;
};

TEST(WorldVectorField, NilWithoutFieldsAndOneValuePerNameWithThem)
{
    UnitScript s;
    s.boot_units();
    // select('#') counts the returned values, which tells an explicit nil (count 1) from a call
    // that returns nothing (count 0).
    EXPECT_EQ(s.run("w = Application.new_world() return select('#', World.vector_field(w, 'wind')), "
                    "World.vector_field(w, 'wind')"),
              "1,nil");
    World *world = s.world("w");
    // Declared after the script fixture, the double is destroyed before it, so the loan has to be
    // ended while both still exist.
    RecordingVectorFields fields(*world, *world->line_manager(World::DEFAULT_LINES));
    world->vector_fields()->lend_lookups(&fields);
    // The plain string and the ready-made IdString32 must lead to the same field, while a second
    // name must give a different one.
    EXPECT_EQ(s.run("local a, b = World.vector_field(w, 'wind'), World.vector_field(w, ironfern.IdString32('wind')) "
                    "local c = World.vector_field(w, 'gust') "
                    "return type(a), a == b, a ~= c, type(c)"),
              "userdata,true,true,userdata");
    // Both spellings of the first name arrive as the same id, and the repeat reaches the double
    // again: three calls, three entries.
    EXPECT_EQ(fields.asked, (std::vector<u32>{IdString32("wind").id, IdString32("wind").id, IdString32("gust").id}));
    {
        Warnings warnings("Lua");
        // A first argument that is no world gives no values at all, unlike the nil of a world
        // without fields, and warns once.
        EXPECT_EQ(s.run("return select('#', World.vector_field(42, 'wind'))"), "0");
        EXPECT_EQ(warnings.texts.size(), 1u);
    }
    // Ending the loan brings back the nil of the start and leaves the world no pointer to the
    // local double.
    world->vector_fields()->lend_lookups(nullptr);
    EXPECT_EQ(s.run("return World.vector_field(w, 'wind')"), "nil");
}

TEST(WorldLineObjects, NoFlagAndFalseShareTheDefaultManagerAndTrueTakesTheSecond)
{
    UnitScript s;
    s.boot_units();
    World *world = nullptr;
    s.run("w = Application.new_world()");
    world = s.world("w");
    LineObjectManager &first = *world->line_manager(World::DEFAULT_LINES);
    LineObjectManager &second = *world->line_manager(World::SECOND_LINES);
    // Counts are compared with these starting values, so the test does not depend on what a new
    // world already holds.
    const u32 first_before = first.line_object_count(), second_before = second.line_object_count();
    ASSERT_EQ(s.run("a = World.create_line_object(w) b = World.create_line_object(w, false) "
                    "c = World.create_line_object(w, true) return type(a), a ~= b"),
              "userdata,true");
    // a (no flag) and b (false) both land here, hence two more; c (true) accounts for the one in
    // the second manager.
    EXPECT_EQ(first.line_object_count(), first_before + 2);
    EXPECT_EQ(second.line_object_count(), second_before + 1);
    lua_getglobal(s.state, "c");
    EXPECT_TRUE(second.owns(static_cast<const LineObject *>(lua_touserdata(s.state, -1))));
    lua_pop(s.state, 1);

    // One line is added first so that the clear in the next script has something to remove.
    world->permanent_lines()->add_line({0, 0, 0}, {1, 1, 1}, 0xffffffffu);
    // b stays alive on purpose: the first manager goes from two extra objects to one, and the
    // second returns to its starting count.
    s.run("World.clear_permanent_lines(w) World.destroy_line_object(w, a) World.destroy_line_object(w, c)");
    EXPECT_EQ(world->permanent_lines()->lines.size(), 0u);
    EXPECT_EQ(first.line_object_count(), first_before + 1);
    EXPECT_EQ(second.line_object_count(), second_before);
    // One already destroyed, and values that are no line object of this world, are ignored with a warning.
    Warnings warnings("World");
    s.run("World.destroy_line_object(w, a) World.destroy_line_object(w, 5) World.destroy_line_object(w, b) "
          "World.destroy_line_object(w, b)");
    // Of the four calls, a again, the number 5 and the second b each warn. The first b succeeds
    // silently and brings the count back to its start.
    EXPECT_EQ(warnings.texts.size(), 3u);
    EXPECT_EQ(first.line_object_count(), first_before);
}

TEST(WorldShadingEnvironments, TheDefaultComesFromTheRenderSettingsAndANameZeroChangesNothing)
{
    test::ShadingEnvironmentDesc desc;
    desc.variables = {{SHADING_SCALAR, 1, IdString32("fog").id, 0}};
    const std::vector<u8> values(4, 0);
    desc.sets = {{SHADING_DEFAULT_SET, values, {1}}};
    const std::vector<u8> bytes = test::write_shading_environment(desc);
    UnitScript s;
    // Both names carry identical bytes, so the checks below can tell the environments apart only
    // by their resource pointers.
    s.boot_units(EMPTY_BOOT_SCRIPT, false,
                 {{SHADING_ENVIRONMENT_RESOURCE_TYPE, IdString64("env/day").id, bytes},
                  {SHADING_ENVIRONMENT_RESOURCE_TYPE, IdString64("env/dusk").id, bytes}});
    ResourceManager &resources = *s.app->resource_manager();
    const auto *day = resources.get(SHADING_ENVIRONMENT_RESOURCE_TYPE, IdString64("env/day").id);
    const auto *dusk = resources.get(SHADING_ENVIRONMENT_RESOURCE_TYPE, IdString64("env/dusk").id);
    ASSERT_TRUE(day && dusk && day != dusk);
    // Fetches a script global as a native pointer and pops it again, leaving the Lua stack as it
    // was.
    const auto environment = [&](const char *global) {
        lua_getglobal(s.state, global);
        auto *e = static_cast<ShadingEnvironment *>(lua_touserdata(s.state, -1));
        lua_pop(s.state, 1);
        return e;
    };

    // The setting must hold its name before the script creates an environment without one. The
    // reference is kept so the same variable can be changed later.
    RenderVariable &setting = render_settings().add(IdString32("default_shading_environment").id);
    setting.set_string("env/dusk");
    ASSERT_EQ(s.run("w = Application.new_world() a = World.create_shading_environment(w) "
                    "b = World.create_shading_environment(w, 'env/day') return type(a), type(b)"),
              "userdata,userdata");
    EXPECT_EQ(environment("a")->resource(), dusk) << "no name: the render settings' default";
    EXPECT_EQ(environment("b")->resource(), day);
    EXPECT_EQ(environment("a")->tag, ShadingEnvironment::TAG);
    // a moves from dusk to day. b already has day while the default is dusk, so falling back to
    // the default on nil would show as a change.
    s.run("World.set_shading_environment(w, a, 'env/day') World.set_shading_environment(w, b, nil)");
    EXPECT_EQ(environment("a")->resource(), day);
    EXPECT_EQ(environment("b")->resource(), day) << "a name of 0 changes nothing";
    setting.set_string("");
    {
        Warnings warnings("Lua");
        s.run("c = World.create_shading_environment(w)");
        EXPECT_EQ(warnings.texts.size(), 1u) << "no default named";
    }
    {
        Warnings warnings("World");
        s.run("World.destroy_shading_environment(w, a) World.destroy_shading_environment(w, a) "
              "World.destroy_shading_environment(w, 7)");
        // The first destroy of a is silent; only the repeat and the number 7 warn.
        EXPECT_EQ(warnings.texts.size(), 2u) << "destroyed already, and not one at all";
    }
}

} // namespace world_objects_test
} // namespace ironfern::application_test
