// The Unit and World script bindings called from a LuaJIT loop against an empty lua_CFunction called from the same
// kind of loop in the same state (support/script_binding_bench.h): Unit.local_position (a getter: handle resolved,
// node checked, Vector3 temporary pushed), Unit.set_local_position (temporary read, node marked dirty, unit queued),
// World.spawn_unit followed by World.destroy_unit of a three-node unit, and the sub-object functions Unit.mesh,
// Unit.actor (by index) and Unit.get_property (a light's intensity) on a second unit with a mesh, a light and an
// actor. Goal: Unit.mesh, Unit.actor and Unit.get_property within 2x of the empty call.
#include "foundation/id_string.h"
#include "render/unit_resource.h"
#include "support/script_binding_bench.h"
#include "writers/unit_resource_writer.h"

#include <cstring>

int main(int argc, char **argv)
{
    using ironfern::u32;
    ironfern::test::UnitResourceDesc crate;
    crate.nodes.resize(3);
    for (u32 i = 1; i < 3; ++i) {
        crate.nodes[i].link_kind = 1;
        crate.nodes[i].parent = ironfern::u16(i - 1);
    }
    ironfern::test::UnitResourceDesc gear;
    gear.nodes.resize(1);
    gear.geometries.push_back(ironfern::test::make_triangle_geometry(3, {0, 1, 2}));
    gear.meshes.push_back({ironfern::IdString32("hull").id, 0, 1, 0, 1, {-1, -1, -1, 1, 1, 1, 2}});
    ironfern::test::UnitLightDesc lamp;
    lamp.name = ironfern::IdString32("lamp").id;
    gear.lights.push_back(lamp);
    ironfern::test::UnitShapeDesc box;
    box.type = 1;
    const ironfern::f32 half = 0.5f;
    for (u32 k = 0; k < 3; ++k)
        std::memcpy(&box.geometry[k], &half, 4);
    ironfern::test::UnitActorDesc body;
    body.name = ironfern::IdString32("body").id;
    body.shapes = {box};
    gear.actors.push_back(body);

    const char *setup = R"(
        local World, Unit = ironfern.World, ironfern.Unit
        w = ironfern.Application.new_world()
        u = World.spawn_unit(w, 'units/crate')
        g = World.spawn_unit(w, 'units/gear')
        if not Unit.mesh(g, 1) or not Unit.actor(g, 1) or not Unit.get_property(g, 'lights', 'lamp', 'intensity') then
            print('bench: the gear lacks its mesh, actor or light; those calls answer nothing')
        end
        local empty, local_position, set_local_position = empty, Unit.local_position, Unit.set_local_position
        local spawn_unit, destroy_unit = World.spawn_unit, World.destroy_unit
        local mesh, actor, get_property = Unit.mesh, Unit.actor, Unit.get_property
        batches = {
            empty = function() for i = 1, 1000 do empty(u, 2) end end,
            local_position = function() for i = 1, 1000 do local_position(u, 2) end end,
            set_local_position = function(v) for i = 1, 1000 do set_local_position(u, 2, v) end end,
            spawn_destroy = function() for i = 1, 1000 do destroy_unit(w, spawn_unit(w, 'units/crate')) end end,
            mesh = function() for i = 1, 1000 do mesh(g, 1) end end,
            actor = function() for i = 1, 1000 do actor(g, 1) end end,
            get_property = function() for i = 1, 1000 do get_property(g, 'lights', 'lamp', 'intensity') end end,
        })";
    const ironfern::u64 unit_type = ironfern::UnitResource::RESOURCE_TYPE;
    return bench_support::run_script_binding_bench(
        argc, argv,
        {{unit_type, ironfern::IdString64("units/crate").id, ironfern::test::write_unit_resource(crate).bytes},
         {unit_type, ironfern::IdString64("units/gear").id, ironfern::test::write_unit_resource(gear).bytes}},
        setup,
        {{"lua/Unit.local_position", "local_position", false},
         {"lua/Unit.set_local_position", "set_local_position", true},
         {"lua/World.spawn_unit + World.destroy_unit", "spawn_destroy", false},
         {"lua/Unit.mesh", "mesh", false},
         {"lua/Unit.actor", "actor", false},
         {"lua/Unit.get_property", "get_property", false}});
}
