// The Level script bindings called from a LuaJIT loop against an empty lua_CFunction called from the same kind of
// loop in the same state (support/script_binding_bench.h): Level.unit_by_index (the level value checked against the
// running worlds' levels, the index turned into the level's unit, the unit value pushed) and Level.pose (the same
// check, a Matrix4x4 temporary pushed) on a level of three crates. Goal: both within 2x of the empty call.
#include "foundation/id_string.h"
#include "render/unit_resource.h"
#include "support/script_binding_bench.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"
#include "writers/unit_resource_writer.h"

int main(int argc, char **argv)
{
    using ironfern::u32;
    ironfern::test::UnitResourceDesc crate;
    crate.nodes.resize(3);
    for (u32 i = 1; i < 3; ++i) {
        crate.nodes[i].link_kind = 1;
        crate.nodes[i].parent = ironfern::u16(i - 1);
    }
    ironfern::test::LevelDesc yard;
    for (ironfern::u64 id : {1, 2, 3}) {
        ironfern::test::LevelUnitDesc unit;
        unit.id = id;
        unit.resource = ironfern::IdString64("units/crate").id;
        yard.units.push_back(unit);
    }

    const char *setup = R"(
        local World, Level = ironfern.World, ironfern.Level
        w = ironfern.Application.new_world()
        l = World.load_level(w, 'levels/yard')
        if not l or not Level.unit_by_index(l, 2) then
            print('bench: the yard did not load with its crates; the calls answer nothing')
        end
        local empty, unit_by_index, pose = empty, Level.unit_by_index, Level.pose
        batches = {
            empty = function() for i = 1, 1000 do empty(l, 2) end end,
            unit_by_index = function() for i = 1, 1000 do unit_by_index(l, 2) end end,
            pose = function() for i = 1, 1000 do pose(l) end end,
        })";
    return bench_support::run_script_binding_bench(
        argc, argv,
        {{ironfern::UnitResource::RESOURCE_TYPE, ironfern::IdString64("units/crate").id,
          ironfern::test::write_unit_resource(crate).bytes},
         {ironfern::LevelResource::RESOURCE_TYPE, ironfern::IdString64("levels/yard").id,
          ironfern::test::write_level(yard).bytes}},
        setup, {{"lua/Level.unit_by_index", "unit_by_index", false}, {"lua/Level.pose", "pose", false}});
}
