// The Unit and World script bindings called from a LuaJIT loop against an empty lua_CFunction called from the same
// kind of loop in the same state (support/script_binding_bench.h): Unit.local_position (a getter: handle resolved,
// node checked, Vector3 temporary pushed), Unit.set_local_position (temporary read, node marked dirty, unit queued)
// and World.spawn_unit followed by World.destroy_unit of a three-node unit the development database holds.
#include "foundation/id_string.h"
#include "render/unit_resource.h"
#include "support/script_binding_bench.h"
#include "writers/unit_resource_writer.h"

int main(int argc, char **argv)
{
    ironfern::test::UnitResourceDesc crate;
    crate.nodes.resize(3);
    for (ironfern::u32 i = 1; i < 3; ++i) {
        crate.nodes[i].link_kind = 1;
        crate.nodes[i].parent = ironfern::u16(i - 1);
    }
    const char *setup = R"(
        local World, Unit = ironfern.World, ironfern.Unit
        w = ironfern.Application.new_world()
        u = World.spawn_unit(w, 'units/crate')
        local empty, local_position, set_local_position = empty, Unit.local_position, Unit.set_local_position
        local spawn_unit, destroy_unit = World.spawn_unit, World.destroy_unit
        batches = {
            empty = function() for i = 1, 1000 do empty(u, 2) end end,
            local_position = function() for i = 1, 1000 do local_position(u, 2) end end,
            set_local_position = function(v) for i = 1, 1000 do set_local_position(u, 2, v) end end,
            spawn_destroy = function() for i = 1, 1000 do destroy_unit(w, spawn_unit(w, 'units/crate')) end end,
        })";
    return bench_support::run_script_binding_bench(
        argc, argv,
        {{ironfern::UnitResource::RESOURCE_TYPE, ironfern::IdString64("units/crate").id,
          ironfern::test::write_unit_resource(crate).bytes}},
        setup,
        {{"lua/Unit.local_position", "local_position", false},
         {"lua/Unit.set_local_position", "set_local_position", true},
         {"lua/World.spawn_unit + World.destroy_unit", "spawn_destroy", false}});
}
