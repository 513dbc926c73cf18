// The LevelResource and DynamicData script modules over a booted game: object sets, placed units by resource and
// by set, their stored positions and rotations, and script data at once or kept as DynamicData objects (the unit
// resource's defaults overlaid by the level's values), with unloaded levels and indices out of range answering
// nothing.
#include "unit_script_fixture.h"
#include "resource/resource_manager.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"

namespace ironfern::application_test {
namespace level_resource_module_test {

u32 key(const char *name)
{
    return IdString32(name).id;
}

// "levels/placed": crate (in "props", own data health = 9 and colour = "red"), small (in "props" and "rocks"),
// crate at (1, 2, 3) turned round z, crate without data; level data title = "the yard", wind = 4.
// "levels/bare": nothing at all.
std::vector<ApplicationFixture::BootResource> placed_levels()
{
    test::LevelDesc placed;
    placed.object_sets = {"props", "rocks"};
    test::LevelUnitDesc unit;
    unit.resource = CRATE.id;
    unit.object_sets = {key("props")};
    unit.script_data = test::ScriptDataWriter().number({key("health")}, 9).string({key("colour")}, "red").bytes();
    placed.units.push_back(unit);
    unit = {};
    unit.resource = SMALL.id;
    unit.object_sets = {key("props"), key("rocks")};
    placed.units.push_back(unit);
    unit = {};
    unit.resource = CRATE.id;
    unit.position = {1, 2, 3};
    unit.rotation = {0, 0, 0.6f, 0.8f};
    placed.units.push_back(unit);
    unit = {};
    unit.resource = CRATE.id;
    placed.units.push_back(unit);
    placed.script_data = test::ScriptDataWriter().string({key("title")}, "the yard").number({key("wind")}, 4).bytes();
    return {{LevelResource::RESOURCE_TYPE, IdString64("levels/placed").id, test::write_level(placed).bytes},
            {LevelResource::RESOURCE_TYPE, IdString64("levels/bare").id, test::write_level({}).bytes}};
}

const char *const R = "R = ironfern.LevelResource ";

TEST(LevelResourceModule, ObjectSetsPlacedUnitsAndWhereTheyStand)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, placed_levels());
    s.run(R);
    EXPECT_EQ(s.run("local n = R.object_set_names('levels/placed') return #n, n[1], n[2], "
                    "#R.object_set_names('levels/bare')"),
              "2,props,rocks,0");
    EXPECT_EQ(s.run("return table.concat(R.unit_indices('levels/placed', 'units/crate'), ' '), "
                    "table.concat(R.unit_indices('levels/placed', IdString64('units/small')), ' '), "
                    "#R.unit_indices('levels/placed', 'units/none'), "
                    "table.concat(R.unit_indices_in_object_set('levels/placed', 'props'), ' '), "
                    "table.concat(R.unit_indices_in_object_set('levels/placed', 'rocks'), ' ')"),
              "1 3 4,2,0,1 2,2");
    EXPECT_EQ(s.run("local p, q = R.unit_position('levels/placed', 3), R.unit_rotation('levels/placed', 3) "
                    "return Vector3.x(p), Vector3.y(p), Vector3.z(p), select(3, Quaternion.to_elements(q))"),
              "1,2,3,0.60000002384185791,0.80000001192092896");
}

TEST(LevelResourceModule, UnitDataIsTheUnitResourcesDefaultsOverlaidByTheLevelsValues)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, placed_levels());
    s.run(R);
    EXPECT_EQ(s.run("local d = R.data('levels/placed') return d:get('title'), ironfern.DynamicData.get(d, 'wind'), "
                    "select('#', d:get('none', 'deeper')), R.get_data('levels/placed', 'title'), "
                    "R.get_data('levels/placed', 'wind')"),
              "the yard,4,0,the yard,4");
    // Unit 1 sets health over the crate's default 5 and adds a colour; unit 4 has only the defaults.
    EXPECT_EQ(s.run("local own, plain = R.unit_data('levels/placed', 1), R.unit_data('levels/placed', 4) "
                    "return own:get('health'), own:get('colour'), plain:get('health'), plain:get('colour')"),
              "9,red,5,nil");
    for (const char *index : {"1", "2", "3", "4"})
        for (const char *k : {"'health'", "'colour'", "'none'"}) {
            const std::string args = std::string("'levels/placed', ") + index;
            EXPECT_EQ(s.run("return R.get_unit_data(" + args + ", " + k + ")"),
                      s.run("return R.unit_data(" + args + "):get(" + k + ")"))
                << index << " " << k;
        }
}

TEST(LevelResourceModule, DynamicDataOutlivesItsLevelAndIsFreedByTheCollector)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, placed_levels());
    s.run(R);
    // The leak checker sees every object the collector frees; the kept one is a copy, not a view of the block.
    EXPECT_EQ(s.run("kept = R.unit_data('levels/placed', 1) for i = 1, 50 do R.data('levels/placed') end "
                    "collectgarbage() collectgarbage() return kept:get('health')"),
              "9");
    // Once the level resource is unloaded the kept copy still answers, and the resource's functions give nothing.
    ResourceManager &resources = *s.app->resource_manager();
    const u64 placed = IdString64("levels/placed").id;
    if (resources.unload(LevelResource::RESOURCE_TYPE, placed, nullptr)) {
        ASSERT_FALSE(resources.can_get(LevelResource::RESOURCE_TYPE, placed));
        EXPECT_EQ(s.run("return kept:get('health'), kept:get('colour'), select('#', R.data('levels/placed'))"),
                  "9,red,0");
    } else {
        ADD_FAILURE() << "the level resource could not be unloaded";
    }
    EXPECT_EQ(s.run("local g = getmetatable(kept).__gc g(kept) return select('#', kept:get('health')), "
                    "select('#', ironfern.DynamicData.get(42, 'health'))"),
              "0,0");
}

TEST(LevelResourceModule, UnloadedLevelsAndIndicesOutOfRangeAnswerNothing)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, placed_levels());
    s.run(R);
    EXPECT_EQ(s.run("local n = 'levels/none' return select('#', R.object_set_names(n)), "
                    "select('#', R.unit_indices(n, 'units/crate')), select('#', R.data(n)), "
                    "select('#', R.get_data(n, 'title')), select('#', R.unit_position(n, 1)), "
                    "select('#', R.create_navigation_mesh(n))"),
              "0,0,0,0,0,0");
    for (const char *index : {"0", "5", "-1", "0/0", "2^40", "'x'"})
        EXPECT_EQ(s.run(std::string("local p, i = 'levels/placed', ") + index +
                        " return select('#', R.unit_position(p, i)), select('#', R.unit_rotation(p, i)), "
                        "select('#', R.unit_data(p, i)), select('#', R.get_unit_data(p, i, 'health'))"),
                  "0,0,0,0")
            << index;
    EXPECT_EQ(s.run("R.destroy_navigation_mesh('levels/placed', nil) "
                    "return R.create_navigation_mesh('levels/placed')"),
              "nil");
}

} // namespace level_resource_module_test
} // namespace ironfern::application_test
