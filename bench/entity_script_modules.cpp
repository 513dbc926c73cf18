// The TransformComponent and EntityManager script bindings called from a LuaJIT loop against an empty lua_CFunction
// called from the same kind of loop in the same state (support/script_binding_bench.h): TransformComponent.
// local_position (a getter: manager userdata checked, entity resolved, Vector3 temporary pushed),
// TransformComponent.set_local_position (temporary read, world pose brought up to date) and EntityManager.create
// followed by EntityManager.destroy. Goal: the getter within 2x of the empty call.
#include "support/script_binding_bench.h"

int main(int argc, char **argv)
{
    const char *setup = R"(
        local EntityManager, TransformComponent = ironfern.EntityManager, ironfern.TransformComponent
        w = ironfern.Application.new_world()
        tc = EntityManager.transform_component(w)
        e = EntityManager.create(w)
        TransformComponent.create(tc, e)
        local empty, local_position = empty, TransformComponent.local_position
        local set_local_position = TransformComponent.set_local_position
        local create, destroy = EntityManager.create, EntityManager.destroy
        batches = {
            empty = function() for i = 1, 1000 do empty(tc, e) end end,
            local_position = function() for i = 1, 1000 do local_position(tc, e) end end,
            set_local_position = function(v) for i = 1, 1000 do set_local_position(tc, e, v) end end,
            create_destroy = function() for i = 1, 1000 do destroy(create(w)) end end,
        })";
    return bench_support::run_script_binding_bench(
        argc, argv, {}, setup,
        {{"lua/TransformComponent.local_position", "local_position", false},
         {"lua/TransformComponent.set_local_position", "set_local_position", true},
         {"lua/EntityManager.create + EntityManager.destroy", "create_destroy", false}});
}
