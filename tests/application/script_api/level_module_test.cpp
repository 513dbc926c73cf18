// The Level script module over a booted game: a level's units by index (destroyed ones left out), its world, pose,
// data, splines, nested levels and volumes with replayable random points, the removed object_set_names, and what
// a level value gives once its level is gone.
#include "unit_script_fixture.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"

namespace ironfern::application_test {
namespace level_module_test {

const u32 ZONE = IdString32("zone").id;

test::LevelVolumeDesc square_volume(u32 name)
{
    test::LevelVolumeDesc volume;
    volume.name = name;
    volume.pose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    volume.inverse_pose = volume.pose;
    volume.bounds_min = {-1, -1, 0};
    volume.bounds_max = {1, 1, 1};
    volume.points = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    volume.triangles = {{2, 0, 1, 2}, {2, 0, 2, 3}};
    volume.total_area = 4;
    return volume;
}

test::LevelUnitDesc placed(u64 id, u64 resource)
{
    test::LevelUnitDesc unit;
    unit.id = id;
    unit.resource = resource;
    return unit;
}

// "levels/yard": crate, small, crate; a spline "path" of two points; two volumes "zone"; "levels/outer" nests it.
std::vector<ApplicationFixture::BootResource> yard_levels()
{
    test::LevelDesc yard;
    yard.units = {placed(1, CRATE.id), placed(2, SMALL.id), placed(3, CRATE.id)};
    yard.splines = {{IdString32("path").id, {{1, 2, 3}, {4, 5, 6}}}};
    yard.volumes = {square_volume(ZONE), square_volume(ZONE)};
    test::LevelDesc outer;
    test::LevelNestedLevelDesc nested;
    nested.id = 7;
    nested.resource = IdString64("levels/yard").id;
    nested.rotation = {0, 0, 0, 1};
    nested.scale = {1, 1, 1};
    outer.nested_levels = {nested};
    return {{LevelResource::RESOURCE_TYPE, IdString64("levels/yard").id, test::write_level(yard).bytes},
            {LevelResource::RESOURCE_TYPE, IdString64("levels/outer").id, test::write_level(outer).bytes}};
}

const char *const LOAD = "L = ironfern.Level w = Application.new_world() "
                         "l = World.load_level(w, 'levels/yard', Vector3(10, 0, 0)) ";

TEST(LevelModule, UnitsByIndexLeaveOutDestroyedUnits)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, yard_levels());
    ASSERT_EQ(s.run(std::string(LOAD) + "return #L.units(l)"), "3");
    EXPECT_EQ(s.run("local u = L.units(l) return L.unit_index(l, u[1]), L.unit_index(l, u[3]), "
                    "L.unit_by_index(l, 2) == u[2], Unit.is_a(u[2], 'units/small')"),
              "1,3,true,true");
    EXPECT_EQ(s.run("middle = L.unit_by_index(l, 2) World.destroy_unit(w, middle) local u = L.units(l) "
                    "return #u, L.unit_index(l, u[2]), select('#', L.unit_by_index(l, 2)), "
                    "select('#', L.unit_index(l, middle))"),
              "2,3,0,0");
    // Indices outside the table, and a unit of no level.
    EXPECT_EQ(s.run("local free = World.spawn_unit(w, 'units/crate') return select('#', L.unit_by_index(l, 0)), "
                    "select('#', L.unit_by_index(l, 4)), select('#', L.unit_by_index(l, -1)), "
                    "select('#', L.unit_by_index(l, 0/0)), select('#', L.unit_index(l, free))"),
              "0,0,0,0,0");
}

TEST(LevelModule, WorldPoseDataSplinesAndNestedLevels)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, yard_levels());
    s.run(LOAD);
    EXPECT_EQ(s.run("return L.world(l) == w, Vector3.x(Matrix4x4.translation(L.pose(l)))"), "true,10");
    EXPECT_EQ(s.run("L.set_data(l, 'a', 'b', 3) return L.get_data(l, 'a', 'b'), L.has_data(l, 'a'), "
                    "L.has_data(l, 'c')"),
              "3,true,false");
    EXPECT_EQ(s.run("local p = L.spline(l, 'path') local q = L.spline_by_index(l, 1) "
                    "return L.num_splines(l), #p, Vector3.z(p[2]), Vector3.x(q[1]), #L.spline(l, 'none'), "
                    "#L.spline_by_index(l, 2), #L.spline_by_index(l, 0)"),
              "1,2,6,1,0,0,0");
    EXPECT_EQ(s.run("o = World.load_level(w, 'levels/outer') local n = L.nested_levels(o) "
                    "return L.num_nested_levels(o), #n, #L.units(n[1]), L.num_nested_levels(l), "
                    "select('#', L.navigation_mesh(l)), L.navigation_mesh(l)"),
              "1,1,3,0,1,nil");
    EXPECT_EQ(s.run("local ok, e = pcall(L.object_set_names, l) return ok, e"),
              "false,Level.object_set_names has been deprecated. Use LevelResource.object_set_names instead.");
    // A level's flow without variables answers nothing, and setting one changes nothing.
    EXPECT_EQ(s.run("L.set_flow_variable(l, 'x', 1) L.trigger_event(l, 'go') "
                    "return select('#', L.flow_variable(l, 'x'))"),
              "0");
}

TEST(LevelModule, VolumePointsReplayFromASeedAndAMissingVolumeDrawsNothing)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, yard_levels());
    s.run(LOAD);
    EXPECT_EQ(s.run("return L.has_volume(l, 'zone'), L.has_volume(l, 'none'), "
                    "L.is_point_inside_volume(l, 'zone', Vector3(10.5, 0, 0.5)), "
                    "L.is_point_inside_volume(l, 'zone', Vector3(0.5, 0, 0.5)), "
                    "L.is_point_inside_volume(l, 'none', Vector3(10.5, 0, 0.5))"),
              "true,false,true,false,false");
    // One seed gives one next seed and one point, inside the volume as the level places it.
    EXPECT_EQ(s.run("local s1, p1 = L.next_random_point_inside_volume(l, 'zone', 12345) "
                    "local s2, p2 = L.next_random_point_inside_volume(l, 'zone', 12345) "
                    "local s3 = L.next_random_point_inside_volume(l, 'zone', s1) "
                    "return s1 == s2, Vector3.equal(p1, p2), s3 ~= s1, s1 == math.floor(s1), "
                    "L.is_point_inside_volume(l, 'zone', p1), Vector3.x(p1) >= 9 and Vector3.x(p1) <= 11"),
              "true,true,true,true,true,true");
    // The shared seed moves on from draw to draw; a name no volume has draws nothing and leaves it alone.
    EXPECT_EQ(s.run("local a = L.random_point_inside_volume(l, 'zone') "
                    "local n1, n2 = select('#', L.random_point_inside_volume(l, 'none')), "
                    "select('#', L.next_random_point_inside_volume(l, 'none', 5)) "
                    "local b = L.random_point_inside_volume(l, 'zone') "
                    "return n1, n2, Vector3.equal(a, b), L.is_point_inside_volume(l, 'zone', b)"),
              "0,0,false,true");
}

TEST(LevelModule, ALevelValueOutlivingItsLevelReachesNothing)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, yard_levels());
    // Found once before it goes, so a remembered answer would be stale.
    s.run(std::string(LOAD) + "L.pose(l) World.destroy_level(w, l)");
    Warnings warnings("Lua");
    // Each would read the freed level (ASan) were the value trusted.
    EXPECT_EQ(s.run("return select('#', L.units(l)), select('#', L.pose(l)), select('#', L.unit_by_index(l, 1)), "
                    "select('#', L.get_data(l, 'a')), select('#', L.world(l))"),
              "0,0,0,0,0");
    EXPECT_EQ(warnings.texts.size(), 5u);
    EXPECT_EQ(s.run("l = World.load_level(w, 'levels/yard') L.pose(l) Application.release_world(w) "
                    "L.trigger_level_loaded(l) L.spawn_background(l) return select('#', L.units(l)), "
                    "select('#', L.units(42)), select('#', L.units(Vector3(1, 2, 3)))"),
              "0,0,0");
}

} // namespace level_module_test
} // namespace ironfern::application_test
